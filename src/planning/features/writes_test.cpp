// The feature write rules inside the record routes of the control plane:
// every create and patch of /api/projects/:id/c/features passes them, under
// the collection's lock, and a refusal writes nothing.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "app/control_plane/in_process.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/collections/feature_spec.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/writes.hpp"
#include "project/project/record_test_json.hpp"
#include "project/project_store/project.hpp"

namespace rez::features {
namespace {

using Plane = control_plane::InProcess;
using project::testing_json::at;
using project::testing_json::text;

class FeatureWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    rez::env::set_process("REZ_STORE_FORMAT", "1");
    rez::env::set_process("REZ_STORE_IDS", "counter");
    plane = std::make_unique<Plane>();
    auto made = plane->call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"general"})");
    ASSERT_EQ(made.status, 200u) << made.body;
    auto p = project::get(plane->root(), "p1");
    ASSERT_TRUE(p) << p.error().message;
    p->collections = {canonical_spec()};
    ASSERT_TRUE(project::save(plane->root(), *p));
  }
  void TearDown() override {
    plane.reset();
    rez::env::unset_process("REZ_STORE_FORMAT");
    rez::env::unset_process("REZ_STORE_IDS");
  }
  Plane::Answer post(const std::string& body) const { return plane->call("POST", "/api/projects/p1/c/features", body); }
  Plane::Answer patch(const std::string& id, const std::string& body) const {
    return plane->call("PATCH", "/api/projects/p1/c/features/" + id, body);
  }
  std::string make(const std::string& body) const {
    auto a = post(body);
    EXPECT_EQ(a.status, 200u) << a.body;
    return text(at(a.json(), {"record", "id"}));
  }
  std::unique_ptr<Plane> plane;
};

TEST_F(FeatureWrites, RefusalsAnswerTheirSentences) {
  const std::string cap = make(R"({"title":"Cap","fields":{"kind":"capability"}})");
  const std::string about = make(R"({"title":"About","fields":{"kind":"page","key":"route:/about"}})");
  struct Case {
    std::string method, id, body;
    unsigned status;
    std::string want;  // the whole sentence, or its start when it ends in "…"
  } cases[] = {
      {"POST", "", R"({"title":"X","fields":{"kind":"feature","parent":"nope"}})", 400,
       "features.parent names 'nope', which is not a feature record"},
      {"POST", "", R"({"title":"X","fields":{"kind":"feature","parent":")" + cap + "\"}}", 400,
       "a feature sits under product or area or application or page or tab or section — '" + cap + "' is a capability"},
      {"PATCH", about, R"({"fields":{"owners":null}})", 403,
       "features.owners is derived from git and the tasks (50.26-D01), never typed — rez_feature_blame recomputes it"},
      {"PATCH", about, R"({"fields":{"owners":{"a":1}}})", 403,
       "features.owners is derived from git and the tasks (50.26-D01), never typed — rez_feature_blame recomputes it"},
      {"POST", "", R"({"title":"X","fields":{"commits":["xyz"]}})", 400,
       "features.commits names 'xyz', which is not a commit sha"},
      {"POST", "", R"({"title":"Y","fields":{"kind":"page","key":"route:/about"}})", 400,
       "key 'route:/about' already belongs to " + about + " — a scan key names one node"},
  };
  for (const auto& c : cases) {
    auto a = c.method == "POST" ? post(c.body) : patch(c.id, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    EXPECT_EQ(text(at(a.json(), {"error"})), c.want) << c.body;
  }
  auto list = plane->call("GET", "/api/projects/p1/c/features");
  ASSERT_EQ(list.status, 200u);
  EXPECT_EQ(at(list.json(), {"records"}).as_array().size(), 2u) << list.body;
}

TEST_F(FeatureWrites, WritesAreStoredInTheirCleanForm) {
  auto a = post(R"({"title":"X","fields":{"commits":["ABCDEF1"]}})");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(json::write(at(a.json(), {"record", "fields", "commits"})), R"(["abcdef1"])");
  // An agent's create is the agent's; a window's is the person's.
  EXPECT_EQ(text(at(a.json(), {"record", "fields", "source"})), "agent");
  auto ui = plane->call_with("POST", "/api/projects/p1/c/features", R"({"title":"Y"})", {{"x-rez-client", "ui"}});
  ASSERT_EQ(ui.status, 200u) << ui.body;
  EXPECT_EQ(text(at(ui.json(), {"record", "fields", "source"})), "person");
  // A change of what the node is takes it over from the scan.
  const std::string id = text(at(a.json(), {"record", "id"}));
  auto p = patch(id, R"({"title":"X2"})");
  ASSERT_EQ(p.status, 200u) << p.body;
  EXPECT_EQ(at(p.json(), {"record", "fields", "locked"}), json::Value(true));
}

TEST_F(FeatureWrites, RacingCreatesNeverShareAKey) {
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      auto a = post(R"({"title":"Same","fields":{"kind":"page","key":"route:/same"}})");
      if (a.status == 200u) ++made;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
}

// Many creates in one write of the collection: each passes the rules against
// the records made before it in the same list, a refused one answers its own
// sentence in its place and the others are written, each with its changelog
// entry; a list of refusals alone writes nothing.
TEST_F(FeatureWrites, ManyCreatesInOneWriteAnswerEachInItsPlace) {
  const std::string app = make(R"({"title":"App","fields":{"kind":"application","key":"app"}})");
  const auto entries = [&] {
    auto all = changelog::read_all(plane->root(), "p1");
    EXPECT_TRUE(all) << all.error().message;
    std::size_t n = 0;
    for (const json::Value& e : all ? *all : std::vector<json::Value>{})
      if (e.is_object() && json::write(e).find("record_create") != std::string::npos) ++n;
    return n;
  };
  const std::size_t before = entries();
  auto req = [](const std::string& body) { return json::parse(body)->as_object(); };
  struct Want {
    const char* what;
    std::string request;
    std::string error;  // empty: made
  } wants[] = {
      {"a page under the application", R"({"title":"Home","fields":{"kind":"page","key":"route:/","parent":")" + app + R"("}})", ""},
      {"a parent that is not there", R"({"title":"X","fields":{"kind":"feature","parent":"nope"}})",
       "features.parent names 'nope', which is not a feature record"},
      {"a key the first one took", R"({"title":"Home again","fields":{"kind":"page","key":"route:/"}})", "key 'route:/' already belongs to "},
      {"no title", R"({"fields":{"kind":"page"}})", "title is required"},
      {"a second page", R"({"title":"About","fields":{"kind":"page","key":"route:/about","parent":")" + app + R"("}})", ""},
  };
  std::vector<json::Object> requests;
  for (const Want& w : wants) requests.push_back(req(w.request));
  const auto made = collections::create_many(plane->root(), "p1", COLLECTION, requests);
  ASSERT_EQ(made.size(), std::size(wants));
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(wants[i].what);
    if (wants[i].error.empty()) {
      ASSERT_TRUE(made[i]) << made[i].error().text;
      const json::Value* rec = made[i]->find("record");
      ids.push_back(text(at(rec ? *rec : *made[i], {"id"})));
    } else {
      ASSERT_FALSE(made[i]) << json::write(*made[i]);
      EXPECT_EQ(made[i].error().text.substr(0, wants[i].error.size()), wants[i].error) << made[i].error().text;
    }
  }
  EXPECT_NE(made[2].error().text.find(ids.at(0)), std::string::npos) << made[2].error().text;
  auto listed = plane->call("GET", "/api/projects/p1/c/features");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  std::vector<std::string> titles;
  const json::Value listing = at(listed.json(), {"records"});
  for (const json::Value& r : listing.as_array()) titles.push_back(text(at(r, {"title"})));
  EXPECT_EQ(titles, (std::vector<std::string>{"App", "Home", "About"})) << listed.body;
  EXPECT_EQ(entries(), before + 2);

  const auto refused = collections::create_many(plane->root(), "p1", COLLECTION,
                                                {req(R"({"title":"Y","fields":{"kind":"page","key":"route:/about"}})")});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_FALSE(refused[0]);
  EXPECT_EQ(at(plane->call("GET", "/api/projects/p1/c/features").json(), {"records"}).as_array().size(), 3u);
  EXPECT_EQ(entries(), before + 2);

  // A collection that does not load is every record's error, and stays as
  // it stands.
  const std::filesystem::path file = plane->root() / "p1/records/features.json";
  testing::write_file(file, R"({"records":5})");
  const auto unread = collections::create_many(plane->root(), "p1", COLLECTION,
                                               {req(R"({"title":"Z","fields":{"kind":"page"}})"), req(R"({"fields":{}})"),
                                                req(R"({"title":"W","fields":{"kind":"page"}})")});
  ASSERT_EQ(unread.size(), 3u);
  for (std::size_t i : {0u, 2u}) {
    ASSERT_FALSE(unread[i]) << i;
    EXPECT_NE(unread[i].error().text.find("records must be an array"), std::string::npos) << unread[i].error().text;
  }
  ASSERT_FALSE(unread[1]);
  EXPECT_EQ(unread[1].error().text.substr(0, 17), "title is required");
  EXPECT_EQ(testing::read_file(file), R"({"records":5})");
  EXPECT_EQ(entries(), before + 2);
}

// What the system derives for a new record (its owners) is stored in the
// same write as the record, past the rule that refuses a typed one; a
// request that types owners is still refused, and a derived value for a
// field the collection does not declare is not stored.
TEST_F(FeatureWrites, ManyCreatesStoreTheOwnersTheSystemDerives) {
  auto req = [](const std::string& body) { return json::parse(body)->as_object(); };
  const json::Value owners = *json::parse(R"([{"id":"ann@x.io","name":"Ann","score":1.0}])");
  const auto made = collections::create_many(
      plane->root(), "p1", COLLECTION,
      {req(R"({"title":"Home","fields":{"kind":"page","key":"route:/"}})"),
       req(R"({"title":"Typed","fields":{"kind":"page","owners":[{"id":"me"}]}})"),
       req(R"({"title":"Plain","fields":{"kind":"page"}})")},
      {json::Object{{"owners", owners}, {"nope", json::Value(1u)}}, json::Object{{"owners", owners}}});
  ASSERT_EQ(made.size(), 3u);
  ASSERT_TRUE(made[0]) << made[0].error().text;
  ASSERT_FALSE(made[1]);
  EXPECT_EQ(made[1].error().text.substr(0, 32), "features.owners is derived from ") << made[1].error().text;
  ASSERT_TRUE(made[2]) << made[2].error().text;
  auto fields_of = [&](const json::Value& answer) {
    const json::Value* rec = answer.find("record");
    const std::string id = text(at(rec ? *rec : answer, {"id"}));
    auto got = plane->call("GET", "/api/projects/p1/c/features/" + id);
    EXPECT_EQ(got.status, 200u) << got.body;
    return at(got.json(), {"record", "fields"});
  };
  const json::Value home = fields_of(*made[0]);
  EXPECT_EQ(at(home, {"owners"}), owners) << json::write(home);
  EXPECT_EQ(home.find("nope"), nullptr) << json::write(home);
  const json::Value plain = fields_of(*made[2]);
  EXPECT_TRUE(!plain.find("owners") || plain.find("owners")->is_null()) << json::write(plain);
}

// What the system derives may also be asked for late, once per request
// that passed the checks made before the lock (so what it waits on is waited
// for beside them), on several threads for a large batch: a value given
// with the request wins over the late one, a request refused before the
// lock is never asked for, and every record of a large batch gets its own.
TEST_F(FeatureWrites, ManyCreatesAskForWhatIsDerivedLateOncePerCheckedRequest) {
  auto req = [](const std::string& body) { return json::parse(body)->as_object(); };
  auto owner = [](const std::string& who) { return json::Value(json::Array{json::Value(json::Object{{"id", who}})}); };
  struct Case {
    const char* what;
    std::size_t pages;  // plain pages after the three fixed requests
  };
  const Case cases[] = {{"a small batch, asked on the caller's thread", 0}, {"a batch large enough for threads", 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(c.pages);
    std::vector<json::Object> requests{
        req(R"({"title":"Given )" + tag + R"(","fields":{"kind":"page"}})"),
        req(R"({"fields":{"kind":"page"}})"),  // no title: refused before the lock
        req(R"({"title":"Late )" + tag + R"(","fields":{"kind":"page"}})")};
    for (std::size_t i = 0; i < c.pages; ++i)
      requests.push_back(req(R"({"title":"P)" + tag + "-" + std::to_string(i) + R"(","fields":{"kind":"page"}})"));
    std::mutex mu;
    std::multiset<std::size_t> asked;
    const auto made = collections::create_many(
        plane->root(), "p1", COLLECTION, requests, {json::Object{{"owners", owner("given")}}},
        [&](std::size_t i) {
          {
            std::lock_guard lock(mu);
            asked.insert(i);
          }
          return json::Object{{"owners", owner("late-" + std::to_string(i))}, {"nope", json::Value(1u)}};
        });
    ASSERT_EQ(made.size(), requests.size());
    std::multiset<std::size_t> want_asked;
    for (std::size_t i = 0; i < requests.size(); ++i)
      if (i != 1) want_asked.insert(i);
    EXPECT_EQ(asked, want_asked);
    ASSERT_FALSE(made[1]);
    EXPECT_EQ(made[1].error().text.substr(0, 17), "title is required");
    // Each record as it is read back from the store.
    auto stored_owners = [&](std::size_t i) {
      if (!made[i]) return json::Value("refused: " + made[i].error().text);
      const json::Value* rec = made[i]->find("record");
      auto got = plane->call("GET", "/api/projects/p1/c/features/" + text(at(rec ? *rec : *made[i], {"id"})));
      EXPECT_EQ(got.status, 200u) << got.body;
      const json::Value fields = at(got.json(), {"record", "fields"});
      EXPECT_EQ(fields.find("nope"), nullptr) << json::write(fields);
      const json::Value* o = fields.find("owners");
      return o ? *o : json::Value();
    };
    EXPECT_EQ(stored_owners(0), owner("given"));
    for (std::size_t i = 2; i < requests.size(); ++i)
      EXPECT_EQ(stored_owners(i), owner("late-" + std::to_string(i))) << i;
  }
}

TEST_F(FeatureWrites, TurningARealizedPageIntoAFeatureWarns) {
  const std::string pg = make(R"({"title":"P","fields":{"kind":"page"}})");
  const std::string f1 = make(R"({"title":"F1","fields":{"kind":"feature","realizes":[")" + pg + "\"]}}");
  const std::string f2 = make(R"({"title":"F2","fields":{"kind":"feature","realizes":[")" + pg + "\"]}}");
  auto a = patch(pg, R"({"fields":{"kind":"feature"}})");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(json::write(at(a.json(), {"record", "warnings"})).empty(), false) << a.body;
  const std::string all = a.body;
  EXPECT_NE(all.find("'" + pg + "' is a feature now, and 2 still name it in realizes (" + f1 + ", " + f2 + ")"),
            std::string::npos)
      << all;
}

}  // namespace
}  // namespace rez::features
