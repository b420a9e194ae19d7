// The sync API on the real kivd with its data-sync loop: switching sync on
// (agents refused), a checkpoint asked for by a tool, a private project
// kept off the target, and a secret the guard held back until the person
// says it is none. Real git, a real folder target on disk, real HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/flock_holder.hpp"
#include "base/testing/need.hpp"
#include "base/testing/time_scale.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "project/project/record_test_json.hpp"
#include "store/machine/machine.hpp"
#include "sync/device_key/device_key.hpp"
#include "sync/keys/keys.hpp"
#include "sync/targets/targets.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
using kivd_fixture::Served;
using project::testing_json::at;

std::vector<std::string> keys_of_api(const json::Value& v) {
  std::vector<std::string> out;
  if (v.is_object())
    for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}


std::string git(const fs::path& dir, const std::string& args) {
  auto r = testing::run_shell("git -C '" + dir.string() + "' " + args + " 2>&1");
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

struct Sync {
  Served k{{{"REZ_SYNC_DEBOUNCE_MS", "500"}, {"REZ_STORE_FORMAT", "2"}}};
  fs::path root = k.home.root();
  kivd_fixture::Answer as(const std::string& client, const std::string& method, const std::string& target,
                          const std::string& body = "") const {
    auto a = kivd_fixture::call(k.port, method, target, body, client);
    return a ? std::move(*a) : kivd_fixture::Answer{};
  }
  void project(const std::string& id) {
    auto made = as("ui", "POST", "/api/projects", R"({"id":")" + id + R"(","title":"T","repo":false})");
    ASSERT_EQ(made.status, 200u) << made.body;
    ASSERT_TRUE(fs::exists(root / id / "rez.json"));
  }
  json::Value on() {
    auto a = as("ui", "POST", "/api/sync/enable", R"({"enabled":true,"person":"Ann"})");
    EXPECT_EQ(a.status, 200u) << a.body;
    return a.json();
  }
  // Sync switched on, the loop looks at every project once and checkpoints
  // it after the quiet time. Waits for that look to be over (the project
  // seen waiting, then no longer; or nothing waiting for three times the
  // quiet time: the look came and went while sync was being switched on),
  // so what a test writes next is left to its own requests.
  void first_look_over() {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::seconds(15);
    bool seen = false;
    std::optional<Clock::time_point> empty_since;
    while (Clock::now() < until) {
      const json::Value w = at(as("cli", "GET", "/api/sync/status").json(), {"waiting"});
      const bool none = w.is_array() && w.as_array().empty();
      if (!none) {
        seen = true;
        empty_since.reset();
      } else if (seen) {
        return;
      } else if (!empty_since) {
        empty_since = Clock::now();
      } else if (Clock::now() - *empty_since >= std::chrono::milliseconds(1500)) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
};

const std::string kPersons = " is the person's to decide: do it from the window (Settings → Sync)";

TEST(SyncApiKivd, SwitchingOnAndTheStatus) {
  Sync s;
  ASSERT_TRUE(s.k.healthy);
  s.project("p1");
  auto st = s.as("cli", "GET", "/api/sync/status");
  ASSERT_EQ(st.status, 200u) << st.body;
  const json::Value v = st.json();
  EXPECT_EQ(keys_of_api(v), (std::vector<std::string>{"enabled", "root", "git", "device", "person", "driver", "waiting",
                                                  "projects", "conflictsOpen", "targets", "schedule", "summary",
                                                  "guard"}));
  EXPECT_FALSE(at(v, {"enabled"}).as_bool());
  ASSERT_EQ(at(v, {"projects"}).as_array().size(), 1u);
  EXPECT_EQ(at(v, {"projects"}).as_array()[0].as_object().find("id")->as_string(), "p1");
  EXPECT_EQ(at(v, {"projects"}).as_array()[0].as_object().find("state")->as_string(), "idle");
  EXPECT_TRUE(at(v, {"driver"}).is_object());  // the engine runs here

  auto refused = s.as("mcp", "POST", "/api/sync/enable", R"({"enabled":true,"person":"Ann"})");
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(json::write(refused.json()), json::write(json::Value(json::Object{
                                             {"error", "switching sync on or off" + kPersons}})));
  EXPECT_FALSE(fs::exists(s.root / "p1/.git"));

  const json::Value a = s.on();
  EXPECT_EQ(keys_of_api(a), (std::vector<std::string>{"enabled", "projects", "initialized", "skipped", "failed", "seconds",
                                                  "device"}));
  EXPECT_TRUE(at(a, {"enabled"}).as_bool());
  EXPECT_EQ(at(a, {"projects"}).as_uint(), 1u);
  EXPECT_EQ(at(a, {"initialized"}).as_uint(), 1u);
  EXPECT_EQ(at(a, {"device", "id"}).as_string().size(), 8u);
  EXPECT_TRUE(fs::exists(s.root / "p1/.git"));
  auto db = store::machine::open_at_root(s.root);
  ASSERT_TRUE(db);
  EXPECT_EQ(store::store_db::get_setting(**db, "sync.enabled").value(), std::optional<std::string>("1"));
  EXPECT_EQ(store::store_db::get_setting(**db, "sync.person").value(), std::optional<std::string>("Ann"));
  // Twice is fine; nothing new is made.
  const json::Value again = s.on();
  EXPECT_EQ(at(again, {"projects"}).as_uint(), 1u);
  auto after = s.as("ui", "GET", "/api/sync/status").json();
  EXPECT_TRUE(at(after, {"enabled"}).as_bool());
  EXPECT_EQ(at(after, {"person"}).as_string(), "Ann");
  EXPECT_EQ(at(after, {"device", "id"}).as_string(), at(a, {"device", "id"}).as_string());
  EXPECT_TRUE(at(after, {"device", "publicKey"}).as_string().starts_with("ed25519:"));

  auto off = s.as("cli", "POST", "/api/sync/enable", R"({"enabled":false})");
  EXPECT_EQ(off.status, 200u);
  EXPECT_EQ(json::write(off.json()), R"({"enabled":false})");
  EXPECT_TRUE(fs::exists(s.root / "p1/.git"));
  EXPECT_EQ(store::store_db::get_setting(**db, "sync.enabled").value(), std::optional<std::string>("0"));
}

// A terminal child's credential has the owner's access, but what to sync is
// the person's to decide: refused whatever client the child claims to be,
// and nothing is switched, keyed or named meanwhile.
TEST(SyncApiKivd, ATerminalsCredentialNeverDecidesForThePerson) {
  Sync s;
  ASSERT_TRUE(s.k.healthy);
  s.project("p1");
  const std::string credential = s.k.terminal_credential();
  ASSERT_EQ(credential.size(), 64u);
  struct Case {
    std::string target, body, what;
  } cases[] = {
      {"/api/sync/enable", R"({"enabled":true,"person":"M"})", "switching sync on or off"},
      {"/api/projects/p1/sync/now", "", "a sync of one project"},
      {"/api/projects/p1/sync/guard", R"({"action":"allow"})", "deciding what to do about a secret the guard found"},
  };
  for (const auto& c : cases) {
    for (const char* client : {"", "ui", "cli"}) {
      kivd_fixture::Fields h{{"x-rez-token", credential}};
      if (*client) h.emplace_back("x-rez-client", client);
      auto a = kivd_fixture::request(s.k.port, "POST", c.target, "127.0.0.1", h, c.body);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, 403u) << c.target << " as '" << client << "': " << a->body;
      EXPECT_EQ(json::write(a->json()), json::write(json::Value(json::Object{{"error", c.what + kPersons}})))
          << c.target << " as '" << client << "'";
    }
  }
  const json::Value st = s.as("ui", "GET", "/api/sync/status").json();
  EXPECT_FALSE(at(st, {"enabled"}).as_bool());
  EXPECT_TRUE(at(st, {"device", "publicKey"}).is_null()) << "no device key was made: " << json::write(st);
  EXPECT_NE(at(st, {"person"}), json::Value("M"));
  EXPECT_FALSE(fs::exists(s.root / "p1/.git"));
  auto db = store::machine::open_at_root(s.root);
  ASSERT_TRUE(db);
  EXPECT_EQ(store::store_db::get_setting(**db, "sync.person").value(), std::nullopt);
  // The window, with the machine token, switches it on.
  EXPECT_TRUE(at(s.on(), {"enabled"}).as_bool());
}

TEST(SyncApiKivd, CheckpointOnRequest) {
  Sync s;
  ASSERT_TRUE(s.k.healthy);
  s.project("p1");
  auto off = s.as("mcp", "POST", "/api/projects/p1/sync/checkpoint", R"({"reason":"x"})");
  EXPECT_EQ(off.status, 409u);
  EXPECT_EQ(at(off.json(), {"error"}).as_string(), "sync is off: switch it on first (Settings → Sync)");
  s.on();
  s.first_look_over();
  // Whatever the loop committed by itself, a file written by hand waits.
  auto flush = s.as("mcp", "POST", "/api/projects/p1/sync/checkpoint", R"({"reason":"x"})");
  ASSERT_EQ(flush.status, 200u) << flush.body;
  testing::write_file(s.root / "p1/docs/text/by-hand.md", "written by hand\n");
  auto made = s.as("mcp", "POST", "/api/projects/p1/sync/checkpoint", R"({"reason":"x"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const json::Value m = made.json();
  EXPECT_EQ(keys_of_api(m), (std::vector<std::string>{"project", "skipped", "commits", "leftOut"}));
  EXPECT_TRUE(at(m, {"skipped"}).is_null()) << made.body;
  ASSERT_EQ(at(m, {"commits"}).as_array().size(), 1u) << made.body;
  const json::Value& c = at(m, {"commits"}).as_array()[0];
  EXPECT_EQ(keys_of_api(c), (std::vector<std::string>{"sha", "actor", "run", "workOrder", "files", "subject"}));
  EXPECT_EQ(at(c, {"sha"}).as_string(), git(s.root / "p1", "rev-parse HEAD"));
  EXPECT_EQ(at(c, {"files"}).as_uint(), 1u);
  EXPECT_EQ(git(s.root / "p1", "status --porcelain"), "");

  auto clean = s.as("mcp", "POST", "/api/projects/p1/sync/checkpoint", R"({"reason":"x"})");
  ASSERT_EQ(clean.status, 200u);
  EXPECT_EQ(at(clean.json(), {"skipped"}).as_string(), "Clean");
  EXPECT_TRUE(at(clean.json(), {"commits"}).as_array().empty());
  // Requests that meet each other, or the service's own checkpoint after a
  // write, wait their turn: none finds the project locked by this kivd.
  for (int round = 0; round < 3; ++round) {
    testing::write_file(s.root / ("p1/docs/text/round-" + std::to_string(round) + ".md"), "again\n");
    ASSERT_EQ(s.as("ui", "POST", "/api/projects/p1/c/tasks", R"({"title":"t"})").status / 100, 2u);
    std::vector<kivd_fixture::Answer> answers(4);
    std::vector<std::thread> askers;
    for (auto& a : answers)
      askers.emplace_back([&s, &a] { a = s.as("mcp", "POST", "/api/projects/p1/sync/checkpoint", R"({"reason":"x"})"); });
    for (auto& t : askers) t.join();
    for (const auto& a : answers) {
      ASSERT_EQ(a.status, 200u) << a.body;
      const json::Value v = a.json();
      EXPECT_NE(json::write(at(v, {"skipped"})), R"("Locked")") << a.body;
    }
  }

  auto nope = s.as("mcp", "POST", "/api/projects/nope/sync/checkpoint", R"({"reason":"x"})");
  EXPECT_EQ(nope.status, 404u);
  EXPECT_EQ(json::write(nope.json()), R"({"error":"no layout v2 project nope: only those are data repos"})");
}


TEST(SyncApiKivd, TargetsAreThePersons) {
  Sync s;
  ASSERT_TRUE(s.k.healthy);
  testing::TempDir t;
  const std::string usb = (t / "usb").string();
  const std::string body = R"({"kind":"folder","name":"usb","location":")" + usb + R"(","create":true})";
  auto agent = s.as("mcp", "POST", "/api/sync/targets", body);
  EXPECT_EQ(agent.status, 403u);
  EXPECT_EQ(at(agent.json(), {"error"}).as_string(), "adding a sync target" + kPersons);
  EXPECT_FALSE(fs::exists(usb));

  auto added = s.as("ui", "POST", "/api/sync/targets", body);
  ASSERT_EQ(added.status, 200u) << added.body;
  const json::Value a = added.json();
  EXPECT_EQ(keys_of_api(at(a, {"target"})), (std::vector<std::string>{"id", "kind", "name", "location", "enabled",
                                                                     "autoPull", "layout", "ssh", "seen", "marker",
                                                                     "createdAt"}));
  const std::string id = at(a, {"target", "id"}).as_string();
  ASSERT_EQ(at(a, {"targets"}).as_array().size(), 1u);
  const json::Value& listed = at(a, {"targets"}).as_array()[0];
  EXPECT_EQ(keys_of_api(listed), (std::vector<std::string>{"id", "kind", "name", "location", "enabled", "autoPull", "layout",
                                                       "ssh", "seen", "state", "lastOkAt", "error", "class", "waiting"}));
  EXPECT_EQ(at(listed, {"state"}).as_string(), "never");
  EXPECT_EQ(at(listed, {"waiting"}).as_uint(), 0u);
  EXPECT_TRUE(fs::exists(usb + "/rez-target.json"));

  struct Case {
    std::string method, target, body;
    unsigned status;
    std::string sentence;
  } refusals[] = {
      {"POST", "/api/sync/targets",
       R"({"kind":"folder","name":"other","location":")" + t.path().string() + R"(/USB"})", 400,
       "that place is already a target"},
      {"PUT", "/api/sync/targets/tgt_0000000000", R"({"name":"x"})", 400, "no target tgt_0000000000"},
  };
  for (const auto& c : refusals) {
    auto r = s.as("ui", c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(at(r.json(), {"error"}).as_string(), c.sentence);
  }
  auto off = s.as("ui", "PUT", "/api/sync/targets/" + id, R"({"enabled":false})");
  ASSERT_EQ(off.status, 200u) << off.body;
  EXPECT_EQ(at(off.json(), {"targets"}).as_array()[0].as_object().find("state")->as_string(), "off");
  auto listed_by_agent = s.as("mcp", "GET", "/api/sync/targets");
  EXPECT_EQ(listed_by_agent.status, 200u);
  EXPECT_EQ(at(listed_by_agent.json(), {"schedule", "intervalMinutes"}).as_uint(), 10u);
  auto gone = s.as("ui", "DELETE", "/api/sync/targets/tgt_0000000000");
  EXPECT_EQ(json::write(at(gone.json(), {"removed"})), "false");
  auto removed = s.as("ui", "DELETE", "/api/sync/targets/" + id);
  EXPECT_EQ(json::write(removed.json()), R"({"removed":true,"targets":[]})");
}

TEST(SyncApiKivd, ScheduleAndProjectChoice) {
  Sync s;
  ASSERT_TRUE(s.k.healthy);
  s.project("p1");
  const std::string week = R"({"intervalMinutes":1440,"onStartup":false,"onFocus":true,"paused":true})";
  auto set = s.as("ui", "PUT", "/api/sync/schedule", week);
  ASSERT_EQ(set.status, 200u) << set.body;
  EXPECT_EQ(json::write(set.json()), week);
  EXPECT_EQ(json::write(s.as("mcp", "GET", "/api/sync/schedule").json()), week);
  EXPECT_EQ(s.as("ui", "PUT", "/api/sync/schedule", R"({"intervalMinutes":0,"onStartup":true,"onFocus":true,"paused":false})")
                .status,
            400u);
  EXPECT_EQ(json::write(s.as("mcp", "GET", "/api/sync/schedule").json()), week);

  auto out = s.as("ui", "PUT", "/api/projects/p1/sync/settings", R"({"include":false})");
  ASSERT_EQ(out.status, 200u) << out.body;
  EXPECT_EQ(json::write(out.json()), R"({"project":"p1","included":false,"excluded":true,"private":false})");
  auto priv = s.as("ui", "PUT", "/api/projects/p1/sync/settings", R"({"private":true,"include":true})");
  EXPECT_EQ(json::write(priv.json()), R"({"project":"p1","included":false,"excluded":false,"private":true})");
  auto st = s.as("ui", "GET", "/api/sync/status").json();
  EXPECT_TRUE(at(st, {"projects"}).as_array()[0].as_object().find("private")->as_bool());
  EXPECT_EQ(json::write(s.as("ui", "POST", "/api/sync/flush").json()), R"({"flushing":[]})");
  EXPECT_EQ(json::write(s.as("ui", "GET", "/api/sync/guard").json()), R"({"projects":[]})");
  EXPECT_EQ(json::write(s.as("ui", "GET", "/api/sync/follows").json()), R"({"follows":[]})");
  EXPECT_EQ(json::write(s.as("ui", "GET", "/api/sync/trust").json()), R"({"trusted":[]})");
}

// A folder target in its own temporary folder, added by the window.
struct WithTarget : Sync {
  testing::TempDir t;
  std::string usb = (t / "usb").string();
  std::string id, added;
  WithTarget() {
    on();
    auto a = as("ui", "POST", "/api/sync/targets",
                R"({"kind":"folder","name":"usb","location":")" + usb + R"(","create":true})");
    added = a.body;
    const json::Value v = a.json();
    if (const json::Value& tid = at(v, {"target", "id"}); tid.is_string()) id = tid.as_string();
  }
  std::string pushed(const std::string& project) const {
    return git(fs::path(usb) / "repos" / (project + ".git"), "rev-parse main");
  }
};

TEST(SyncApiKivd, APrivateProjectStaysHere) {
  WithTarget s;
  ASSERT_TRUE(s.k.healthy);
  ASSERT_FALSE(s.id.empty()) << s.added;
  s.project("p1");
  s.project("p2");
  ASSERT_EQ(s.as("ui", "POST", "/api/sync/enable", R"({"enabled":true})").status, 200u);
  ASSERT_EQ(s.as("ui", "POST", "/api/projects/p2/sync/now").status, 200u);
  auto first = s.as("ui", "POST", "/api/projects/p1/sync/now");
  ASSERT_EQ(first.status, 200u) << first.body;
  ASSERT_EQ(at(first.json(), {"results"}).as_array().size(), 1u) << first.body;
  EXPECT_EQ(at(first.json(), {"results"}).as_array()[0].as_object().find("state")->as_string(), "ok") << first.body;
  const std::string before = s.pushed("p1");
  ASSERT_EQ(before.size(), 40u) << before;

  auto priv = s.as("ui", "PUT", "/api/projects/p1/sync/settings", R"({"private":true})");
  EXPECT_EQ(json::write(priv.json()), R"({"project":"p1","included":false,"excluded":false,"private":true})");
  const std::string left_out =
      "p1 is left out of sync on this machine (or private): change that in Settings → Sync first";
  for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/sync/now", R"({"project":"p1"})"}, {"/api/projects/p1/sync/now", ""}}) {
    auto refused = s.as("ui", "POST", target, body);
    EXPECT_EQ(refused.status, 409u) << target << ": " << refused.body;
    EXPECT_EQ(at(refused.json(), {"error"}).as_string(), left_out) << target;
  }
  // A write to each, then a sync of everything: the loop sends p2's and
  // leaves the private one alone.
  for (const char* id : {"p1", "p2"}) {
    auto wrote = s.as("ui", "POST", std::string("/api/projects/") + id + "/c/tasks", R"({"title":"hello"})");
    EXPECT_EQ(wrote.status, 200u) << wrote.body;
  }
  const std::string p2_before = s.pushed("p2");
  ASSERT_EQ(s.as("ui", "POST", "/api/projects/p2/sync/checkpoint").status, 200u);
  auto all = s.as("ui", "POST", "/api/sync/now");
  EXPECT_EQ(json::write(all.json()), R"({"accepted":true,"project":null})");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (s.pushed("p2") == p2_before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_NE(s.pushed("p2"), p2_before) << "the loop never sent p2";
  ASSERT_EQ(s.as("ui", "POST", "/api/projects/p1/sync/checkpoint").status, 200u);
  ASSERT_EQ(s.as("ui", "POST", "/api/sync/now").status, 200u);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(s.pushed("p1"), before);
}

TEST(SyncApiKivd, TheGuardHoldsASecretUntilThePersonDecides) {
  WithTarget s;
  ASSERT_TRUE(s.k.healthy);
  ASSERT_FALSE(s.id.empty()) << s.added;
  s.project("p3");
  ASSERT_EQ(s.as("ui", "POST", "/api/sync/enable", R"({"enabled":true})").status, 200u);
  testing::write_file(s.root / "p3/docs/text/key.md",
                      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n"
                      "-----END OPENSSH PRIVATE KEY-----\n");
  auto agent = s.as("mcp", "POST", "/api/projects/p3/sync/guard", R"({"action":"allow"})");
  EXPECT_EQ(agent.status, 403u);

  auto held = s.as("ui", "POST", "/api/projects/p3/sync/now");
  ASSERT_EQ(held.status, 200u) << held.body;
  const json::Value h = held.json();
  ASSERT_EQ(at(h, {"results"}).as_array().size(), 1u) << held.body;
  EXPECT_EQ(at(h, {"results"}).as_array()[0].as_object().find("state")->as_string(), "blocked") << held.body;
  EXPECT_EQ(at(h, {"results"}).as_array()[0].as_object().find("summary")->as_string(),
            "1 thing that looks like a secret: nothing was sent");
  EXPECT_EQ(at(h, {"failed"}).as_uint(), 1u);
  EXPECT_FALSE(fs::exists(fs::path(s.usb) / "repos/p3.git/refs/heads/main"));

  auto listed = s.as("cli", "GET", "/api/sync/guard").json();
  ASSERT_EQ(at(listed, {"projects"}).as_array().size(), 1u) << json::write(listed);
  const json::Value& entry = at(listed, {"projects"}).as_array()[0];
  EXPECT_EQ(at(entry, {"project"}).as_string(), "p3");
  ASSERT_FALSE(at(entry, {"hits"}).as_array().empty());
  EXPECT_EQ(at(entry, {"hits"}).as_array()[0].as_object().find("path")->as_string(), "docs/text/key.md");
  EXPECT_EQ(json::write(listed).find("b3BlbnNz"), std::string::npos);  // never the value

  auto none = s.as("ui", "POST", "/api/projects/p3/sync/guard", R"({"action":"allow","fingerprints":["000000000000000000000000"]})");
  EXPECT_EQ(none.status, 409u);
  EXPECT_EQ(at(none.json(), {"error"}).as_string(), "nothing to do: the guard has no such finding any more");
  auto odd = s.as("ui", "POST", "/api/projects/p3/sync/guard", R"({"action":"shred"})");
  EXPECT_EQ(at(odd.json(), {"error"}).as_string(), "unknown action shred: redact, exclude or allow");

  auto allowed = s.as("ui", "POST", "/api/projects/p3/sync/guard", R"({"action":"allow"})");
  ASSERT_EQ(allowed.status, 200u) << allowed.body;
  EXPECT_EQ(json::write(allowed.json()),
            R"({"project":"p3","action":"allow","findings":1,"files":[],"commitsRewritten":0})");
  // The decision also queued a sync of the project; a sync asked for while
  // that turn runs ends busy, so ask until one ran.
  std::string state;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    auto ok = s.as("ui", "POST", "/api/projects/p3/sync/now");
    ASSERT_EQ(ok.status, 200u) << ok.body;
    const json::Value okv = ok.json();
    const json::Value& r = at(okv, {"results"}).as_array()[0];
    state = at(r, {"state"}).as_string();
    if (state == "busy") std::this_thread::sleep_for(std::chrono::milliseconds(300));
  } while (state == "busy" && std::chrono::steady_clock::now() < until);
  EXPECT_TRUE(state == "ok" || state == "unchanged") << state;
  EXPECT_EQ(s.pushed("p3"), git(s.root / "p3", "rev-parse HEAD"));
  EXPECT_EQ(json::write(s.as("ui", "GET", "/api/sync/guard").json()), R"({"projects":[]})");
}

TEST(SyncApiKivd, ANamedRemoteIsTheWindowsChoice) {
  Sync s;
  ASSERT_TRUE(s.k.healthy);
  s.project("p1");
  s.on();
  testing::TempDir t;
  ASSERT_EQ(testing::run_shell("git init -q --bare '" + (t / "remote.git").string() + "'").code, 0);
  const std::string remote = "file://" + (t / "remote.git").string();
  auto tool = s.as("cli", "POST", "/api/projects/p1/sync/now", R"({"remote":")" + remote + R"("})");
  EXPECT_EQ(tool.status, 403u);
  EXPECT_EQ(at(tool.json(), {"error"}).as_string(),
            "choosing where a project is sent is the person's: do it from the window (Settings → Sync). From here a "
            "sync goes to the project's own targets and its remembered remote.");
  EXPECT_EQ(s.as("ui", "POST", "/api/projects/p1/sync/now", R"({"remote":"-oProxyCommand=x"})").status, 400u);
  auto sent = s.as("ui", "POST", "/api/projects/p1/sync/now", R"({"remote":" )" + remote + R"( "})");
  ASSERT_EQ(sent.status, 200u) << sent.body;
  EXPECT_TRUE(at(sent.json(), {"pushed"}).as_bool()) << sent.body;
  EXPECT_EQ(git(t / "remote.git", "rev-parse main"), git(s.root / "p1", "rev-parse HEAD"));

  // A folder target: another caller may name it with trailing slashes, but
  // not as "<folder>.git", which is another folder.
  const std::string usb = (t / "usb").string();
  auto added = s.as("ui", "POST", "/api/sync/targets",
                    R"({"kind":"folder","name":"usb","location":")" + usb + R"(","create":true})");
  ASSERT_EQ(added.status, 200u) << added.body;
  EXPECT_EQ(s.as("cli", "POST", "/api/projects/p1/sync/now", R"({"remote":")" + usb + R"(.git"})").status, 403u);
  EXPECT_NE(s.as("cli", "POST", "/api/projects/p1/sync/now", R"({"remote":")" + usb + R"(/"})").status, 403u);
  EXPECT_NE(s.as("ui", "POST", "/api/projects/p1/sync/now", R"({"remote":")" + usb + R"(.git"})").status, 403u);
}

TEST(SyncApiKivd, LeavingTheFileOutOrRedactingIt) {
  WithTarget s;
  ASSERT_TRUE(s.k.healthy);
  ASSERT_FALSE(s.id.empty()) << s.added;
  s.project("p4");
  ASSERT_EQ(s.as("ui", "POST", "/api/sync/enable", R"({"enabled":true})").status, 200u);
  const std::string key = "ghp_Zq8xV2mN4bT7kL9pR3sW6yH1jC5dF0gAq1Zx";
  testing::write_file(s.root / "p4/docs/text/env.md", "token: " + key + "\n");
  testing::write_file(s.root / "p4/docs/text/key.md",
                      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n"
                      "-----END OPENSSH PRIVATE KEY-----\n");
  auto held = s.as("ui", "POST", "/api/projects/p4/sync/now");
  ASSERT_EQ(held.status, 200u) << held.body;
  ASSERT_EQ(at(held.json(), {"results"}).as_array()[0].as_object().find("state")->as_string(), "blocked")
      << held.body;
  auto listed = s.as("ui", "GET", "/api/sync/guard").json();
  std::string env_fp, key_fp;
  for (const auto& h : at(at(listed, {"projects"}).as_array()[0], {"hits"}).as_array()) {
    const auto& o = h.as_object();
    (o.find("path")->as_string() == "docs/text/env.md" ? env_fp : key_fp) = o.find("fingerprint")->as_string();
  }
  ASSERT_FALSE(env_fp.empty() || key_fp.empty()) << json::write(listed);

  auto out = s.as("ui", "POST", "/api/projects/p4/sync/guard", R"({"action":"exclude","fingerprints":[")" + key_fp + R"("]})");
  ASSERT_EQ(out.status, 200u) << out.body;
  EXPECT_EQ(at(out.json(), {"files"}).as_array().size(), 1u) << out.body;
  EXPECT_GE(at(out.json(), {"commitsRewritten"}).as_uint(), 1u) << out.body;
  EXPECT_TRUE(fs::exists(s.root / "p4/docs/text/key.md"));
  EXPECT_EQ(git(s.root / "p4", "ls-tree -r --name-only HEAD docs/text/key.md"), "");
  auto red = s.as("ui", "POST", "/api/projects/p4/sync/guard", R"({"action":"redact","fingerprints":[")" + env_fp + R"("]})");
  ASSERT_EQ(red.status, 200u) << red.body;
  EXPECT_EQ(testing::read_file(s.root / "p4/docs/text/env.md"), "token: [redacted by REZ]\n");
  EXPECT_EQ(git(s.root / "p4", "log -p --all").find(key), std::string::npos);
  EXPECT_EQ(git(s.root / "p4", "status --porcelain"), "");
}

TEST(SyncApiKivd, AGuardDecisionWaitsForTheSyncLock) {
  Sync s;
  ASSERT_TRUE(s.k.healthy);
  s.project("p5");
  auto off = s.as("ui", "POST", "/api/projects/p5/sync/guard", R"({"action":"allow"})");
  EXPECT_EQ(off.status, 409u);
  EXPECT_EQ(json::write(off.json()), R"({"error":"sync is off"})");
  s.on();
  // Another holder of the project's sync lock (flock(1), as a sync would),
  // held from before the decision is asked until it has answered.
  testing::FlockHolder held(s.root / "p5/.local/sync.lock", s.k.home.dir / "p5-lock-held");
  ASSERT_TRUE(held.held()) << "flock did not take the lock";
  const auto started = std::chrono::steady_clock::now();
  auto busy = s.as("ui", "POST", "/api/projects/p5/sync/guard", R"({"action":"allow"})");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(held.release()) << "flock did not hold the lock throughout";
  EXPECT_EQ(busy.status, 409u) << busy.body;
  EXPECT_EQ(at(busy.json(), {"error"}).as_string(), "this project is being synced right now: try again in a moment");
  EXPECT_GE(waited, std::chrono::seconds(9));
  // Once the lock is free there is simply nothing to decide.
  auto free = s.as("ui", "POST", "/api/projects/p5/sync/guard", R"({"action":"allow"})");
  EXPECT_EQ(at(free.json(), {"error"}).as_string(), "nothing to do: the guard has no such finding any more");
}

TEST(SyncApiKivd, ASecondMachineListsAFolderAndBringsAProjectIn) {
  WithTarget a;
  ASSERT_TRUE(a.k.healthy);
  ASSERT_FALSE(a.id.empty()) << a.added;
  a.project("p1");
  ASSERT_EQ(a.as("ui", "POST", "/api/projects/p1/sync/now").status, 200u);
  ASSERT_EQ(a.pushed("p1").size(), 40u);

  // B: its own home and root, the same folder added without bringing
  // projects in by itself.
  Sync b;
  ASSERT_TRUE(b.k.healthy);
  b.on();
  auto added = b.as("ui", "POST", "/api/sync/targets",
                    R"({"kind":"folder","name":"usb","location":")" + a.usb + R"(","autoPull":false})");
  ASSERT_EQ(added.status, 200u) << added.body;
  const std::string tid = at(added.json(), {"target", "id"}).as_string();

  auto listed = b.as("cli", "GET", "/api/sync/targets/" + tid + "/projects");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  EXPECT_EQ(json::write(listed.json()),
            R"({"target":")" + tid + R"(","projects":[{"id":"p1","local":false,"seen":false}]})");
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/sync/targets/" + tid + "/projects"}, {"POST", "/api/sync/targets/" + tid + "/pull"}}) {
    auto refused = b.as("mcp", method, target, R"({"projects":["p1"]})");
    EXPECT_EQ(refused.status, 403u) << target;
  }
  EXPECT_EQ(at(b.as("ui", "GET", "/api/sync/targets/tgt_nope/projects").json(), {"error"}).as_string(),
            "no target tgt_nope");

  auto pulled = b.as("ui", "POST", "/api/sync/targets/" + tid + "/pull", R"({"projects":["p1","","nope"]})");
  ASSERT_EQ(pulled.status, 200u) << pulled.body;
  const json::Value pv = pulled.json();
  ASSERT_EQ(at(pv, {"brought"}).as_array().size(), 1u) << pulled.body;
  EXPECT_EQ(at(pv, {"brought"}).as_array()[0].as_object().find("project")->as_string(), "p1");
  EXPECT_EQ(at(pv, {"brought"}).as_array()[0].as_object().find("head")->as_string().size(), 40u);
  ASSERT_EQ(at(pv, {"failed"}).as_array().size(), 1u) << pulled.body;
  EXPECT_EQ(at(pv, {"failed"}).as_array()[0].as_object().find("project")->as_string(), "nope");
  EXPECT_TRUE(fs::exists(b.root / "p1/rez.json"));
  EXPECT_EQ(json::write(b.as("ui", "GET", "/api/sync/targets/" + tid + "/projects").json()),
            R"({"target":")" + tid + R"(","projects":[{"id":"p1","local":true,"seen":true}]})");

  ASSERT_EQ(b.as("ui", "POST", "/api/sync/enable", R"({"enabled":false})").status, 200u);
  auto off = b.as("ui", "POST", "/api/sync/targets/" + tid + "/pull", R"({"projects":["p1"]})");
  EXPECT_EQ(off.status, 409u);
  EXPECT_EQ(at(off.json(), {"error"}).as_string(), "sync is off: switch it on first (Settings → Sync)");
}

TEST(SyncApiKivd, ANewDeviceKeyIsTheWindowsAndTheOldOneIsNeverReplacedSilently) {
  Sync s;
  ASSERT_TRUE(s.k.healthy);
  const std::string tc = s.k.terminal_credential();
  for (const char* client : {"ui", "cli"}) {
    auto refused = kivd_fixture::call_as(s.k.port, tc, "POST", "/api/sync/device-key", R"({"confirm":true})", client);
    EXPECT_EQ(refused.status, 403u) << client;
    EXPECT_EQ(at(refused.json(), {"error"}).as_string(), "making a new device key" + kPersons);
  }
  for (const char* client : {"ui", "cli"}) {
    auto refused = kivd_fixture::call_as(s.k.port, tc, "POST", "/api/sync/test-target", R"({"kind":"folder"})", client);
    EXPECT_EQ(at(refused.json(), {"error"}).as_string(), "testing a sync target" + kPersons);
  }
  s.on();
  auto made = s.as("ui", "POST", "/api/sync/device-key", R"({"confirm":true})");
  ASSERT_EQ(made.status, 200u) << made.body;
  EXPECT_EQ(keys_of_api(made.json()), (std::vector<std::string>{"id", "keptIn", "idChanged", "restartNeeded"}));
  const std::string id = at(made.json(), {"id"}).as_string();
  EXPECT_EQ(at(s.as("cli", "GET", "/api/sync/status").json(), {"device", "id"}).as_string(), id);
  // The log says so (its lines reach the file a moment later).
  const std::string said = "a new device key was made on purpose: this machine is now " + id;
  bool logged = false;
  for (int i = 0; i < 100 && !logged; ++i) {
    logged = !testing::run_shell("grep -rhF '" + said + "' '" + (s.k.home.dir / "logs").string() + "' 2>/dev/null")
                  .out.empty();
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(logged) << "the log does not say: " << said;

  // The key file gone with its public text on record: switching on again
  // is refused and makes nothing.
  const fs::path key = s.k.home.config() / "rez-platform/device.key";
  ASSERT_TRUE(fs::exists(key)) << key;
  fs::remove(key);
  ASSERT_EQ(s.as("ui", "POST", "/api/sync/enable", R"({"enabled":false})").status, 200u);
  auto again = s.as("ui", "POST", "/api/sync/enable", R"({"enabled":true})");
  EXPECT_EQ(again.status, 500u) << again.body;
  EXPECT_NE(at(again.json(), {"error"}).as_string().find("REZ did not make a new one"), std::string::npos)
      << again.body;
  EXPECT_FALSE(fs::exists(key));
}

// What the sync API may answer a change: done, refused or not there.
bool one_of_the_apis(unsigned status) {
  return status == 200u || status == 400u || status == 403u || status == 404u || status == 409u;
}

// A folder target "t<n>" made in a folder of its own under `under`.
std::string new_folder_target(const std::string& n, const fs::path& under) {
  return R"({"kind":"folder","name":"t)" + n + R"(","location":")" + (under / ("u" + n)).string() +
         R"(","create":true,"autoPull":false})";
}

struct SavedLists {
  std::set<std::string> targets, follows, peers;  // names, folders, peer ids
};
SavedLists final_lists(const Sync& s) {
  SavedLists l;
  for (const auto& e : at(s.as("ui", "GET", "/api/sync/targets").json(), {"targets"}).as_array())
    l.targets.insert(e.as_object().find("name")->as_string());
  for (const auto& e : at(s.as("ui", "GET", "/api/sync/follows").json(), {"follows"}).as_array())
    l.follows.insert(e.as_object().find("folder")->as_string());
  for (const auto& e : at(s.as("ui", "GET", "/api/sync/trust").json(), {"trusted"}).as_array())
    l.peers.insert(e.as_object().find("peer")->as_string());
  return l;
}

// The public key on record is the one of the seed in the key file.
void expect_the_files_key_on_record(const Sync& s) {
  auto seed = device_key::read_file(s.k.home.config() / "rez-platform/device.key");
  ASSERT_TRUE(seed && *seed);
  auto reg = store::machine::open_at_root(s.root);
  ASSERT_TRUE(reg);
  EXPECT_EQ(store::store_db::get_setting(**reg, "device_public").value(),
            keys::public_text(keys::from_seed(**seed).public_key));
}

// Many clients change targets, followed folders and trusted sources at
// once while the device key is replaced twice: no change is lost, every
// answer is one of the API's, and the key on record is the key in the file.
TEST(SyncApiKivd, ChangesFromManyClientsAtOnceKeepEachOther) {
  Sync s;
  ASSERT_TRUE(s.k.healthy);
  s.on();
  testing::TempDir t;
  std::mutex m;
  std::vector<unsigned> statuses;
  auto call = [&](const std::string& method, const std::string& target, const std::string& body) {
    auto a = s.as("ui", method, target, body);
    std::lock_guard g(m);
    statuses.push_back(a.status);
    return a;
  };
  constexpr int kEach = 4;
  std::set<std::string> want_targets, want_follows, want_peers;
  for (int c = 0; c < 3; ++c)
    for (int j = 0; j < kEach; j += 2) want_targets.insert("r" + std::to_string(c) + "-" + std::to_string(j));
  for (int c = 0; c < 2; ++c)
    for (int j = 0; j < kEach; j += 2) want_follows.insert((t / ("f" + std::to_string(c) + "-" + std::to_string(j))).string());
  std::vector<keys::KeyPair> sources;
  for (int n = 0; n < 2 * kEach; ++n) sources.push_back(keys::generate());
  for (int n = 0; n < 2 * kEach; n += 2) want_peers.insert(keys::device_id(sources[n].public_key));
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < 3; ++c)
      clients.emplace_back([&, c] {
        for (int j = 0; j < kEach; ++j) {
          const std::string n = std::to_string(c) + "-" + std::to_string(j);
          auto added = call("POST", "/api/sync/targets", new_folder_target(n, t.path()));
          if (added.status != 200u) continue;
          const std::string id = at(added.json(), {"target", "id"}).as_string();
          call("PUT", "/api/sync/targets/" + id, R"({"name":"r)" + n + R"("})");
          if (j % 2) call("DELETE", "/api/sync/targets/" + id, "");
        }
      });
    for (int c = 0; c < 2; ++c)
      clients.emplace_back([&, c] {
        for (int j = 0; j < kEach; ++j) {
          const fs::path f = t / ("f" + std::to_string(c) + "-" + std::to_string(j));
          fs::create_directories(f);
          call("POST", "/api/sync/follow", R"({"folder":")" + f.string() + R"("})");
          if (j % 2) call("POST", "/api/sync/unfollow", R"({"folder":")" + f.string() + R"("})");
        }
      });
    for (int c = 0; c < 2; ++c)
      clients.emplace_back([&, c] {
        for (int j = c * kEach; j < (c + 1) * kEach; ++j) {
          call("POST", "/api/sync/trust",
               R"({"publicKey":")" + keys::public_text(sources[j].public_key) + R"(","name":"n)" + std::to_string(j) +
                   R"("})");
          if (j % 2) call("DELETE", "/api/sync/trust/" + keys::device_id(sources[j].public_key), "");
        }
      });
    clients.emplace_back([&] {
      for (int r = 0; r < 2; ++r) call("POST", "/api/sync/device-key", R"({"confirm":true})");
    });
  }
  for (unsigned st : statuses) EXPECT_TRUE(one_of_the_apis(st)) << st;

  const auto [targets, follows, peers] = final_lists(s);
  EXPECT_EQ(targets, want_targets);
  EXPECT_EQ(follows, want_follows);
  EXPECT_EQ(peers, want_peers);

  expect_the_files_key_on_record(s);
}

// The file of the project's only task (its body written by the store).
fs::path task_file(const fs::path& project) {
  for (const auto& e : fs::recursive_directory_iterator(project / "tasks"))
    if (e.is_regular_file() && e.path().extension() == ".md") return e.path();
  return {};
}

// Conflict records beside a task, written by rezdev as a sync would: the
// open ones listed, one shown with what is live, settled by taking the
// set-aside body back, and settled once only.
TEST(SyncApiKivd, AConflictBesideATaskIsShownAndTakenBack) {
  REZ_NEED_REZDEV();
  Sync s;
  ASSERT_TRUE(s.k.healthy);
  s.project("p1");
  ASSERT_EQ(s.as("ui", "POST", "/api/projects/p1/c/tasks", R"({"title":"Login"})").status / 100, 2u);
  const fs::path file = task_file(s.root / "p1");
  ASSERT_FALSE(file.empty());
  const std::string rel = fs::relative(file, s.root / "p1").string();
  const std::string conflict = R"([{"kind":"body","path":")" + rel +
                               R"(","kept":"ours","ours_hlc":"1735787044000-0002-aaaaaaaa",)"
                               R"("theirs_hlc":"1735787045000-0009-bbbbbbbb","discarded":"the set aside body"}])";
  auto w = testing::rezdev("sync conflicts write '" + (s.root / "p1").string() + "'", conflict);
  ASSERT_EQ(w.code, 0) << w.err;
  const std::string cid = json::parse(w.out)->find("ids")->as_array().at(0).as_string();

  const json::Value all = s.as("cli", "GET", "/api/sync/conflicts").json();
  EXPECT_EQ(at(all, {"open"}).as_uint(), 1u) << json::write(all);
  const json::Value& entry = at(all, {"conflicts"}).as_array().at(0);
  EXPECT_EQ(entry.as_object().find("discarded"), nullptr);
  EXPECT_EQ(at(entry, {"lostDevice"}).as_string(), "bbbbbbbb");
  EXPECT_TRUE(at(entry, {"at"}).as_string().ends_with(".000Z")) << json::write(entry);
  const json::Value detail = s.as("ui", "GET", "/api/projects/p1/conflicts/" + cid).json();
  EXPECT_EQ(at(detail, {"discarded"}).as_string(), "the set aside body");
  EXPECT_TRUE(at(detail, {"live", "exists"}).as_bool()) << json::write(detail);
  EXPECT_EQ(at(detail, {"words", "kind"}).as_string(), "text");

  const std::string resolve = "/api/projects/p1/conflicts/" + cid + "/resolve";
  auto wrong = s.as("ui", "POST", resolve, R"({"action":"Keep"})");
  EXPECT_EQ(wrong.status, 400u);
  EXPECT_EQ(at(wrong.json(), {"error"}).as_string(), "unknown action Keep: keep, take or merged");
  auto taken = s.as("ui", "POST", resolve, R"({"action":"take"})");
  ASSERT_EQ(taken.status, 200u) << taken.body;
  EXPECT_EQ(json::write(taken.json()), R"({"resolved":")" + cid + R"(","open":0})");
  EXPECT_NE(testing::read_file(file).find("the set aside body"), std::string::npos) << testing::read_file(file);
  auto again = s.as("ui", "POST", resolve, R"({"action":"take"})");
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(at(again.json(), {"error"}).as_string(), "this conflict is already resolved");
  auto nope = s.as("ui", "GET", "/api/projects/nope/conflicts");
  EXPECT_EQ(nope.status, 404u);
  EXPECT_EQ(at(nope.json(), {"error"}).as_string(), "no layout v2 project nope: only those are data repos");
}

// Hundreds of targets, none of them there: listening for their notices
// takes one thread between them, so the service's blocking jobs still run
// and every request is answered.
TEST(SyncApiKivd, HundredsOfTargetsLeaveTheServiceAnswering) {
  std::future<unsigned> answered;  // outlives the service: a hung call ends with it
  Sync s;
  ASSERT_TRUE(s.k.healthy);
  s.on();
  testing::TempDir t;
  {
    auto db = store::machine::open_at_root(s.root);
    ASSERT_TRUE(db);
    std::vector<sync::targets::TargetConfig> list;
    for (int n = 0; n < 700; ++n) {
      sync::targets::TargetConfig c;
      c.id = sync::targets::new_target_id();
      c.kind = "folder";
      c.name = "gone " + std::to_string(n);
      c.location = (t / ("gone" + std::to_string(n))).string();
      c.autoPull = false;
      list.push_back(std::move(c));
    }
    ASSERT_TRUE(sync::targets::save_sync_targets(**db, list));
  }
  // A change through the API: the loop takes the whole list up.
  auto added = s.as("ui", "POST", "/api/sync/targets",
                    R"({"kind":"folder","name":"usb","location":")" + (t / "usb").string() + R"(","create":true})");
  ASSERT_EQ(added.status, 200u) << added.body;
  const std::uint16_t port = s.k.port;
  answered = std::async(std::launch::async, [port] {
    unsigned last = 0;
    for (int n = 0; n < 20; ++n) {
      auto a = kivd_fixture::call(port, "GET", "/api/sync/conflicts", "", "ui");
      last = a ? a->status : 0;
      if (last != 200u) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last;
  });
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(60) * testing::kTimeScale), std::future_status::ready)
      << "the service stopped answering";
  EXPECT_EQ(answered.get(), 200u);
  EXPECT_EQ(at(s.as("ui", "GET", "/api/sync/targets").json(), {"targets"}).as_array().size(), 701u);
}

// Twenty clients for half a minute: targets added, renamed and removed,
// folders followed and let go, sources trusted and forgotten, conflicts
// settled, and the device key replaced twice. Every change an answer said
// was made is in the final lists, every answer is one of the API's, each
// conflict is settled exactly once and the key on record is the file's.
TEST(SyncApiReliabilityKivd, TwentyClientsForHalfAMinuteLoseNoChange) {
  REZ_NEED_REZDEV();
  Sync s;
  ASSERT_TRUE(s.k.healthy);
  s.on();
  s.project("p1");
  ASSERT_EQ(s.as("ui", "POST", "/api/projects/p1/c/tasks", R"({"title":"Login"})").status / 100, 2u);
  const fs::path file = task_file(s.root / "p1");
  ASSERT_FALSE(file.empty());
  const std::string rel = fs::relative(file, s.root / "p1").string();
  std::string records = "[";
  constexpr int kConflicts = 80;
  for (int n = 0; n < kConflicts; ++n) {
    char hlc[32];
    std::snprintf(hlc, sizeof hlc, "1735787045000-%04d-bbbbbbbb", n + 1);
    records += std::string(n ? "," : "") + R"({"kind":"body","path":")" + rel +
               R"(","kept":"ours","ours_hlc":"1735787044000-0002-aaaaaaaa","theirs_hlc":")" + hlc +
               R"(","discarded":"set aside )" + std::to_string(n) + R"("})";
  }
  auto w = testing::rezdev("sync conflicts write '" + (s.root / "p1").string() + "'", records + "]");
  ASSERT_EQ(w.code, 0) << w.err;
  std::vector<std::string> cids;
  for (const auto& id : json::parse(w.out)->find("ids")->as_array()) cids.push_back(id.as_string());
  ASSERT_EQ(cids.size(), static_cast<std::size_t>(kConflicts));

  testing::TempDir t;
  std::mutex m;
  std::map<unsigned, int> statuses;
  std::set<std::string> want_targets, want_follows, want_peers;
  std::map<std::string, int> settled;  // conflict: the 200s its resolves had
  auto call = [&](const std::string& method, const std::string& target, const std::string& body) {
    auto a = s.as("ui", method, target, body);
    std::lock_guard g(m);
    ++statuses[a.status];
    return a;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto going = [&] { return std::chrono::steady_clock::now() < until; };
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < 6; ++c)
      clients.emplace_back([&, c] {
        for (int j = 0; going(); ++j) {
          const std::string n = std::to_string(c) + "-" + std::to_string(j);
          auto added = call("POST", "/api/sync/targets", new_folder_target(n, t.path()));
          if (added.status != 200u) continue;
          const std::string id = at(added.json(), {"target", "id"}).as_string();
          std::string name = "t" + n;
          if (call("PUT", "/api/sync/targets/" + id, R"({"name":"r)" + n + R"("})").status == 200u) name = "r" + n;
          const bool gone = j % 2 && call("DELETE", "/api/sync/targets/" + id, "").status == 200u;
          std::lock_guard g(m);
          if (!gone) want_targets.insert(name);
        }
      });
    for (int c = 0; c < 4; ++c)
      clients.emplace_back([&, c] {
        for (int j = 0; going(); ++j) {
          const fs::path f = t / ("f" + std::to_string(c) + "-" + std::to_string(j));
          fs::create_directories(f);
          if (call("POST", "/api/sync/follow", R"({"folder":")" + f.string() + R"("})").status != 200u) continue;
          const bool gone = j % 2 && call("POST", "/api/sync/unfollow", R"({"folder":")" + f.string() + R"("})").status == 200u;
          std::lock_guard g(m);
          if (!gone) want_follows.insert(f.string());
        }
      });
    for (int c = 0; c < 4; ++c)
      clients.emplace_back([&, c] {
        for (int j = 0; going(); ++j) {
          const keys::KeyPair source = keys::generate();
          const std::string peer = keys::device_id(source.public_key);
          if (call("POST", "/api/sync/trust",
                   R"({"publicKey":")" + keys::public_text(source.public_key) + R"(","name":"n)" + std::to_string(c) +
                       "-" + std::to_string(j) + R"("})")
                  .status != 200u)
            continue;
          const bool gone = j % 2 && call("DELETE", "/api/sync/trust/" + peer, "").status == 200u;
          std::lock_guard g(m);
          if (!gone) want_peers.insert(peer);
        }
      });
    for (int c = 0; c < 4; ++c)
      clients.emplace_back([&, c] {
        // Each of its conflicts settled, then asked again; the list read between.
        for (int k = c; going(); k += 4) {
          if (k < kConflicts) {
            const std::string route = "/api/projects/p1/conflicts/" + cids[k] + "/resolve";
            const std::string body = k % 2 ? R"({"action":"keep"})" : R"({"action":"take"})";
            for (int twice = 0; twice < 2; ++twice)
              if (call("POST", route, body).status == 200u) {
                std::lock_guard g(m);
                ++settled[cids[k]];
              }
          }
          call("GET", "/api/sync/conflicts", "");
        }
      });
    clients.emplace_back([&] {
      for (int r = 0; r < 2 && going(); ++r) {
        call("POST", "/api/sync/device-key", R"({"confirm":true})");
        std::this_thread::sleep_for(std::chrono::seconds(10));
      }
    });
    clients.emplace_back([&] {
      while (going())
        for (const char* route : {"/api/sync/status", "/api/sync/targets", "/api/sync/follows", "/api/sync/trust"})
          call("GET", route, "");
    });
  }
  for (const auto& [st, n] : statuses) EXPECT_TRUE(one_of_the_apis(st)) << n << " answers of " << st;

  const auto [targets, follows, peers] = final_lists(s);
  EXPECT_FALSE(want_targets.empty() || want_follows.empty() || want_peers.empty());
  EXPECT_EQ(targets, want_targets);
  EXPECT_EQ(follows, want_follows);
  EXPECT_EQ(peers, want_peers);
  for (const auto& [cid, n] : settled) EXPECT_EQ(n, 1) << cid << " settled more than once";
  EXPECT_EQ(at(s.as("ui", "GET", "/api/sync/conflicts").json(), {"open"}).as_uint(),
            static_cast<std::uint64_t>(kConflicts) - settled.size());

  expect_the_files_key_on_record(s);
}

}  // namespace
}  // namespace rez
