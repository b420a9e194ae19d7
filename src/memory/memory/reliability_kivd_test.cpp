// Eight writers remember and forget notes while the program is killed at
// a random moment: every note file left behind reads whole.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <random>
#include <thread>

#include "memory/memory/store.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez::memory {
namespace {

namespace kf = rez::kivd_fixture;

// Each round starts the program, lets the writers run, kills it and then reads the folder
// directly, without the program's help.
TEST(MemoryReliability, KilledWritersLeaveWholeNotes) {
  kf::Home home;
  // Seeded afresh on each run, so the kill falls at different moments from run to run.
  std::mt19937 rng(std::random_device{}());
  // Guards against an empty pass: with no files found, none of the checks in the loop would have
  // run.
  std::size_t files_seen = 0;
  for (int round = 0; round < 3; ++round) {
    // A data folder per run: a killed run leaves its port file behind.
    const auto data = home.dir / ("data" + std::to_string(round));
    // Port 0 lets the system choose a free port; the real one is read from the info in the data
    // folder.
    kf::Child k(home, {"--data-dir", data.string(), "--root", home.root().string(), "--port", "0"},
                {{"MACHINE_TOKEN", kf::kToken}});
    auto info = kf::wait_info(data);
    ASSERT_TRUE(info) << k.err();
    const auto port = kf::port_of(*info);
    ASSERT_TRUE(kf::wait_healthy(port, false));
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    // The number w is captured by value because the loop changes it while threads run. The rest is
    // shared by reference and outlives them, as they are joined within the round.
    for (int w = 0; w < 8; ++w)
      writers.emplace_back([&, w] {
        // Five ids per writer make notes be overwritten as well as created. Every third step
        // deletes the note just sent, and as 3 and 5 share no factor, each id gets its turn.
        for (int i = 0; !stop; ++i) {
          const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i % 5);
          const std::string body = R"({"id":")" + id + R"(","title":"Note )" + id + R"(","body":")" +
                                   std::string(2000 + 100 * (i % 7), 'b') + R"(","tags":["a","b"]})";
          (void)kf::call(port, "POST", "/api/memory", body);
          if (i % 3 == 2) (void)kf::call(port, "DELETE", "/api/memory/" + id);
        }
      });
    // Waits between 200 and 599 milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 400));
    k.signal(SIGKILL);
    k.wait();
    // Set only after the kill, so that requests are still coming in when the program dies. Calls
    // that fail from then on are ignored.
    stop = true;
    for (auto& t : writers) t.join();

    // The root is the same in all rounds, so later rounds also check notes left by earlier ones.
    MemoryStore store{home.root() / "memory"};
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(store.dir, ec)) {
      // Skips a staged `.md.tmp` file, whose extension is `.tmp`; a kill may leave one half
      // written.
      if (e.path().extension() != ".md") continue;
      ++files_seen;
      const std::string text = testing::read_file(e.path());
      auto note = parse_note(e.path().stem().string(), text);
      ASSERT_TRUE(note) << e.path() << ": " << note.error().message;
      // The body is all b's with one newline after it, so any missing tail shows here even if the
      // front matter still parses.
      EXPECT_TRUE(text.ends_with("b\n")) << e.path() << " is cut short";
      EXPECT_EQ(note->tags, (std::vector<std::string>{"a", "b"}));
    }
  }
  EXPECT_GT(files_seen, 0u);
}

}  // namespace
}  // namespace rez::memory
