// Agent edits captured from the real hook route of the real program: a
// PostToolUse Write event of a seat's session becomes one change in the
// project's store; with the switch off none does, and the start says so.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace rt = rez::testing;
using namespace std::chrono_literals;

namespace {

// One running service per test, started with that test's environment and given a project p1. The
// constructor uses EXPECT because the fatal ASSERT macros cannot return from a constructor, so a
// failed start shows up there first and the test body still runs on.
struct Captured {
  kf::Served s;
  explicit Captured(std::map<std::string, std::string> env) : s(std::move(env)) {
    EXPECT_TRUE(s.healthy) << s.k.err();
    EXPECT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  }
  fs::path project() const { return s.home.root() / "p1"; }
  // The hook route wants the token the service wrote to its endpoint file. The parsed file and its
  // member are used directly, so the service must be up before this is called.
  std::string token() const {
    const auto ep = json::parse(rt::read_file(s.home.config() / "rez-zevireru/agent-hooks/endpoint.json"));
    return ep->find("token")->as_string();
  }
  // No answer becomes a default Answer, so callers can compare the status without testing an
  // optional first.
  kf::Answer hook(const std::string& body, const std::string& token) const {
    auto a = kf::request(s.port, "POST", "/api/hooks/claude", "127.0.0.1",
                         {{"x-rez-hook-token", token}}, body);
    return a ? *a : kf::Answer{};
  }
  // Puts the file on disk before building the body, as a PostToolUse event comes after the write.
  // Inside the raw literal \n is a JSON escape, so the content sent equals the bytes written.
  // Paths are spliced in unescaped and must hold no quote or backslash.
  std::string write_event(const std::string& session, const std::string& file, const std::string& call) const {
    const fs::path p = project() / file;
    rt::write_file(p, "hello\n");
    return R"({"hook_event_name":"PostToolUse","tool_name":"Write","session_id":")" + session +
           R"(","tool_use_id":")" + call + R"(","cwd":")" + project().string() + R"(","tool_input":{"file_path":")" +
           p.string() + R"(","content":"hello\n"},"tool_response":{}})";
  }
  // The lines of p1's change store.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    std::error_code ec;
    const fs::path store = project() / ".rez/history/changes";
    // A store folder that does not exist yet counts as no changes, which lets callers poll before
    // the first record is written.
    if (!fs::exists(store, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(store, ec); it != fs::recursive_directory_iterator(); ++it)
      if (it->path().extension() == ".jsonl") {
        std::ifstream in(it->path());
        // One non-empty line is one change, so the size of the result is the number of changes
        // over the .jsonl files of the store.
        for (std::string line; std::getline(in, line);)
          if (!line.empty()) out.push_back(line);
      }
    return out;
  }
  // Polls every 20 ms and returns early once the count reaches want. At the deadline it returns
  // the last count, which may be lower, so callers compare the result with the number they expect.
  // The store is read at least once, even with a limit of zero.
  std::size_t changes_within(std::chrono::milliseconds limit, std::size_t want) const {
    const auto end = std::chrono::steady_clock::now() + limit * rt::kTimeScale;
    std::size_t n = 0;
    while ((n = changes().size()) < want && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return n;
  }
};

// The hook answers before the writer thread has stored anything, hence the polling between the 200
// and the look at the store.
TEST(AgentChangeCaptureOnKivd, AWriteEventBecomesOneChangeOfItsSession) {
  Captured t({{"MACHINE_TOKEN", kf::kToken}});
  const std::string token = t.token();
  auto a = t.hook(t.write_event("sess-1", "notes.txt", "toolu_1"), token);
  ASSERT_EQ(a.status, 200u) << a.body;
  ASSERT_EQ(t.changes_within(2000ms, 1), 1u);
  const auto line = json::parse(t.changes()[0]);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->find("session")->as_string(), "sess-1");
  // The event named the file by its absolute path; the stored path is relative to the project's
  // folder.
  EXPECT_EQ(line->find("path")->as_string(), "notes.txt");
  // The same event again is the same change.
  ASSERT_EQ(t.hook(t.write_event("sess-1", "notes.txt", "toolu_1"), token).status, 200u);
  // There is nothing to poll for when the count should stay at 1, so the writer gets a fixed time
  // to act on the repeated event before the count is taken.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(t.changes().size(), 1u);
}

TEST(AgentChangeCaptureOnKivd, OffTheStartSaysSoOnceAndNothingIsCaptured) {
  Captured t({{"MACHINE_TOKEN", kf::kToken}, {"REZ_AGENT_CHANGES", "off"}});
  // Written as a JSON string, quotes included, so the search matches the message only as a
  // complete string value in the body of the log route.
  const std::string said = json::write(json::Value("REZ_AGENT_CHANGES is off: agent edits are not captured"));
  std::string logs;
  const auto end = std::chrono::steady_clock::now() + 5s * rt::kTimeScale;
  // Each turn keeps the fetched body in logs, so the checks below work on the same text that ended
  // the loop.
  while ((logs = t.s.call("GET", "/api/logs?limit=2000").body).find(said) == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  const auto first = logs.find(said);
  ASSERT_NE(first, std::string::npos) << logs.substr(0, 2000);
  EXPECT_EQ(logs.find(said, first + 1), std::string::npos);
  // The route still answers 200 with capture off; the switch changes what is recorded, not what
  // the agent's hook sees.
  ASSERT_EQ(t.hook(t.write_event("sess-2", "off.txt", "toolu_2"), t.token()).status, 200u);
  std::this_thread::sleep_for(1000ms);
  EXPECT_TRUE(t.changes().empty());
}

TEST(AgentChangeCaptureOnKivd, ManyClientsAtOnceAreAllRecordedAndNeverWaitOnTheWriter) {
  Captured t({{"MACHINE_TOKEN", kf::kToken}});
  const std::string token = t.token();
  // 8 × 60 = 480 events, under the 1,024 jobs of the edit queue, so even a writer that took none
  // of them meanwhile would cause no drop. Raising the product past that limit would undo the
  // exact count at the end.
  constexpr int kClients = 8, kEach = 60;
  // The bodies are made first, so that the clients only post.
  std::vector<std::vector<std::string>> bodies(kClients);
  for (int c = 0; c < kClients; ++c)
    for (int i = 0; i < kEach; ++i) {
      // The id joins client and turn, such as "3-17", so no two events share a file or a call id
      // and none can be taken for a repeat of another.
      const std::string id = std::to_string(c) + "-" + std::to_string(i);
      bodies[c].push_back(t.write_event("many-" + std::to_string(c), "m" + id + ".txt", "toolu_" + id));
    }
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  std::mutex m;
  std::vector<std::int64_t> took;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      // Each client gathers its own times and takes the lock once, after its last post, so waiting
      // on the mutex is not part of any measured time.
      std::vector<std::int64_t> mine;
      for (const auto& body : bodies[c]) {
        const auto start = std::chrono::steady_clock::now();
        if (t.hook(body, token).status == 200u) ++ok;
        mine.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
      }
      std::lock_guard lk(m);
      took.insert(took.end(), mine.begin(), mine.end());
    });
  for (auto& th : clients) th.join();
  EXPECT_EQ(ok.load(), kClients * kEach);
  std::sort(took.begin(), took.end());
  // With 480 times the index is 480 * 99 / 100 = 475, the 476th smallest, so the four slowest
  // posts do not count against the bound.
  const std::int64_t p99 = took[took.size() * 99 / 100];
  RecordProperty("hook_p99_ms", static_cast<int>(p99));
  // The intake never waits for the writers: what the route does besides is
  // the whole of its time (generous bound for a loaded machine).
  EXPECT_LE(p99, 500 * rt::kTimeScale);
  // Fewer events than the writer's queue holds: every one is recorded.
  EXPECT_EQ(t.changes_within(60s, kClients * kEach), static_cast<std::size_t>(kClients * kEach));
}

// An edit no hook reported (a Codex session, here) is caught up from the
// session's own record when the service starts, and the catch-up says so.
TEST(AgentChangeCaptureOnKivd, TheCatchUpAtStartReadsASessionTheHooksMissed) {
  // One home serves two runs of the program: the first creates the project, the second starts with
  // a session already waiting on disk.
  kf::Home home;
  const fs::path codex = home.dir / "codex-sessions", claude = home.dir / "claude-projects";
  fs::create_directories(codex);
  fs::create_directories(claude);
  // Both session folders are pointed into the test's home, so sessions of the machine's real user
  // do not change the counts expected below.
  const std::map<std::string, std::string> env = {{"MACHINE_TOKEN", kf::kToken},
                                                  {"REZ_CODEX_SESSIONS_DIR", codex.string()},
                                                  {"REZ_CLAUDE_PROJECTS_DIR", claude.string()}};
  // Port 0 lets the system choose a free port; the real one is read back from the info each run
  // leaves in the data folder.
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(), "--port",
                                         "0"};
  const fs::path project = home.root() / "p1";
  {
    // This run must end before the rollout is written, so that the edit is first met by the start
    // of the second run. The inner block also ends the first Child before another uses the same
    // home.
    kf::Child k(home, args, env);
    auto info = kf::wait_info_of(home.data(), k.pid());
    ASSERT_TRUE(info) << k.err();
    const auto port = kf::port_of(*info);
    ASSERT_TRUE(kf::wait_healthy(port));
    auto made = kf::call(port, "POST", "/api/projects", R"({"id":"p1","title":"P1"})");
    ASSERT_TRUE(made && made->status == 200u) << (made ? made->body : "no answer");
    k.signal(SIGINT);
    ASSERT_EQ(k.wait(), 0) << k.err();
  }
  // Two JSON lines: the session's id and folder, then one patch call adding one file. The "\n"
  // literals outside the raw strings end the lines; those inside are escapes within the patch
  // text.
  rt::write_file(codex / "2026/01/02/rollout-2026-01-02T10-00-00-cu7.jsonl",
                 R"({"type":"session_meta","payload":{"id":"cu7","cwd":")" + project.string() + R"("}})" "\n"
                 R"({"timestamp":"2026-01-02T10:00:00Z","type":"response_item","payload":{"type":"custom_tool_call","name":"apply_patch","call_id":"c1","input":"*** Begin Patch\n*** Add File: missed.txt\n+hi\n*** End Patch"}})" "\n");
  kf::Child k(home, args, env);
  auto info = kf::wait_info_of(home.data(), k.pid());
  ASSERT_TRUE(info) << k.err();
  const auto port = kf::port_of(*info);
  ASSERT_TRUE(kf::wait_healthy(port));
  // The whole line is compared, so a second session, a skipped one or a dropped payload would fail
  // the test as surely as a missed edit.
  const std::string line =
      "catch-up: read 1 session(s), stored 1 edit(s), 0 already had, 0 skipped, 0 failed; 0 hook payload(s) dropped "
      "since start";
  std::string logs;
  const auto end = std::chrono::steady_clock::now() + 10s * rt::kTimeScale;
  for (;;) {
    auto a = kf::call(port, "GET", "/api/logs?limit=2000");
    // A request without an answer counts as an empty log and is tried again until the deadline.
    logs = a ? a->body : "";
    if (logs.find(line) != std::string::npos || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(logs.find(line), std::string::npos) << logs.substr(0, 3000);
  std::vector<std::string> stored;
  std::error_code ec;
  // If the store folder cannot be opened, ec is set and the loop does not run, which leaves the
  // count at 0 for the check below to report.
  for (auto it = fs::recursive_directory_iterator(project / ".rez/history/changes", ec);
       !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->path().extension() == ".jsonl") {
      std::ifstream in(it->path());
      for (std::string l; std::getline(in, l);)
        if (!l.empty()) stored.push_back(l);
    }
  ASSERT_EQ(stored.size(), 1u);
  const auto change = json::parse(stored[0]);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->find("session")->as_string(), "cu7");
  EXPECT_EQ(change->find("path")->as_string(), "missed.txt");
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0) << k.err();
}

}  // namespace
