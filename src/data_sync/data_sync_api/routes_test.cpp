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
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"
#include "data_sync/data_sync_api/report.hpp"
#include "data_sync/selection/selection.hpp"
#include "store/handle/handle.hpp"
#include "store/machine/machine.hpp"

namespace rez::data_sync_api {
namespace {

namespace fs = std::filesystem;
using control_plane::InProcess;
using Headers = std::vector<std::pair<std::string, std::string>>;

Headers as_routes(const std::string& client) { return {{"x-rez-client", client}}; }

std::vector<std::string> keys_of_routes(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

struct Plane {
  InProcess plane;
  Plane() {
    testing::write_file(plane.root() / "p1/rez.json", "{\"id\":\"p1\"}\n");
    testing::write_file(plane.root() / "plain/project.json", "{\"id\":\"plain\"}\n");
  }
  InProcess::Answer call(const std::string& client, const std::string& method, const std::string& target,
                         const std::string& body = {}) const {
    return plane.call_with(method, target, body, as_routes(client));
  }
};

TEST(SyncApi, RefusalsComeInOrderAsJsonSentences) {
  Plane p;
  const std::string persons = " is the person's to decide: do it from the window (Settings → Sync)";
  const std::string engine = "the sync engine is not running in this process";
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
      // An export asks no person; it needs the engine before it looks at the path.
      {"mcp", "POST", "/api/sync/export", R"({"to":"/x"})", 503, engine},
      {"agent:x", "POST", "/api/sync/export", R"({"to":"usb","kind":"incremental"})", 503, engine},
  };
  for (const auto& c : cases) {
    auto a = p.call(c.client, c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.client << " " << c.method << " " << c.target << ": " << a.body;
    const json::Value v = a.json();
    ASSERT_TRUE(v.is_object()) << c.target << ": " << a.body;
    EXPECT_EQ(keys_of_routes(v), std::vector<std::string>{"error"}) << a.body;
    EXPECT_EQ(v.as_object().find("error")->as_string(), c.sentence) << c.method << " " << c.target;
  }
  // A required body that does not read is the reader's refusal; nothing runs.
  EXPECT_EQ(p.call("ui", "POST", "/api/sync/enable", R"({"person":"Ann"})").status, 422);
  EXPECT_EQ(p.call("ui", "PUT", "/api/sync/schedule", R"({"intervalMinutes":5,"onStartup":true,"onFocus":true})").status,
            422);
  EXPECT_EQ(p.call("ui", "POST", "/api/projects/p1/sync/guard", "{}").status, 422);
  EXPECT_EQ(p.call("ui", "POST", "/api/sync/export", R"({"projects":["p1"]})").status, 422);
  for (const char* target : {"/api/sync/import", "/api/sync/trust", "/api/sync/follow", "/api/sync/unfollow"})
    EXPECT_EQ(p.call("ui", "POST", target, "{}").status, 422) << target;
}

TEST(SyncApi, StatusWithoutTheEngine) {
  Plane p;
  testing::write_file(p.plane.root() / "p0/rez.json", "{}");
  testing::write_file(p.plane.root() / "p0/conflicts/c1.md", "not a record");
  // Before the root has a store: no device, targets or schedule.
  auto bare = p.call("cli", "GET", "/api/sync/status");
  ASSERT_EQ(bare.status, 200) << bare.body;
  const json::Value b = bare.json();
  EXPECT_EQ(keys_of_routes(b), (std::vector<std::string>{"enabled", "root", "git", "device", "person", "driver", "waiting",
                                                  "projects", "conflictsOpen", "targets", "schedule", "summary",
                                                  "guard"}));
  const auto& o = b.as_object();
  EXPECT_FALSE(o.find("enabled")->as_bool());
  EXPECT_EQ(o.find("root")->as_string(), p.plane.root().string());
  EXPECT_TRUE(o.find("git")->as_object().find("ok")->as_bool());
  EXPECT_TRUE(o.find("git")->as_object().find("version")->as_string().starts_with("2."));
  for (const char* k : {"device", "person", "driver", "schedule", "summary"}) EXPECT_TRUE(o.find(k)->is_null()) << k;
  for (const char* k : {"waiting", "targets", "guard"}) EXPECT_TRUE(o.find(k)->as_array().empty()) << k;
  const auto& projects = o.find("projects")->as_array();
  ASSERT_EQ(projects.size(), 2u);  // the folder without rez.json is no data repo
  EXPECT_EQ(keys_of_routes(projects[1]),
            (std::vector<std::string>{"lastCheckpointAt", "lastCommit", "state", "error", "lastSyncAt", "lastSync", "id",
                                      "repo", "conflictsOpen", "included", "excluded", "private", "remote"}));
  EXPECT_EQ(projects[0].as_object().find("id")->as_string(), "p0");
  EXPECT_EQ(projects[1].as_object().find("id")->as_string(), "p1");
  EXPECT_EQ(projects[1].as_object().find("state")->as_string(), "idle");
  EXPECT_FALSE(projects[1].as_object().find("repo")->as_bool());

  // With a store: the device, the schedule's defaults and the project choice.
  auto reg = store::open_cached(p.plane.root());
  ASSERT_TRUE(reg) << reg.error();
  auto& db = *(*reg)->machine_db;
  ASSERT_TRUE(data_sync::write_selection(db, {{"p1"}, {"p1", "p1"}}));
  EXPECT_EQ(*store::store_db::get_setting(db, "sync.projects").value(), R"({"excluded":["p1"],"private":["p1"]})");
  auto full = p.call("ui", "GET", "/api/sync/status").json();
  const auto& f = full.as_object();
  EXPECT_EQ(f.find("device")->as_object().find("id")->as_string().size(), 8u);
  EXPECT_TRUE(f.find("device")->as_object().find("publicKey")->is_null());
  EXPECT_EQ(json::write(*f.find("schedule")), R"({"intervalMinutes":10,"onStartup":true,"onFocus":true,"paused":false})");
  const auto& p1 = f.find("projects")->as_array()[1].as_object();
  EXPECT_FALSE(p1.find("included")->as_bool());
  EXPECT_TRUE(p1.find("excluded")->as_bool());
  EXPECT_TRUE(p1.find("private")->as_bool());
  EXPECT_TRUE(f.find("projects")->as_array()[0].as_object().find("included")->as_bool());

  // The reads that need no engine.
  auto targets = p.call("mcp", "GET", "/api/sync/targets");
  EXPECT_EQ(targets.status, 200);
  EXPECT_EQ(json::write(targets.json()),
            R"({"targets":[],"schedule":{"intervalMinutes":10,"onStartup":true,"onFocus":true,"paused":false}})");
  ASSERT_TRUE(store::store_db::put_setting(db, "sync.schedule", "{nope"));
  EXPECT_EQ(json::write(p.call("mcp", "GET", "/api/sync/schedule").json()),
            R"({"intervalMinutes":10,"onStartup":true,"onFocus":true,"paused":false})");
}

TEST(SyncApi, NoStoreMeansNoTargetsAndNoSchedule) {
  Plane p;
  auto a = p.call("ui", "GET", "/api/sync/targets");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(json::write(a.json()), R"({"targets":[],"schedule":null})");
  EXPECT_FALSE(fs::exists(p.plane.root() / ".rez/rez.sqlite"));  // a look makes no store
}

TEST(SyncApi, ReasonsAndSelections) {
  struct Case {
    std::string in, out;
  } reasons[] = {
      {"agent-step #3!", "agent-step3"}, {std::string(30, 'a'), std::string(24, 'a')}, {"é ü", ""},
      {"Guard-1", "Guard-1"},            {"a\nb\tc", "abc"},
  };
  for (const auto& c : reasons) EXPECT_EQ(clean_reason(c.in), c.out) << c.in;

  using data_sync::apply_choice;
  data_sync::Selection s;
  s = apply_choice(s, "web", false, std::nullopt);
  s = apply_choice(s, "web", std::nullopt, true);
  s = apply_choice(s, "api", false, false);
  EXPECT_EQ(s.excluded, (std::vector<std::string>{"api", "web"}));
  EXPECT_EQ(s.private_, (std::vector<std::string>{"web"}));
  s = apply_choice(s, "web", true, std::nullopt);  // back in, still private
  EXPECT_FALSE(data_sync::included(s, "web"));
  EXPECT_TRUE(data_sync::is_private(s, "web"));
  EXPECT_FALSE(data_sync::is_excluded(s, "web"));
  EXPECT_EQ(apply_choice(s, "new", true, std::nullopt), s);  // never left out: unchanged

  testing::TempDir t;
  auto db = *store::machine::open_at_root(t.path());
  for (const char* text : {"", "nope", "[1]", R"({"excluded":"web"})"}) {
    ASSERT_TRUE(store::store_db::put_setting(*db, "sync.projects", text));
    EXPECT_EQ(data_sync::read_selection(*db), data_sync::Selection{}) << text;
  }
  ASSERT_TRUE(store::store_db::put_setting(*db, "sync.projects", R"({"private":["b","a","b"],"other":1})"));
  EXPECT_EQ(data_sync::read_selection(*db), (data_sync::Selection{{}, {"a", "b"}}));
}

}  // namespace
}  // namespace rez::data_sync_api
