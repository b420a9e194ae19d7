// The sync API through the real control plane in a process that does not
// run the data-sync loop: the shared checks in their order with their
// sentences, the status report's full shape without an engine, and the
// reads that need no engine. (The routes with a running loop are tested
// against a real kivd in sync_kivd_test.cpp.)
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"
#include "data_sync/data_sync_api/report.hpp"
#include "data_sync/selection/selection.hpp"
#include "data_sync/data_sync_api/conflicts.hpp"
#include "store/text/record.hpp"
#include "sync/conflicts/records.hpp"
#include "sync/targets/targets.hpp"
#include "store/handle/handle.hpp"
#include "store/machine/machine.hpp"

namespace rez::data_sync_api {
namespace {

namespace fs = std::filesystem;
using control_plane::InProcess;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The caller is named by one request header, so a test can send the same request as the window,
// the command line or an agent by changing this string alone.
Headers as_routes(const std::string& client) { return {{"x-rez-client", client}}; }

// Keeps the order in which the object is walked, so comparing the result with a vector pins the
// order of the keys as well as their names. A key that is added, dropped or moved fails the
// comparison.
std::vector<std::string> keys_of_routes(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

// A root of its own for each test, with two project folders that differ in their marker file. p1
// holds rez.json and counts as a data repo; plain holds only project.json, so the project check
// answers 404 for it.
struct Plane {
  InProcess plane;
  Plane() {
    testing::write_file(plane.root() / "p1/rez.json", "{\"id\":\"p1\"}\n");
    testing::write_file(plane.root() / "plain/project.json", "{\"id\":\"plain\"}\n");
  }
  // Sends one request through the control plane as the given client. An omitted body is sent as an
  // empty string, which suits the GET and DELETE requests here as well as the POST routes that are
  // tried without one.
  InProcess::Answer call(const std::string& client, const std::string& method, const std::string& target,
                         const std::string& body = {}) const {
    return plane.call_with(method, target, body, as_routes(client));
  }
};

// The order is proved by rows that break more than one rule. A guard decision from "mcp" names the
// missing project nope and still gets 403, so the caller is checked before the project. A schedule
// with 0 minutes from "cli" is also 403, while 1441 from "ui" reaches the range check and gets
// 400, and 1440 passes it and stops at the engine with 503.
TEST(SyncApi, RefusalsComeInOrderAsJsonSentences) {
  Plane p;
  const std::string persons = " is the person's to decide: do it from the window (Settings → Sync)";
  const std::string engine = "the sync engine is not running in this process";
  // This sentence contains the absolute path of the exports folder, which differs for each plane,
  // so it can only be built once p exists.
  const std::string outside =
      "choosing where an export is written is the person's: do it from the window (Settings → Sync). From here a "
      "bundle goes inside " + (p.plane.root() / "exports").string() + ".";
  // Every row expects a refusal, which is why all of them can share one plane. The client is
  // compared exactly: "UI" may not add a target, although "ui" gets as far as the engine check. A
  // 503 row therefore also shows that the caller, the project and the values were accepted.
  struct Case {
    std::string client, method, target, body;
    unsigned status;
    std::string sentence;
  } cases[] = {
      // Agents and the MCP server never switch sync, whatever else is wrong.
      {"mcp", "POST", "/api/sync/enable", R"({"enabled":true})", 403, "switching sync on or off" + persons},
      {"mcp", "POST", "/api/projects/nope/sync/guard", R"({"action":"allow"})", 403,
       "deciding what to do about a secret the guard found" + persons},
      {"mcp", "POST", "/api/projects/nope/sync/now", "", 403, "a sync of one project" + persons},
      // The window's own choices: anyone but "ui" is refused, "UI" too.
      {"cli", "PUT", "/api/projects/p1/sync/settings", "{}", 403, "changing which projects are synced" + persons},
      {"UI", "POST", "/api/sync/targets", R"({"kind":"folder"})", 403, "adding a sync target" + persons},
      {"cli", "PUT", "/api/sync/targets/tgt_1", "{}", 403, "changing a sync target" + persons},
      {"mcp", "DELETE", "/api/sync/targets/tgt_1", "", 403, "removing a sync target" + persons},
      {"cli", "PUT", "/api/sync/schedule", R"({"intervalMinutes":0,"onStartup":true,"onFocus":true,"paused":false})",
       403, "changing the sync schedule" + persons},
      // Trusting a source and following a folder are the window's: the
      // owner's tools and agents are refused before anything else.
      {"cli", "POST", "/api/sync/import", R"({"path":"/x.duzozir","trust":true})", 403,
       "trusting a source of bundles" + persons},
      {"mcp", "POST", "/api/sync/trust", R"({"publicKey":"x"})", 403, "trusting a source of bundles" + persons},
      {"cli", "DELETE", "/api/sync/trust/0a1b2c3d", "", 403, "removing a trusted source of bundles" + persons},
      {"cli", "POST", "/api/sync/follow", R"({"folder":"/x"})", 403, "following a folder of bundles" + persons},
      {"agent:x", "POST", "/api/sync/unfollow", R"({"folder":"/x"})", 403, "following a folder of bundles" + persons},
      // Then the project: a valid name whose folder holds rez.json.
      {"ui", "PUT", "/api/projects/plain/sync/settings", "{}", 404, "no layout v2 project plain: only those are data repos"},
      {"ui", "PUT", "/api/projects/P1/sync/settings", "{}", 404, "no layout v2 project P1: only those are data repos"},
      {"mcp", "POST", "/api/projects/nope/sync/checkpoint", "", 404,
       "no layout v2 project nope: only those are data repos"},
      {"ui", "POST", "/api/sync/now", R"({"project":"plain"})", 404,
       "no layout v2 project plain: only those are data repos"},
      {"ui", "PUT", "/api/sync/schedule", R"({"intervalMinutes":1441,"onStartup":true,"onFocus":true,"paused":false})",
       400, "the schedule is every 1 to 1440 minutes"},
      // Then the engine, which this process does not run.
      {"agent:x", "POST", "/api/projects/p1/sync/checkpoint", R"({"reason":"x"})", 503, engine},
      {"ui", "POST", "/api/sync/enable", R"({"enabled":true})", 503, engine},
      {"unknown", "POST", "/api/sync/enable", R"({"enabled":false})", 503, engine},
      {"ui", "PUT", "/api/projects/p1/sync/settings", R"({"private":true})", 503, engine},
      {"ui", "POST", "/api/sync/targets", R"({"kind":"folder","name":"usb","location":"/x"})", 503, engine},
      {"ui", "PUT", "/api/sync/schedule", R"({"intervalMinutes":1440,"onStartup":true,"onFocus":true,"paused":false})",
       503, engine},
      {"ui", "POST", "/api/sync/now", "not json", 503, engine},
      {"ui", "POST", "/api/sync/focus", "", 503, engine},
      {"ui", "POST", "/api/sync/flush", "", 503, engine},
      {"ui", "GET", "/api/sync/guard", "", 503, engine},
      {"ui", "GET", "/api/sync/trust", "", 503, engine},
      {"ui", "GET", "/api/sync/follows", "", 503, engine},
      {"cli", "POST", "/api/sync/import", R"({"path":"/x.duzozir"})", 503, engine},
      {"ui", "POST", "/api/sync/import", R"({"path":"/x.duzozir","trust":true})", 503, engine},
      {"ui", "POST", "/api/sync/trust", R"({"publicKey":"x"})", 503, engine},
      {"ui", "DELETE", "/api/sync/trust/0a1b2c3d", "", 503, engine},
      {"ui", "POST", "/api/sync/follow", R"({"folder":"/x"})", 503, engine},
      {"ui", "POST", "/api/sync/unfollow", R"({"folder":"/x"})", 503, engine},
      {"ui", "POST", "/api/projects/p1/sync/guard", R"({"action":"allow"})", 503, engine},
      {"ui", "POST", "/api/projects/p1/sync/now", R"({"remote":"  "})", 503, engine},
      // An export asks no person, but only the window chooses a place
      // outside the export places; that check comes before the engine.
      {"mcp", "POST", "/api/sync/export", R"({"to":"/x"})", 403, outside},
      {"agent:x", "POST", "/api/sync/export", R"({"to":"usb","kind":"incremental"})", 403, outside},
      {"cli", "POST", "/api/sync/export", R"({"to":")" + (p.plane.root() / "exports/../x.duzozir").string() + R"("})",
       403, outside},
      {"cli", "POST", "/api/sync/export", R"({"to":")" + (p.plane.root() / "exports/a.duzozir").string() + R"("})",
       503, engine},
      {"ui", "POST", "/api/sync/export", R"({"to":"usb"})", 503, engine},
  };
  for (const auto& c : cases) {
    auto a = p.call(c.client, c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.client << " " << c.method << " " << c.target << ": " << a.body;
    // Kept in a named value because the checks below read inside it. The ASSERT ends the whole
    // test if the answer is not an object, since the later lines call as_object() on it.
    const json::Value v = a.json();
    ASSERT_TRUE(v.is_object()) << c.target << ": " << a.body;
    // The sentence must be the only key, so a refusal that carried extra details would fail here
    // even with the right status.
    EXPECT_EQ(keys_of_routes(v), std::vector<std::string>{"error"}) << a.body;
    EXPECT_EQ(v.as_object().find("error")->as_string(), c.sentence) << c.method << " " << c.target;
  }
  // A required body that does not read is the reader's refusal; nothing runs.
  EXPECT_EQ(p.call("ui", "POST", "/api/sync/enable", R"({"person":"Ann"})").status, 422);
  // Only `paused` is left out here. Saving a schedule needs all four values; the defaults are not
  // filled in for a missing one, although reading a schedule does supply them.
  EXPECT_EQ(p.call("ui", "PUT", "/api/sync/schedule", R"({"intervalMinutes":5,"onStartup":true,"onFocus":true})").status,
            422);
  // These requests come from "ui" and name a project that exists, so neither the caller nor the
  // project can be the cause of the refusal. The guard lacks its action and the export on the next
  // line lacks `to`.
  EXPECT_EQ(p.call("ui", "POST", "/api/projects/p1/sync/guard", "{}").status, 422);
  EXPECT_EQ(p.call("ui", "POST", "/api/sync/export", R"({"projects":["p1"]})").status, 422);
  for (const char* target : {"/api/sync/import", "/api/sync/trust", "/api/sync/follow", "/api/sync/unfollow"})
    EXPECT_EQ(p.call("ui", "POST", target, "{}").status, 422) << target;
}

// Status has to answer in two situations without a running loop: first on a root where no store
// was ever made, then after one is opened. The steps must stay in this order, because opening the
// store cannot be undone within the test.
TEST(SyncApi, StatusWithoutTheEngine) {
  Plane p;
  // An empty object is enough to make the folder a data repo. The report still gives the id "p0",
  // which can only come from the folder name.
  testing::write_file(p.plane.root() / "p0/rez.json", "{}");
  // A file in the conflicts folder that cannot be read as a record must not make the whole status
  // request fail.
  testing::write_file(p.plane.root() / "p0/conflicts/c1.md", "not a record");
  // Before the root has a store: no device, targets or schedule.
  auto bare = p.call("cli", "GET", "/api/sync/status");
  ASSERT_EQ(bare.status, 200) << bare.body;
  // o and projects are references into this value, so it needs a name that lives to the end of the
  // test; a temporary would leave them dangling.
  const json::Value b = bare.json();
  EXPECT_EQ(keys_of_routes(b), (std::vector<std::string>{"enabled", "root", "git", "device", "person", "driver", "waiting",
                                                  "projects", "conflictsOpen", "targets", "schedule", "summary",
                                                  "guard"}));
  const auto& o = b.as_object();
  EXPECT_FALSE(o.find("enabled")->as_bool());
  EXPECT_EQ(o.find("root")->as_string(), p.plane.root().string());
  EXPECT_TRUE(o.find("git")->as_object().find("ok")->as_bool());
  // The test asks the real git of the machine it runs on: without a working git of major version 2
  // this check and the one before it fail.
  EXPECT_TRUE(o.find("git")->as_object().find("version")->as_string().starts_with("2."));
  // Single things that are not known yet are null, while the lists on the next line are empty
  // arrays. A reader of the report can therefore loop over the lists without a null check but has
  // to test these five.
  for (const char* k : {"device", "person", "driver", "schedule", "summary"}) EXPECT_TRUE(o.find(k)->is_null()) << k;
  for (const char* k : {"waiting", "targets", "guard"}) EXPECT_TRUE(o.find(k)->as_array().empty()) << k;
  const auto& projects = o.find("projects")->as_array();
  ASSERT_EQ(projects.size(), 2u);  // the folder without rez.json is no data repo
  EXPECT_EQ(keys_of_routes(projects[1]),
            (std::vector<std::string>{"lastCheckpointAt", "lastCommit", "state", "error", "lastSyncAt", "lastSync", "id",
                                      "repo", "conflictsOpen", "included", "excluded", "private", "remote"}));
  // p0 comes first although Plane wrote p1 before it, so the order of the list is not the order of
  // creation.
  EXPECT_EQ(projects[0].as_object().find("id")->as_string(), "p0");
  EXPECT_EQ(projects[1].as_object().find("id")->as_string(), "p1");
  EXPECT_EQ(projects[1].as_object().find("state")->as_string(), "idle");
  EXPECT_FALSE(projects[1].as_object().find("repo")->as_bool());

  // With a store: the device, the schedule's defaults and the project choice.
  auto reg = store::open_cached(p.plane.root());
  ASSERT_TRUE(reg) << reg.error();
  auto& db = *(*reg)->machine_db;
  // The first list is the excluded projects, the second the private ones. p1 is named twice in the
  // second on purpose: the stored text checked next holds it once. A project may stand in both
  // lists.
  ASSERT_TRUE(data_sync::write_selection(db, {{"p1"}, {"p1", "p1"}}));
  EXPECT_EQ(*store::store_db::get_setting(db, "sync.projects").value(), R"({"excluded":["p1"],"private":["p1"]})");
  auto full = p.call("ui", "GET", "/api/sync/status").json();
  const auto& f = full.as_object();
  // The device has its id of eight characters before any key was made. The public key stays null
  // until then; the test of the device key below shows it turning into a string.
  EXPECT_EQ(f.find("device")->as_object().find("id")->as_string().size(), 8u);
  EXPECT_TRUE(f.find("device")->as_object().find("publicKey")->is_null());
  // Nothing was saved, so these are the defaults: every 10 minutes, at the start and on focus, not
  // paused. Comparing the written text pins the order of the keys too.
  EXPECT_EQ(json::write(*f.find("schedule")), R"({"intervalMinutes":10,"onStartup":true,"onFocus":true,"paused":false})");
  const auto& p1 = f.find("projects")->as_array()[1].as_object();
  // A project that was left out is still listed, with its flags saying why. p0, for which nothing
  // was ever chosen, is included by default, as the last check of this block shows.
  EXPECT_FALSE(p1.find("included")->as_bool());
  EXPECT_TRUE(p1.find("excluded")->as_bool());
  EXPECT_TRUE(p1.find("private")->as_bool());
  EXPECT_TRUE(f.find("projects")->as_array()[0].as_object().find("included")->as_bool());

  // The reads that need no engine.
  auto targets = p.call("mcp", "GET", "/api/sync/targets");
  EXPECT_EQ(targets.status, 200);
  EXPECT_EQ(json::write(targets.json()),
            R"({"targets":[],"schedule":{"intervalMinutes":10,"onStartup":true,"onFocus":true,"paused":false}})");
  // A stored schedule that is not JSON is read as the defaults instead of failing the request, so
  // the answer is the same as when nothing was stored.
  ASSERT_TRUE(store::store_db::put_setting(db, "sync.schedule", "{nope"));
  EXPECT_EQ(json::write(p.call("mcp", "GET", "/api/sync/schedule").json()),
            R"({"intervalMinutes":10,"onStartup":true,"onFocus":true,"paused":false})");
}

// A root without a store answers null for the schedule, not the defaults, so null means that no
// store exists yet. Compare the status test, where the same read gives 10 minutes once the store
// is open.
TEST(SyncApi, NoStoreMeansNoTargetsAndNoSchedule) {
  Plane p;
  auto a = p.call("ui", "GET", "/api/sync/targets");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(json::write(a.json()), R"({"targets":[],"schedule":null})");
  EXPECT_FALSE(fs::exists(p.plane.root() / ".rez/rez.sqlite"));  // a look makes no store
}

TEST(SyncApi, ReasonsAndSelections) {
  // Only plain letters, digits and hyphens survive, with their case. Other characters are dropped
  // without a replacement, so "agent-step #3!" loses the space, # and ! and becomes "agent-step3".
  // The result is at most 24 characters, and it can be empty when nothing in the input was
  // allowed.
  struct Case {
    std::string in, out;
  } reasons[] = {
      {"agent-step #3!", "agent-step3"}, {std::string(30, 'a'), std::string(24, 'a')}, {"é ü", ""},
      {"Guard-1", "Guard-1"},            {"a\nb\tc", "abc"},
  };
  for (const auto& c : reasons) EXPECT_EQ(clean_reason(c.in), c.out) << c.in;

  using data_sync::apply_choice;
  // The third argument says whether the project is included, the fourth whether it is private, and
  // nullopt leaves that choice as it was. After the first call web is excluded; the second makes
  // it private too; the third excludes api and leaves it not private.
  data_sync::Selection s;
  s = apply_choice(s, "web", false, std::nullopt);
  s = apply_choice(s, "web", std::nullopt, true);
  s = apply_choice(s, "api", false, false);
  // web was added first, yet api stands first: the lists are kept sorted, so equal choices give
  // equal selections whatever order they were made in.
  EXPECT_EQ(s.excluded, (std::vector<std::string>{"api", "web"}));
  EXPECT_EQ(s.private_, (std::vector<std::string>{"web"}));
  s = apply_choice(s, "web", true, std::nullopt);  // back in, still private
  // Being included takes more than not being excluded. web is off the excluded list now, but it is
  // still private, and a private project does not count as included.
  EXPECT_FALSE(data_sync::included(s, "web"));
  EXPECT_TRUE(data_sync::is_private(s, "web"));
  EXPECT_FALSE(data_sync::is_excluded(s, "web"));
  EXPECT_EQ(apply_choice(s, "new", true, std::nullopt), s);  // never left out: unchanged

  testing::TempDir t;
  auto db = *store::machine::open_at_root(t.path());
  // Each of these texts is broken in its own way; the last is valid JSON whose `excluded` is a
  // string instead of a list. All are read as the empty selection, without an error to the caller.
  for (const char* text : {"", "nope", "[1]", R"({"excluded":"web"})"}) {
    ASSERT_TRUE(store::store_db::put_setting(*db, "sync.projects", text));
    EXPECT_EQ(data_sync::read_selection(*db), data_sync::Selection{}) << text;
  }
  // A missing `excluded` reads as an empty list and the unknown key is ignored. Reading also sorts
  // and removes duplicates, so b, a, b becomes a, b even if the setting was not written by
  // write_selection.
  ASSERT_TRUE(store::store_db::put_setting(*db, "sync.projects", R"({"private":["b","a","b"],"other":1})"));
  EXPECT_EQ(data_sync::read_selection(*db), (data_sync::Selection{{}, {"a", "b"}}));
}

// A conflict record as the engine writes it into a project folder.
std::string write_conflict(const fs::path& folder, merge::ConflictKind kind, const std::string& path,
                           std::optional<std::string> field, std::optional<std::string> discarded,
                           std::string theirs = "1735787045000-0009-bbbbbbbb") {
  merge::Conflict c;
  c.kind = kind;
  c.path = path;
  c.field = std::move(field);
  // Ours is the side that stays live, so ours_hlc becomes the live stamp and theirs_hlc the lost
  // one. That is why the detail test below expects aaaaaaaa as the live device and bbbbbbbb as the
  // lost one.
  c.kept = merge::Side::Ours;
  c.ours_hlc = "1735787044000-0002-aaaaaaaa";
  c.theirs_hlc = std::move(theirs);
  c.discarded = std::move(discarded);
  sync::conflict::FolderFiles files(folder);
  const auto ids = sync::conflict::write_records(files, {c}, 1735787046000);
  EXPECT_EQ(ids.size(), 1u);
  // The check above does not stop the function when it fails, so an empty list has to be handled
  // here; ids[0] on it would be undefined behaviour.
  return ids.empty() ? std::string() : ids[0];
}

// The stamp in this record equals ours_hlc in write_conflict, so the file on disk is the version
// that the conflict records call live.
constexpr const char* kLiveTask =
    "---\nid: t1\nkind: task\ntitle: Live title\nstatus: open\nhlc: 1735787044000-0002-aaaaaaaa\n---\nthe live body\n";

// Five records are spread over three folders: three in p1, one in p2 and one in Odd. The counts
// below follow from that: 5 in all and 3 in p1 at first, then 2 and 1 in p1 and 3 in all after two
// of them are resolved.
TEST(SyncApi, ConflictsListedInDetailAndResolved) {
  Plane p;
  const fs::path p1 = p.plane.root() / "p1";
  testing::write_file(p.plane.root() / "p2/rez.json", "{\"id\":\"p2\"}\n");
  testing::write_file(p.plane.root() / "Odd/rez.json", "{}\n");  // not a store name: listed, never served alone
  testing::write_file(p1 / "tasks/t1.md", kLiveTask);
  const std::string body = write_conflict(p1, merge::ConflictKind::Body, "tasks/t1.md", std::nullopt, "the set aside body");
  // The discarded value of a field is stored as JSON text, hence the inner quotes. The detail
  // returns it parsed, as the string Old title.
  const std::string field = write_conflict(p1, merge::ConflictKind::Field, "tasks/t1.md", "title", "\"Old title\"",
                                           "1735787045000-0010-cccccccc");
  // This discarded text does not parse as JSON. The detail must still be served, with a null
  // lostValue.
  const std::string bad = write_conflict(p1, merge::ConflictKind::Field, "tasks/t1.md", "status", "not json",
                                         "1735787045000-0011-cccccccc");
  // tasks/none.md is never written, so this conflict has no live version. Its detail then says
  // that the file does not exist and gives null for the change in words, as there is nothing to
  // compare with.
  const std::string gone = write_conflict(p.plane.root() / "p2", merge::ConflictKind::Body, "tasks/none.md",
                                          std::nullopt, "lost");
  write_conflict(p.plane.root() / "Odd", merge::ConflictKind::DeleteEdit, "tasks/x.md", std::nullopt, "x");

  auto all = p.call("mcp", "GET", "/api/sync/conflicts");
  ASSERT_EQ(all.status, 200) << all.body;
  const json::Value a = all.json();
  EXPECT_EQ(a.as_object().find("open")->as_uint(), 5u);
  const auto& list = a.as_object().find("conflicts")->as_array();
  ASSERT_EQ(list.size(), 5u);
  // Odd is first although its record was written last: a capital O (79) sorts before a small p
  // (112).
  EXPECT_EQ(list[0].as_object().find("project")->as_string(), "Odd");
  EXPECT_EQ(keys_of_routes(list[1]), (std::vector<std::string>{"id", "file", "kind", "path", "field", "liveHlc", "lostHlc",
                                                               "status", "createdAt", "updatedAt", "hlc", "at", "absent",
                                                               "project", "describe", "liveDevice", "lostDevice"}));
  for (const auto& c : list) {
    // The list leaves out the text that was set aside; it has to be fetched one conflict at a time
    // through the detail route.
    EXPECT_EQ(c.as_object().find("discarded"), nullptr);
    EXPECT_TRUE(c.as_object().find("at")->as_string().ends_with("Z"));
  }

  auto one = p.call("ui", "GET", "/api/projects/p1/conflicts").json();
  EXPECT_EQ(one.as_object().find("project")->as_string(), "p1");
  EXPECT_EQ(one.as_object().find("open")->as_uint(), 3u);

  // One in detail: what is live, the other value, the change in words.
  auto detail = p.call("ui", "GET", "/api/projects/p1/conflicts/" + body);
  ASSERT_EQ(detail.status, 200) << detail.body;
  const json::Value dv = detail.json();
  const auto& d = dv.as_object();
  EXPECT_EQ(d.find("discarded")->as_string(), "the set aside body");
  EXPECT_EQ(d.find("lostDevice")->as_string(), "bbbbbbbb");
  EXPECT_EQ(d.find("liveDevice")->as_string(), "aaaaaaaa");
  EXPECT_EQ(d.find("describe")->as_string(),
            "tasks/t1.md was edited in the same place on two machines; one version is live, the other is kept here");
  EXPECT_TRUE(d.find("live")->as_object().find("exists")->as_bool());
  EXPECT_EQ(d.find("live")->as_object().find("body")->as_string(), "the live body");
  // lostValue belongs to conflicts over a field. For a body the lost text is in `discarded` and
  // this stays null.
  EXPECT_TRUE(d.find("lostValue")->is_null());
  const auto& words = d.find("words")->as_object();
  EXPECT_EQ(words.find("kind")->as_string(), "text");
  // The comparison runs from the lost text to the live one. "set aside" is therefore a deletion
  // and "live" an insertion, though it is the live version that stands in the file. Swapping the
  // two sides would reverse the marks.
  EXPECT_EQ(json::write(*words.find("body")),
            R"([{"op":"equal","text":"the "},{"op":"delete","text":"set aside"},{"op":"insert","text":"live"},{"op":"equal","text":" body"}])");
  EXPECT_EQ(json::write(*p.call("ui", "GET", "/api/projects/p1/conflicts/" + field).json().as_object().find("lostValue")),
            R"("Old title")");
  EXPECT_TRUE(p.call("ui", "GET", "/api/projects/p1/conflicts/" + bad).json().as_object().find("lostValue")->is_null());
  const auto g = p.call("ui", "GET", "/api/projects/p2/conflicts/" + gone).json();
  EXPECT_FALSE(g.as_object().find("live")->as_object().find("exists")->as_bool());
  EXPECT_TRUE(g.as_object().find("words")->is_null());

  // All of these are sent as "mcp", and none is refused for being an agent: conflicts are open to
  // agents, unlike the choices kept for the window. The unknown project is paired with the bad
  // action Keep and still gives 404, so the project is checked before the action. Action names are
  // compared with their case.
  struct Refusal {
    std::string method, target, body;
    int status;
    std::string sentence;
  } refusals[] = {
      {"GET", "/api/projects/nope/conflicts", "", 404, "no layout v2 project nope: only those are data repos"},
      {"GET", "/api/projects/Odd/conflicts", "", 404, "no layout v2 project Odd: only those are data repos"},
      {"GET", "/api/projects/p1/conflicts/" + gone, "", 404, "no conflict " + gone + " in p1"},
      {"POST", "/api/projects/nope/conflicts/x/resolve", R"({"action":"Keep"})", 404,
       "no layout v2 project nope: only those are data repos"},
      {"POST", "/api/projects/p1/conflicts/" + body + "/resolve", R"({"action":"Keep"})", 400,
       "unknown action Keep: keep, take or merged"},
      {"POST", "/api/projects/p1/conflicts/" + body + "/resolve", R"({"action":"merged"})", 400,
       "`merged` needs the text to write"},
      {"POST", "/api/projects/p1/conflicts/cf_none/resolve", R"({"action":"keep"})", 404, "no conflict cf_none in p1"},
      {"POST", "/api/projects/p1/conflicts/" + field + "/resolve", R"({"action":"merged","text":"x"})", 400,
       "a field has one value: keep the live one or take the other"},
  };
  for (const auto& r : refusals) {
    auto got = p.call("mcp", r.method, r.target, r.body);
    EXPECT_EQ(got.status, r.status) << r.target << ": " << got.body;
    // The expected answer goes through the same JSON writer as the real one, so a character that
    // needs escaping in a sentence cannot cause a false difference.
    EXPECT_EQ(json::write(got.json()), json::write(json::Value(json::Object{{"error", r.sentence}}))) << r.target;
  }

  // Taking the other version writes it through the store; again is refused.
  auto took = p.call("mcp", "POST", "/api/projects/p1/conflicts/" + body + "/resolve", R"({"action":"take"})");
  ASSERT_EQ(took.status, 200) << took.body;
  // `open` counts what is left in this project alone: three records minus this one is 2, while p2
  // and Odd still hold one each.
  EXPECT_EQ(json::write(took.json()), R"({"resolved":")" + body + R"(","open":2})");
  // The record is read back from disk to show that taking the other version changed the file
  // itself and not just the conflict record. The trailing line break is trimmed because only the
  // words matter here.
  auto live = store::record::parse(testing::read_file(p1 / "tasks/t1.md"));
  ASSERT_TRUE(live);
  EXPECT_EQ(std::string(text::trim_end(live->body)), "the set aside body");
  auto again = p.call("mcp", "POST", "/api/projects/p1/conflicts/" + body + "/resolve", R"({"action":"take"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json().as_object().find("error")->as_string(), "this conflict is already resolved");
  auto kept = p.call("ui", "POST", "/api/projects/p1/conflicts/" + field + "/resolve", R"({"action":"keep"})");
  EXPECT_EQ(json::write(kept.json()), R"({"resolved":")" + field + R"(","open":1})");
  EXPECT_EQ(p.call("ui", "GET", "/api/sync/conflicts").json().as_object().find("open")->as_uint(), 3u);
  // A resolved record stays in the list: p1 has one open conflict now but still lists three, so
  // the length of the list must not be used as the open count.
  EXPECT_EQ(p.call("ui", "GET", "/api/projects/p1/conflicts").json().as_object().find("conflicts")->as_array().size(), 3u);
}

TEST(SyncApi, StampsReadForTheirDeviceAndTime) {
  // A stamp has three parts: 13 digits of milliseconds since 1970, a counter of four characters
  // and a device id of eight. 1735787045000 gives 03:04:05 on 2 January 2025 in UTC. A leading
  // plus is accepted, but 12 digits or a device of four characters is not, and then neither the
  // device nor the time is read.
  struct Case {
    std::string stamp;
    std::optional<std::string> device, at;
  } cases[] = {
      {"1735787045000-0009-bbbbbbbb", "bbbbbbbb", "2025-01-02T03:04:05.000Z"},
      {"0000000000000-0000-abcd1234", "abcd1234", "1970-01-01T00:00:00.000Z"},
      {"+1735787045001-00ff-bbbbbbbb", "bbbbbbbb", "2025-01-02T03:04:05.001Z"},
      {"173578704500-0009-bbbbbbbb", std::nullopt, std::nullopt},
      {"1735787045000-0009-bbbb", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stamp_device(c.stamp), c.device) << c.stamp;
    EXPECT_EQ(stamp_time(c.stamp), c.at) << c.stamp;
  }
}

TEST(SyncApi, ChangeInWordsWithinItsLimit) {
  Plane p;
  // The kind depends on the path and on which texts are given. Differing .md texts are compared by
  // words and .txt by lines; equal texts are the same, and so are two that are both missing. A new
  // text without an old one counts as created.
  struct Case {
    std::string body;
    int status;
    std::string kind;
  } cases[] = {
      {R"({"path":"a.md","old":"one two three","new":"one 2 three"})", 200, "text"},
      {R"({"path":"a.json","old":"{}","new":"{}"})", 200, "same"},
      {R"({"path":"a.json"})", 200, "same"},
      {R"({"path":"a.txt","old":"a","new":"b"})", 200, "lines"},
      {R"({"path":"n.md","new":"x"})", 200, "created"},
  };
  for (const auto& c : cases) {
    auto a = p.call("mcp", "POST", "/api/sync/diff", c.body);
    ASSERT_EQ(a.status, c.status) << c.body << ": " << a.body;
    EXPECT_EQ(a.json().as_object().find("kind")->as_string(), c.kind) << c.body;
  }
  auto word = p.call("mcp", "POST", "/api/sync/diff", R"({"path":"a.md","old":"one two three","new":"one 2 three"})");
  EXPECT_EQ(json::write(*word.json().as_object().find("body")),
            R"([{"op":"equal","text":"one "},{"op":"delete","text":"two"},{"op":"insert","text":"2"},{"op":"equal","text":" three"}])");
  // The route takes bodies far past the default limit: its own 8 MiB rule
  // answers, exactly 8 MiB in all is compared.
  const std::string at_limit(kDiffBytes, 'a');
  auto fits = p.call("mcp", "POST", "/api/sync/diff", R"({"path":"a.txt","old":")" + at_limit + R"(","new":""})");
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.json().as_object().find("kind")->as_string(), "lines");
  // One more character in the old text, with no new text at all, is enough to pass the limit.
  auto over = p.call("mcp", "POST", "/api/sync/diff", R"({"path":"a.md","old":")" + at_limit + R"(a"})");
  EXPECT_EQ(over.status, 400);
  // The raw string needs the x in its delimiter, because the sentence ends in a bracket followed
  // by a quote, which would close a plain raw string early.
  EXPECT_EQ(json::write(over.json()), R"x({"error":"the two texts are too long to compare here (over 8 MiB)"})x");
  EXPECT_EQ(p.call("mcp", "POST", "/api/sync/diff", R"({"old":"x"})").status, 422);
}

TEST(SyncApi, ANewDeviceKeyOnlyOnPurpose) {
  Plane p;
  testing::TempDir config;
  // Points the configuration folder at a temporary one, so the key made below does not replace the
  // one of the person running the test. It has to be set before the first request. config is
  // declared before xdg and so outlives it.
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  const std::string persons = " is the person's to decide: do it from the window (Settings → Sync)";
  struct Case {
    std::string client, body;
    int status;
    std::string sentence;
  } refusals[] = {
      {"cli", R"({"confirm":true})", 403, "making a new device key" + persons},
      {"mcp", R"({"confirm":true})", 403, "making a new device key" + persons},
      {"ui", "{}", 400, "a new device key needs {\"confirm\": true}: this machine then counts as a new device for good"},
      {"ui", R"({"confirm":false})", 400,
       "a new device key needs {\"confirm\": true}: this machine then counts as a new device for good"},
  };
  for (const auto& c : refusals) {
    auto a = p.call(c.client, "POST", "/api/sync/device-key", c.body);
    EXPECT_EQ(a.status, c.status) << c.client << " " << c.body << ": " << a.body;
    EXPECT_EQ(a.json().as_object().find("error")->as_string(), c.sentence);
  }
  // None of the four refusals above may leave a key file behind, not even those from "ui", which
  // has the right to make one but did not confirm.
  EXPECT_FALSE(fs::exists(config.path() / "rez-platform/device.key"));
  // A string where a boolean belongs fails in the body reader with 422, while a readable false
  // gets the route's own 400 above.
  EXPECT_EQ(p.call("ui", "POST", "/api/sync/device-key", R"({"confirm":"yes"})").status, 422);

  auto made = p.call("ui", "POST", "/api/sync/device-key", R"({"confirm":true})");
  ASSERT_EQ(made.status, 200) << made.body;
  const json::Value m = made.json();
  EXPECT_EQ(keys_of_routes(m), (std::vector<std::string>{"id", "keptIn", "idChanged", "restartNeeded"}));
  // A restart is asked for exactly when the id has changed. Here it has, since this root had no
  // key before.
  EXPECT_EQ(m.as_object().find("restartNeeded")->as_bool(), m.as_object().find("idChanged")->as_bool());
  EXPECT_TRUE(m.as_object().find("idChanged")->as_bool());
  const std::string id = m.as_object().find("id")->as_string();
  auto st = p.call("ui", "GET", "/api/sync/status").json();
  // The status must report the new id right away in the same process, now together with a public
  // key.
  EXPECT_EQ(st.as_object().find("device")->as_object().find("id")->as_string(), id);
  EXPECT_TRUE(st.as_object().find("device")->as_object().find("publicKey")->is_string());
  // Again: another device for good.
  auto again = p.call("ui", "POST", "/api/sync/device-key", R"({"confirm":true})").json();
  EXPECT_NE(again.as_object().find("id")->as_string(), id);
}

TEST(SyncApi, TargetsTriedBeforeTheyAreSaved) {
  Plane p;
  testing::TempDir t;
  const std::string persons = " is the person's to decide: do it from the window (Settings → Sync)";
  for (const char* client : {"cli", "mcp", "agent:x"}) {
    EXPECT_EQ(json::write(p.call(client, "POST", "/api/sync/test-target", R"({"kind":"folder"})").json()),
              json::write(json::Value(json::Object{{"error", "testing a sync target" + persons}})));
    // The target does not exist, yet the answer is 403 and not 404: the caller is checked before
    // the target is looked up. The same request from "ui" below gets the 404.
    EXPECT_EQ(p.call(client, "POST", "/api/sync/targets/tgt_nope/test").status, 403);
  }
  const fs::path none = t.path() / "none";
  // The spaces around the path are trimmed before it is used. A folder that cannot be reached is a
  // result and not a failure, so the status is 200 and the hint says what to do.
  auto missing = p.call("ui", "POST", "/api/sync/test-target",
                        R"({"kind":"folder","location":"  )" + none.string() + R"(  "})");
  ASSERT_EQ(missing.status, 200) << missing.body;
  EXPECT_EQ(missing.body,
            R"({"reachable":false,"canWrite":false,"projects":[],"hint":"That folder is not there. If it is a drive, plug it in; or tick \"make the folder\" to create it.","new":true})");
  EXPECT_FALSE(fs::exists(none));
  const fs::path empty = t.path() / "empty";
  fs::create_directories(empty);
  auto bare = p.call("ui", "POST", "/api/sync/test-target", R"({"kind":"folder","location":")" + empty.string() + R"("})");
  EXPECT_EQ(bare.body,
            R"({"reachable":true,"canWrite":true,"projects":[],"hint":"This folder is not a REZ sync folder yet. Adding it will make it one (a few folders and a small marker file; nothing else in it is touched).","new":true})");
  // Testing whether the folder can be written must leave nothing in it; the marker file that the
  // hint speaks of appears only when the target is added.
  EXPECT_TRUE(fs::is_empty(empty));
  // Only "folder" takes the shortcut; any other kind is the full test.
  auto odd = p.call("ui", "POST", "/api/sync/test-target", R"({"kind":"Folder","location":")" + empty.string() + R"("})");
  EXPECT_EQ(odd.json().as_object().find("class")->as_string(), "local");
  EXPECT_EQ(odd.json().as_object().find("new"), nullptr);

  auto none_saved = p.call("ui", "POST", "/api/sync/targets/tgt_nope/test");
  EXPECT_EQ(none_saved.status, 404);
  EXPECT_EQ(none_saved.body, R"({"error":"no target tgt_nope"})");

  // A saved sync folder, tried with its projects.
  auto reg = store::open_cached(p.plane.root());
  ASSERT_TRUE(reg) << reg.error();
  sync::targets::TargetInput in;
  in.kind = "folder";
  in.name = "usb";
  in.location = (t.path() / "usb").string();
  in.create = true;
  // The target is added straight through the store, because the route for it answers 503 in a
  // process without the engine. `create` is set as the usb folder does not exist yet.
  auto added = sync::targets::add_target(*(*reg)->machine_db, (*reg)->device_id, in);
  ASSERT_TRUE(added) << added.error();
  auto tried = p.call("ui", "POST", "/api/sync/targets/" + added->id + "/test");
  ASSERT_EQ(tried.status, 200) << tried.body;
  EXPECT_EQ(tried.body, R"({"reachable":true,"canWrite":true,"projects":[],"hint":null,"class":null})");
  auto again = p.call("ui", "POST", "/api/sync/test-target", R"({"kind":"folder","location":")" + *in.location + R"("})");
  // Once the folder is a sync folder, trying it by its path gives the same answer as trying the
  // saved target. There is no `new` any more, so the shortcut answers only for folders that are
  // missing or not yet set up.
  EXPECT_EQ(again.body, tried.body);
}

TEST(SyncApi, AProjectsCloudSyncState) {
  Plane p;
  // The whole answer is compared as text, so the order of the keys and each null count. It is the
  // state of a project that has no repo-sync.json.
  const std::string fresh =
      R"({"docsMirror":"retired","outboxDepth":0,"versions":[],"conflicts":[],"repoSync":{"wantCloud":false,"pending":false,"state":"idle","lastError":null,"hint":null,"lastPushedSha":null,"lastPushedAt":null,"blockedAtSha":null,"leftOut":[],"attempts":0,"retryAfterMs":null}})";
  auto a = p.call("cli", "GET", "/api/projects/p1/sync-status");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, fresh);
  // A state file that is not JSON is treated like a missing one: the answer is the same byte for
  // byte.
  testing::write_file(p.plane.root() / "p1/repo-sync.json", "{not json");
  EXPECT_EQ(p.call("cli", "GET", "/api/projects/p1/sync-status").body, fresh);
  testing::write_file(p.plane.root() / "p1/repo-sync.json",
                      R"({"wantCloud":true,"pending":true,"state":"pending","leftOut":[{"path":"big.bin","bytes":40000000}],"attempts":2})");
  const json::Value v = p.call("cli", "GET", "/api/projects/p1/sync-status").json();
  EXPECT_EQ(v.as_object().find("repoSync")->as_object().find("state")->as_string(), "pending");
  EXPECT_EQ(v.as_object().find("repoSync")->as_object().find("attempts")->as_uint(), 2u);
  EXPECT_EQ(p.call("cli", "GET", "/api/projects/nope/sync-status").status, 404);
}

// Links and dots are resolved on both the wanted path and the places before they are compared,
// because a comparison of the raw text could be led outside through a link or by "..".
TEST(SyncApi, ExportPlacesAreResolvedBeforeTheyAreCompared) {
  testing::TempDir t;
  const fs::path exports = t.path() / "root/exports";
  const fs::path usb = t.path() / "usb";
  fs::create_directories(usb / "in");
  fs::create_directories(t.path() / "elsewhere");
  fs::create_directories(exports);
  fs::create_symlink(t.path() / "elsewhere", exports / "out");  // a link inside that leads outside
  fs::create_symlink(usb, t.path() / "stick");                  // a place named through a link
  const std::vector<std::string> places{exports.string(), (t.path() / "stick").string()};
  // `written` is the path the check should return, and nullopt means a refusal. stick/d.duzozir
  // comes back under usb, where the link leads. root/exportsx is refused though its text begins
  // with root/exports, so whole path parts are compared. A relative path is refused even when it
  // starts with exports.
  struct Case {
    std::string to;
    std::optional<fs::path> written;
  } cases[] = {
      {exports.string(), exports},
      {"  " + (exports / "a.duzozir").string() + " ", exports / "a.duzozir"},
      {(exports / "new/0001").string(), exports / "new/0001"},
      {(exports / "./x/../b.duzozir").string(), exports / "b.duzozir"},
      {(usb / "in/c.duzozir").string(), usb / "in/c.duzozir"},
      {(t.path() / "stick/d.duzozir").string(), usb / "d.duzozir"},
      {(exports / "../x.duzozir").string(), std::nullopt},
      {(exports / "out/e.duzozir").string(), std::nullopt},
      {(t.path() / "root/exportsx").string(), std::nullopt},
      {"/../../etc/x", std::nullopt},
      {"exports/a.duzozir", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = check_export_place(c.to, places);
    ASSERT_EQ(got.has_value(), c.written.has_value()) << c.to;
    if (got) {
      // The temporary folder may itself be reached through a link, so the expected path has to be
      // made canonical too. That starts two levels up because the parent may not exist yet: for
      // exports/new/0001 the folder new is missing, while exports is there and can be resolved.
      EXPECT_EQ(*got, fs::canonical(c.written->parent_path().parent_path()) / c.written->parent_path().filename() /
                          c.written->filename())
          << c.to;
    } else {
      EXPECT_EQ(got.error().status, 403);
      // The sentence names the places as they were given, so it says stick and not the usb folder
      // behind the link.
      EXPECT_TRUE(got.error().sentence.ends_with("From here a bundle goes inside " + exports.string() + ", " +
                                                 (t.path() / "stick").string() + "."))
          << got.error().sentence;
    }
  }
  // With no place at all nothing passes, and the sentence names none.
  EXPECT_TRUE(check_export_place(exports.string(), {}).error().sentence.ends_with("goes inside ."));
}

}  // namespace
}  // namespace rez::data_sync_api
