// A process after the project's views changed: stages lose a view that is
// gone, hand-offs through it are bridged.
#include "project/process_doc/repair.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"

namespace rez::processes {
namespace {

using Edge = project::process::Edge;

std::string shown(const std::vector<Edge>& edges) {
  std::string out;
  for (const Edge& e : edges) out += e.from + ">" + e.to + (e.brief ? "(" + *e.brief + ")" : "") + " ";
  return out;
}

TEST(ProcessRepair, HandOffsThroughAGoneViewAreBridged) {
  struct Case {
    std::vector<Edge> in;
    std::vector<std::string> views;
    bool rebuilt;
    std::string out;
  } cases[] = {
      {{{"prd", "nowhere", "spec goes on"}, {"nowhere", "tasks", std::nullopt}}, {"prd", "tasks"}, true,
       "prd>tasks(spec goes on) "},
      // An edge already there is kept as it is, the bridge not added again.
      {{{"prd", "tasks", std::nullopt}, {"prd", "g", "b1"}, {"g", "tasks", std::nullopt}}, {"prd", "tasks"}, true,
       "prd>tasks "},
      // Never a hand-off from a view to itself.
      {{{"a", "g", std::nullopt}, {"g", "a", std::nullopt}}, {"a"}, true, ""},
      // Two successors, one bridge each; a chain of two gone views.
      {{{"a", "g", "x"}, {"g", "b", std::nullopt}, {"g", "c", std::nullopt}}, {"a", "b", "c"}, true, "a>b(x) a>c(x) "},
      {{{"a", "g", "x"}, {"g", "h", std::nullopt}, {"h", "b", std::nullopt}}, {"a", "b"}, true, "a>b(x) "},
      // Sound hand-offs are left untouched.
      {{{"a", "b", std::nullopt}}, {"a", "b"}, false, "a>b "},
      {{}, {}, false, ""},
      // No views at all: every hand-off goes.
      {{{"a", "b", std::nullopt}}, {}, true, ""},
  };
  for (const Case& c : cases) {
    project::ProcessSpec spec;
    spec.handoffs = c.in;
    EXPECT_EQ(repair_handoffs(spec, c.views), c.rebuilt) << shown(c.in);
    EXPECT_EQ(shown(spec.handoffs), c.out) << shown(c.in);
  }
}

TEST(ProcessRepair, AStageLosesAGoneViewAndDesignMovesToTechnology) {
  project::ProcessSpec spec;
  spec.stages.resize(3);
  spec.stages[0].id = "design";
  spec.stages[0].view_id = "design";
  spec.stages[1].id = "build";
  spec.stages[1].view_id = "design";
  spec.stages[2].id = "ship";
  spec.stages[2].view_id = "tasks";
  EXPECT_TRUE(repair_stage_views(spec, {"technology", "tasks"}));
  EXPECT_EQ(spec.stages[0].view_id, std::optional<std::string>("technology"));
  EXPECT_EQ(spec.stages[1].view_id, std::nullopt);
  EXPECT_EQ(spec.stages[2].view_id, std::optional<std::string>("tasks"));
  EXPECT_FALSE(repair_stage_views(spec, {"technology", "tasks"}));
}

}  // namespace
}  // namespace rez::processes
