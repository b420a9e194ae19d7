// The application scan's write-back into a project's feature tree, through
// the record store of the control plane in this process.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "app/control_plane/in_process.hpp"
#include "base/json/write.hpp"
#include "planning/feature_scan/write_back.hpp"
#include "planning/features/spec.hpp"
#include "project/project/record_test_json.hpp"
#include "project/project_store/project.hpp"

namespace rez::features_scan {
namespace {

using project::testing_json::at;
using project::testing_json::text;

class WriteBack : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("REZ_STORE_FORMAT", "1", 1);
    ::setenv("REZ_STORE_IDS", "counter", 1);
    plane = std::make_unique<control_plane::InProcess>();
    auto made = plane->call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"general"})");
    ASSERT_EQ(made.status, 200u) << made.body;
  }
  void TearDown() override {
    plane.reset();
    ::unsetenv("REZ_STORE_FORMAT");
    ::unsetenv("REZ_STORE_IDS");
  }
  TreeWrite write(const std::vector<PlannedNode>& plan) const { return write_planned(plane->root(), "p1", plan); }
  json::Value record(const std::string& id) const {
    auto a = plane->call("GET", "/api/projects/p1/c/features/" + id);
    EXPECT_EQ(a.status, 200u) << a.body;
    return at(a.json(), {"record"});
  }
  std::size_t count() const {
    return at(plane->call("GET", "/api/projects/p1/c/features").json(), {"records"}).as_array().size();
  }
  void patch(const std::string& id, const std::string& body) const {
    auto a = plane->call("PATCH", "/api/projects/p1/c/features/" + id, body);
    ASSERT_EQ(a.status, 200u) << a.body;
  }
  std::unique_ptr<control_plane::InProcess> plane;
};

std::vector<PlannedNode> plan_with(bool with_capability) {
  std::vector<PlannedNode> plan = {
      {"", "ua:product", "Shop", "The feature set of Shop, from its code.", std::nullopt, "product", {}},
      {"m:area", "ua:area:billing", "Billing", "Money in.", "ua:product", "area", {}},
      {"m:feature", "ua:feature:billing/invoices", "Invoices", "Bills sent.", "ua:area:billing", "feature",
       {"src/jobs/send.ts", "src/Pages/List.ts", "db/migrations/001.sql"}}};
  if (with_capability)
    plan.push_back({"m:cap", "ua:capability:billing/invoices/pdf", "PDF", "A printable bill.", "ua:feature:billing/invoices",
                    "capability", {}});
  return plan;
}

// The project had no "features" declaration: the write-back declares it,
// creates the plan in order under its new parents, and a second run with the
// same answer writes nothing at all.
TEST_F(WriteBack, CreatesOnceThenWritesOnlyWhatDiffers) {
  const auto first = write(plan_with(true));
  ASSERT_EQ(first.created.size(), 4u) << json::write(first.json());
  EXPECT_TRUE(first.errors.empty());
  EXPECT_EQ(first.links.size(), 3u);
  const json::Value feature = record(first.created[2]);
  EXPECT_EQ(text(at(feature, {"fields", "parent"})), first.created[1]);
  EXPECT_EQ(at(feature, {"fields", "confidence"}), json::Value(0.7));
  EXPECT_EQ(json::write(at(feature, {"fields", "parts"})),
            R"({"data":[{"ref":"db/migrations/001.sql"}],"frontend":[{"ref":"src/Pages/List.ts"}],"jobs":[{"ref":"src/jobs/send.ts"}]})");

  const auto second = write(plan_with(true));
  EXPECT_EQ(json::write(second.json()),
            R"({"created":[],"updated":[],"retired":[],"kept":[],"joined":[],"errors":[],"skipped":null})");
  EXPECT_EQ(second.links, first.links);
  EXPECT_EQ(text(at(record(first.created[2]), {"updatedAt"})), text(at(feature, {"updatedAt"})));

  // A title changed since gets the scan's back; a locked record is left.
  patch(first.created[1], R"({"title":"Payments","fields":{"source":"scan"}})");
  patch(first.created[2], R"({"fields":{"summary":"Other.","locked":true,"source":"scan"}})");
  const auto third = write(plan_with(true));
  EXPECT_EQ(third.updated, std::vector<std::string>{first.created[1]}) << json::write(third.json());
  EXPECT_EQ(third.kept, std::vector<std::string>{first.created[2]});
  EXPECT_EQ(text(at(record(first.created[1]), {"title"})), "Billing");
  EXPECT_EQ(text(at(record(first.created[2]), {"fields", "summary"})), "Other.");
}

// A capability the answer drops is retired; named again it is the same
// record, done once more.
TEST_F(WriteBack, RetiresWhatTheAnswerDropsAndRevivesItLater) {
  const auto first = write(plan_with(true));
  ASSERT_EQ(first.created.size(), 4u) << json::write(first.json());
  const std::string cap = first.created[3];
  const auto dropped = write(plan_with(false));
  EXPECT_EQ(dropped.retired, std::vector<std::string>{cap}) << json::write(dropped.json());
  EXPECT_EQ(text(at(record(cap), {"fields", "status"})), "retired");
  const auto back = write(plan_with(true));
  EXPECT_EQ(back.updated, std::vector<std::string>{cap}) << json::write(back.json());
  EXPECT_TRUE(back.created.empty());
  EXPECT_EQ(text(at(record(cap), {"fields", "status"})), "done");
}

// A person's own record of the same kind and title (case and spacing aside)
// stands for the planned node, whatever key it holds: no second record, and
// the person's record is not written.
TEST_F(WriteBack, JoinsAPersonsRecordByKindAndTitle) {
  const auto seed = write(plan_with(false));
  ASSERT_EQ(seed.created.size(), 3u);
  auto made = plane->call("POST", "/api/projects/p1/c/features",
                          R"({"title":"  pdf ","fields":{"kind":"capability","parent":")" + seed.created[2] +
                              R"(","key":"mine"}})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const json::Value mine = at(made.json(), {"record"});
  const std::string id = text(at(mine, {"id"}));
  for (int run = 0; run < 2; ++run) {
    const auto w = write(plan_with(true));
    EXPECT_EQ(w.joined, std::vector<std::string>{id}) << json::write(w.json());
    EXPECT_TRUE(w.created.empty());
    EXPECT_EQ(w.links.at("m:cap"), id);
  }
  EXPECT_EQ(count(), 4u);
  EXPECT_EQ(record(id), mine);
}

// Nothing is written for a project whose graph is off; a tree that cannot be
// read is an error, not a reason for nothing.
TEST_F(WriteBack, GraphOffAndUnreadableTree) {
  auto p = project::get(plane->root(), "p1");
  ASSERT_TRUE(p);
  p->meta.graph_enabled = false;
  ASSERT_TRUE(project::save(plane->root(), *p));
  const auto off = write(plan_with(true));
  EXPECT_EQ(off.skipped, std::optional<std::string>("the graph is off for this project (graph.enabled is false: This project). "
                                                    "Turn it on in Settings, or in the workspace's settings, and run it "
                                                    "again; nothing was changed."));
  EXPECT_TRUE(off.created.empty());
  EXPECT_TRUE(off.links.empty());

  const auto missing = write_planned(plane->root(), "zz", plan_with(true));
  EXPECT_EQ(missing.errors, std::vector<std::string>{"no such project: zz"});
  EXPECT_EQ(missing.skipped, std::nullopt);
}

}  // namespace
}  // namespace rez::features_scan
