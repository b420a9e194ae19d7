/*
 * Pins how the request bodies read from JSON: which members may be absent, which accept null, how
 * arrays are read by position, and how an error names the place it occurred. The routes take these
 * sentences and paths from the reader, so a reordered or renamed member shows up here.
 */
#include <gtest/gtest.h>

#include "base/json/record_fwd.hpp"
#include "ui/project_components/bodies.hpp"

namespace rez::project_components {
namespace {

// Returns a fixed text for a body that reads, so a test expecting a refusal fails with a clear
// value.
template <class T>
std::string refusal_of(std::string_view text) {
  auto r = json::read<T>(text);
  return r ? std::string("(reads)") : r.error().text();
}

TEST(ProjectComponentBodies, ReadingRules) {
  // Every member of AddRequest is defaulted, so even an empty array is accepted.
  for (auto text : {"{}", "[]"}) {
    auto r = json::read<AddRequest>(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_TRUE(r->components.empty());
    EXPECT_FALSE(r->set || r->mode || r->story);
  }
  auto set_only = json::read<AddRequest>(R"({"set":"ios","other":1})");
  ASSERT_TRUE(set_only.has_value());
  EXPECT_EQ(set_only->set, "ios");
  // Defaulted covers an absent member, not a null one. An optional member such as newSet does
  // accept null, as checked below.
  EXPECT_TRUE(refusal_of<AddRequest>(R"({"components":null})").starts_with("invalid type: null"));
  auto number = json::read<AddRequest>(R"({"components":[1]})");
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().path_text(), "components[0]");

  EXPECT_TRUE(refusal_of<SaveRequest>("{}").starts_with("missing field `path`"));
  auto null_set = json::read<SaveRequest>(R"({"path":"a","newSet":null})");
  ASSERT_TRUE(null_set.has_value());
  EXPECT_FALSE(null_set->new_set.has_value());
  auto no_platform = json::read<SaveRequest>(R"({"path":"a","newSet":{"label":"L"}})");
  ASSERT_FALSE(no_platform.has_value());
  EXPECT_TRUE(no_platform.error().text().starts_with("missing field `zevireru`"));
  EXPECT_EQ(no_platform.error().path_text(), "newSet");
  auto array = json::read<SaveRequest>(R"(["src/Button"])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->path, "src/Button");
  EXPECT_NE(refusal_of<SaveRequest>("[]").find("struct SaveRequest with 4 elements"), std::string::npos);
  auto set_array = json::read<NewSet>(R"(["Kit","ios"])");
  ASSERT_TRUE(set_array.has_value());
  EXPECT_FALSE(set_array->id.has_value());
  EXPECT_NE(refusal_of<NewSet>(R"(["Kit"])").find("struct NewSet with 3 elements"), std::string::npos);
}

}  // namespace
}  // namespace rez::project_components
