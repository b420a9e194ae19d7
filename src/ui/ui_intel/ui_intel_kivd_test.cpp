// The UI intelligence routes on the real kivd: the corpus search, the
// design system and the outside engine's route without its script.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "base/json/write.hpp"

#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;

// Gives the member names in the order the object holds them, so comparing the list checks the
// order as well as the presence of fields. A value that is not an object gives an empty list.
std::vector<std::string> ui_intel_keys(const json::Value& v) {
  std::vector<std::string> out;
  if (const json::Object* o = v.get_object())
    for (const auto& m : *o) out.push_back(m.first);
  return out;
}

// Gives the ids in reply order, so ranking is checked too; results that are not an array give an
// empty list.
std::vector<std::string> ui_intel_result_ids(const json::Value& v) {
  std::vector<std::string> out;
  const json::Value& r = member(v, "results");
  if (r.is_array())
    for (const json::Value& e : r.as_array()) out.push_back(str(e, "id"));
  return out;
}

TEST(UiIntelKivd, SearchAnswersByDomainQueryAndLimit) {
  // The tools folder is empty, so this daemon has no outside engine script: the built-in search
  // has to answer without one.
  rez::testing::TempDir tools;
  Served svc({{"REZ_TOOLS_DIR", tools.path().string()}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  struct Case {
    const char* target;
    unsigned status;
    std::vector<std::string> ids;  // for a 200
    const char* error;             // for a 400
  };
  // The first row shows the defaults, the UX domain and ten results. A limit of 0 is raised to 1
  // by the route, although the search function itself returns nothing for 0. The # of a colour is
  // sent as %23 because a bare one would start a URL fragment. Domain names are matched exactly:
  // "Color" is refused, not folded to lower case or replaced by the default.
  const std::vector<Case> cases{
      {"/api/ui-intel/search", 200,
       {"ux-1", "ux-10", "ux-11", "ux-12", "ux-13", "ux-2", "ux-3", "ux-4", "ux-5", "ux-6"}, ""},
      {"/api/ui-intel/search?limit=0", 200, {"ux-1"}, ""},
      {"/api/ui-intel/search?domain=color&q=%231E293B", 200, {"pal-1", "pal-4"}, ""},
      {"/api/ui-intel/search?domain=type&q=LUXURY+brands", 200, {"font-1", "font-6"}, ""},
      {"/api/ui-intel/search?domain=style&q=dash&limit=1", 200, {"style-1"}, ""},
      {"/api/ui-intel/search?q=zzzqqq", 200, {}, ""},
      {"/api/ui-intel/search?domain=colour", 400, {}, "unknown domain 'colour'; serves 'ux', 'color', 'type', 'style'"},
      {"/api/ui-intel/search?domain=Color", 400, {}, "unknown domain 'Color'; serves 'ux', 'color', 'type', 'style'"},
  };
  for (const Case& c : cases) {
    Answer a = svc.call("GET", c.target);
    ASSERT_EQ(a.status, c.status) << c.target << " " << a.body;
    const json::Value v = a.json();
    if (c.status == 400) {
      EXPECT_EQ(str(v, "error"), c.error) << c.target;
      // An error reply has none of the members checked below.
      continue;
    }
    EXPECT_EQ(ui_intel_keys(v), (std::vector<std::string>{"domain", "query", "total", "results"})) << c.target;
    EXPECT_EQ(ui_intel_result_ids(v), c.ids) << c.target;
    // The total counts the results returned, not all the matches: the first row gives 10 although
    // ids up to ux-13 exist.
    EXPECT_EQ(num(v, "total"), static_cast<std::int64_t>(c.ids.size())) << c.target;
  }
  Answer plain = svc.call("GET", "/api/ui-intel/search");
  EXPECT_EQ(str(plain.json(), "domain"), "ux");
  EXPECT_EQ(str(plain.json(), "query"), "");
  // Copied out by value, so it does not depend on how long the parsed reply lives.
  const json::Value first = member(plain.json(), "results").as_array().at(0);
  // The JSON name is "do" although the C++ member is do_, since do is a keyword there.
  EXPECT_EQ(ui_intel_keys(first), (std::vector<std::string>{"id", "category", "issue", "zevireru", "description", "do",
                                                      "dont", "good", "bad", "severity"}));
  // A limit of 50 is held to 20. The + decodes to one blank, which gives no words, so entries come
  // back unfiltered; the reply still repeats the query untrimmed.
  Answer many = svc.call("GET", "/api/ui-intel/search?domain=color&limit=50&q=+");
  ASSERT_EQ(many.status, 200u) << many.body;
  EXPECT_LE(num(many.json(), "total"), 20);
  EXPECT_GT(num(many.json(), "total"), 1);
  EXPECT_EQ(str(many.json(), "query"), " ");
  // The query reader refuses what does not decode, before the route.
  EXPECT_EQ(svc.call("GET", "/api/ui-intel/search?limit=ten").status, 400u);
  // A repeated field is refused; neither the first nor the last value wins.
  EXPECT_EQ(query_refusal(svc.call("GET", "/api/ui-intel/search?domain=ux&domain=color")), "duplicate field `domain`");
}

TEST(UiIntelKivd, DesignSystemAndTheOutsideEngineRoute) {
  rez::testing::TempDir tools;
  Served svc({{"REZ_TOOLS_DIR", tools.path().string()}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  // An empty object is a complete request: the query becomes empty, the stack null and the number
  // of guidelines 5.
  Answer empty = svc.call("POST", "/api/ui-intel/design-system", "{}");
  ASSERT_EQ(empty.status, 200u) << empty.body;
  const json::Value e = empty.json();
  // The reply holds the design system's own fields in their order, with the Markdown text added
  // last.
  EXPECT_EQ(ui_intel_keys(e), (std::vector<std::string>{"query", "stack", "style", "palette", "fonts", "guidelines",
                                                  "checklist", "markdown"}));
  EXPECT_TRUE(member(e, "stack").is_null());
  EXPECT_EQ(str(member(e, "style"), "id"), "style-1");
  EXPECT_EQ(str(member(e, "palette"), "id"), "pal-1");
  EXPECT_EQ(str(member(e, "fonts"), "id"), "font-1");
  EXPECT_EQ(member(e, "guidelines").as_array().size(), 5u);
  // The style heading follows the title directly, so a null stack leaves no Stack line.
  EXPECT_TRUE(str(e, "markdown").starts_with("# Design system for: \n\n## Style")) << str(e, "markdown");

  // Asking for 40 guidelines is not an error: the number is held to 15 at most. The unknown member
  // "other" is ignored.
  Answer dash = svc.call("POST", "/api/ui-intel/design-system",
                         R"({"query":"dashboard","stack":"react","guidelines":40,"other":1})");
  ASSERT_EQ(dash.status, 200u) << dash.body;
  EXPECT_EQ(str(dash.json(), "stack"), "react");
  EXPECT_EQ(str(member(dash.json(), "palette"), "id"), "pal-4");
  EXPECT_LE(member(dash.json(), "guidelines").as_array().size(), 15u);
  // At the other end, 0 is raised to 1, so a design system from this route has at least one
  // guideline.
  Answer one = svc.call("POST", "/api/ui-intel/design-system", R"({"guidelines":0})");
  EXPECT_EQ(member(one.json(), "guidelines").as_array().size(), 1u);
  EXPECT_GE(svc.call("POST", "/api/ui-intel/design-system", R"({"query":7})").status, 400u);

  // The query goes to the script as its first argument, where a leading hyphen would be read as an
  // option. The 400 shows that this is checked before the script is looked for, since the script
  // is absent here and would otherwise give a 503.
  Answer hyphen = svc.call("POST", "/api/ui-intel/pro-design-system", R"({"query":"--help"})");
  EXPECT_EQ(hyphen.status, 400u);
  EXPECT_EQ(str(hyphen.json(), "error"), "query must not start with '-'");
  // A variance of 0 is not refused either, so the answer is about the missing script.
  Answer missing = svc.call("POST", "/api/ui-intel/pro-design-system", R"({"query":"shop","variance":0})");
  EXPECT_EQ(missing.status, 503u) << missing.body;
  EXPECT_NE(str(missing.json(), "error").find("the built-in /api/ui-intel/search still works"), std::string::npos);
  Answer search = svc.call("GET", "/api/ui-intel/pro-search?q=a");
  EXPECT_EQ(search.status, 503u) << search.body;
  // Both outside engine routes give the same body when the script is missing.
  EXPECT_EQ(search.body, missing.body);
}

// The outside engine is real python3 running a stand-in script from the
// tools folder: it answers its arguments, fails, or prints no JSON.
TEST(UiIntelKivd, TheOutsideEngineIsRunWithItsArgumentsAndItsFailuresAnswered) {
  rez::testing::TempDir tools;
  std::filesystem::create_directories(tools / "ui-intel/scripts");
  // The stream is a temporary, closed at the end of this statement, so the script is fully on disk
  // before the daemon starts. It reads the query from the first argument, which is where the
  // routes must put it.
  std::ofstream(tools / "ui-intel/scripts/search.py") << R"(import json, sys
q = sys.argv[1]
if q == "fail":
    sys.stderr.write("  broken index\n")
    sys.exit(3)
if q == "text":
    print("no json here")
    sys.exit(0)
print(json.dumps({"argv": sys.argv[1:]}))
)";
  Served svc({{"REZ_TOOLS_DIR", tools.path().string()}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  struct Case {
    const char* body;
    unsigned status;
    const char* answer;  // the whole body for a 200, the start of the error else
  };
  // Dials are held to 1 through 10: a variance of 0 is passed as 1, a density of 99 as 10, and a
  // motion of 4 stays. A dial or stack that was not given adds no flag, and a missing query is
  // passed as an empty argument so that the flags keep their places. A failing script is answered
  // with its trimmed error output; one that exits with 0 but prints no JSON is a 500 as well.
  const std::vector<Case> cases{
      {R"({"query":"shop"})", 200, R"({"argv":["shop","--design-system","--json"]})"},
      {R"({"query":"shop","stack":"react","variance":0,"motion":4,"density":99,"x":1})", 200,
       R"({"argv":["shop","--design-system","--stack","react","--variance","1","--motion","4","--density","10","--json"]})"},
      {R"({})", 200, R"({"argv":["","--design-system","--json"]})"},
      {R"({"query":"-x"})", 400, "query must not start with '-'"},
      {R"({"query":"fail"})", 500, "ui-intel search failed: broken index"},
      {R"({"query":"text"})", 500, "ui-intel returned non-JSON: "},
  };
  for (const Case& c : cases) {
    Answer a = svc.call("POST", "/api/ui-intel/pro-design-system", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    // The whole body is compared. Python's json.dumps puts a blank after each comma and colon and
    // the expected text has none, so the route has to parse the output and write it again.
    if (c.status == 200)
      EXPECT_EQ(a.body, c.answer) << c.body;
    else
      EXPECT_TRUE(str(a.json(), "error").starts_with(c.answer)) << c.body << " " << a.body;
  }
  // The search hands on its query, domain, stack and clamped limit.
  const std::vector<std::pair<const char*, const char*>> searches{
      {"/api/ui-intel/pro-search", R"({"argv":["","--max-results","5","--json"]})"},
      {"/api/ui-intel/pro-search?q=a+b&domain=color&stack=react&limit=0",
       R"({"argv":["a b","--domain","color","--stack","react","--max-results","1","--json"]})"},
      {"/api/ui-intel/pro-search?q=shop&limit=50", R"({"argv":["shop","--max-results","20","--json"]})"},
      {"/api/ui-intel/pro-search?q=--stack", R"({"error":"query must not start with '-'"})"},
  };
  // Without a limit the script is asked for 5 results; 0 becomes 1 and 50 becomes 20. The domain
  // and the stack are passed on only when given.
  for (const auto& [target, want] : searches) EXPECT_EQ(svc.call("GET", target).body, want) << target;
  EXPECT_EQ(svc.call("GET", "/api/ui-intel/pro-search?q=fail").status, 500u);
  // A dial past a small number is refused by the body reader.
  EXPECT_GE(svc.call("POST", "/api/ui-intel/pro-design-system", R"({"query":"a","motion":256})").status, 400u);
}

// The tools of the project's changelog entries, in order.
std::vector<std::string> ui_intel_tools(const Served& svc, const std::string& id) {
  // The limit of 100 leaves room for the whole log of the test below, which ends with 13 entries.
  // A reply without an entries array gives an empty list.
  std::vector<std::string> out;
  const json::Value log = svc.call("GET", "/api/projects/" + id + "/changelog?limit=100").json();
  if (const json::Value* e = log.find("entries"); e && e->is_array())
    for (const auto& x : e->as_array()) out.push_back(str(x, "tool"));
  return out;
}

TEST(UiIntelKivd, ProjectAppliesWriteTheBrandingAndItsGuide) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"shop","title":"Shop"})").status, 200u);

  // Unknown corpus ids are refused before the project is looked at.
  struct Refusal {
    const char* path;
    const char* body;
    unsigned status;
    const char* error;
  };
  // Corpus ids are matched exactly: a capital letter or a leading blank makes an id unknown, as
  // nothing is trimmed or folded. The rows for the project "nobody" with a known id reach the
  // project lookup and so get the 404.
  const std::vector<Refusal> refusals{
      {"/api/projects/nobody/ui-intel/palette", R"({"palette":"pal-0"})", 400, "no palette 'pal-0'"},
      {"/api/projects/nobody/ui-intel/typography", R"({"pairing":"Font-1"})", 400, "no font pairing 'Font-1'"},
      {"/api/projects/shop/ui-intel/style", R"({"style":"Style-1"})", 400, "no UI style 'Style-1'"},
      {"/api/projects/shop/ui-intel/apply", R"({"guideline":" ux-5"})", 400, "no UX guideline ' ux-5'"},
      {"/api/projects/nobody/ui-intel/palette", R"({"palette":"pal-1"})", 404, "no such project: nobody"},
      {"/api/projects/nobody/ui-intel/apply", R"({"guideline":"ux-5"})", 404, "no such project: nobody"},
      {"/api/projects/nobody/guide", "", 404, "no such project: nobody"},
  };
  for (const auto& r : refusals) {
    Answer a = svc.call("POST", r.path, r.body);
    EXPECT_EQ(a.status, r.status) << r.path << " " << a.body;
    EXPECT_EQ(str(a.json(), "error"), r.error) << r.path;
  }

  Answer pal = svc.call("POST", "/api/projects/shop/ui-intel/palette", R"({"palette":"pal-1"})");
  ASSERT_EQ(pal.status, 200u) << pal.body;
  const json::Value p = pal.json();
  const std::vector<std::string> keys = ui_intel_keys(p);
  ASSERT_GE(keys.size(), 3u);
  // Only the first three members are pinned, because contrast and warnings may or may not follow
  // them.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3),
            (std::vector<std::string>{"guide", "reopened", "palette"}));
  EXPECT_EQ(str(member(p, "palette"), "id"), "pal-1");
  std::vector<std::string> derived;
  for (const auto& r : member(member(p, "palette"), "derived").as_array()) derived.push_back(r.as_string());
  EXPECT_EQ(derived, (std::vector<std::string>{"surface", "background-dark", "text-dark", "surface-dark", "muted-dark",
                                               "border-dark"}));
  // The two members come as a pair: either both are there with one warning for each contrast
  // entry, or both are absent.
  if (p.find("contrast"))
    EXPECT_EQ(member(p, "contrast").as_array().size(), member(p, "warnings").as_array().size());
  else
    EXPECT_FALSE(p.find("warnings"));
  for (const auto& sec : member(member(p, "guide"), "sections").as_array()) EXPECT_EQ(str(sec, "status"), "proposed");
  // Read back through another route, so this checks what was saved and not just what the apply
  // answered.
  const json::Value branding = member(svc.call("GET", "/api/projects/shop/branding").json(), "branding");
  const json::Value& first = member(branding, "palette").as_array().at(0);
  EXPECT_EQ(str(first, "hex"), "#1E293B");
  EXPECT_EQ(str(first, "role"), "text");
  // The same palette again: the same palette saved, nothing reopened.
  Answer again = svc.call("POST", "/api/projects/shop/ui-intel/palette", R"({"palette":"pal-1"})");
  ASSERT_EQ(again.status, 200u);
  // Comparing the written text also catches a change in the order of members or swatches.
  EXPECT_EQ(json::write(member(again.json(), "palette")), json::write(member(p, "palette")));
  EXPECT_TRUE(member(again.json(), "reopened").as_array().empty());

  Answer type = svc.call("POST", "/api/projects/shop/ui-intel/typography", R"({"pairing":"font-1"})");
  ASSERT_EQ(type.status, 200u) << type.body;
  // Unlike the palette route, this one answers without a member for what was applied; the fonts
  // are checked through the branding below.
  EXPECT_EQ(ui_intel_keys(type.json()), (std::vector<std::string>{"guide", "reopened"}));
  const json::Value fonts = member(member(svc.call("GET", "/api/projects/shop/branding").json(), "branding"), "fonts");
  // One pairing is saved as two fonts, the display font first and then the body font.
  ASSERT_EQ(fonts.as_array().size(), 2u);
  EXPECT_EQ(str(fonts.as_array().at(0), "role"), "display");
  EXPECT_EQ(str(fonts.as_array().at(1), "role"), "body");

  // A style and a guideline are adopted once; the guide rebuild keeps them.
  for (const auto& [path, body, id] :
       {std::tuple{"/api/projects/shop/ui-intel/style", R"({"style":"style-1"})", "style-1"},
        std::tuple{"/api/projects/shop/ui-intel/apply", R"({"guideline":"ux-5"})", "ux-5"}}) {
    Answer added = svc.call("POST", path, body);
    ASSERT_EQ(added.status, 200u) << added.body;
    // The section takes the corpus id as its own id, which is how the second request finds it
    // already there and answers with added false.
    EXPECT_EQ(added.body, std::string(R"({"ok":true,"added":true,"sectionId":")") + id + R"(","status":"proposed"})");
    Answer twice = svc.call("POST", path, body);
    EXPECT_EQ(twice.body, std::string(R"({"ok":true,"added":false,"sectionId":")") + id + R"(","status":"proposed"})");
  }
  Answer rebuilt = svc.call("POST", "/api/projects/shop/guide");
  ASSERT_EQ(rebuilt.status, 200u) << rebuilt.body;
  std::vector<std::string> ids;
  for (const auto& sec : member(member(rebuilt.json(), "guide"), "sections").as_array()) ids.push_back(str(sec, "id"));
  // The five generated sections come first and the adopted ones after them, in the order they were
  // adopted.
  EXPECT_EQ(ids, (std::vector<std::string>{"colour", "type", "space", "states", "motion", "style-1", "ux-5"}));

  // Each palette or pairing apply also rebuilds the guide, hence the guide_generate after it;
  // style and guideline applies do not. A repeated apply is logged even when it adds nothing,
  // while the refused requests on this project left no entry.
  EXPECT_EQ(ui_intel_tools(svc, "shop"),
            (std::vector<std::string>{"project_create", "repo_init", "ui_palette_apply", "guide_generate", "ui_palette_apply",
                                      "guide_generate", "ui_pairing_apply", "guide_generate", "ui_style_apply",
                                      "ui_style_apply", "ui_guideline_apply", "ui_guideline_apply", "guide_generate"}));
}

}  // namespace
}  // namespace rez
