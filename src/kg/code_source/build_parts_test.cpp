/*
 * Checks the cursor's round trip through JSON and the choice and weight of reference links, using
 * small inputs made by hand.
 */
#include "kg/code_source/build_parts.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"

namespace rez::code_source {
namespace {

TEST(CodeSourceCursor, FilesReadAndWritten) {
  // The paths are out of order and one hash is a number, so this one input shows both the dropped
  // entry and the ascending order on writing.
  auto v = json::parse("{\"files\":{\"b.rs\":\"h2\",\"a.rs\":\"h1\",\"c.rs\":3}}");
  auto files = cursor_files(&*v);
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"a.rs", "h1"}, {"b.rs", "h2"}}));
  EXPECT_EQ(json::write(cursor_value(files)), "{\"files\":{\"a.rs\":\"h1\",\"b.rs\":\"h2\"}}");
  EXPECT_TRUE(cursor_files(nullptr).empty());
  auto numbers = json::parse("{\"files\":{\"a.rs\":1}}");
  EXPECT_TRUE(cursor_files(&*numbers).empty());
  auto none = json::parse("{\"other\":{}}");
  EXPECT_TRUE(cursor_files(&*none).empty());
}

// "many" lists five different ids, one of them twice and in falling order, so a, b and c at a
// third each prove sorting, removal of duplicates and the limit together. "own" has only the
// referencing node and "missing" has no entry, so neither gives a link. "two" is referenced twice
// and its links appear twice, since repeated references are not merged.
TEST(CodeSourceReferences, AtMostThreeTargetsSharingTheWeight) {
  std::map<std::string, std::vector<std::string>> names{
      {"many", {"symbol:e", "symbol:d", "symbol:c", "symbol:b", "symbol:a", "symbol:a"}},
      {"own", {"symbol:self"}},
      {"two", {"symbol:x", "symbol:y"}}};
  auto links = reference_links(names, {{"symbol:self", "many"},
                                       {"symbol:self", "own"},
                                       {"symbol:self", "two"},
                                       {"symbol:self", "missing"},
                                       {"symbol:self", "two"}});
  const float third = 1.0f / 3.0f;
  EXPECT_EQ(links, (std::vector<ReferenceLink>{{"symbol:self", "symbol:a", third},
                                                {"symbol:self", "symbol:b", third},
                                                {"symbol:self", "symbol:c", third},
                                                {"symbol:self", "symbol:x", 0.5f},
                                                {"symbol:self", "symbol:y", 0.5f},
                                                {"symbol:self", "symbol:x", 0.5f},
                                                {"symbol:self", "symbol:y", 0.5f}}));
  EXPECT_TRUE(reference_links({}, {{"symbol:self", "two"}}).empty());
}

}  // namespace
}  // namespace rez::code_source
