// The workspace routes through the real control plane in this process:
// PUT /api/config with screen history off deletes the saved screen
// histories and says how many in the service log; removing a project group
// takes its member projects out of it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "base/env/env.hpp"
#include "service/bus/bus.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"
#include "project/locks/locks.hpp"
#include "service/logs/logs.hpp"

namespace fs = std::filesystem;
namespace json = rez::json;
using rez::control_plane::InProcess;
using rez::testing::write_file;

namespace {

// The log ring outlives a single test, so callers compare this count with one taken earlier
// instead of expecting an absolute number. The message must match exactly, including the number of
// screens in it.
int purge_rows(const std::string& message) {
  int n = 0;
  for (const auto& e : rez::logs::ring_snapshot())
    if (e.scope == "session" && e.message == message) ++n;
  return n;
}

}  // namespace

TEST(PutConfig, HistoryOffDeletesTheSavedScreens) {
  rez::testing::TempDir sessions;
  // Points the session store at the temporary directory, so the purge acts on the files written
  // below and on nothing else.
  rez::env::set_process("REZ_SESSIONS_DIR", sessions.path().c_str());
  InProcess plane;
  auto got = plane.call("GET", "/api/config");
  ASSERT_EQ(got.status, 200u) << got.body;
  json::Value doc = *got.json().find("config");
  // Each call edits a fresh copy of the fetched document, so successive PUTs differ only in the
  // history flag. The restore object is created when the document lacks one, but terminal must
  // already be there, since its pointer is used unchecked.
  auto put_history = [&](bool on) {
    json::Value d = doc;
    json::Object& term = d.as_object().find("terminal")->as_object();
    json::Value* restore = term.find("restore");
    if (!restore) restore = &term.set("restore", json::Object{});
    restore->as_object().set("history", on);
    return plane.call("PUT", "/api/config", json::write(d));
  };
  // Lays out three screens in two history folders, plus a journal.json that does not belong to any
  // history. It can be called again after a purge to restore the same starting point.
  auto screens = [&] {
    write_file(sessions.path() / "t1.history/0001", "a");
    write_file(sessions.path() / "t1.history/0002", "b");
    write_file(sessions.path() / "t2.history/0001", "c");
    write_file(sessions.path() / "journal.json", "{}");
  };
  screens();
  // History on: the screens stay.
  ASSERT_EQ(put_history(true).status, 200u);
  EXPECT_TRUE(fs::exists(sessions.path() / "t1.history/0001"));

  // The number counts screen files and not folders: two under t1.history and one under t2.history
  // give 3.
  const std::string said = "history switched off: 3 saved screen(s) deleted";
  const int before = purge_rows(said);
  auto off = put_history(false);
  ASSERT_EQ(off.status, 200u) << off.body;
  EXPECT_EQ(off.json().find("config")->find("terminal")->find("restore")->find("history")->as_bool(), false);
  EXPECT_FALSE(fs::exists(sessions.path() / "t1.history"));
  EXPECT_FALSE(fs::exists(sessions.path() / "t2.history"));
  // The purge takes the history folders only; the journal beside them stays.
  EXPECT_TRUE(fs::exists(sessions.path() / "journal.json"));
  EXPECT_EQ(purge_rows(said), before + 1);
  // Every later save with history off purges again; with nothing left it
  // logs nothing.
  ASSERT_EQ(put_history(false).status, 200u);
  EXPECT_EQ(purge_rows(said), before + 1);
  // The stored setting is already off here, so a second purge shows that the deletion follows from
  // saving with history off, not from the change from on to off. Three screens are back, so the
  // same message is logged again.
  screens();
  ASSERT_EQ(put_history(false).status, 200u);
  EXPECT_FALSE(fs::exists(sessions.path() / "t1.history"));
  EXPECT_EQ(purge_rows(said), before + 2);
  rez::env::unset_process("REZ_SESSIONS_DIR");
}

// The document both switches history off and breaks a rule. The saved screen survives only if the
// refusal comes before the purge.
TEST(PutConfig, ARefusedDocumentPurgesNothing) {
  rez::testing::TempDir sessions;
  rez::env::set_process("REZ_SESSIONS_DIR", sessions.path().c_str());
  InProcess plane;
  json::Value doc = *plane.call("GET", "/api/config").json().find("config");
  doc.as_object().set("projectTypes", json::Array{});
  doc.as_object().find("terminal")->as_object().set("restore", json::Object{{"history", false}});
  write_file(sessions.path() / "t1.history/0001", "a");
  auto r = plane.call("PUT", "/api/config", json::write(doc));
  EXPECT_EQ(r.status, 400u);
  EXPECT_NE(r.body.find("workspace must define at least one project type"), std::string::npos) << r.body;
  EXPECT_TRUE(fs::exists(sessions.path() / "t1.history/0001"));
  rez::env::unset_process("REZ_SESSIONS_DIR");
}

namespace {

// Reads the file on disk, so it checks what was saved and not what a route answers. A file that
// does not parse gives "(unreadable)", which keeps it from passing as a project without a group; a
// missing meta, or a groupId that is missing or not a string, gives an empty string.
std::string group_of(const fs::path& root, const std::string& id) {
  auto v = json::parse(rez::testing::read_file(root / id / "project.json"));
  if (!v) return "(unreadable)";
  const json::Value* g = v->find("meta") ? v->find("meta")->find("groupId") : nullptr;
  return g && g->is_string() ? g->as_string() : "";
}

// An empty group leaves the groupId key out altogether. The id and group go into the JSON
// unescaped, so they must not hold quotes or backslashes.
void plain_project(const fs::path& root, const std::string& id, const std::string& group) {
  write_file(root / id / "project.json", R"({"meta":{"id":")" + id + R"(","title":")" + id + "\"" +
                                             (group.empty() ? "" : R"(,"groupId":")" + group + "\"") + "}}");
}

// Counts only notices about the project list as a whole; those that name a project are passed
// over. If the bus answers with another alternative of the variant, std::get throws and the test
// fails.
int projects_events(std::uint64_t from) {
  int n = 0;
  // The answer is held first: a range-for over a member of a temporary
  // would read it after it is gone.
  const auto since = rez::bus::events_since(from, 1000);
  for (const auto& e : std::get<std::vector<rez::bus::ChangeNotice>>(since))
    if (e.entity == "projects" && !e.project) ++n;
  return n;
}

}  // namespace

TEST(ProjectGroups, RemovingAGroupTakesItsProjectsOutOfIt) {
  InProcess plane;
  std::uint64_t from = rez::bus::head();
  auto made = plane.call("POST", "/api/config/groups", R"({"label":" Work "})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const std::string gid = made.json().find("groups")->as_array().at(0).find("id")->as_string();
  EXPECT_EQ(projects_events(from), 1);
  plain_project(plane.root(), "p1", gid);
  plain_project(plane.root(), "p2", gid + "x");  // not the same group
  plain_project(plane.root(), "p3", "");
  plain_project(plane.root(), "p4", gid);

  // Taking the head again leaves the notice of the group's creation out of the next count. The 3
  // expected below is one each for p1 and p4, plus one from the route.
  from = rez::bus::head();
  auto gone = plane.call("DELETE", "/api/config/groups/" + gid);
  ASSERT_EQ(gone.status, 200u) << gone.body;
  EXPECT_EQ(json::write(gone.json()), R"({"ok":true,"groups":[]})");
  EXPECT_EQ(group_of(plane.root(), "p1"), "");
  EXPECT_EQ(group_of(plane.root(), "p2"), gid + "x");
  EXPECT_EQ(group_of(plane.root(), "p3"), "");
  EXPECT_EQ(group_of(plane.root(), "p4"), "");
  // Each member's save announces the list once; the route adds its own.
  EXPECT_EQ(projects_events(from), 3);

  // An id no group has: 200, the list as it is, no project touched.
  plain_project(plane.root(), "p5", "g_000000000000");
  // p5 carries this id although no group has it, which shows that members are cleared only when a
  // group was really removed.
  auto none = plane.call("DELETE", "/api/config/groups/g_000000000000");
  ASSERT_EQ(none.status, 200u) << none.body;
  EXPECT_EQ(group_of(plane.root(), "p5"), "g_000000000000");
}

TEST(ProjectGroups, MembersThatKeepTheGroupAreNamed) {
  InProcess plane;
  // A short limit lets the saves blocked below give up quickly. The old value is put back after
  // the call so that later tests in this process do not inherit it.
  const auto previous = rez::locks::set_wait_limit(std::chrono::milliseconds(50));
  auto made = plane.call("POST", "/api/config/groups", R"({"label":"G"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const std::string gid = made.json().find("groups")->as_array().at(0).find("id")->as_string();
  for (const char* id : {"a1", "a2", "a3", "a4", "a5"}) plain_project(plane.root(), id, gid);
  // Two members' documents are held by another writer for the whole call.
  std::promise<void> held, done;
  // Both locks live in the lambda's scope, so they are held until done is signalled and released
  // when the thread returns.
  std::thread writer([&] {
    auto l2 = rez::locks::write_lock_waiting(plane.root(), "a2", "project");
    auto l4 = rez::locks::write_lock_waiting(plane.root(), "a4", "project");
    held.set_value();
    done.get_future().wait();
  });
  // Without this wait the DELETE could reach a2 or a4 before the writer has locked them.
  held.get_future().wait();
  const std::uint64_t from = rez::bus::head();
  ::testing::internal::CaptureStderr();
  auto r = plane.call("DELETE", "/api/config/groups/" + gid);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The writer is released and joined before the answer is asserted on: a failing ASSERT leaves
  // the test at once, and destroying a std::thread that is still joinable terminates the process.
  done.set_value();
  writer.join();
  rez::locks::set_wait_limit(previous);

  ASSERT_EQ(r.status, 500u) << r.body;
  const json::Value v = r.json();
  EXPECT_EQ(json::write(*v.find("error")), "\"group '" + gid + "' removed, but 2 project(s) still carry it (meta write failed)\"");
  EXPECT_EQ(json::write(*v.find("failed")), R"(["a2","a4"])");
  // The group itself is gone even though the answer is a 500; the failure concerns only the
  // members listed.
  EXPECT_EQ(json::write(*v.find("groups")), "[]");
  for (const char* id : {"a1", "a3", "a5"}) EXPECT_EQ(group_of(plane.root(), id), "") << id;
  for (const char* id : {"a2", "a4"}) EXPECT_EQ(group_of(plane.root(), id), gid) << id;
  EXPECT_NE(err.find("[tab_bridge] group " + gid + ": could not clear groupId on a2: "), std::string::npos) << err;
  EXPECT_NE(err.find("[tab_bridge] group " + gid + ": could not clear groupId on a4: "), std::string::npos) << err;
  EXPECT_EQ(projects_events(from), 3) << "the three members' saves only: no event when members keep the group";
}

// The widget removal's target is a required key of the route's record:
// without it the request is refused before the workspace is read; given
// empty, it reaches the removal as the empty target.
TEST(TypeWidgets, TheTargetIsARequiredKey) {
  // The type "nope" does not exist, so the status tells how far a request came: 400 means the
  // query was refused, 404 that the removal itself ran. The first call also shows that key names
  // are case-sensitive.
  InProcess plane;
  auto none = plane.call("DELETE", "/api/config/types/nope/widgets/w1?Target=x");
  EXPECT_EQ(none.status, 400u);
  EXPECT_EQ(none.body, "Failed to deserialize query string: missing field `target`");
  EXPECT_EQ(none.content_type, "text/plain; charset=utf-8");
  auto twice = plane.call("DELETE", "/api/config/types/nope/widgets/w1?target=a&target=a");
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `target`");
  auto empty = plane.call("DELETE", "/api/config/types/nope/widgets/w1?target=");
  EXPECT_EQ(empty.status, 404u) << empty.body;
  EXPECT_TRUE(empty.json().find("error")) << empty.body;
}
