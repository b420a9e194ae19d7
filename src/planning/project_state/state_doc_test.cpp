/*
 * Checks loading against a temporary state root: a missing document, a good one, two malformed
 * ones and ids that are not slugs.
 */
#include "planning/project_state/state_doc.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "control/state/state.hpp"

namespace rez::project_state {
namespace {

TEST(ProjectState, LoadsMissingAsEmptyAndRefusesBadInput) {
  testing::TempDir t;
  auto st = state::make(t.path());
  auto missing = load(*st, "p1");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  testing::write_file(t / "p1/state.json", R"({"currentStep":2,"verify":{"a11y":null}})");
  auto doc = load(*st, "p1");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->size(), 2u);
  EXPECT_TRUE(doc->find("verify")->is_object());

  testing::write_file(t / "p2/state.json", "[1]");
  EXPECT_FALSE(load(*st, "p2"));
  testing::write_file(t / "p3/state.json", "{");
  EXPECT_FALSE(load(*st, "p3"));
  // Placed in the root itself, where an empty id would otherwise find a valid document. An unknown
  // project loads as empty, so without the slug check "P1" would succeed too.
  testing::write_file(t / "state.json", "{}");
  for (auto bad : {"", "..", "../p1", "P1", "a/b"}) EXPECT_FALSE(load(*st, bad)) << bad;
}

}  // namespace
}  // namespace rez::project_state
