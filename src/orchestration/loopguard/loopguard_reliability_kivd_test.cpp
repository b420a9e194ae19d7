// The loop guard under load on the real program: eight sessions post hook
// events at once while the journal crosses its trim, and kivd is killed
// mid-run. The turns file and every journal line still parse, and the next
// start takes the guard's state up from the file. Then 32 clients ending
// turns at once, and an interrupt while they post.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "orchestration/loopguard/records.hpp"

namespace rez::loopguard {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

// The newline is dropped and a final one adds no empty line: "a\nb\n" gives a and b. A tail
// without a newline is still returned, so a half-written last record would reach the JSON parser
// instead of being passed over.
std::vector<std::string> reliability_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

TEST(LoopGuardReliability, AKillWhileTheJournalTrimsLeavesEveryFileWhole) {
  kf::Home home;
  const fs::path cfg = home.config() / "rez-zevireru";
  // The seeded envelope's key, the hook bodies and the check after the restart all use this one
  // string. With another folder in the hooks, the usual count of 2 would not apply to their turns.
  const std::string cwd = (home.root() / "p1").string();
  // Good turns of 2 calls: every turn of 6 calls reaches the backstop and
  // writes journal lines; a journal just under its limit.
  testing::write_file(cfg / "loopguard-turns.json",
                      R"({"turns":{},"envelopes":{)" + json::write(json::Value(cwd + "|claude")) +
                          R"(:{"samples":[2,2,2,2,2]}}})");
  // A pad line is 24 + 180 + 3 = 207 bytes, so the loop stops after 1923 lines, at 398061 bytes.
  // Each is a whole JSON object with an action, because the check below parses every line left and
  // reads that field.
  std::string pad;
  while (pad.size() < 398'000) pad += R"({"action":"pad","text":")" + std::string(180, 'p') + "\"}\n";
  testing::write_file(cfg / "loopguard-journal.jsonl", pad);
  // Both starts share these arguments, so the second finds the first one's folders. Port 0 lets
  // the system choose, which is why the port is read back after each start.
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(), "--port",
                                         "0"};
  {
    kf::Child k(home, args, {{"MACHINE_TOKEN", kf::kToken}});
    auto info = kf::wait_info(home.data());
    ASSERT_TRUE(info);
    const std::uint16_t port = kf::port_of(*info);
    ASSERT_TRUE(kf::wait_healthy(port));
    auto ep = json::parse(testing::read_file(cfg / "agent-hooks/endpoint.json"));
    ASSERT_TRUE(ep);
    const std::string token = kf::str(*ep, "token");
    std::atomic<bool> go{true};
    std::atomic<int> posted{0};
    // The threads hold references to the locals of this block, so they must be joined before it
    // ends. Keep ASSERT macros out of the stretch up to the join: they return from the test, and
    // destroying a joinable std::thread ends the whole process.
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c)
      clients.emplace_back([&, c] {
        const std::string session = "dddddddd-0000-0000-0000-00000000000" + std::to_string(c);
        auto post = [&](const std::string& name, const std::string& extra) {
          const std::string body = R"({"hook_event_name":")" + name + R"(","session_id":")" + session +
                                   R"(","cwd":)" + json::write(json::Value(cwd)) + extra + "}";
          auto a = kf::request(port, "POST", "/api/hooks/claude", "127.0.0.1", {{"x-rez-hook-token", token}}, body);
          // A failed post is no test failure here: the kill breaks requests under way, and false
          // is what makes the client's thread return.
          if (!a || a->status != 200) return false;
          ++posted;
          return true;
        };
        while (go) {
          if (!post("UserPromptSubmit", "")) return;
          // None of these calls is a check, so the turn shows no progress and nothing holds the
          // backstop off. A backstopped turn adds no sample when it stops, so the usual count
          // stays at 2 and later turns trip it as well.
          for (int i = 0; i < 6; ++i)
            if (!post("PostToolUse", R"(,"tool_name":"Read","tool_input":{"file_path":"a"})")) return;
          if (!post("Stop", "")) return;
        }
      });
    // Past the trim (the journal shrank), then the kill.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      std::error_code ec;
      const auto size = fs::file_size(cfg / "loopguard-journal.jsonl", ec);
      // Appends only make the file grow, so a size under half the padding, about 199000 bytes,
      // means a trim has happened. At 8 posts a turn, 400 posts are about 50 turns. A size that
      // can't be read just means another try.
      if (!ec && size < pad.size() / 2 && posted.load() > 400) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // SIGKILL can't be caught, so kivd gets no chance to finish a write or tidy up; the files stay
    // as they were at that moment.
    k.signal(SIGKILL);
    EXPECT_EQ(k.wait(), 128 + SIGKILL);
    go = false;
    for (auto& t : clients) t.join();
  }
  const std::string journal = testing::read_file(cfg / "loopguard-journal.jsonl");
  ASSERT_LT(journal.size(), pad.size()) << "the journal never crossed its trim";
  ASSERT_FALSE(journal.empty());
  // A record cut short at the end would lack its newline.
  EXPECT_EQ(journal.back(), '\n');
  std::size_t backstops = 0;
  for (const auto& line : reliability_lines(journal)) {
    auto v = json::parse(line);
    ASSERT_TRUE(v && v->is_object()) << line;
    if (v->find("action")->as_string() == "backstop") ++backstops;
  }
  EXPECT_GT(backstops, 0u);
  auto turns = json::parse(testing::read_file(cfg / "loopguard-turns.json"));
  ASSERT_TRUE(turns && turns->find("turns") && turns->find("envelopes"));

  // The next start resumes from the file.
  kf::Child again(home, args, {{"MACHINE_TOKEN", kf::kToken}});
  std::optional<json::Value> info;
  // The killed process could not clear away its info, so what is read first may still be the old
  // one. Only a matching pid shows that the port belongs to the new process.
  for (int i = 0; i < 2000; ++i) {
    info = kf::wait_info(home.data());
    if (info && info->find("pid") && info->find("pid")->as_uint() == static_cast<std::uint64_t>(again.pid())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(info);
  const std::uint16_t port = kf::port_of(*info);
  ASSERT_TRUE(kf::wait_healthy(port));
  auto state = kf::call(port, "GET", "/api/economy/loopguard");
  ASSERT_TRUE(state && state->status == 200);
  const json::Value st = state->json();
  const auto& envelopes = kf::member(st, "envelopes").as_array();
  // All eight sessions worked in the one seeded folder, hence a single envelope, with at least its
  // five seeded samples.
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(kf::str(envelopes[0], "repo"), cwd);
  EXPECT_GE(kf::num(envelopes[0], "goodTurns"), 5);
  // No hook has been posted to this process, so any turn it lists came from the file.
  EXPECT_FALSE(kf::member(st, "turns").as_array().empty());
  kf::settle();
  again.signal(SIGINT);
  EXPECT_EQ(again.wait(), 0) << again.err();
}

// 32 clients end turns of 64 sessions at once over HTTP, each session in a
// folder of its own: every turn's end finds that turn, its calls and its
// end's mark in the turns file once answered. An interrupt while they
// still post stops kivd cleanly, leaving the file whole and no write cut
// short beside it.
TEST(LoopGuardReliability, ThirtyTwoClientsEndingTurnsFindThemOnDiskAndTheStopIsClean) {
  kf::Served served;
  ASSERT_TRUE(served.healthy);
  const kf::Home& home = served.home;
  const std::uint16_t port = served.port;
  const fs::path cfg = home.config() / "rez-zevireru";
  auto endpoint = json::parse(testing::read_file(cfg / "agent-hooks/endpoint.json"));
  ASSERT_TRUE(endpoint);
  const std::string token = kf::str(*endpoint, "token");
  // 32 clients with 2 sessions each make 64 turns, exactly as many as prune_turns keeps. One
  // session more would push out another's turn, and both the checks on disk and the final count
  // would fail.
  constexpr int kClients = 32, kChecked = 4;
  std::atomic<bool> stopping{false};
  std::atomic<int> checked{0};
  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed.
  std::vector<std::vector<std::string>> missing(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      auto post = [&](const std::string& session, const std::string& cwd, const std::string& name,
                      const std::string& extra) {
        const std::string body = R"({"hook_event_name":")" + name + R"(","session_id":")" + session +
                                 R"(","cwd":)" + json::write(json::Value(cwd)) + extra + "}";
        auto a = kf::request(port, "POST", "/api/hooks/claude", "127.0.0.1", {{"x-rez-hook-token", token}}, body);
        // Once stopping is set, an unanswered post is expected and not noted. The flag must
        // therefore be set before kivd is told to stop.
        if ((!a || a->status != 200) && !stopping) missing[c].push_back(name + " of " + session + " not answered");
        return a && a->status == 200;
      };
      for (int round = 0; !stopping; ++round)
        for (int s = 0; s < 2 && !stopping; ++s) {
          const int n = c * 2 + s;
          char session[64];
          std::snprintf(session, sizeof session, "eeeeeeee-0000-0000-0000-%012d", n);
          const std::string cwd = (home.root() / ("p" + std::to_string(n))).string();
          // From 1 to 3 calls, the same in every round for a session: n = 5 always makes 3. Its
          // turns thus match its folder's usual count and are learnt rather than stopped by the
          // backstop.
          const int calls = 1 + n % 3;
          if (!post(session, cwd, "UserPromptSubmit", "")) return;
          for (int i = 0; i < calls; ++i)
            if (!post(session, cwd, "PostToolUse", R"(,"tool_name":"Read","tool_input":{"file_path":"a"})")) return;
          if (!post(session, cwd, "Stop", "")) return;
          // Rounds 0 to 3 are checked; later ones only keep requests flowing until the stop
          // arrives.
          if (round >= kChecked) continue;
          std::string held = "no book";
          if (auto book = json::read<TurnsFile>(testing::read_file(cfg / "loopguard-turns.json"))) {
            auto t = book->turns.find(session);
            // Only this thread posts for this session, so no newer prompt can have replaced the
            // turn. A count without "learnt" means the file was written before the turn's end was
            // counted.
            held = t == book->turns.end() ? "no turn"
                                          : std::to_string(t->second.calls) + (t->second.recorded ? " learnt" : "");
          }
          if (held != std::to_string(calls) + " learnt")
            missing[c].push_back("round " + std::to_string(round) + " of " + session + ": " + held);
          // Mismatches count too, so the wait below still ends and the details come from the
          // missing lists.
          ++checked;
        }
    });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The goal is 32 * 4 * 2 = 256 checked ends. A client that gave up early leaves the count short,
  // and the deadline ends the wait.
  while (checked < kClients * kChecked * 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(checked.load(), kClients * kChecked * 2);
  // Stopped while the clients go on: an interrupt, and kivd's exit 0.
  stopping = true;
  served.stop();
  for (auto& t : clients) t.join();
  // The message is built only when the expectation fails, so front() is not called on an empty
  // list.
  for (const auto& m : missing) EXPECT_TRUE(m.empty()) << m.front();
  auto book = json::read<TurnsFile>(testing::read_file(cfg / "loopguard-turns.json"));
  ASSERT_TRUE(book);
  EXPECT_EQ(book->turns.size(), static_cast<std::size_t>(kClients * 2));
  for (const auto& entry : fs::directory_iterator(cfg))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".loopguard-turns.json.tmp"))
        << entry.path().filename() << " was left by a write the stop cut short";
}

}  // namespace
}  // namespace rez::loopguard
