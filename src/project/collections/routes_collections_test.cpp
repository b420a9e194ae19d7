// The collection declaration routes through the real control plane in this
// process, on plain projects made by POST /api/projects: the view with its
// counts, the whole list replaced, one declaration set or removed, the
// refusals (a broken rule, a lowered human gate from an agent, a dropped
// collection that still holds records; plain-text sentences) and what each
// change stores.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"
#include "project/project/record_test_json.hpp"
#include "project/changelog/changelog.hpp"

namespace rez::project {
namespace {

namespace fs = std::filesystem;
using Plane = control_plane::InProcess;

using testing_json::at;
using testing_json::text;

// "id:count" of each entry of a view's list.
std::string listed_routes_collections(const json::Value& view, std::string_view part) {
  // A value that is not an array gives the same empty string as an empty list. Two entries give
  // one line such as "risks:0 bugs:0", so a comparison checks ids, counts and order at once.
  std::string out;
  if (const json::Array* a = at(view, {part}).get_array())
    for (const auto& e : *a) out += (out.empty() ? "" : " ") + text(at(e, {"id"})) + ":" + text(at(e, {"count"}));
  return out;
}

// Declares no fields, so a record needs only a title. The "created" order is what makes the move
// further down answer 400.
const std::string kRisks = R"({"id":"risks","label":"Risks","item":"risk","order":"created"})";
// The humanOnly entry is the gate: without it the declaration is the same as open_bugs in the PUT
// test, so swapping one for the other lowers the gate and changes nothing else.
const std::string kBugs =
    R"({"id":"bugs","label":"Bugs","item":"bug","status":"status","fields":[{"name":"status","type":"enum",)"
    R"("values":["open","wontfix"],"humanOnly":["wontfix"]}]})";

// Each test gets its own control plane holding one project, p1. Requests go through call as an
// agent and through call_ui as the person.
class CollectionRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables are set before the plane is made, so it starts with them in place. The plain
    // format is what puts records in records/risks.json, and counter ids make names like risks_001
    // predictable.
    rez::env::set_process("REZ_STORE_FORMAT", "1");
    rez::env::set_process("REZ_STORE_IDS", "counter");
    plane = std::make_unique<Plane>();
    // A fatal failure here makes gtest skip the test body, so no test runs without p1.
    ASSERT_EQ(call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"general"})").status, 200u);
  }
  void TearDown() override {
    // The plane goes first, so it never runs with the variables already taken away.
    plane.reset();
    rez::env::unset_process("REZ_STORE_FORMAT");
    rez::env::unset_process("REZ_STORE_IDS");
  }
  // Sends no x-rez-client header, and the routes then treat the caller as an agent. The 403 checks
  // depend on that.
  Plane::Answer call(std::string method, std::string target, std::string body = {}) const {
    return plane->call(std::move(method), std::move(target), std::move(body));
  }
  // The "ui" header is the only difference from call, so a different answer to the same body comes
  // from who is asking.
  Plane::Answer call_ui(std::string method, std::string target, std::string body) const {
    return plane->call_with(std::move(method), std::move(target), std::move(body), {{"x-rez-client", "ui"}});
  }
  std::unique_ptr<Plane> plane;
};

TEST_F(CollectionRoutes, TheViewListsEveryCollectionWithItsCount) {
  // One task makes one count differ from zero, so the check below proves that records are really
  // counted.
  ASSERT_EQ(call("POST", "/api/projects/p1/c/tasks", R"({"title":"T"})").status, 200u);
  auto a = call("GET", "/api/projects/p1/collections");
  ASSERT_EQ(a.status, 200u) << a.body;
  const json::Value v = a.json();
  EXPECT_EQ(listed_routes_collections(v, "builtin"), "technology:0 tasks:1 scope:0 prd:0 outline_edges:0 brainstorm:0");
  EXPECT_EQ(listed_routes_collections(v, "custom"), "");
  EXPECT_EQ(at(v, {"inherited"}), json::Value(false));
  // Index 3 is prd in the order just checked (technology 0, tasks 1, scope 2, prd 3). Its level
  // field must carry the number 2 as default.
  bool level = false;
  for (const auto& f : at(at(v, {"builtin"}).as_array()[3], {"fields"}).as_array())
    if (text(at(f, {"name"})) == "level") level = at(f, {"default"}) == json::Value(2);
  EXPECT_TRUE(level) << json::write(at(v, {"builtin"}).as_array()[3]);
  EXPECT_EQ(call("GET", "/api/projects/nope/collections").status, 404u);
}

TEST_F(CollectionRoutes, PutReplacesTheListAndGuardsRecordsAndGates) {
  auto builtin = call("PUT", "/api/projects/p1/collections", R"({"collections":[{"id":"tasks","label":"T","item":"t"}]})");
  EXPECT_EQ(builtin.status, 400u);
  EXPECT_EQ(builtin.body,
            "collection id 'tasks' is a builtin the record layer already serves — pick another id (builtins: "
            "technology, tasks, scope, prd, outline_edges, brainstorm)");

  // An agent may add a gated collection: wontfix arrives here already closed, and only opening it
  // later is refused.
  auto put = call("PUT", "/api/projects/p1/collections", R"({"collections":[)" + kRisks + "," + kBugs + "]}");
  ASSERT_EQ(put.status, 200u) << put.body;
  EXPECT_EQ(listed_routes_collections(put.json(), "custom"), "risks:0 bugs:0");
  // The newest entry stands last in the log. Nothing was declared before this request, so its
  // dropped list is empty.
  auto log = changelog::read_all(plane->root(), "p1");
  ASSERT_TRUE(log);
  EXPECT_EQ(text(at(log->back(), {"tool"})), "collections_set");
  EXPECT_EQ(text(at(log->back(), {"args", "dropped"})), "[]");

  // Check 7: a record of a collection ordered by creation.
  auto risk = call("POST", "/api/projects/p1/c/risks", R"({"title":"Lock-in"})");
  ASSERT_EQ(risk.status, 200u) << risk.body;
  EXPECT_EQ(text(at(risk.json(), {"record", "id"})), "risks_001");
  auto move = call("POST", "/api/projects/p1/c/risks/risks_001/move", R"({"to":0})");
  EXPECT_EQ(move.status, 400u);
  EXPECT_EQ(call("GET", "/api/projects/p1/c/risks/risks_999").status, 404u);

  // Dropping a collection that holds a record: refused unless forced.
  auto drop = call("PUT", "/api/projects/p1/collections", R"({"collections":[)" + kBugs + "]}");
  // Leaving risks out of the list means dropping it, and its one record turns that into a 409.
  EXPECT_EQ(drop.status, 409u);
  EXPECT_EQ(drop.body,
            "collection 'risks' still holds 1 record — delete them first, or pass force to drop the collection and "
            "its records together");
  ASSERT_TRUE(fs::exists(plane->root() / "p1" / "records" / "risks.json"));

  // An agent may not lower a human gate; the person may.
  const std::string open_bugs =
      R"({"id":"bugs","label":"Bugs","item":"bug","status":"status","fields":[{"name":"status","type":"enum",)"
      R"("values":["open","wontfix"]}]})";
  // With force set, the risks record no longer stands in the way, so the 403 can only come from
  // the lowered gate.
  auto agent = call("PUT", "/api/projects/p1/collections", R"({"force":true,"collections":[)" + open_bugs + "]}");
  EXPECT_EQ(agent.status, 403u);
  EXPECT_EQ(agent.body,
            "this makes bugs.status = 'wontfix' settable from any seat — lowering a gate is the human's act (Settings "
            "▸ Collections)");
  // The request is refused as a whole: the risks records were not dropped ahead of the gate check.
  ASSERT_TRUE(fs::exists(plane->root() / "p1" / "records" / "risks.json"));
  // The same body, now from the person: the gate is lowered, and risks goes together with its
  // record file.
  auto person = call_ui("PUT", "/api/projects/p1/collections", R"({"force":true,"collections":[)" + open_bugs + "]}");
  ASSERT_EQ(person.status, 200u) << person.body;
  EXPECT_EQ(listed_routes_collections(person.json(), "custom"), "bugs:0");
  EXPECT_FALSE(fs::exists(plane->root() / "p1" / "records" / "risks.json"));
  EXPECT_EQ(call("GET", "/api/projects/p1/c/risks").status, 404u);
}

TEST_F(CollectionRoutes, PatchAndDeleteChangeOneDeclaration) {
  auto none = call("PATCH", "/api/projects/nope/collections", "{}");
  // The body is judged before the project is looked up: an empty change to an unknown project
  // answers 400, not 404.
  EXPECT_EQ(none.status, 400u);
  EXPECT_TRUE(none.body.starts_with("nothing recognisable to change — accepted: set"));
  ASSERT_EQ(call("PATCH", "/api/projects/p1/collections", R"({"set":)" + kRisks + "}").status, 200u);
  ASSERT_EQ(call("PATCH", "/api/projects/p1/collections", R"({"set":)" + kBugs + "}").status, 200u);
  // The same id keeps its place.
  auto again = call("PATCH", "/api/projects/p1/collections",
                    R"({"set":{"id":"risks","label":"Risks!","item":"risk"}})");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(listed_routes_collections(again.json(), "custom"), "risks:0 bugs:0");
  EXPECT_EQ(text(at(again.json(), {"custom"}).as_array()[0].find("label") ? *at(again.json(), {"custom"}).as_array()[0].find("label") : json::Value()), "Risks!");
  auto missing = call("PATCH", "/api/projects/p1/collections", R"({"remove":"nope"})");
  // The refusal lists the declared ids in their stored order, so the caller can see what could be
  // removed.
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "no such custom collection 'nope' — declared: risks, bugs");
  // A gated collection dropped by an agent is refused.
  auto gated = call("DELETE", "/api/projects/p1/collections/bugs");
  // bugs holds no record, so the refusal comes from the gate alone: removing the declaration would
  // remove the gate with it.
  EXPECT_EQ(gated.status, 403u) << gated.body;
  // The force switch reads "true" or "false" only: "1" is refused before
  // anything is removed.
  auto one = call("DELETE", "/api/projects/p1/collections/risks?force=1");
  EXPECT_EQ(one.status, 400u);
  EXPECT_EQ(one.body, "Failed to deserialize query string: provided string was not `true` or `false`");
  // risks has neither records nor a gate, so an agent may drop it without force. The 200 also
  // shows that the refused request before it left risks in place.
  auto del = call("DELETE", "/api/projects/p1/collections/risks?force=false");
  ASSERT_EQ(del.status, 200u) << del.body;
  EXPECT_EQ(listed_routes_collections(del.json(), "custom"), "bugs:0");
  EXPECT_EQ(call("DELETE", "/api/projects/p1/collections/risks").status, 404u);
}

TEST_F(CollectionRoutes, AnInheritingProjectStoresItsFamilysListOnItsFirstChange) {
  ASSERT_EQ(call("POST", "/api/projects", R"({"id":"c1","title":"C1","typeId":"coding"})").status, 200u);
  // A project that never stored its own list.
  auto doc = json::parse(testing::read_file(plane->root() / "c1" / "project.json"));
  ASSERT_TRUE(doc);
  // Taking the key out is what makes the project inherit. An own list that is empty is different:
  // p1 shows no custom collections and still has inherited false.
  doc->as_object().erase("collections");
  testing::write_file(plane->root() / "c1" / "project.json", json::write(*doc));
  auto v = call("GET", "/api/projects/c1/collections");
  ASSERT_EQ(v.status, 200u) << v.body;
  EXPECT_EQ(at(v.json(), {"inherited"}), json::Value(true));
  // The whole list is kept for the last check, while only its first three entries are pinned here.
  const std::string family = listed_routes_collections(v.json(), "custom");
  EXPECT_TRUE(family.starts_with("charter:0 design:0 adr:0")) << family;
  auto set = call("PATCH", "/api/projects/c1/collections", R"({"set":)" + kRisks + "}");
  ASSERT_EQ(set.status, 200u) << set.body;
  EXPECT_EQ(at(set.json(), {"inherited"}), json::Value(false));
  // The first change copies the family's list and adds risks at its end. Storing risks alone would
  // make the inherited collections disappear from the project.
  EXPECT_EQ(listed_routes_collections(set.json(), "custom"), family + " risks:0");
}

}  // namespace
}  // namespace rez::project
