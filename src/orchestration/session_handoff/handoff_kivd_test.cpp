// The live hand-off of a seat on the real program: the agents are the fake
// agent of the seats' testdata first on PATH (no agent program runs here),
// the window's listener a loopback stub (testdata/stub-window) that logs
// what it was sent.
#include <csignal>
#include <cstdio>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "seats/seats/fake_agent.hpp"
#include "orchestration/session_handoff/stub_window.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/time_scale.hpp"
#include "orchestration/session_handoff/handoff_on_kivd.hpp"
#include "bin/kivd/fixture.hpp"

namespace {

namespace fa = rez::fake_agent;
namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;
using rez::handoff_testing::hex_of;
using rez::kivd_fixture::str;
using namespace std::chrono_literals;

// Runs seat hand-offs against a live kivd over HTTP and checks three traces of them: the bytes the
// fake agent read, the lines of the catalog, and the tab the stub window was told to open. Bench
// adds polling and text helpers to OnKivd. The effects arrive after the POST has been answered, so
// a test posts, then waits on read() or entries_within() before it looks at details. The test that
// checks the opened tab calls window() before it posts the hand-off.
struct Bench : rez::handoff_testing::OnKivd {
  fs::path window_log = w.path() / "window.log";
  rez::testing::StubWindow stub{window_log};

  void window() { stub.open(s); }
  // What the seat's agent read, as text.
  std::string typed(const std::string& name) const {
    // The agent's input is taken as hex and turned back pair by pair, so "6869" gives "hi"; the i
    // + 1 bound drops a lone last digit instead of reading past the end.
    const std::string h = fa::hex(fa::bytes(home(), name));
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
  }
  // The document path the hand-off request named.
  fs::path asked_path(const std::string& name) const {
    const std::string t = typed(name);
    const std::string mark = "Write your hand-off now to ";
    const auto at = t.find(mark);
    // Empty while the request has not been read yet, which is why the test first waits with read()
    // for these same words.
    if (at == std::string::npos) return {};
    const auto end = t.find(" as Markdown", at);
    return t.substr(at + mark.size(), end - at - mark.size());
  }
  std::vector<json::Value> entries_within(std::size_t n, std::chrono::milliseconds limit) const {
    // At the limit the entries found so far are returned, not an error, so the caller has to check
    // the size; there may also be more than n.
    const auto until = std::chrono::steady_clock::now() + limit * rez::testing::kTimeScale;
    for (;;) {
      auto e = catalog_entries();
      if (e.size() >= n || std::chrono::steady_clock::now() >= until) return e;
      std::this_thread::sleep_for(100ms);
    }
  }
};

TEST(SeatHandoffOnKivd, TheSystemWritesTheDocumentAndAFreshSeatContinues) {
  Bench b;
  b.window();
  b.start("builder");
  auto a = b.s.call("POST", "/api/agents/builder/handoff", R"({"waitSecs":5})");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.body,
            R"({"ok":true,"started":true,"from":"builder","next":"GET /api/ai/handoff lists it under recent when the )"
            R"(fresh session runs"})");
  const std::string folder = (b.root() / "p1" / ".rez" / "handoffs").string() + "/";
  EXPECT_TRUE(b.read("builder",
                     "REZ: time to hand this work to a fresh session. Write your hand-off now to " + folder, 10s));
  // Nobody writes a document in this test, so the entry comes only after the 5 seconds of waitSecs
  // have run out and REZ has written its own; the 20 seconds leave room for both.
  auto e = b.entries_within(1, 20s);
  ASSERT_EQ(e.size(), 1u) << b.s.k.err();
  const json::Value& entry = e.back();
  // Joined in the order the object holds them, so the comparison fixes the order of the fields as
  // well as their names.
  std::string keys;
  for (const auto& [k, v] : entry.as_object()) keys += (keys.empty() ? "" : ",") + k;
  EXPECT_EQ(keys, "at,project,from,to,handoff,writtenBy,missing,reason,percent,loadout,tier,fork");
  EXPECT_EQ(str(entry, "writtenBy"), "rez");
  EXPECT_EQ(json::write(*entry.find("missing")), "[]");
  EXPECT_EQ(json::write(*entry.find("percent")), "null");
  EXPECT_EQ(str(*entry.find("to"), "seat"), "builder-c2");
  EXPECT_EQ(json::write(*entry.find("from")->find("closed")), "false");
  const std::string doc = str(entry, "handoff");
  EXPECT_TRUE(doc.starts_with(folder)) << doc;
  EXPECT_TRUE(rez::testing::read_file(doc).starts_with(
      "# Hand-off of builder (written by REZ: the agent did not write one in time)\n\n## Goal\n\nCarry on the work "
      "below.\n\n## Original request\n\n"));
  EXPECT_TRUE(b.read("builder-c2",
                     "You continue work that the session 'builder' started and handed off at its context threshold.",
                     15s));
  // The window opens the fresh seat's tab, focused: a person's seat.
  const json::Value spec = b.stub.tab_spec("builder-c2", "builder (continued)", 5s);
  ASSERT_FALSE(spec.is_null());
  EXPECT_EQ(json::write(*spec.find("focus")), "true");
  // The recent list names it; a second hand-off of the same session is refused.
  auto settings = b.s.call("GET", "/api/ai/handoff").json();
  ASSERT_TRUE(settings.find("recent") && !settings.find("recent")->as_array().empty());
  auto again = b.s.call("POST", "/api/agents/builder/handoff", "{}");
  EXPECT_EQ(again.status, 409u);
  // The refusal names the session id if the entry recorded one as a string, and otherwise the
  // seat's terminal id, which is "seat-" and the name.
  const json::Value* session = entry.find("from")->find("session");
  const std::string key = session && session->is_string() ? session->as_string() : "seat-builder";
  EXPECT_EQ(again.body, R"({"error":"')" + key + R"(' was handed off already"})");
  EXPECT_EQ(b.s.call("POST", "/api/agents/nobody/handoff", "").body, "agent_not_found: no live agent 'nobody'");
  EXPECT_EQ(b.s.call("POST", "/api/agent-sessions/nope/continue", "").body, "no live terminal holds session 'nope'");
}

TEST(SeatHandoffOnKivd, TheAgentsOwnDocumentIsTakenWhenItHoldsTheFirstThree) {
  Bench b;
  b.start("w1");
  ASSERT_EQ(b.s.call("POST", "/api/agents/w1/handoff", R"({"waitSecs":10,"percent":59.6})").status, 200u);
  // The request shows the percentage as a whole number, 59.6 becoming 60, while the catalog entry
  // checked below keeps 59.6.
  ASSERT_TRUE(b.read("w1", "(your context is at 60%). Write your hand-off now to " + (b.root() / "p1/.rez/handoffs/").string(), 10s));
  const fs::path doc = b.asked_path("w1");
  ASSERT_TRUE(doc.string().ends_with("-1.md")) << doc;
  // The test plays the agent and writes to the path the request named, within the 10 seconds of
  // waitSecs. Goal, Original request and Done are enough for the document to be taken; the other
  // four headings are then listed as missing.
  rez::testing::write_file(doc, "## Goal\n\nship\n\n## Original request\n\nfix it\n\n## Done\n\nhalf\n");
  auto e = b.entries_within(1, 25s);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(str(e[0], "writtenBy"), "agent");
  EXPECT_EQ(json::write(*e[0].find("missing")), R"(["Left","Current step","Files","Open questions"])");
  EXPECT_EQ(json::write(*e[0].find("percent")), "59.6");
  EXPECT_EQ(str(e[0], "handoff"), doc.string());
  // The agent's document is kept as written: the missing headings are noted in the catalog, not
  // added to the file.
  EXPECT_EQ(rez::testing::read_file(doc), "## Goal\n\nship\n\n## Original request\n\nfix it\n\n## Done\n\nhalf\n");
}

TEST(SeatHandoffOnKivd, TenRequestsAtOnceStartOneHandOff) {
  Bench b;
  b.start("b2");
  // std::launch::async gives each call its own thread; with the default policy the calls could be
  // deferred and run one after another inside get(), and nothing would compete.
  std::vector<std::future<kf::Answer>> calls;
  for (int i = 0; i < 10; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      return b.s.call("POST", "/api/agents/b2/handoff", R"({"waitSecs":5})");
    }));
  int ok = 0, conflict = 0;
  for (auto& c : calls) {
    auto a = c.get();
    ok += a.status == 200;
    conflict += a.status == 409;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(conflict, 9);
  auto e = b.entries_within(1, 20s);
  ASSERT_EQ(e.size(), 1u);
  // entries_within() returns at the first entry, so a second hand-off needs this extra second to
  // show itself before the count is taken again.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(b.catalog_entries().size(), 1u);
  // The catalog would not show a successor started twice for one entry, so the starts of the fake
  // agent under the name b2-c2 are counted too.
  std::size_t fresh = 0;
  for (const auto& s : fa::starts(b.home()))
    if (const json::Value* env = s.find("env"); env && str(*env, "REZ_AGENT") == "b2-c2") ++fresh;
  EXPECT_EQ(fresh, 1u);
}

}  // namespace
