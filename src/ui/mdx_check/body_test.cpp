// The check route's body and its story rows as the record reader takes
// them, object and array forms, and the answer's form.
#include <gtest/gtest.h>

#include "base/json/record_fwd.hpp"
#include "base/json/write.hpp"
#include "ui/mdx_check/body.hpp"
#include "ui/mdx_check/contract.hpp"
#include "ui/mdx_check/listing.hpp"

namespace rez::mdx_check {
namespace {

// Flattens the result into one line so that a table row can state it whole: source, path or "-",
// then each story in brackets. A failed read gives the error text instead, which the refused cases
// search.
std::string read_body(std::string_view text) {
  auto r = json::read<CheckBody>(text);
  if (!r) return "error: " + r.error().text();
  std::string out = r->source + "|" + (r->path ? *r->path : "-") + "|";
  for (const auto& s : r->stories) out += "[" + s.id + "," + s.import_path + "," + s.export_name + "]";
  return out;
}

TEST(MdxCheckBodies, ObjectAndArrayForms) {
  // A null path reads like an absent one, an unknown member such as `other` is skipped, and a
  // story without `id` gets an empty one. Bodies and stories may each be objects or arrays, also
  // mixed.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"source":"x"})", "x|-|"},
      {R"(["x", null])", "x|-|"},
      {R"(["x", "a.mdx", [{"importPath":"./B.stories","exportName":"P"}]])", "x|a.mdx|[,./B.stories,P]"},
      {R"({"source":"x","path":null,"other":1,"stories":[["i","./B.stories","P"]]})", "x|-|[i,./B.stories,P]"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(read_body(text), want) << text;
  // These hold a part of the message each, so the wording around it may change. They show that a
  // default covers an absent field but not a null one, for `stories` as well as for `id`.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"(["x"])", "struct CheckBody with 3 elements"},
      {R"({"path":"a"})", "missing field `source`"},
      {R"({"source":"x","source":"y"})", "duplicate field `source`"},
      {R"({"source":"x","stories":null})", "invalid type: null"},
      {R"({"source":"x","stories":[{"id":"a","exportName":"P"}]})", "missing field `importPath`"},
      {R"({"source":"x","stories":[{"id":null,"importPath":"i","exportName":"P"}]})", "invalid type: null"},
      {R"({"source":"x","stories":[[]]})", "struct StoryRow with 3 elements"},
  };
  for (auto [text, want] : refused) {
    const std::string got = read_body(text);
    EXPECT_NE(got.find(want), std::string::npos) << text << " -> " << got;
  }
  CheckAnswer a;
  a.ok = false;
  a.problems.push_back(problem(2, 3, "tag", "m"));
  // Compares the whole text, so the order of the members is pinned along with their names.
  EXPECT_EQ(json::to_json(a), R"({"ok":false,"problems":[{"line":2,"col":3,"rule":"tag","message":"m"}]})");
}

// The listing over the shipped contract: the filter matches inside names in
// any case, and the brief view's seven members.
TEST(MdxListing, FilterAndBriefView) {
  // The filter is in capitals on purpose, to show that case does not count; the last argument asks
  // for the brief view.
  auto brief = components_listing(contract_text(), "TAB", true);
  ASSERT_TRUE(brief) << brief.error().message;
  std::vector<std::string> names;
  for (const auto& c : brief->find("components")->as_array()) {
    names.push_back(c.find("name")->as_string());
    EXPECT_EQ(c.as_object().size(), 7u);
    EXPECT_TRUE(c.find("props")->is_string()) << json::write(c);
  }
  // Compares the order too: matches are not ranked by how well they fit.
  EXPECT_EQ(names, (std::vector<std::string>{"Tabs", "Tabs.Tab", "Table"}));
  EXPECT_EQ(json::write(*brief->find("tags")), R"(["details","summary","kbd","sub","sup","br","mark"])");
  EXPECT_EQ(brief->find("traps")->as_array().size(), 4u);
  auto all = components_listing(contract_text(), "", false);
  ASSERT_TRUE(all);
  // An empty filter keeps every component. This count, like the number of traps, has to be updated
  // when the contract gains or loses an entry.
  EXPECT_EQ(all->find("components")->as_array().size(), 51u);
  EXPECT_TRUE(all->find("components")->as_array()[0].find("props")->is_object());
  // Valid JSON that is not an object at the top is refused as a contract.
  EXPECT_FALSE(components_listing("[1]", "", false));
}

}  // namespace
}  // namespace rez::mdx_check
