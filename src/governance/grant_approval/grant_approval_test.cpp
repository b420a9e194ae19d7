/*
 * Follows approval tokens from minting to redeeming. Fixed vectors pin the signature, and the
 * other tests show that a token is bound to one request, runs out, and opens that request once.
 * The tests that redeem mint their own tokens, because a nonce once taken stays taken for the rest
 * of the process.
 */
#include "governance/grant_approval/grant_approval.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/clock/clock.hpp"

namespace rez {
namespace {

namespace ga = grant_approval;
using ga::Check;

// Has the form mint asks of a body digest; no real body is hashed here.
const std::string kDigest(64, '0');
const std::string kTarget = "/api/projects/p1/c/tasks?x=1";

TEST(GrantApproval, SignatureIsTheKeyedDigestOfTheLinesInOrder) {
  std::string key;
  // The key is the bytes 0 to 31. It starts with a zero byte, so a plain C string could not hold
  // it.
  for (int i = 0; i < 32; ++i) key += static_cast<char>(i);
  // Vectors computed independently of this code.
  EXPECT_EQ(ga::signature_with_key(key, "g1", "POST", kTarget, kDigest, 1700000120, "00112233445566778899aabb"),
            "40653f6d7b85afea89cd48d5ed972b8b2a622c23316bb979dbb12fefdaa6c60f");
  // Empty texts still add their line feeds: the signed text is "ab", "c", two empty lines and "5",
  // each ended by a line feed, with nothing for the nonce.
  EXPECT_EQ(ga::signature_with_key(key, "ab", "c", "", "", 5, ""),
            "1cd2be86c5115daa79a5ed614224a1add1178ec4a8c773954cec0da77367de38");
  // The line feeds keep the parts apart; the process key is its own.
  EXPECT_NE(ga::signature_with_key(key, "a", "bc", "", "", 5, ""), ga::signature_with_key(key, "ab", "c", "", "", 5, ""));
  // Two calls must agree, so the process key is drawn once and not for each signature.
  EXPECT_EQ(ga::signature("g", "GET", "/api/x", kDigest, 9, "n"), ga::signature("g", "GET", "/api/x", kDigest, 9, "n"));
  EXPECT_NE(ga::signature("g", "GET", "/api/x", kDigest, 9, "n"),
            ga::signature_with_key(key, "g", "GET", "/api/x", kDigest, 9, "n"));
}

TEST(GrantApproval, ATokenOpensItsOneRequestOnce) {
  // The clock counts milliseconds and the token seconds: 1,700,000,000 s plus the default 120
  // gives 1,700,000,120.
  clock::ManualClock wall(1'700'000'000'000);
  auto made = ga::mint("g1", "post", kTarget, kDigest, std::nullopt);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->expires_at, 1'700'000'120);
  ASSERT_EQ(made->token.size(), std::string("kivx1.1700000120.").size() + 24 + 1 + 64);
  EXPECT_TRUE(made->token.starts_with("kivx1.1700000120."));

  // Each row changes one part of the minted request: the grant, the method, the query of the
  // target, or the last digit of the digest.
  struct Other {
    std::string grant, method, target, digest;
  } others[] = {
      {"g2", "POST", kTarget, kDigest},
      {"g1", "PUT", kTarget, kDigest},
      {"g1", "POST", "/api/projects/p1/c/tasks", kDigest},
      {"g1", "POST", kTarget, std::string(63, '0') + "1"},
  };
  // These run before the valid redeem on purpose: a mismatch must not take the nonce, or the
  // rightful request would be refused after it.
  for (const auto& o : others)
    EXPECT_EQ(ga::redeem(made->token, o.grant, o.method, o.target, o.digest), Check::Mismatch) << o.target;
  // A lower-case method is the same request.
  EXPECT_EQ(ga::redeem(" " + made->token + "\t", "g1", "Post", kTarget, kDigest), Check::Valid);
  // The text differs from the one just accepted, which had blanks around it, yet it counts as
  // used.
  EXPECT_EQ(ga::redeem(made->token, "g1", "POST", kTarget, kDigest), Check::Replayed);

  auto later = ga::mint("g1", "GET", "/api/x", kDigest, 5);
  ASSERT_TRUE(later);
  // The clock now stands exactly on the expiry, 5 seconds after minting, and that second already
  // counts as expired.
  wall.advance(5'000);
  EXPECT_EQ(ga::redeem(later->token, "g1", "GET", "/api/x", kDigest), Check::Expired);
}

TEST(GrantApproval, MintRefusalsAndMalformedTokens) {
  // 0 and 901 lie just outside the range. The 901 row has a bad digest as well, so its sentence
  // shows that the lifetime is checked first.
  struct Bad {
    std::optional<std::int64_t> ttl;
    std::string digest, sentence;
  } bad[] = {
      {0, kDigest, "ttlSecs must be between 1 and 900 seconds"},
      {901, "ABC", "ttlSecs must be between 1 and 900 seconds"},
      {900, "ABC", "bodySha256 must be 64 lowercase hex characters"},
      {1, std::string(64, 'A'), "bodySha256 must be 64 lowercase hex characters"},
  };
  for (const auto& b : bad) {
    auto m = ga::mint("g", "GET", "/api/x", b.digest, b.ttl);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, b.sentence);
  }
  EXPECT_TRUE(ga::mint("g", "GET", "/api/x", kDigest, 900));

  auto made = ga::mint("g", "GET", "/api/x", kDigest, std::nullopt);
  ASSERT_TRUE(made);
  const std::string t = made->token;
  const std::size_t n = t.rfind('.');
  std::string upper = t;
  // Only the signature after the last dot is raised to upper case.
  for (std::size_t i = n + 1; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  std::string short_nonce = t;
  // The search from position 6 skips "kivx1." and finds the dot after the expiry, so this drops
  // the nonce's first digit and leaves 23.
  short_nonce.erase(t.find('.', 6) + 1, 1);
  const std::string malformed[] = {"",
                                   "kivx1",
                                   t + ".x",
                                   "kivx2" + t.substr(5),
                                   short_nonce,
                                   t.substr(0, t.size() - 1),
                                   "kivx1.+." + t.substr(t.find('.', 6) + 1),
                                   "kivx1.12a." + t.substr(t.find('.', 6) + 1),
                                   "kivx1.99999999999999999999." + t.substr(t.find('.', 6) + 1)};
  for (const auto& m : malformed) EXPECT_EQ(ga::redeem(m, "g", "GET", "/api/x", kDigest), Check::Malformed) << m;
  // A negative expiry is a readable number, so it passes the form check. Expired comes before the
  // signature check, which this changed text would fail too.
  EXPECT_EQ(ga::redeem("kivx1.-5." + t.substr(t.find('.', 6) + 1), "g", "GET", "/api/x", kDigest), Check::Expired);
  // A signature made of digits alone has no letters to raise and would still be valid, hence the
  // condition.
  if (upper != t) EXPECT_EQ(ga::redeem(upper, "g", "GET", "/api/x", kDigest), Check::Mismatch);
  // The token still opens, so none of the refusals above used it up.
  EXPECT_EQ(ga::redeem(t, "g", "GET", "/api/x", kDigest), Check::Valid);
}

// Of many requests that present one token at once, exactly one passes.
TEST(GrantApproval, ConcurrentRedeemsLetOneThrough) {
  for (int round = 0; round < 20; ++round) {
    auto made = ga::mint("g", "POST", "/api/y", kDigest, 60);
    ASSERT_TRUE(made);
    std::atomic<int> valid{0}, replayed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&] {
        auto c = ga::redeem(made->token, "g", "POST", "/api/y", kDigest);
        (c == Check::Valid ? valid : replayed)++;
        // The counter line puts every outcome but Valid under replayed, so another refusal would
        // go unseen without this check.
        EXPECT_TRUE(c == Check::Valid || c == Check::Replayed);
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(valid.load(), 1);
    EXPECT_EQ(replayed.load(), 15);
  }
}

}  // namespace
}  // namespace rez
