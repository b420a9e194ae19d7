// Database rows turned into a project's typed content: strict with
// documents, lenient with single items.
#include <gtest/gtest.h>

#include <functional>

#include "base/json/parse.hpp"
#include "upgrade/from_pg/content.hpp"

namespace json = rez::json;
namespace from_pg = rez::from_pg;

namespace {

// Text that does not parse fails the test but still yields a default value, so the caller can
// carry on.
json::Value J_content(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Fills only the id and the project document. All other rows stay empty, so what a test adds is
// the only thing that can change the outcome.
from_pg::ProjectRows rows_of(const std::string& doc) {
  from_pg::ProjectRows r;
  r.id = "p1";
  r.doc = J_content(doc);
  return r;
}

// A project document that decodes, so an error in the cases below comes from the part they fill.
constexpr const char* kProject = R"({"meta":{"id":"p1","title":"P1"}})";

TEST(FromPgContent, DocumentsAreStrictAndSingleItemsLenient) {
  auto plain = from_pg::content_from_rows(rows_of(kProject));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(plain->tasks.empty());
  EXPECT_FALSE(plain->recipe);
  EXPECT_FALSE(plain->checks);
  EXPECT_TRUE(plain->notes.empty());

  auto bad_project = from_pg::content_from_rows(rows_of("[1]"));
  ASSERT_FALSE(bad_project);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The decoder's own detail after the prefix is left open.
  EXPECT_EQ(bad_project.error().rfind("the project document in the database is not readable (stored document is not "
                                      "readable: ",
                                      0),
            0u)
      << bad_project.error();

  struct Case {
    std::function<void(from_pg::ProjectRows&)> fill;
    const char* error_start;
  } cases[] = {
      {[](auto& r) {
         // The valid collection "a" next to it does not help: one bad name ends the conversion.
         r.records["My Notes"] = J_content(R"({"records":[]})");
         r.records["a"] = J_content(R"({"records":[]})");
       },
       "the records collection 'My Notes' is not an id this layout can use (lowercase letters, digits, - and _)"},
      {[](auto& r) { r.records["notes"] = J_content(R"("text")"); }, "the notes records in the database is not readable ("},
      {[](auto& r) { r.parts["scope"] = J_content(R"({"cards":7})"); }, "the scope cards in the database is not readable ("},
      {[](auto& r) { r.parts["prd"] = J_content(R"({"sections":"x"})"); }, "the PRD in the database is not readable ("},
      {[](auto& r) { r.checks = J_content(R"({"runs":3})"); }, "the checks in the database are not readable ("},
      {[](auto& r) { r.state = J_content(R"([-1])"); }, "the run state in the database is not readable ("},
  };
  for (const auto& c : cases) {
    // Each case starts from new rows, so the bad part of one case cannot cause the error of the
    // next.
    auto rows = rows_of(kProject);
    c.fill(rows);
    auto r = from_pg::content_from_rows(rows);
    ASSERT_FALSE(r) << c.error_start;
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
  }

  auto rows = rows_of(kProject);
  // 7 and null are valid JSON but not objects, so two rows are left and the entries of rows 1 and
  // 3 remain.
  rows.changelog = {{1, J_content(R"({"tool":"a"})")}, {2, J_content("7")}, {3, J_content(R"({"tool":"b"})")}, {4, J_content("null")}};
  // The last path holds a single backslash once the literal is read. It and the absolute path are
  // refused, which leaves two texts.
  for (const char* p : {"guide.md", "docs/a.md", "/etc/x", "a\\b.md"}) rows.artifacts[p] = "x";
  // "img/logo.png" fails on the slash, the last two on the double dots.
  for (const char* n : {"logo.png", "img/logo.png", "..", "a..b"}) rows.assets[n] = "b";
  auto lenient = from_pg::content_from_rows(rows);
  ASSERT_TRUE(lenient) << lenient.error();
  EXPECT_EQ(lenient->changelog.size(), 2u);
  EXPECT_EQ(lenient->changelog_left_out, 2u);
  ASSERT_EQ(lenient->texts.size(), 2u);
  ASSERT_EQ(lenient->assets.size(), 1u);
  EXPECT_EQ(lenient->assets[0].first, "logo.png");
  // The whole list is compared, so the order counts too: changelog, then artifacts, then assets.
  // The assets come in key order, ".." before "a..b" before "img/logo.png", and not in the order
  // they were added.
  EXPECT_EQ(lenient->notes, (std::vector<std::string>{
                                "2 changelog row(s) are not JSON objects and were left",
                                "the artifact '/etc/x' is not a path a project folder can hold and was left",
                                "the artifact 'a\\b.md' is not a path a project folder can hold and was left",
                                "the asset '..' is not a plain file name and was left",
                                "the asset 'a..b' is not a plain file name and was left",
                                "the asset 'img/logo.png' is not a plain file name and was left",
                            }));
}

}  // namespace
