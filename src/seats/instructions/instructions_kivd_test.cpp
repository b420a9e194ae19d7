// The agents' shared instructions on the real program: read with their
// hash, replaced under the hash check, and two writers holding one hash.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;

namespace {

constexpr const char* kEmptyHash = "cbf29ce484222325";

// An empty if_hash leaves the key out of the body instead of sending an empty string, which is how
// the tests ask for an unconditional write.
std::string post_body(const std::string& content, const std::string& if_hash) {
  json::Object o;
  o.push_back("content", content);
  if (!if_hash.empty()) o.push_back("ifHash", if_hash);
  return json::write(json::Value(std::move(o)));
}

}  // namespace

// Each step builds on the text and hash the step before left in the file, so the order of the
// calls matters.
TEST(InstructionsOnKivd, WritesOnlyOverTheTextTheWriterRead) {
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"REZ_STORE_FORMAT", "1"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  const auto file = s.home.root() / "instructions.md";

  auto first = s.call("GET", "/api/instructions");
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, R"({"hash":"cbf29ce484222325","content":""})");

  auto w = s.call("POST", "/api/instructions", post_body("be kind", kEmptyHash));
  ASSERT_EQ(w.status, 200u) << w.body;
  const std::string kind_hash = kf::str(w.json(), "hash");
  EXPECT_EQ(w.body, R"({"ok":true,"hash":")" + kind_hash + R"("})");
  EXPECT_EQ(kind_hash.size(), 16u);
  EXPECT_EQ(rez::testing::read_file(file), "be kind");
  EXPECT_EQ(kf::str(s.call("GET", "/api/instructions").json(), "hash"), kind_hash);

  // The same stale hash again: refused with what is there now.
  auto stale = s.call("POST", "/api/instructions", post_body("be brief", kEmptyHash));
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(stale.body, R"({"error":"the instructions changed since you read them — merge onto the current )"
                        R"(content and retry","hash":")" +
                            kind_hash + R"(","content":"be kind"})");
  EXPECT_EQ(rez::testing::read_file(file), "be kind");

  // Without a hash the write is unconditional; the same text hashes alike.
  auto again = s.call("POST", "/api/instructions", post_body("be kind", ""));
  EXPECT_EQ(kf::str(again.json(), "hash"), kind_hash);
  // Clearing is an ordinary checked write. kind_hash still matches here because writing the same
  // bytes again gave the same hash.
  auto cleared = s.call("POST", "/api/instructions", post_body("", kind_hash));
  EXPECT_EQ(kf::str(cleared.json(), "hash"), kEmptyHash);
  EXPECT_EQ(rez::testing::read_file(file), "");

  // The content is required even with a hash present. The hash "x" would have been answered with
  // 409, so the 422 shows that the body is refused before the hash is compared.
  auto no_content = s.call("POST", "/api/instructions", R"({"ifHash":"x"})");
  EXPECT_EQ(no_content.status, 422u) << no_content.body;
}

// Twelve rounds give the two requests repeated chances to overlap. Each round starts from the hash
// the previous winner left.
TEST(InstructionsOnKivd, OfTwoWritersHoldingOneHashTheSecondIsRefused) {
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"REZ_STORE_FORMAT", "1"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  for (int round = 0; round < 12; ++round) {
    const std::string hash = kf::str(s.call("GET", "/api/instructions").json(), "hash");
    std::atomic<int> ready{0};
    kf::Answer got[2];
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i)
      writers.emplace_back([&, i] {
        // The text names its round and writer, so the file and the refusal both show who won.
        const std::string body = post_body("round " + std::to_string(round) + " writer " + std::to_string(i), hash);
        // A start barrier: each thread counts itself in and spins until both are there. The body
        // is built before it, so the two requests leave close together.
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        // Each thread fills only its own slot and the slots are read after the joins, so they need
        // no lock.
        got[i] = s.call("POST", "/api/instructions", body);
      });
    for (auto& t : writers) t.join();
    const bool first_won = got[0].status == 200u;
    const kf::Answer& won = got[first_won ? 0 : 1];
    const kf::Answer& lost = got[first_won ? 1 : 0];
    // Were both refused, won would be the second answer and fail here; were both accepted, lost
    // would be the second one and fail on the next check.
    ASSERT_EQ(won.status, 200u) << "round " << round << ": " << got[0].body << " / " << got[1].body;
    ASSERT_EQ(lost.status, 409u) << "round " << round << ": " << got[0].body << " / " << got[1].body;
    const std::string winner_text = "round " + std::to_string(round) + " writer " + (first_won ? "0" : "1");
    EXPECT_EQ(kf::str(lost.json(), "content"), winner_text);
    EXPECT_EQ(kf::str(lost.json(), "hash"), kf::str(won.json(), "hash"));
    EXPECT_EQ(rez::testing::read_file(s.home.root() / "instructions.md"), winner_text);
  }
}

TEST(InstructionsOnKivd, AKilledServiceLeavesOneWholeText) {
  kf::Home home;
  kf::Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
              {{"MACHINE_TOKEN", kf::kToken}, {"REZ_STORE_FORMAT", "1"}});
  auto info = kf::wait_info(home.data());
  ASSERT_TRUE(info);
  const std::uint16_t port = kf::port_of(*info);
  ASSERT_TRUE(kf::wait_healthy(port));
  // Texts large enough that a write takes a while, each one letter over.
  const auto text_of = [](int writer, int n) {
    // Writer 2 at n = 13 gives (14 + 13) % 26 = 1, hence a text of 'b'. Neighbouring writes of one
    // writer differ in their letter, so a mixture of them would show.
    return std::string(256 * 1024, static_cast<char>('a' + (writer * 7 + n) % 26));
  };
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&, w] {
      // Only a 200 is counted. Calls that get no answer after the kill are ignored, and the loop
      // runs until stop is set.
      for (int n = 0; !stop.load(); ++n)
        if (auto a = kf::call(port, "POST", "/api/instructions", post_body(text_of(w, n), ""), "ui");
            a && a->status == 200u)
          answered.fetch_add(1);
    });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (answered.load() < 10 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The signal comes before stop, so the writers are still sending when the process dies and the
  // kill can land within a write.
  k.signal(SIGKILL);
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_GE(answered.load(), 10);
  const std::string left = rez::testing::read_file(home.root() / "instructions.md");
  ASSERT_EQ(left.size(), 256u * 1024) << "a cut text";
  // No byte differs from the first one, so the whole file comes from a single write. The size
  // check above also guarantees that front() has a character to return.
  EXPECT_EQ(left.find_first_not_of(left.front()), std::string::npos) << "a mixed text";
}
