/*
 * Pins the key functions to fixed values and to their refusals. A published seed fixes the public
 * key, signature, text form and device id, so a change in any of these formats shows up here.
 * Further tests alter messages, signatures and encoded texts in small steps and expect each
 * altered one to be turned down. The helpers at the top turn hex constants into the raw bytes the
 * functions take.
 */
#include "sync/keys/keys.hpp"

#include <gtest/gtest.h>

#include "store/digest/digest.hpp"
#include "base/testing/pattern.hpp"

namespace keys = rez::keys;

namespace {

// Reads two digits at a time; an odd last digit is ignored.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The hex must hold at most 32 bytes, the size of the array copied into; shorter input would leave
// zeros at the end.
keys::Seed seed_of(std::string_view hex) {
  keys::Seed s{};
  auto b = unhex(hex);
  std::copy(b.begin(), b.end(), s.begin());
  return s;
}

// RFC 8032's first test vector: its seed, public key and the signature of
// the empty message.
constexpr std::string_view kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kEmptySig =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b";

}  // namespace

TEST(SyncKeys, TheStandardVectorAndTheNamesDerivedFromIt) {
  const auto k = keys::from_seed(seed_of(kSeed));
  EXPECT_EQ(std::string(k.public_key.begin(), k.public_key.end()), unhex(kPublic));
  EXPECT_EQ(keys::sign(k, ""), unhex(kEmptySig));
  // The second key is rebuilt from the seed, so equal signatures show that neither call depends on
  // state kept from another.
  EXPECT_EQ(keys::sign(k, "m"), keys::sign(keys::from_seed(seed_of(kSeed)), "m")) << "signing is deterministic";
  EXPECT_EQ(keys::public_text(k.public_key), "ed25519:11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo");
  EXPECT_EQ(keys::device_id(k.public_key), "21fe31df");
  // Compares with the hash taken directly, which ties the id to SHA-256 of the raw key bytes, not
  // of the text form.
  EXPECT_EQ(keys::device_id(k.public_key),
            rez::store::digest::sha256_hex(std::string(k.public_key.begin(), k.public_key.end())).substr(0, 8));
  EXPECT_EQ(keys::parse_public_text(keys::public_text(k.public_key)), k.public_key);

  const auto fresh = keys::generate();
  // Two calls must draw different seeds; a repeat by chance among 256 random bits is out of the
  // question.
  EXPECT_NE(fresh.seed, keys::generate().seed);
  // The seed alone is enough to restore the pair, which is what lets a stored seed stand for the
  // key.
  EXPECT_EQ(keys::from_seed(fresh.seed).public_key, fresh.public_key);
  EXPECT_TRUE(rez::testing::matches(keys::device_id(fresh.public_key), "^[0-9a-f]{8}$"));
}

// Starts from one signature that verifies, then changes one thing at a time: its length, each
// message byte, each signature byte and finally the key.
TEST(SyncKeys, VerifyRefusesAnyChange) {
  const auto k = keys::from_seed(seed_of(kSeed));
  const std::string msg = "SHA256SUMS bytes";
  const std::string sig = keys::sign(k, msg);
  EXPECT_TRUE(keys::verify(k.public_key, msg, sig));
  // 63 and 65 bytes are turned away by the length check, before any curve arithmetic.
  EXPECT_FALSE(keys::verify(k.public_key, msg, sig.substr(0, 63)));
  EXPECT_FALSE(keys::verify(k.public_key, msg, sig + "x"));
  for (std::size_t i = 0; i < msg.size(); ++i) {
    std::string m = msg;
    m[i] ^= 1;
    EXPECT_FALSE(keys::verify(k.public_key, m, sig)) << i;
  }
  for (std::size_t i = 0; i < sig.size(); ++i) {
    std::string s = sig;
    // Flipping one bit always changes the byte and keeps the length at 64, so the refusal has to
    // come from the signature check itself.
    s[i] ^= 0x20;
    EXPECT_FALSE(keys::verify(k.public_key, msg, s)) << i;
  }
  EXPECT_FALSE(keys::verify(keys::generate().public_key, msg, sig));
}

TEST(SyncKeys, PublicTextAndBase64AcceptExactlyOneForm) {
  const keys::PublicKey zero{};
  const std::string zeros = "ed25519:" + std::string(43, 'A');
  EXPECT_EQ(keys::public_text(zero), zeros);
  EXPECT_EQ(keys::parse_public_text(zeros), zero);
  // The refused texts differ from the good one by padding, prefix case, a leading blank or the
  // length. The one ending in B has the right length but sets an unused low bit: 43 characters
  // carry 258 bits for 256.
  for (const std::string& bad : {zeros + "=", "ED25519:" + std::string(43, 'A'), " " + zeros,
                                "ed25519:" + std::string(42, 'A'), "ed25519:" + std::string(44, 'A'),
                                std::string("ed25519:") + std::string(42, 'A') + "B", std::string("ed25519"), std::string()})
    EXPECT_FALSE(keys::parse_public_text(bad)) << bad;

  // An empty optional in bytes marks a text that must be refused.
  struct Case {
    std::string_view text;
    bool padded;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", true, ""},         {"", false, ""},          {"Zm8=", true, "fo"},    {"Zm8", false, "fo"},
      {"Zm8", true, {}},      {"Zm8=", false, {}},      {"Zm9=", true, {}},      {"Zm9", false, {}},
      {"Zg==", true, "f"},    {"Zg", false, "f"},       {"Zh==", true, {}},      {"Zm9v", true, "foo"},
      {"Zm 9v", true, {}},    {"Zm9v\n", true, {}},     {"Z", false, {}},        {"Zm9v====", true, {}},
      {"Zm-v", true, {}},     {"Zm9v", false, "foo"},
  };
  // Zm8 and Zm9 differ only in unused bits: 8 stands for 60, binary 111100, and 9 for 61, binary
  // 111101, whose last two bits belong to no byte. Only the first is accepted; Zg and Zh differ in
  // the same way.
  for (const auto& c : cases) EXPECT_EQ(keys::from_base64(c.text, c.padded), c.bytes) << c.text << " " << c.padded;
  EXPECT_EQ(keys::base64("fo", true), "Zm8=");
  EXPECT_EQ(keys::base64("fo", false), "Zm8");
  // 64 bytes, the size of a signature, make 22 groups of three with the last one padded, hence 22
  // * 4 = 88 characters.
  EXPECT_EQ(keys::base64(std::string(64, '\x01'), true).size(), 88u);
}
