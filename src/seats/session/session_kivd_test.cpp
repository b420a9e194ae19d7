// The window's session routes on the real program, and what a kill leaves
// of the session document and the hand-off log.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "seats/tab_handoffs/views_fixture.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace kf = rez::kivd_fixture;
namespace vf = rez::views_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

std::string error_of_session(const kf::Answer& a) { return kf::str(a.json(), "error"); }

// Text that does not parse becomes null, so a caller's is_object() check fails with its own
// message.
json::Value file_json(const fs::path& p) {
  auto v = json::parse(rez::testing::read_file(p));
  return v ? *v : json::Value(nullptr);
}

}  // namespace

// The steps run in order on one service and build on each other: the project opened first is still
// expected beside the tab lists, and the last part rewrites the session file under the running
// service.
TEST(SessionOnKivd, TheOpenProjectTheTabListsAndThePanes) {
  vf::Views t;
  ASSERT_TRUE(t.make_project());
  const fs::path file = t.s.home.root() / "session.json";

  EXPECT_EQ(t.s.call("GET", "/api/session").body, "{}");
  auto none = t.s.call("POST", "/api/session", R"({"projectId":"nope"})");
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(error_of_session(none), "no such project: nope");
  // Nothing has written the document yet, so the missing file shows that the unknown project was
  // refused before any save.
  EXPECT_FALSE(fs::exists(file));
  auto open = t.s.call("POST", "/api/session", R"({"projectId":"p1"})");
  ASSERT_EQ(open.status, 200u) << open.body;
  EXPECT_EQ(open.body, R"({"projectId":"p1"})");
  // Read from disk and not through the service, to show that the open was saved by the time it was
  // answered.
  EXPECT_EQ(kf::str(file_json(file), "projectId"), "p1");

  auto put = t.s.call("PUT", "/api/session/tabs", R"({"tabs":{"rez.center.p1":{"tabs":[{"id":"t1","kind":"terminal"}]}}})");
  ASSERT_EQ(put.status, 200u) << put.body;
  EXPECT_EQ(put.body, R"({"saved":1})");
  const auto tabs = t.s.call("GET", "/api/session/tabs").json();
  const auto* entry = tabs.find("tabs") ? tabs.find("tabs")->find("rez.center.p1") : nullptr;
  ASSERT_TRUE(entry && entry->is_object()) << json::write(tabs);
  EXPECT_EQ(json::write(*entry->find("doc")), R"({"tabs":[{"id":"t1","kind":"terminal"}]})");
  // The time comes from the service's clock, so the test can only ask for a positive one.
  EXPECT_GT(kf::num(*entry, "at"), 0);
  // The open project stays beside the tabs, and the session answer leaves
  // the tabs out.
  EXPECT_EQ(t.s.call("GET", "/api/session").body, R"({"projectId":"p1"})");
  // The valid entry stands first in the request, so its absence afterwards shows that a later
  // refusal stores nothing at all.
  auto bad = t.s.call("PUT", "/api/session/tabs", R"({"tabs":{"rez.center.x":{"tabs":[]},"bad":{"tabs":[]}}})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(error_of_session(bad), "'bad' is not a tab list's key");
  EXPECT_FALSE(t.s.call("GET", "/api/session/tabs").json().find("tabs")->find("rez.center.x"));
  // A body of the wrong shape, with `tabs` an array or missing, is a 422; a proper map with a
  // refused entry, as above, is a 400.
  EXPECT_EQ(t.s.call("PUT", "/api/session/tabs", R"({"tabs":[]})").status, 422u);
  EXPECT_EQ(t.s.call("PUT", "/api/session/tabs", R"({})").status, 422u);

  // The ids are sent percent-encoded and quoted back decoded, so an encoded slash stays part of
  // the id and does not split the path. A malformed id is a 400, a well-formed one that names no
  // terminal a 404.
  struct Refused {
    std::string id;
    unsigned status;
    std::string error;
  } refused[] = {
      {"a%20b", 400, "'a b' is not a terminal id \xE2\x80\x94 they look like seat-reviewer or t2-3f9a"},
      {"a%2Fb", 400, "'a/b' is not a terminal id \xE2\x80\x94 they look like seat-reviewer or t2-3f9a"},
      {"t-nope", 404, "no such terminal: t-nope"},
  };
  for (const auto& r : refused) {
    auto a = t.s.call("DELETE", "/api/agents/panes/" + r.id);
    EXPECT_EQ(a.status, r.status) << r.id << " " << a.body;
    EXPECT_EQ(error_of_session(a), r.error) << r.id;
  }

  // The project's sessions list its live tabs: a seat's and a shell's.
  const std::string plan = t.start("plan");
  ASSERT_FALSE(plan.empty());
  // The command has to outlive the listing below, as project_sessions leaves out terminals that
  // have an exit code.
  auto shell = t.s.call("POST", "/api/terminals", R"({"command":["sleep","30"],"projectId":"p1"})");
  ASSERT_TRUE(shell.status == 200u || shell.status == 201u) << shell.body;
  const auto shell_doc = shell.json();
  ASSERT_TRUE(shell_doc.find("terminal")) << shell.body;
  const std::string shell_id = kf::str(*shell_doc.find("terminal"), "pty");
  auto sessions = t.s.call("GET", "/api/projects/p1/sessions");
  ASSERT_EQ(sessions.status, 200u) << sessions.body;
  const auto listed = sessions.json();
  const auto& all = listed.find("sessions")->as_array();
  // Both terminals belong to the main checkout, so they make one session with two tabs and not two
  // sessions.
  ASSERT_EQ(all.size(), 1u) << sessions.body;
  std::set<std::string> tab_ids;
  for (const auto& tab : all[0].find("tabs")->as_array()) tab_ids.insert(kf::str(tab, "tabId"));
  EXPECT_TRUE(tab_ids.count(plan)) << sessions.body;
  EXPECT_EQ(kf::num(all[0], "tabCount"), 2) << sessions.body;
  const auto overview = t.s.call("GET", "/api/sessions").json();
  EXPECT_TRUE(overview.find("projects") && overview.find("projects")->find("p1")) << json::write(overview);
  // The layout's change is the project's last activity.
  ASSERT_TRUE(overview.find("activity")) << json::write(overview);
  EXPECT_GT(kf::num(*overview.find("activity"), "p1"), 0) << json::write(overview);

  auto closed = t.s.call("DELETE", "/api/agents/panes/" + shell_id);
  ASSERT_EQ(closed.status, 200u) << closed.body;
  EXPECT_EQ(closed.body, R"({"ok":true,"closed":")" + shell_id + R"(","tokenRevokeError":null})");
  // Polled rather than read once, so the test does not depend on the list having dropped the
  // closed pane by the time DELETE answers. The seat's pane still runs, which is why one session
  // remains.
  auto gone = t.s.poll("/api/projects/p1/sessions", [](const json::Value& v) {
    const auto& s = v.find("sessions")->as_array();
    return s.size() == 1 && kf::num(s[0], "tabCount") == 1;
  });
  EXPECT_EQ(kf::num(gone.find("sessions")->as_array()[0], "tabCount"), 1) << json::write(gone);

  // The tabs' place in the answer goes to the document's last member.
  rez::testing::write_file(file, R"({"projectId":"p1","tabs":{},"theme":"dark","zoom":2})");
  // Of projectId, tabs, theme and zoom, the last one, zoom, moves into the second place and theme
  // keeps the third. The new content shows at once, so the service reads the file again for the
  // request.
  EXPECT_EQ(t.s.call("GET", "/api/session").body, R"({"projectId":"p1","zoom":2,"theme":"dark"})");
  rez::testing::write_file(file, R"({"tabs":[1]})");
  // A `tabs` that is not an object is still left out of the session answer, and the tab lists read
  // as an empty map.
  EXPECT_EQ(t.s.call("GET", "/api/session").body, "{}");
  EXPECT_EQ(t.s.call("GET", "/api/session/tabs").body, R"({"tabs":{}})");

  EXPECT_EQ(t.s.call("GET", "/api/projects/p1/runs").body, R"({"runs":[]})");
  auto run = t.s.call("GET", "/api/runs/nope");
  EXPECT_EQ(run.status, 404u);
  EXPECT_EQ(error_of_session(run), "no such run: nope");
}

// Hand-offs, tab-list PUTs and opens of a project at once, then the service
// killed: every answered write is on disk, and both files parse.
TEST(SessionReliability, AKillDuringABurstKeepsEveryAnsweredWrite) {
  // The fixed seed gives the same three delays on each run with the same standard library; what
  // the kill interrupts still depends on scheduling.
  std::mt19937 rng(47);
  for (int round = 0; round < 3; ++round) {
    kf::Home home;
    kf::Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
                {{"MACHINE_TOKEN", kf::kToken}, {"REZ_STORE_FORMAT", "1"}});
    // Port 0 lets the system choose a free port, so the real one has to be read from the info
    // found under the data folder.
    auto info = kf::wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    const auto port = kf::port_of(*info);
    ASSERT_TRUE(kf::wait_healthy(port, false));
    // The project has to exist before the burst, since opening an unknown one is answered with 404
    // and would record nothing to check.
    ASSERT_EQ(kf::call(port, "POST", "/api/projects", R"({"id":"p1","title":"P1"})")->status, 200u);
    ASSERT_EQ(kf::call(port, "PUT", "/api/projects/p1/layout", vf::kViewsLayout)->status, 200u);

    // Guards the two lists and the flag, which the 45 writer threads share. The main thread reads
    // them without it, but only after joining them all.
    std::mutex mu;
    std::vector<std::string> handoff_ids, tab_keys;
    bool opened = false;
    std::vector<std::thread> writers;
    for (int i = 0; i < 30; ++i)
      writers.emplace_back([&, i] {
        auto a = kf::call(port, "POST", "/api/projects/p1/handoffs",
                          R"({"to":"triage","summary":"work )" + std::to_string(i) + R"("})");
        // Only a write answered with 200 is held against the files. A call cut off by the kill
        // proves nothing either way: its write may or may not be on disk.
        if (!a || a->status != 200) return;
        std::lock_guard lk(mu);
        handoff_ids.push_back(kf::str(*a->json().find("handoff"), "id"));
      });
    for (int i = 0; i < 10; ++i)
      writers.emplace_back([&, i] {
        // Each writer has a key of its own, so a PUT that overwrote another's result would show as
        // a missing key.
        const std::string key = "rez.center.k" + std::to_string(i);
        auto a = kf::call(port, "PUT", "/api/session/tabs",
                          R"({"tabs":{")" + key + R"(":{"tabs":[{"id":"t1","kind":"terminal"}]}}})");
        if (!a || a->status != 200) return;
        std::lock_guard lk(mu);
        tab_keys.push_back(key);
      });
    for (int i = 0; i < 5; ++i)
      writers.emplace_back([&] {
        auto a = kf::call(port, "POST", "/api/session", R"({"projectId":"p1"})");
        if (!a || a->status != 200) return;
        std::lock_guard lk(mu);
        opened = true;
      });
    // Killed somewhere in the burst, or just after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 400)(rng)));
    // SIGKILL cannot be caught, so the service gets no chance to finish or flush anything; the
    // files hold just what it had written by then.
    k.signal(SIGKILL);
    k.wait();
    // Joined after the kill, when calls still open can no longer be answered. From here on the
    // lists are complete.
    for (auto& w : writers) w.join();

    const fs::path log = home.root() / "p1" / ".rez" / "handoffs.json";
    std::set<std::string> stored;
    // A missing log is accepted only when no hand-off was answered: `stored` then stays empty, and
    // an answered id would fail below.
    if (fs::exists(log)) {
      const auto doc = file_json(log);
      ASSERT_TRUE(doc.is_object()) << "round " << round << ": " << rez::testing::read_file(log);
      // insert() reports false for an id already in the set, so a hand-off logged twice fails
      // here.
      for (const auto& h : doc.find("items")->as_array()) EXPECT_TRUE(stored.insert(kf::str(h, "id")).second) << "round " << round;
    }
    std::set<std::string> answered(handoff_ids.begin(), handoff_ids.end());
    EXPECT_EQ(answered.size(), handoff_ids.size()) << "round " << round << ": two answers share an id";
    // Checked in one direction only: the log may also hold hand-offs that were written but whose
    // answer never arrived.
    for (const auto& id : handoff_ids) EXPECT_TRUE(stored.count(id)) << "round " << round << ": " << id << " lost";

    const fs::path session = home.root() / "session.json";
    // One answered write is enough to require a readable document. Without one the file may be
    // missing, but if it exists it must still be a whole object.
    if (opened || !tab_keys.empty()) {
      const auto doc = file_json(session);
      ASSERT_TRUE(doc.is_object()) << "round " << round << ": " << rez::testing::read_file(session);
      if (opened) EXPECT_EQ(kf::str(doc, "projectId"), "p1") << "round " << round;
      for (const auto& key : tab_keys)
        EXPECT_TRUE(doc.find("tabs") && doc.find("tabs")->find(key)) << "round " << round << ": " << key << " lost";
    } else if (fs::exists(session)) {
      EXPECT_TRUE(file_json(session).is_object()) << "round " << round;
    }
  }
}
