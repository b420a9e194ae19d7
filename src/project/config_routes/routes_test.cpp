// PUT /api/config through the real control plane in this process: with
// screen history off every save deletes the saved screen histories of the
// sessions folder and says how many in the service log.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "control/control_plane/in_process.hpp"
#include "service/logs/logs.hpp"

namespace fs = std::filesystem;
namespace json = rez::json;
using rez::control_plane::InProcess;
using rez::testing::write_file;

namespace {

// Counts the service log rows with scope "session" whose message matches exactly. The ring may
// already hold such rows from earlier in the process, so the test compares against a count taken
// beforehand, not against a fixed number.
int purge_rows(const std::string& message) {
  int n = 0;
  for (const auto& e : rez::logs::ring_snapshot())
    if (e.scope == "session" && e.message == message) ++n;
  return n;
}

}  // namespace

TEST(PutConfig, HistoryOffDeletesTheSavedScreens) {
  rez::testing::TempDir sessions;
  ::setenv("REZ_SESSIONS_DIR", sessions.path().c_str(), 1);
  InProcess plane;
  auto got = plane.call("GET", "/api/config");
  ASSERT_EQ(got.status, 200u) << got.body;
  // Copied out of the answer so that each save below starts from the same loaded document and
  // differs in the history flag alone.
  json::Value doc = *got.json().find("config");
  auto put_history = [&](bool on) {
    json::Value d = doc;
    json::Object& term = d.as_object().find("terminal")->as_object();
    json::Value* restore = term.find("restore");
    // A document may come without a restore object. An empty one is added then, while an existing
    // one keeps its other settings.
    if (!restore) restore = &term.set("restore", json::Object{});
    restore->as_object().set("history", on);
    return plane.call("PUT", "/api/config", json::write(d));
  };
  // Three screens in two history folders, which is where the 3 in the expected message comes from.
  // The journal lies in the same folder but is no screen, so it must neither be counted nor
  // deleted.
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

  const std::string said = "history switched off: 3 saved screen(s) deleted";
  const int before = purge_rows(said);
  auto off = put_history(false);
  ASSERT_EQ(off.status, 200u) << off.body;
  EXPECT_EQ(off.json().find("config")->find("terminal")->find("restore")->find("history")->as_bool(), false);
  EXPECT_FALSE(fs::exists(sessions.path() / "t1.history"));
  EXPECT_FALSE(fs::exists(sessions.path() / "t2.history"));
  EXPECT_TRUE(fs::exists(sessions.path() / "journal.json"));
  EXPECT_EQ(purge_rows(said), before + 1);
  // Every later save with history off purges again; with nothing left it
  // logs nothing.
  ASSERT_EQ(put_history(false).status, 200u);
  EXPECT_EQ(purge_rows(said), before + 1);
  // History is already off when the files come back. A second row with the same count shows that
  // the purge follows the save itself, not the switch from on to off.
  screens();
  ASSERT_EQ(put_history(false).status, 200u);
  EXPECT_FALSE(fs::exists(sessions.path() / "t1.history"));
  EXPECT_EQ(purge_rows(said), before + 2);
  ::unsetenv("REZ_SESSIONS_DIR");
}

TEST(PutConfig, ARefusedDocumentPurgesNothing) {
  rez::testing::TempDir sessions;
  ::setenv("REZ_SESSIONS_DIR", sessions.path().c_str(), 1);
  InProcess plane;
  json::Value doc = *plane.call("GET", "/api/config").json().find("config");
  // The empty list gets the document refused, while the same document also asks for history off. A
  // purge that ran before the checks would delete the screen written below.
  doc.as_object().set("projectTypes", json::Array{});
  doc.as_object().find("terminal")->as_object().set("restore", json::Object{{"history", false}});
  write_file(sessions.path() / "t1.history/0001", "a");
  auto r = plane.call("PUT", "/api/config", json::write(doc));
  EXPECT_EQ(r.status, 400u);
  EXPECT_NE(r.body.find("workspace must define at least one project type"), std::string::npos) << r.body;
  EXPECT_TRUE(fs::exists(sessions.path() / "t1.history/0001"));
  ::unsetenv("REZ_SESSIONS_DIR");
}
