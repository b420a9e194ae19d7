// Projects made from a plan, through the real kivd over HTTP: the plan's
// links, the plan a project follows, its linked copies read against the
// plan (edited, drifted, the diff) and made again from it.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;

// Puts the status in front of the error text, as in "404 no plan 'zz': ...", so one prefix
// comparison checks both.
std::string error_of_convert(const Answer& a) { return std::to_string(a.status) + " " + str(a.json(), "error"); }

// A missing key and a value that is not a boolean both read as false. An EXPECT_FALSE on a flag
// therefore passes without the field, and only an EXPECT_TRUE shows that it is there.
bool flag_convert(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f && f->is_bool() && f->as_bool();
}

// gtest builds a new fixture for each test, so no test sees another's plan. The tests reach the
// same store in two ways: over HTTP through svc, and with rezdev commands run on its root
// directory.
class PlanLinksOverHttp : public ::testing::Test {
 protected:
  // With counter ids the epic can be named task_001 in the link command without reading its id
  // from the answer.
  PlanLinksOverHttp() : svc(std::map<std::string, std::string>{{"REZ_STORE_IDS", "counter"}}) {}

  // The plan pl ("Shop") with its epic task_001 and the document spec.md;
  // the project shop follows the epic and holds the copy plan/spec.md.
  void make_linked_plan() {
    ASSERT_TRUE(svc.healthy) << svc.k.err();
    ASSERT_EQ(svc.call("POST", "/api/plans", R"({"title":"Shop","id":"pl"})").status, 200u);
    Answer epic = svc.call("POST", "/api/projects/pl/c/tasks", R"({"title":"E","fields":{"kind":"epic"}})");
    ASSERT_EQ(epic.status, 200u) << epic.body;
    // Has to come before the link command, which names spec.md and needs its text for the copy.
    write_plan_doc("# Spec\n\nThe shop sells things.\n");
    auto linked = testing::rezdev("plans link '" + root() + "' pl shop --items task_001 --docs spec.md");
    ASSERT_EQ(linked.code, 0) << linked.err;
    auto v = json::parse(linked.out);
    ASSERT_TRUE(v) << linked.out;
    // Handed over in a member, because the ASSERT macros compile only in a function that returns
    // void.
    link = str(*v, "linkId");
    // The project starts in step with its plan, as a conversion leaves it.
    const std::string rev = str(ok("GET", "/api/projects/shop/plan/drift"), "rev");
    // Acknowledges the revision just read. The first test's zero changes and its sentence about
    // the last acknowledgement rest on this step.
    ok("POST", "/api/projects/shop/plan/ack", R"({"rev":")" + rev + R"("})");
  }

  // Gives the stored text with its front matter, which is where the origin of a copy stands.
  // Output that does not parse gives an empty string and does not end the test.
  std::string read_copy() {
    auto read = testing::rezdev("project artifact read '" + root() + "' shop plan/spec.md");
    EXPECT_EQ(read.code, 0) << read.err;
    auto v = json::parse(read.out);
    return v ? str(*v, "content") : std::string();
  }

  // Called a second time, it replaces the plan's original under the same path, which is how the
  // first test makes the copy drift.
  void write_plan_doc(const std::string& text) {
    auto wrote = testing::rezdev("project artifact write '" + root() + "' pl spec.md", text);
    ASSERT_EQ(wrote.code, 0) << wrote.err;
  }

  std::string root() const { return svc.home.root().string(); }

  // EXPECT, not ASSERT, since the function returns a value: a wrong status is recorded as a
  // failure and the body is still returned to the caller.
  json::Value ok(const std::string& method, const std::string& target, const std::string& body = "") {
    Answer a = svc.call(method, target, body);
    EXPECT_EQ(a.status, 200u) << method << " " << target << " " << a.body;
    return a.json();
  }

  Served svc;
  // Empty until make_linked_plan has run.
  std::string link;
};

// Takes one copy through its states in order: in step, edited, edited and drifted, refreshed. Each
// block builds on what the earlier ones wrote, so they cannot change places.
TEST_F(PlanLinksOverHttp, LinksCopiesDriftAndRefresh) {
  make_linked_plan();
  {
    const json::Value listed = ok("GET", "/api/plans/pl/links");
    const json::Value& rows = member(listed, "links");
    // An ASSERT, because the next line takes element 0 and must not run on an empty list.
    ASSERT_TRUE(rows.is_array() && rows.as_array().size() == 1u) << json::write(listed);
    const json::Value& row = rows.as_array()[0];
    EXPECT_EQ(str(row, "id"), link);
    EXPECT_EQ(str(row, "project"), "shop");
    EXPECT_TRUE(flag_convert(row, "exists") && flag_convert(row, "follows")) << json::write(row);
    EXPECT_EQ(num(row, "drifted"), 0);
    EXPECT_EQ(num(row, "changes"), 0);
    EXPECT_EQ(str(row, "driftSummary"), "the plan has not changed since you last acknowledged it");
    EXPECT_EQ(json::write(member(listed, "docs")), R"(["spec.md"])");
  }
  {
    const std::string copy = read_copy();
    // The line is added to the text as read, so the front matter keeps its origin and the file
    // still counts as a linked copy.
    auto wrote =
        testing::rezdev("project artifact write '" + root() + "' shop plan/spec.md", copy + "A line of our own.\n");
    ASSERT_EQ(wrote.code, 0) << wrote.err;
    const json::Value p = ok("GET", "/api/projects/shop/plan");
    EXPECT_EQ(json::write(member(p, "plan")), R"({"id":"pl","title":"Shop","missing":false})");
    EXPECT_EQ(str(member(p, "link"), "id"), link);
    const json::Value& doc = member(p, "docs").as_array().at(0);
    EXPECT_EQ(str(doc, "path"), "plan/spec.md");
    // The two flags are independent: a change to the copy sets edited, a change to the plan's
    // document sets drifted.
    EXPECT_TRUE(flag_convert(doc, "edited"));
    EXPECT_FALSE(flag_convert(doc, "drifted"));
    EXPECT_EQ(num(p, "drifted"), 0);
  }
  // Now the plan's side moves while the project's own line is still in the copy, so both flags are
  // expected below.
  write_plan_doc("# Spec\n\nThe shop sells better things.\n");
  {
    const json::Value listed = ok("GET", "/api/plans/pl/links");
    EXPECT_EQ(num(member(listed, "links").as_array().at(0), "drifted"), 1);
    const json::Value doc = ok("GET", "/api/projects/shop/plan/doc?path=plan/spec.md");
    EXPECT_TRUE(flag_convert(doc, "drifted") && flag_convert(doc, "edited")) << json::write(doc);
    // The original is the plan's text as it stands now, not the text the copy was made from.
    EXPECT_EQ(str(doc, "original"), "# Spec\n\nThe shop sells better things.\n");
    const std::string diff = str(doc, "diff");
    // Only the start is compared, because the hash after "sha256:" is not known to the test.
    EXPECT_TRUE(diff.starts_with("--- plan/spec.md (your copy, from sha256:")) << diff;
    EXPECT_NE(diff.find("+++ spec.md in plan pl (now)\n"), std::string::npos) << diff;
    // The copy is the old side of the diff, so the project's own line shows as a removal: taking
    // the plan's text would lose it.
    EXPECT_NE(diff.find("-A line of our own.\n"), std::string::npos) << diff;
  }
  {
    // The refresh puts the plan's text in place of the copy's, the added line included, which is
    // why both flags clear together.
    const json::Value fresh = ok("POST", "/api/projects/shop/plan/doc/refresh", R"({"path":"plan/spec.md"})");
    EXPECT_FALSE(flag_convert(fresh, "drifted"));
    EXPECT_FALSE(flag_convert(fresh, "edited"));
    EXPECT_FALSE(fresh.find("diff")) << "the refresh answers the status without the texts";
    const json::Value doc = ok("GET", "/api/projects/shop/plan/doc?path=plan/spec.md");
    EXPECT_EQ(str(doc, "diff"), "");
    EXPECT_EQ(num(member(ok("GET", "/api/plans/pl/links"), "links").as_array().at(0), "drifted"), 0);
  }
}

// Runs the refusals as a table while the plan's document is still there, and removes it only
// afterwards for the last case, a copy without an original.
TEST_F(PlanLinksOverHttp, Refusals) {
  make_linked_plan();
  // Exists in the project but has no origin, so it is refused with 400 as not being a linked copy,
  // where the absent plan/gone.md gives 404.
  auto wrote = testing::rezdev("project artifact write '" + root() + "' shop notes.md", "no front matter\n");
  ASSERT_EQ(wrote.code, 0) << wrote.err;
  // A copy of a document the project was not given, and one that names
  // another plan than the project's.
  for (const auto& [path, origin] : {std::pair<std::string, std::string>{"plan/other.md", "pl other.md"},
                                     {"plan/spec2.md", "elsewhere spec2.md"}}) {
    // The stamp gives both texts an origin, which takes them past the front matter check to later
    // ones: plan/other.md fails because the project was not given other.md, plan/spec2.md because
    // it names another plan.
    auto stamped = testing::rezdev("plans origin stamp " + origin + " sha256:0000000000000000", "# Other\n");
    ASSERT_EQ(stamped.code, 0) << stamped.err;
    auto v = json::parse(stamped.out);
    ASSERT_TRUE(v) << stamped.out;
    ASSERT_EQ(testing::rezdev("project artifact write '" + root() + "' shop " + path, str(*v, "text")).code, 0);
  }
  // The out field is the start of the expected error_of_convert string; a row that ends in an open
  // bracket leaves the rest of the message unchecked. The project shop is no plan, so it gets the
  // same 404 as the unknown zz.
  struct Case {
    const char* method;
    std::string target;
    const char* body;
    std::string out;
  } cases[] = {
      {"GET", "/api/plans/zz/links", "", "404 no plan 'zz': GET /api/plans lists the plans"},
      {"GET", "/api/plans/shop/links", "", "404 no plan 'shop': GET /api/plans lists the plans"},
      {"GET", "/api/projects/shop/plan/doc?path=plan/gone.md", "",
       "404 project 'shop' has no document 'plan/gone.md' ("},
      {"GET", "/api/projects/shop/plan/doc?path=notes.md", "",
       "400 'notes.md' in project 'shop' is not a linked copy of a plan document (it has no origin in its front "
       "matter)"},
      {"POST", "/api/projects/shop/plan/doc/refresh", R"({"path":"notes.md"})",
       "400 'notes.md' is not a linked copy of a plan document"},
      {"GET", "/api/projects/shop/plan/doc?path=plan/other.md", "",
       "400 'plan/other.md' names 'other.md' of plan 'pl', which is not a document this project was given from the "
       "plan (spec.md): convert again to copy it"},
      {"POST", "/api/projects/shop/plan/doc/refresh", R"({"path":"plan/spec2.md"})",
       "400 this copy names plan 'elsewhere' as its origin, and project 'shop' was made from plan 'pl': a copy is "
       "read against the plan its project was made from"},
  };
  for (const auto& c : cases) {
    Answer a = svc.call(c.method, c.target, c.body);
    EXPECT_TRUE(error_of_convert(a).starts_with(c.out)) << c.target << ": " << a.status << " " << a.body;
  }
  // The refresh body's messages name it.
  Answer empty = svc.call("POST", "/api/projects/shop/plan/doc/refresh", "[]");
  // An empty array is refused for its length, 0 where 1 element is expected, and with 422, while a
  // query that cannot be read gives 400 below.
  EXPECT_EQ(empty.status, 422u) << empty.body;
  EXPECT_NE(empty.body.find("invalid length 0, expected struct DocQuery with 1 element"), std::string::npos)
      << empty.body;
  // The copy's path is the query's one required field: without it, or given
  // twice, the request is refused in plain text before the route reads.
  for (const auto& [target, why] : {std::pair<std::string, std::string>{"/api/projects/shop/plan/doc", "missing field `path`"},
                                    {"/api/projects/shop/plan/doc?path=a&path=a", "duplicate field `path`"}}) {
    Answer a = svc.call("GET", target);
    EXPECT_EQ(a.status, 400u) << target;
    // This body is plain text and has no JSON error field, so it is compared whole and not through
    // error_of_convert.
    EXPECT_EQ(a.body, "Failed to deserialize query string: " + why) << target;
    // Searching backwards from position 0 makes this a prefix test, so a charset after the type
    // does no harm; a missing header reads as empty and fails.
    EXPECT_EQ(a.header("content-type").value_or("").rfind("text/plain", 0), 0u) << target;
  }
  // Copies that do not belong to the project's plan are not among its docs.
  EXPECT_EQ(member(ok("GET", "/api/projects/shop/plan"), "docs").as_array().size(), 1u);
  // A project not made from a plan (the plan itself) has no plan and no copies.
  EXPECT_EQ(json::write(ok("GET", "/api/projects/pl/plan")), R"({"plan":null,"link":null,"docs":[],"drifted":0})");
  // The original gone: the refresh refuses and the copy stays.
  ASSERT_EQ(testing::rezdev("project artifact remove '" + root() + "' pl spec.md").code, 0);
  // Read after the original is removed and before the refresh, so the comparison below is about
  // the refresh alone.
  const std::string before = read_copy();
  // Guards that comparison: two failed reads would both be empty and would pass as equal.
  ASSERT_NE(before.find("origin:"), std::string::npos) << before;
  Answer gone = svc.call("POST", "/api/projects/shop/plan/doc/refresh", R"({"path":"plan/spec.md"})");
  EXPECT_TRUE(error_of_convert(gone).starts_with("404 the original 'spec.md' is no longer in plan 'pl' (")) << gone.body;
  EXPECT_TRUE(error_of_convert(gone).ends_with("); the copy stays as it is")) << gone.body;
  EXPECT_EQ(read_copy(), before);
  // Unlike the refresh, reading the copy still answers 200 when the original is gone.
  const json::Value doc = ok("GET", "/api/projects/shop/plan/doc?path=plan/spec.md");
  EXPECT_TRUE(flag_convert(doc, "originalMissing")) << json::write(doc);
  EXPECT_FALSE(flag_convert(doc, "drifted")) << "a copy whose original is gone has nothing to drift from";
  // Null says there was nothing to compare with; the empty string after a refresh says there was
  // no difference.
  EXPECT_TRUE(member(doc, "diff").is_null()) << json::write(doc);
}

}  // namespace
}  // namespace rez
