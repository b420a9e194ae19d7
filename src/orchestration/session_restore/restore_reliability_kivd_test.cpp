// Twenty restarts in a row of a kivd with a journal of twenty panes and two
// agent seats, every other one a kill: each start answers the restore's state, accounts for
// every journaled pane, never runs one conversation in two terminals, and
// leaves no holder behind its terminal; the journal always parses.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "seats/seats/fake_agent.hpp"

namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace json = rez::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Processes whose command line holds `marker` (zombies left out).
int processes_with(const std::string& marker) {
  // The error code form keeps a /proc that cannot be opened from throwing: the loop is then empty
  // and the count 0.
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const auto name = e.path().filename().string();
    // Process folders are named by their number, so an entry that does not start with a digit is
    // no process.
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    std::string cmd = rez::testing::read_file(e.path() / "cmdline");
    const std::string stat = rez::testing::read_file(e.path() / "stat");
    // The command name stands in parentheses and may hold a ')' itself, so the last one is sought.
    // The state letter follows two places on: in "12 (sh) Z 1" the ')' is at 6 and the 'Z' at 8.
    if (auto close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
      continue;
    // Adds 0 or 1, so a process counts once however often its command line holds the marker.
    n += cmd.find(marker) != std::string::npos;
  }
  return n;
}

// Gives the port of the new process, or 0 when no info turned up. `k` is set in both cases, so the
// caller can still print its error output.
std::uint16_t start_kivd(const kf::Home& home, std::unique_ptr<kf::Child>& k, const std::map<std::string, std::string>& env) {
  std::error_code ec;
  // Goes before the start, so that the port read below cannot be the one of an earlier process.
  fs::remove(home.data() / "kivd.json", ec);
  // Port 0 lets the system choose a free port, which is why it has to be read back from the info.
  k = std::make_unique<kf::Child>(home, std::vector<std::string>{"--data-dir", home.data().string(), "--root",
                                                                home.root().string(), "--port", "0"},
                                  env);
  auto info = kf::wait_info(home.data());
  if (!info) return 0;
  const auto port = kf::port_of(*info);
  kf::wait_healthy(port, false);
  return port;
}

// A call without an answer gives a default Answer, so callers can compare fields without testing
// an optional first.
kf::Answer call(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body = "") {
  auto a = kf::call(port, method, target, body, "ui");
  return a ? std::move(*a) : kf::Answer{};
}

// The panes of every journal file of the folder; a file that does not parse fails the test.
std::size_t journaled_panes(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().extension() != ".json") continue;
    auto v = json::parse(rez::testing::read_file(e.path()));
    // An EXPECT with a continue, since gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(v) << e.path();
    if (!v) continue;
    if (const auto* panes = v->find("panes"); panes && panes->is_array()) n += panes->as_array().size();
  }
  return n;
}

}  // namespace

TEST(RestoreReliability, TwentyRestartsOfTwentyPanes) {
  kf::Home home;
  const auto env = home.env();
  const fs::path H = env.at("HOME");
  const fs::path J = fs::path(env.at("XDG_STATE_HOME")) / "rez-platform" / "sessions";
  const fs::path R = home.root();
  // The first start only creates the project, so restoring stays off until the journal below is in
  // place.
  std::map<std::string, std::string> run_env{{"MACHINE_TOKEN", kf::kToken}, {"REZ_RESTORE", "off"}};
  std::unique_ptr<kf::Child> k;
  auto port = start_kivd(home, k, run_env);
  ASSERT_NE(port, 0) << k->err();
  ASSERT_EQ(call(port, "POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  k->signal(SIGINT);
  k->wait(20s);

  const std::string cwd = (R / "p1").string();
  rez::testing::write_file(R / "p1" / ".rez" / "run.json", R"({"scripts":[{"id":"tick","argv":["/bin/sh","-c","sleep 30"]}]})");
  std::string munged = cwd;
  // Turns the path into a single folder name: /tmp/a_b/p1 becomes -tmp-a-b-p1. The cast is needed
  // because isalnum is undefined for negative chars.
  for (char& c : munged)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
  // A marker of this run in every conversation id, so its processes are found.
  const std::string marker = "rl" + std::to_string(::getpid());
  std::string panes;
  const auto add = [&](const std::string& p) { panes += (panes.empty() ? "" : ",") + p; };
  // `extra` is pasted in before the closing brace, so it is either empty or starts with a comma.
  const auto pane = [&](const std::string& key, const std::string& profile, const std::string& extra) {
    return R"({"key":")" + key + R"(","profile":")" + profile + R"(","tabId":")" + key + R"(","cwd":")" + cwd +
           R"(","cols":80,"rows":24)" + extra + "}";
  };
  for (int i = 0; i < 12; ++i) add(pane("sh" + std::to_string(i), "shell", ""));
  for (int i = 0; i < 5; ++i) {
    // With process number 4711 these are rl4711-c0 to rl4711-c4, each with a conversation file on
    // disk.
    const std::string c = marker + "-c" + std::to_string(i);
    rez::testing::write_file(H / ".claude" / "projects" / munged / (c + ".jsonl"), "{}\n");
    add(pane("ag" + std::to_string(i), "claude", R"(,"agent":{"kind":"claude","conversationId":")" + c + R"("})"));
  }
  // Names the conversation of ag0 again, so two plain panes claim the same one.
  add(pane("ag-dup", "claude", R"(,"agent":{"kind":"claude","conversationId":")" + marker + R"(-c0"})"));
  // Two agent seats: one with a conversation of its own, one naming a
  // conversation a plain pane carries on already.
  rez::testing::write_file(H / ".claude" / "projects" / munged / (marker + "-c9.jsonl"), "{}\n");
  add(pane("st0", "claude",
           R"(,"agent":{"kind":"claude","conversationId":")" + marker + R"(-c9"},"seat":{"agent":"rs0","coordinator":"lead"})"));
  add(pane("st1", "claude",
           R"(,"agent":{"kind":"claude","conversationId":")" + marker + R"(-c1"},"seat":{"agent":"rs1","coordinator":"lead"})"));
  add(pane("run0", "shell", R"(,"script":"custom:.:tick")"));
  // A profile that does not exist: this pane too has to turn up as restored or skipped.
  add(pane("bad0", "no-such-profile", ""));
  // Drops what the first run journaled, so the handwritten file is the only one counted: 12 + 5 +
  // 1 + 2 + 1 + 1 = 22 panes.
  fs::remove_all(J);
  // The file name is asked of rezdev instead of being rebuilt here, so the test holds no copy of
  // the naming rule.
  const std::string stem = json::parse(rez::testing::rezdev("journal stem p1").out).value().find("stem")->as_string();
  rez::testing::write_file(J / (stem + ".json"),
                           R"({"version":1,"bootId":"b0","savedAt":0,"project":"p1","panes":[)" + panes + "]}");

  const fs::path bin = fa::install(home.dir / "fake");
  run_env["PATH"] = fa::path_with(bin);
  run_env.erase("REZ_RESTORE");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Counted while no kivd runs, because the journal may be rewritten once the next one is up.
    const std::size_t journaled = journaled_panes(J);
    port = start_kivd(home, k, run_env);
    ASSERT_NE(port, 0) << k->err();
    auto status = call(port, "GET", "/api/restore");
    ASSERT_EQ(status.status, 200u) << status.body;
    const auto whole = status.json();
    const auto& last = kf::member(whole, "last");
    ASSERT_TRUE(last.is_object()) << status.body;
    const auto restored = static_cast<std::size_t>(kf::num(last, "restored"));
    const auto skipped = kf::member(last, "skipped").as_array().size();
    // No pane may vanish silently: with 22 journaled, 21 restored need exactly one skipped.
    EXPECT_EQ(restored + skipped, journaled) << json::write(last);
    for (const auto& s : kf::member(last, "skipped").as_array()) EXPECT_FALSE(kf::str(s, "reason").empty());
    // Every third round the person says go: the agents resume.
    if (round % 3 == 1) EXPECT_EQ(call(port, "POST", "/api/restore/resume").status, 200u);
    // Leaves time for the released agents to start, so that a doubled conversation would show in
    // the list.
    std::this_thread::sleep_for(300ms);
    std::map<std::string, int> running;
    auto list = call(port, "GET", "/api/terminals").json();
    // The answer may be the array itself or an object holding it; the pointer looks into `list`,
    // which has to outlive it.
    const json::Value* terminals = list.is_array() ? &list : list.find("terminals");
    ASSERT_TRUE(terminals && terminals->is_array());
    for (const auto& t : terminals->as_array()) {
      // Ended and held terminals do not count as running a conversation, so ag0 and ag-dup may
      // both be listed as long as no more than one has started.
      if (kf::member(t, "exitCode").is_number() || kf::member(t, "held").is_bool()) continue;
      const auto& agent = kf::member(t, "agent");
      if (agent.is_object() && agent.find("conversationId")) ++running[kf::str(agent, "conversationId")];
    }
    for (const auto& [c, n] : running) EXPECT_LE(n, 1) << c;
    // Rounds 0, 2, 4 and so on end with a request to stop and check the result of the wait. The
    // others end with SIGKILL, which cannot be caught, so the next round starts from whatever the
    // journal held at that moment.
    if (round % 2 == 0) {
      k->signal(SIGTERM);
      EXPECT_GE(k->wait(20s), 0);
    } else {
      k->signal(SIGKILL);
      k->wait(20s);
    }
    // No holder or agent of this run outlives its terminals.
    int left = 0;
    // Looks up to 100 times with 50 ms between, about five seconds, and stops at the first zero.
    // `left` keeps the last count for the check below.
    for (int i = 0; i < 100 && (left = processes_with(marker)) > 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(left, 0);
  }
  // Called for the parse check inside it, as the last round ends in a kill; the count is not
  // needed.
  journaled_panes(J);
}
