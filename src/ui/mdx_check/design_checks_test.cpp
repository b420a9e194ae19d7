// The design document rules over hand-built trees: the gate, place and
// kind, the library, ids, mockups and what they hold, component references,
// and the attribute readers the summary shares.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/write.hpp"
#include "ui/mdx_check/design.hpp"
#include "ui/mdx_check/passes.hpp"
#include "ui/mdx_check/props.hpp"

namespace rez::mdx_check {
namespace {

// A quoted value, as in id="home": the string is held without its quotes and is taken as it
// stands.
JsxAttribute lit(std::string name, std::string value) {
  return {JsxAttribute::Kind::Named, std::move(name), JsxAttribute::ValueKind::Literal, std::move(value)};
}
// A braced value, as in id={'home'}: the string is the source between the braces, so a string
// inside keeps its own quotes and has to be read as a literal before it can be compared.
JsxAttribute expr(std::string name, std::string value) {
  return {JsxAttribute::Kind::Named, std::move(name), JsxAttribute::ValueKind::Expression, std::move(value)};
}
// An attribute without a value. ValueKind::None is what tells it from id="", since both hold an
// empty string.
JsxAttribute bare(std::string name) { return {JsxAttribute::Kind::Named, std::move(name), JsxAttribute::ValueKind::None, ""}; }
// `{...rest}` is given as "...rest", dots included. The name stays empty because a spread belongs
// to no single attribute.
JsxAttribute spread(std::string value) {
  return {JsxAttribute::Kind::Expression, "", JsxAttribute::ValueKind::None, std::move(value)};
}

// A document whose nodes sit where their text is: an element at the n-th
// "<Name" of the text, any other node at the n-th occurrence of its text.
struct Doc {
  // The text supplies the positions while the tree is built by hand beside it, so the two must be
  // kept in step: adding a line here moves the expected line of every node after it.
  std::string src;
  // Filled by the test, not read from the text. In TheLibrary the text has no library line at all
  // and the value comes from here alone.
  json::Object frontmatter;
  MdxNode root{"root"};
  std::optional<std::string> path;

  explicit Doc(std::string t) : src(std::move(t)) {
    // The yaml node records that front matter exists. It goes in at construction so that it stands
    // before the body nodes the tests append. Nothing is parsed, so a test that needs values also
    // sets frontmatter.
    if (src.starts_with("---\n")) root.children.push_back(MdxNode{"yaml"});
  }
  // Counts occurrences from 0 by plain text search, so nth 1 of "<Page" is the second place those
  // characters stand, however deeply nested. Text that is not found fails the test without ending
  // it.
  std::uint64_t at(std::string_view what, int nth) const {
    std::size_t from = 0, pos = 0;
    for (int i = 0; i <= nth; ++i) {
      pos = src.find(what, from);
      EXPECT_NE(pos, std::string::npos) << what;
      // Going on one past the start of the match keeps the next round from finding the same
      // occurrence again.
      from = pos + 1;
    }
    return pos;
  }
  // Static, so the attribute tests can build an element without a document and pass 0 where the
  // position does not matter.
  static MdxNode element(std::string name, std::vector<JsxAttribute> attrs, std::uint64_t start) {
    MdxNode n{"mdxJsxFlowElement"};
    n.name = std::move(name);
    n.attributes = std::move(attrs);
    n.start = start;
    return n;
  }
  MdxNode el(std::string name, std::vector<JsxAttribute> attrs, int nth = 0) const {
    // Taken before the call below: function arguments have no fixed order of evaluation, so
    // searching inside the call could read a name that was already moved from.
    const std::uint64_t start = at("<" + name, nth);
    return element(std::move(name), std::move(attrs), start);
  }
  // Sets only the kind and the start. An expression node also needs its value, which the caller
  // assigns afterwards.
  MdxNode node(std::string kind, std::string_view where, int nth = 0) const {
    MdxNode n{std::move(kind)};
    n.start = at(where, nth);
    return n;
  }
  // Builds the line index and the context afresh on each call, so a test can change path,
  // frontmatter or the tree between calls and see the effect. The order of the problems is kept,
  // and the expected lists depend on it.
  std::vector<std::string> problems() const {
    LineIndex index(src);
    std::vector<StoryRow> stories;
    DocContext doc{src, contract(), root, index, frontmatter, path, stories};
    std::vector<std::string> out;
    // A problem becomes `line:col rule message`, with ` | fix` added only when there is one. An
    // expected line without the bar therefore also asserts that no fix is offered.
    for (const Problem& p : check_design(doc))
      out.push_back(std::to_string(p.line) + ":" + std::to_string(p.col) + " " + p.rule + " " + p.message +
                    (p.fix ? " | " + *p.fix : ""));
    return out;
  }
};

// A null library leaves the key out altogether, while json::Array{} sets an empty list, which is
// still a list and is checked as one.
json::Object design_matter(json::Value library = json::Array{"web"}) {
  json::Object fm;
  fm.set("kind", "design");
  if (!library.is_null()) fm.set("library", std::move(library));
  return fm;
}

using Lines = std::vector<std::string>;

TEST(DesignChecks, TheGatePlaceAndKind) {
  // No front matter, path or design component: nothing, even with sections.
  Doc plain("# Notes\n\n<GuideSection id=\"Bad Id\" />\n");
  // The id breaks the id rule, so a gate that opened by mistake would show up here as a design-id
  // problem.
  plain.root.children.push_back(plain.el("GuideSection", {lit("id", "Bad Id")}));
  EXPECT_EQ(plain.problems(), Lines{});
  plain.path = "docs/notes.mdx";
  EXPECT_EQ(plain.problems(), Lines{});

  Doc d("---\nkind: design\nlibrary: [web]\n---\n\n# Design\n");
  d.frontmatter = design_matter();
  // Backslashes and one leading `./` are normalized before the comparison, so all three spellings
  // name the one design file.
  for (const char* p : {"docs/design/design.mdx", "docs\\design\\design.mdx", "./docs/design/design.mdx"}) {
    d.path = p;
    EXPECT_EQ(d.problems(), Lines{}) << p;
  }
  // The message shows the normalized path, with a forward slash, and not the spelling given here.
  d.path = "notes\\old.mdx";
  EXPECT_EQ(d.problems(), (Lines{"1:1 design-path a project has one design file, `docs/design/design.mdx`; this file "
                                 "says `kind: design` and is `notes/old.mdx` | move it to docs/design/design.mdx, or "
                                 "use another kind"}));
  // A path that is no path checks neither place nor kind.
  for (const char* p : {"/abs/docs/design/design.mdx", "docs/../x.mdx", "C:/x.mdx", "-", ""}) {
    d.path = p;
    EXPECT_EQ(d.problems(), Lines{}) << p;
  }
  Doc other("---\ntitle: x\n---\n");
  // The reverse case: the path is right but the front matter has no kind, so the place decides
  // which kind is required.
  other.frontmatter.set("title", "x");
  other.path = "docs/design/design.mdx";
  EXPECT_EQ(other.problems(), (Lines{"1:1 design-kind this file is the project's design file, `docs/design/design.mdx`: "
                                     "its frontmatter must say `kind: design` | add kind: design between the --- lines"}));
  // Without front matter the root reports.
  Doc bare_file("text\n");
  // Only the number of problems is asserted, so neither the position nor the wording is pinned for
  // this case.
  bare_file.path = "docs/design/design.mdx";
  EXPECT_EQ(bare_file.problems().size(), 1u);
}

// Set names are judged one by one: in the first row only `Web` is reported, while `web-2` and `a1`
// pass. A value that is no list, or a list holding a number, gives one problem for the whole value
// instead. The last row covers a 33-letter name and a leading hyphen, each with its own line.
TEST(DesignChecks, TheLibrary) {
  struct Case {
    json::Value library;
    Lines want;
  } cases[] = {
      {json::Array{"Web", "ios", "web-2", "a1"}, {"1:1 design-library `Web` is not a set name: use lowercase letters, digits and hyphens"}},
      {json::Value("web"), {"1:1 design-library `library` must be a list of set names, like [web, ios] | write library: [web]"}},
      {json::Array{"web", 3}, {"1:1 design-library `library` must be a list of set names, like [web, ios] | write library: [web]"}},
      {json::Array{std::string(33, 'a'), "-x"},
       {"1:1 design-library `" + std::string(33, 'a') + "` is not a set name: use lowercase letters, digits and hyphens",
        "1:1 design-library `-x` is not a set name: use lowercase letters, digits and hyphens"}},
  };
  for (const auto& c : cases) {
    Doc d("---\nkind: design\n---\n");
    d.frontmatter = design_matter(c.library);
    // The library is written out on failure because the rows share one assertion and would
    // otherwise be hard to tell apart.
    EXPECT_EQ(d.problems(), c.want) << json::write(c.library);
  }
}

// Ids are unique within one component, not across the document: `home` is used by a Page, a Mockup
// and a GuideSection, yet only the second Page is reported. `1st` shows that an id may begin with
// a digit.
TEST(DesignChecks, IdsPagesAndMockupSets) {
  const std::string text =
      "---\nkind: design\n---\n"             // 1-3
      "<Page id=\"home\" />\n"               // 4
      "<Page id=\"checkout\" />\n"           // 5
      "<Page id=\"home\" />\n"               // 6
      "<Page id=\"Home\" />\n"               // 7
      "<Mockup id=\"home\" page=\"chckout\" set=\"ios\" />\n"  // 8
      "<Mockup id=\"1st\" page=\"nowhere\" set=\"project\" />\n"  // 9
      "<Mockup id=\"a_b\" page={'home'} set={'web'} />\n"  // 10
      "<GuideSection id=\"home\" />\n"       // 11
      "<GuideSection id=\"" + std::string(49, 'a') + "\" />\n"  // 12
      "<GuideSection id=\"-a\" />\n"         // 13
      "<Page />\n";                          // 14
  Doc d(text);
  d.frontmatter = design_matter(json::Array{});
  d.root.children.push_back(d.el("Page", {lit("id", "home")}, 0));
  d.root.children.push_back(d.el("Page", {lit("id", "checkout")}, 1));
  d.root.children.push_back(d.el("Page", {bare("id"), expr("id", "'home'")}, 2));
  d.root.children.push_back(d.el("Page", {lit("id", "Home")}, 3));
  d.root.children.push_back(d.el("Mockup", {lit("id", "home"), lit("page", "chckout"), lit("set", "ios")}, 0));
  d.root.children.push_back(d.el("Mockup", {lit("id", "1st"), lit("page", "nowhere"), lit("set", "project")}, 1));
  // Braced strings count like quoted ones: page finds `home`, and set is reported as `web` without
  // its inner quotes.
  d.root.children.push_back(d.el("Mockup", {lit("id", "a_b"), expr("page", "'home'"), expr("set", "'web'")}, 2));
  d.root.children.push_back(d.el("GuideSection", {lit("id", "home")}, 0));
  d.root.children.push_back(d.el("GuideSection", {lit("id", std::string(49, 'a'))}, 1));
  d.root.children.push_back(d.el("GuideSection", {lit("id", "-a")}, 2));
  // Four other Page tags come first, so this one is number 4. Having no id draws no problem from
  // these rules.
  d.root.children.push_back(d.el("Page", {}, 4));
  EXPECT_EQ(d.problems(),
            (Lines{
                "6:1 design-id Page id `home` is used twice (first at line 4) | give it another id",
                "7:1 design-id `Home` is not a valid id: use lowercase letters, digits and hyphens, like `checkout-empty`",
                "10:1 design-id `a_b` is not a valid id: use lowercase letters, digits and hyphens, like `checkout-empty`",
                "12:1 design-id `" + std::string(49, 'a') +
                    "` is not a valid id: use lowercase letters, digits and hyphens, like `checkout-empty`",
                "13:1 design-id `-a` is not a valid id: use lowercase letters, digits and hyphens, like `checkout-empty`",
                "8:1 design-page no `Page` has the id `chckout` | did you mean `checkout`?",
                "8:1 design-ref the set `ios` is not in this file's `library` () | add ios to library",
                "9:1 design-page no `Page` has the id `nowhere` | add <Page id=\"nowhere\" title=\"\u2026\" />",
                "10:1 design-ref the set `web` is not in this file's `library` () | add web to library",
            }));
  // A library that is no list checks no set.
  d.frontmatter = design_matter("web");
  const Lines no_list = d.problems();
  // Counts only design-ref lines, because the string library is a problem of its own and the id
  // and page problems remain.
  EXPECT_EQ(std::count_if(no_list.begin(), no_list.end(), [](const std::string& p) { return p.find("design-ref") != std::string::npos; }), 0);
}

TEST(DesignChecks, ComponentReferences) {
  const std::vector<std::string> ofs = {"web/Button", "web", "web/Button/primary", "Web/Button", "web/3d", "ios/Card",
                                        "project/Local"};
  std::string text = "---\nkind: design\nlibrary: [web]\n---\n";
  for (const auto& of : ofs) text += "<ComponentRef of=\"" + of + "\" />\n";
  text += "<ComponentRef note=\"no of\" />\n";
  Doc d(text);
  d.frontmatter = design_matter();
  for (std::size_t i = 0; i < ofs.size(); ++i)
    d.root.children.push_back(d.el("ComponentRef", {lit("of", ofs[i])}, static_cast<int>(i)));
  // A reference without `of` is not reported here. Its position follows all the entries of ofs,
  // hence the index.
  d.root.children.push_back(d.el("ComponentRef", {lit("note", "no of")}, static_cast<int>(ofs.size())));
  const auto malformed = [](int line, const std::string& of) {
    return std::to_string(line) + ":1 design-ref `of` must be `<set>/<Name>`, like `web/Button`; this is `" + of +
           "` | write the set, a slash and the component's name";
  };
  EXPECT_EQ(d.problems(), (Lines{malformed(6, "web"), malformed(7, "web/Button/primary"), malformed(8, "Web/Button"),
                                 malformed(9, "web/3d"),
                                 "10:1 design-ref the set `ios` is not in this file's `library` (web) | add ios to library"}));
}

// There is no front matter and no path, so the design components alone open the gate. The nested
// Page with the id `Bad` and the reference `bad` would each break a rule outside a mockup; inside
// one they add nothing to the expected list.
TEST(DesignChecks, NothingInsideAMockupIsCollectedAndItsContentIsHeldToLiterals) {
  const std::string text =
      "<Mockup id=\"m\" page=\"p\">\n"   // 1
      "  <Button label={data.rows} size={1} />\n"  // 2
      "  <Card title={frontmatter.title}><Page id=\"Bad\" /></Card>\n"  // 3
      "  {1 + 1}\n"                       // 4
      "  {/* a note */}\n"                // 5
      "  # Heading\n"                     // 6
      "  plain {x}\n"                     // 7
      "  <ComponentRef of=\"bad\" />\n"   // 8
      "</Mockup>\n"
      "<Page id=\"p\" />\n";
  Doc d(text);
  MdxNode mockup = d.el("Mockup", {lit("id", "m"), lit("page", "p")});
  // Attributes are judged singly: `data.rows` is reported and the number 1 is a literal that
  // passes.
  mockup.children.push_back(d.el("Button", {expr("label", "data.rows"), expr("size", "1")}));
  MdxNode card = d.el("Card", {expr("title", "frontmatter.title"), spread("...x")});
  card.children.push_back(d.el("Page", {lit("id", "Bad")}));
  mockup.children.push_back(std::move(card));
  MdxNode sum = d.node("mdxFlowExpression", "{1 + 1}");
  sum.value = "1 + 1";
  mockup.children.push_back(std::move(sum));
  MdxNode note = d.node("mdxFlowExpression", "{/* a note */}");
  // An expression holding only a comment is allowed, unlike `1 + 1` above.
  note.value = "/* a note */";
  mockup.children.push_back(std::move(note));
  mockup.children.push_back(d.node("heading", "  # Heading"));
  MdxNode para = d.node("paragraph", "plain");
  para.children.push_back(d.node("text", "plain"));
  MdxNode x = d.node("mdxTextExpression", "{x}");
  x.value = "x";
  // The paragraph and its text pass, and the expression inside is reported at its own place,
  // column 9, so the check goes into a paragraph's children.
  para.children.push_back(std::move(x));
  mockup.children.push_back(std::move(para));
  mockup.children.push_back(d.el("ComponentRef", {lit("of", "bad")}));
  d.root.children.push_back(std::move(mockup));
  // The second "<Page" in the text, since the first is nested in the Card. It stands after the
  // mockup that names it, so a page reference may point forward.
  d.root.children.push_back(d.el("Page", {lit("id", "p")}, 1));
  const std::string literal = "` must be a literal: a string, number, true, false, null, a list or an object | write the value itself";
  EXPECT_EQ(d.problems(),
            (Lines{
                "2:3 design-mockup `label` on `<Button>" + literal,
                "3:3 design-mockup `title` on `<Card>" + literal,
                "4:3 design-mockup an expression cannot be in a mockup: only library tags and plain text | remove it, or "
                "write \\{ for a literal brace",
                "6:3 design-mockup this cannot be in a mockup: it holds library tags and plain text only",
                "7:9 design-mockup an expression cannot be in a mockup: only library tags and plain text | remove it, or "
                "write \\{ for a literal brace",
            }));
}

TEST(DesignAttributes, StringAttrPropsJsonAndLiteralJson) {
  const MdxNode e = Doc::element(
      "Mockup",
      {bare("hidden"), lit("id", "a"), expr("id", "'b'"), expr("n", "[1, {k: 'v', t: true}]"), expr("rows", "data.x"),
       expr("deep", "[frontmatter.a]"), expr("code", "x + 1"), spread("...rest"), lit("hidden", "no")},
      0);
  // The first attribute that gives a string wins here, whereas props_json below takes the last one
  // and has `b` for the same name.
  EXPECT_EQ(design_file::string_attr(e, "id"), "a");
  EXPECT_EQ(design_file::string_attr(e, "n"), std::nullopt);
  EXPECT_EQ(design_file::string_attr(e, "hidden"), "no");  // the bare one is passed over
  EXPECT_EQ(design_file::string_attr(e, "none"), std::nullopt);
  const MdxNode braced = Doc::element("Page", {expr("id", "7"), expr("id", " \"home\" /* c */")}, 0);
  // The 7 is no string and is passed over; the next value is read despite its leading blank and
  // trailing comment.
  EXPECT_EQ(design_file::string_attr(braced, "id"), "home");
  // Values that are not literals (`rows`, `deep`, `code`) and the spread are left out rather than
  // written as null. Unquoted keys and single-quoted strings are accepted and come out as strict
  // JSON.
  EXPECT_EQ(json::write(json::Value(design_file::props_json(e))),
            R"({"hidden":"no","id":"b","n":[1,{"k":"v","t":true}]})");
}

// Just one leading `./` is taken off, so `././a.mdx` keeps the second. `..` is refused as a whole
// segment only, which is why `docs/a..b.mdx` passes.
TEST(DesignAttributes, NormalizedPaths) {
  struct Case {
    std::optional<std::string_view> in;
    std::optional<std::string> want;
  } cases[] = {
      {std::nullopt, std::nullopt},     {"", std::nullopt},         {"-", std::nullopt},
      {"/", std::nullopt},              {"/a/b.mdx", std::nullopt}, {"c:\\x.mdx", std::nullopt},
      {"a/../b.mdx", std::nullopt},     {"..", std::nullopt},       {".\\docs\\a.mdx", "docs/a.mdx"},
      {"././a.mdx", "./a.mdx"},          {"docs/a..b.mdx", "docs/a..b.mdx"},
  };
  for (const auto& c : cases) EXPECT_EQ(design_file::normalized_path(c.in), c.want) << c.in.value_or("<none>");
}

}  // namespace
}  // namespace rez::mdx_check
