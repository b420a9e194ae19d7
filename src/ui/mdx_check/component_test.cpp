// Component element checks, the kit pass and the attribute readers, over
// hand-made trees and a hand-made contract shaped like the shipped one.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "ui/mdx_check/passes.hpp"
#include "ui/mdx_check/props.hpp"

namespace rez::mdx_check {
namespace {

// Reports bad JSON with EXPECT and not ASSERT, because a fatal assertion cannot be used in a
// function that returns a value. A broken schema therefore marks the test as failed, prints the
// text, and goes on with a default json::Value in its place.
json::Value Schema(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Builds one contract entry with its props schema given as JSON text. Leaving out allowed puts no
// list of permitted children on the entry, and leaving out data gives it no DataSpec, so cases
// that expect a children or cap problem need an entry that sets the matching argument.
Component Comp(std::string name, std::string kind, std::string children, std::string_view props,
               std::optional<std::vector<std::string>> allowed = std::nullopt,
               std::optional<DataSpec> data = std::nullopt) {
  Component c;
  c.name = std::move(name);
  c.kind = std::move(kind);
  c.children = std::move(children);
  c.props = Schema(props);
  c.allowed_children = std::move(allowed);
  c.data = std::move(data);
  return c;
}

// The limits here are what the expected messages in ElementChecks quote, so a changed number or
// enum entry must be changed there too. The last entry, Odd, has a props schema that is valid JSON
// but a plain string; it covers a component whose schema offers no properties to look up.
MdxContract HandContract() {
  // Spliced into the raw strings of both Callout and LinkCard, so a change to these bounds reaches
  // the two schemas at once.
  const std::string title = R"({"type":"string","minLength":1,"maxLength":80})";
  // Shared by Table, Chart and Timeline: either a block id of 1 to 64 characters or a list of at
  // most 5000 objects. Table sets no row limit in its DataSpec, so its cap message takes 5000 from
  // this maxItems, while Timeline sets 100 and is held to that smaller number.
  const std::string data_or_rows = R"({"anyOf":[{"type":"string","minLength":1,"maxLength":64},
      {"type":"array","maxItems":5000,"items":{"type":"object"}}]})";
  MdxContract c;
  // Entries with a DataSpec name the prop that holds the data first, then the row limit, the point
  // limit and the prop whose list multiplies the points. Chart fills in all four, with 2000 for
  // both limits and y as the multiplier; Timeline gives just a row limit.
  c.components = {
      Comp("Callout", "flow", "markdown",
           R"({"type":"object","additionalProperties":false,"properties":{
               "type":{"type":"string","enum":["note","tip","warn","danger","success"],"default":"note"},
               "title":)" + title + "}}"),
      Comp("Story", "flow", "none",
           R"({"type":"object","additionalProperties":false,"required":["of"],"properties":{
               "of":{"type":"string","minLength":1,"maxLength":200},"args":{"type":"object"},
               "height":{"type":"integer","minimum":40,"maximum":1200}}})"),
      Comp("Tabs", "flow", "markdown",
           R"({"type":"object","additionalProperties":false,"properties":{"initial":{"type":"string"}}})",
           std::vector<std::string>{"Tabs.Tab"}),
      Comp("Cards", "flow", "markdown",
           R"({"type":"object","additionalProperties":false,"properties":{
               "cols":{"type":"integer","minimum":1,"maximum":4,"default":2}}})",
           std::vector<std::string>{"Card"}),
      Comp("Badge", "text", "text",
           R"({"type":"object","additionalProperties":false,"properties":{"tone":{"type":"string",
               "enum":["default","teal"]}}})"),
      Comp("Kbd", "text", "text", R"({"type":"object","additionalProperties":false,"properties":{}})"),
      Comp("Table", "flow", "markdown",
           R"({"type":"object","additionalProperties":false,"properties":{"data":)" + data_or_rows + R"(,
               "columns":{"type":"array","maxItems":40,"items":{"type":"object","additionalProperties":false,
                 "required":["key"],"properties":{"key":{"type":"string","minLength":1,"maxLength":64},
                 "label":{"type":"string","minLength":1,"maxLength":60}}}}}})",
           std::nullopt, DataSpec{"data", std::nullopt, std::nullopt, std::nullopt}),
      Comp("Chart", "flow", "none",
           R"({"type":"object","additionalProperties":false,"required":["data","x","y"],"properties":{
               "type":{"type":"string","enum":["bar","line","area","pie","scatter"]},
               "data":)" + data_or_rows + R"(,
               "x":{"type":"string","minLength":1,"maxLength":64},
               "y":{"anyOf":[{"type":"string","minLength":1,"maxLength":64},
                 {"type":"array","minItems":1,"maxItems":6,"items":{"type":"string"}}]},
               "series":{"type":"string","minLength":1,"maxLength":64}}})",
           std::nullopt, DataSpec{"data", 2000, 2000, std::string("y")}),
      Comp("Timeline", "flow", "none",
           R"({"type":"object","additionalProperties":false,"required":["items"],"properties":{"items":)" +
               data_or_rows + "}}",
           std::nullopt, DataSpec{"items", 100, std::nullopt, std::nullopt}),
      Comp("LinkCard", "flow", "none",
           R"({"type":"object","additionalProperties":false,"required":["title","href"],"properties":{
               "title":)" + title + R"(,"href":{"type":"string","x-rez-url":true}}})"),
      Comp("Odd", "flow", "markdown", R"("not an object schema")"),
  };
  return c;
}

// Stands for name="value". The value is kept as literal text, so Quoted("x", "1") carries the
// string 1 and not a number.
JsxAttribute Quoted(std::string name, std::string value) {
  return JsxAttribute{JsxAttribute::Kind::Named, std::move(name), JsxAttribute::ValueKind::Literal, std::move(value)};
}
// Stands for a name with no value at all. The checks read it as true, which is why a bare title on
// Callout is reported as a boolean.
JsxAttribute Bare(std::string name) {
  return JsxAttribute{JsxAttribute::Kind::Named, std::move(name), JsxAttribute::ValueKind::None, ""};
}
// Stands for name={expr}. The expression is passed without its braces, so an empty or blank string
// here plays the part of an empty {}.
JsxAttribute Braced(std::string name, std::string expr) {
  return JsxAttribute{JsxAttribute::Kind::Named, std::move(name), JsxAttribute::ValueKind::Expression,
                      std::move(expr)};
}
// A spread has an empty name and carries its source text, dots included where the case gives them,
// in the value field. Lookups by name must therefore not match it, which AttributeReaders checks
// with an empty name.
JsxAttribute Spread(std::string expr) {
  return JsxAttribute{JsxAttribute::Kind::Expression, "", JsxAttribute::ValueKind::None, std::move(expr)};
}

// The start is a zero-based offset into the text, while reported columns count from one. On the
// single test line a node with start 9 is thus expected at column 10.
MdxNode Node(std::string kind, std::uint64_t start = 0) {
  MdxNode n;
  n.kind = std::move(kind);
  n.start = start;
  return n;
}
MdxNode Text(std::string value, std::uint64_t start = 0) {
  MdxNode n = Node("text", start);
  n.value = std::move(value);
  return n;
}
// The kind comes after start, so a case for an element inside a line has to spell out the offset,
// usually 0, before it can pass mdxJsxTextElement.
MdxNode El(std::string name, std::vector<JsxAttribute> attrs = {}, std::vector<MdxNode> children = {},
           std::uint64_t start = 0, std::string kind = "mdxJsxFlowElement") {
  MdxNode n = Node(std::move(kind), start);
  n.name = std::move(name);
  n.attributes = std::move(attrs);
  n.children = std::move(children);
  return n;
}
// Leaves the name unset, which is what sets a fragment apart from a named element of the same
// kind. It can serve as a child in the cases but not as the element under test, since the loops
// dereference that element's name.
MdxNode Fragment(std::uint64_t start = 0) { return Node("mdxJsxFlowElement", start); }

// Makes a block with the given column names and row count. The rows are copies of one row holding
// 1 in each field, because the checks in these tests depend on the names and the counts and not on
// the cell values. With no fields the rows are empty objects.
DataBlock Block(std::string id, std::vector<std::string> fields, std::size_t rows) {
  DataBlock b;
  b.id = std::move(id);
  b.lang = "csv";
  b.fields = std::move(fields);
  json::Object row;
  for (const std::string& f : b.fields) row.set(f, 1);
  b.rows.assign(rows, row);
  b.line = 1;
  return b;
}

// Writes n one-column rows as source text: 2 gives [{a:1},{a:1}] and 0 gives []. The keys are
// unquoted, so the text has to go through the literal reader and would not parse as JSON.
std::string InlineRows(std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += i ? ",{a:1}" : "{a:1}";
  return s + "]";
}

struct Want {
  std::string rule;
  std::string message;
  std::optional<std::string> fix;
  std::uint64_t col = 1;
};

// Compares the problems in order, so a changed report order fails as well as a changed text. The
// count is asserted first because the loop indexes got by the size of want. That assertion returns
// from this helper alone, so the caller carries on with its next case.
void ExpectProblems(const std::vector<Problem>& got, const std::vector<Want>& want, const std::string& label) {
  ASSERT_EQ(got.size(), want.size()) << label << (got.empty() ? "" : ": first " + got[0].message);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].rule, want[i].rule) << label << " #" << i;
    EXPECT_EQ(got[i].message, want[i].message) << label << " #" << i;
    EXPECT_EQ(got[i].fix, want[i].fix) << label << " #" << i;
    // The cases are placed on kLine, which has no line break, so a problem on another line means
    // that an offset was turned into a position wrongly.
    EXPECT_EQ(got[i].line, 1u) << label << " #" << i;
    EXPECT_EQ(got[i].col, want[i].col) << label << " #" << i;
  }
}

// One line of text long enough for every offset the cases use.
const std::string kLine(64, 'x');

// The label is printed on failure and has no part in the check. An empty want list means the
// element must pass with no problem at all.
struct ComponentCase {
  std::string label;
  MdxNode element;
  std::vector<Want> want;
};

// Each row runs check_component on one element. Several rows pin down that a mistake is reported
// once: a second type attribute gives the twice message but no enum message for its value info,
// and an empty {} on the required of does not also count as a missing prop.
TEST(MdxComponent, ElementChecks) {
  // The enum values are listed in the order of the schema, with the rejected value at the end.
  const std::string once = "`Callout` `type` must be one of `note`, `tip`, `warn`, `danger`, `success` (got `info`)";
  const std::string bad_url = " is not an allowed address; use https:, mailto: or a project-relative path";
  // A failed anyOf names the accepted types and not the broken bound, hence the odd looking "must
  // be a string or a list (got a list)" for an empty y and for 5001 rows. Children problems differ
  // in place: a component that takes none is blamed at its own start, while Tabs and Badge point
  // at the first offending child, so a node at 7 gives column 8.
  const std::vector<ComponentCase> cases = {
      {"a valid element", El("Callout", {Quoted("type", "tip"), Quoted("title", "T")}), {}},
      {"an attribute given twice",
       El("Callout", {Quoted("type", "tip"), Quoted("type", "info")}),
       {{"prop", "`Callout` gets `type` twice", std::nullopt}}},
      {"an enum miss", El("Callout", {Quoted("type", "info")}), {{"prop", once, std::nullopt}}},
      {"a bare attribute is true", El("Callout", {Bare("title")}),
       {{"prop", "`Callout` `title` must be a string (got a boolean)", std::nullopt}}},
      {"a misspelt prop", El("Callout", {Quoted("titel", "x")}),
       {{"prop", "`Callout` has no prop `titel`", "did you mean `title`?"}}},
      {"an unknown prop lists the props", El("Callout", {Quoted("colour", "x")}),
       {{"prop", "`Callout` has no prop `colour`", "props: type, title"}}},
      {"no props at all", El("Kbd", {Quoted("x", "1")}), {{"prop", "`Kbd` has no prop `x`", "props: none"}}},
      {"a props schema that is no object", El("Odd", {Quoted("a", "1")}),
       {{"prop", "`Odd` has no prop `a`", "props: none"}}},
      {"a spread", El("Callout", {Spread("...rest")}),
       {{"expression", "spread attributes like `{...rest}` are not allowed", "write each prop as name={value}"}}},
      {"an empty value", El("Callout", {Braced("title", " ")}),
       {{"expression", "an empty {} is not a value", "give a value, or remove the prop"}}},
      {"a whole number too big", El("Cards", {Braced("cols", "5")}),
       {{"prop", "`Cards` `cols` must be at most 4", std::nullopt}}},
      {"a fraction for a whole number", El("Cards", {Braced("cols", "2.5")}),
       {{"prop", "`Cards` `cols` must be a whole number (got a number)", std::nullopt}}},
      {"a whole fraction", El("Cards", {Braced("cols", "2.0")}), {}},
      {"a story by name", El("Story", {Braced("of", " Button.Primary ")}), {}},
      {"a story by one name", El("Story", {Braced("of", "Primary")}), {}},
      {"true is no story", El("Story", {Braced("of", "true")}),
       {{"prop", "`Story` `of` must be a string (got a boolean)", std::nullopt}}},
      {"a data reference is no story", El("Story", {Braced("of", "data.x")}),
       {{"expression", "there is no data block with the id `x`", "add a fenced block with data=x in its meta"}}},
      {"a story reference only counts on stories", El("Callout", {Braced("title", "Primary")}),
       {{"expression",
         "`{Primary}` is not allowed: only a string, number, true, false, null, a list, an object, "
         "`frontmatter.key` or `data.id`",
         "write the value itself, or \\{ for a literal brace"}}},
      {"a required prop with a type", El("Story"), {{"prop", "`Story` needs `of`", "add of=\u2026"}}},
      {"required props, some without a type",
       El("Chart"),
       {{"prop", "`Chart` needs `data`", std::nullopt},
        {"prop", "`Chart` needs `x`", "add x=\u2026"},
        {"prop", "`Chart` needs `y`", std::nullopt}}},
      {"a reported required prop still counts as given", El("Story", {Braced("of", "")}),
       {{"expression", "an empty {} is not a value", "give a value, or remove the prop"}}},
      {"points over the cap",
       El("Chart", {Quoted("data", "mid"), Quoted("x", "a"), Braced("y", "['a', 'b']")}),
       {{"cap", "`Chart` draws at most 2000 points (this has 3000)", std::nullopt}}},
      {"rows and points over the cap",
       El("Chart", {Quoted("data", "big"), Quoted("x", "a"), Quoted("y", "a")}),
       {{"cap", "`Chart` takes at most 2000 rows (this has 2500)", std::nullopt},
        {"cap", "`Chart` draws at most 2000 points (this has 2500)", std::nullopt}}},
      {"an empty series list counts once",
       El("Chart", {Quoted("data", "big"), Quoted("x", "a"), Braced("y", "[]")}),
       {{"prop", "`Chart` `y` must be a string or a list (got a list)", std::nullopt},
        {"cap", "`Chart` takes at most 2000 rows (this has 2500)", std::nullopt},
        {"cap", "`Chart` draws at most 2000 points (this has 2500)", std::nullopt}}},
      {"data naming no block", El("Table", {Quoted("data", "none")}),
       {{"data", "there is no data block with the id `none`", "add a fenced block with data=none in its meta"}}},
      {"inline rows over the contract's cap", El("Table", {Braced("data", InlineRows(5001))}),
       {{"prop", "`Table` `data` must be a string or a list (got a list)", std::nullopt},
        {"cap", "`Table` takes at most 5000 rows (this has 5001)", std::nullopt}}},
      {"rows over the component's own cap", El("Timeline", {Braced("items", InlineRows(101))}),
       {{"cap", "`Timeline` takes at most 100 rows (this has 101)", std::nullopt}}},
      {"data of another kind is not measured", El("Table", {Braced("data", "42")}),
       {{"prop", "`Table` `data` must be a string or a list (got a number)", std::nullopt}}},
      {"a column without its key", El("Table", {Braced("columns", "[{label: 'A'}]")}),
       {{"prop", "`Table` `columns[0]` needs `key`", std::nullopt}}},
      {"a column with a member it does not take", El("Table", {Braced("columns", "[{key: 'a', wide: true}]")}),
       {{"prop", "`Table` `columns[0]` has no `wide`", std::nullopt}}},
      {"an http address", El("LinkCard", {Quoted("title", "T"), Quoted("href", "http://x.org")}),
       {{"url", "`http://x.org`" + bad_url, "write the address with https:"}}},
      {"a block inside a line", El("Callout", {}, {}, 0, "mdxJsxTextElement"),
       {{"placement",
         "`Callout` is a block: write its opening tag, its content and its closing tag on separate lines",
         "put the opening tag, the content and the closing tag on their own lines"}}},
      {"a text component inside a line", El("Badge", {}, {Text("new")}, 0, "mdxJsxTextElement"), {}},
      {"a child not allowed",
       El("Tabs", {}, {El("Tabs.Tab", {}, {}, 3), El("Card", {}, {}, 9), Fragment(20), Text("x", 30)}),
       {{"children", "`Tabs` takes only `<Tabs.Tab>` inside, not `<Card>`", std::nullopt, 10}}},
      {"blank children of a none component",
       El("Story", {Quoted("of", "x")}, {Text(" \n\t"), Node("text")}), {}},
      {"content in a none component",
       El("Story", {Quoted("of", "x")}, {Text(" "), Node("paragraph", 5), Node("paragraph", 9)}),
       {{"children", "`Story` takes no children", "write <Story />"}}},
      {"a no-break space is content", El("Story", {Quoted("of", "x")}, {Text("\u00A0")}),
       {{"children", "`Story` takes no children", "write <Story />"}}},
      {"emphasis in a text component",
       El("Badge", {}, {Text("a"), Node("other", 7), Node("other", 12)}, 0, "mdxJsxTextElement"),
       {{"children", "`Badge` takes plain text inside", std::nullopt, 8}}},
      {"a paragraph in a text component",
       El("Badge", {}, {Node("paragraph"), Node("mdxTextExpression"), Node("mdxFlowExpression")}), {}},
  };
  MdxContract contract = HandContract();
  for (const ComponentCase& c : cases) {
    // A new checker for each case keeps problems from one element out of the next comparison.
    Checker checker(contract, kLine);
    // With 1500 rows this block is under the limit of 2000 rows, but a y list of two columns draws
    // 1500 x 2 = 3000 points and passes the point limit alone.
    checker.data_blocks.push_back(Block("mid", {"a"}, 1500));
    // With 2500 rows this block breaks both Chart limits using a single y column. An empty y list
    // counts as one column, so it also gives 2500 points and not 0.
    checker.data_blocks.push_back(Block("big", {"a"}, 2500));
    const Component* component = find_component(contract, *c.element.name);
    // A fatal assertion, since the pointer is dereferenced on the next line. An element name that
    // the contract lacks therefore ends the whole test and not just its own case.
    ASSERT_NE(component, nullptr) << c.label;
    check_component(checker, c.element, *component);
    ExpectProblems(checker.problems, c.want, c.label);
  }
}

// The same rules over the contract built into the program.
TEST(MdxComponent, TheShippedContract) {
  const std::string bad_url = " is not an allowed address; use https:, mailto: or a project-relative path";
  // These expectations rest on the limits of the shipped contract, so a deliberate change there
  // has to be followed here. The ComponentRef value is two accented letters in four UTF-8 bytes:
  // it must fail a minimum of 3, which proves that length is counted in characters and not in
  // bytes.
  const std::vector<ComponentCase> cases = {
      {"Callout", El("Callout", {Quoted("type", "info")}),
       {{"prop", "`Callout` `type` must be one of `note`, `tip`, `warn`, `danger`, `success` (got `info`)",
         std::nullopt}}},
      {"Cards", El("Cards", {Braced("cols", "5")}), {{"prop", "`Cards` `cols` must be at most 4", std::nullopt}}},
      {"Chart height",
       El("Chart", {Quoted("data", "d"), Quoted("x", "a"), Quoted("y", "b"), Braced("height", "50.5")}),
       {{"prop", "`Chart` `height` must be at least 120", std::nullopt}}},
      {"Chart y", El("Chart", {Quoted("data", "d"), Quoted("x", "a"), Braced("y", "['a','b','c','d','e','f','g']")}),
       {{"prop", "`Chart` `y` must be a string or a list (got a list)", std::nullopt}}},
      {"Progress", El("Progress", {Braced("value", "1"), Braced("warnAt", "1.5")}),
       {{"prop", "`Progress` `warnAt` must be at most 1", std::nullopt}}},
      {"Table", El("Table", {Braced("data", "42")}),
       {{"prop", "`Table` `data` must be a string or a list (got a number)", std::nullopt}}},
      {"Table columns", El("Table", {Braced("columns", "[{key: 'a', wide: true}]")}),
       {{"prop", "`Table` `columns[0]` has no `wide`", std::nullopt}}},
      {"Tree", El("Tree", {Braced("paths", "[]")}), {{"prop", "`Tree` `paths` needs at least 1 items", std::nullopt}}},
      {"ComponentRef", El("ComponentRef", {Quoted("of", "\xC3\xA9\xC3\xA9")}),
       {{"prop", "`ComponentRef` `of` must be at least 3 characters long", std::nullopt}}},
      {"LinkCard", El("LinkCard", {Quoted("title", "T"), Quoted("href", "/abs")}),
       {{"url", "`/abs`" + bad_url, "remove the leading /; a path starts in the project's folder"}}},
      {"Kbd", El("Kbd", {Bare("open")}), {{"prop", "`Kbd` has no prop `open`", "props: none"}}},
      {"Story", El("Story"), {{"prop", "`Story` needs `of`", "add of=\u2026"}}},
      {"Chart without data",
       El("Chart", {Quoted("x", "a"), Quoted("y", "b")}), {{"prop", "`Chart` needs `data`", std::nullopt}}},
      {"Timeline", El("Timeline"), {{"prop", "`Timeline` needs `items`", std::nullopt}}},
      {"Badge in a line", El("Badge", {}, {Text("new")}, 0, "mdxJsxTextElement"), {}},
      {"Tabs", El("Tabs", {}, {El("Card", {}, {}, 4)}),
       {{"children", "`Tabs` takes only `<Tabs.Tab>` inside, not `<Card>`", std::nullopt, 5}}},
  };
  const MdxContract& shipped = contract();
  for (const ComponentCase& c : cases) {
    Checker checker(shipped, kLine);
    // The Chart rows refer to this block by its id d. It has only 3 rows, so even the y list of
    // seven names stays at 3 x 7 = 21 points and the schema problem is the one reported.
    checker.data_blocks.push_back(Block("d", {"a", "b"}, 3));
    const Component* component = find_component(shipped, *c.element.name);
    ASSERT_NE(component, nullptr) << c.label;
    check_component(checker, c.element, *component);
    ExpectProblems(checker.problems, c.want, c.label);
  }
}

// A story reference is one name or two names joined by a dot. Blanks around the whole text are
// dropped, but a blank beside the dot, a third part, an empty part or a leading digit makes the
// text no reference.
TEST(MdxComponent, StoryReferences) {
  using mdx_dialect::StoryRef;
  struct Case {
    std::string text;
    std::optional<StoryRef> want;
  };
  // Words that already mean something in an expression are refused as the first name: data,
  // frontmatter, true, false, null and undefined. The match is by exact case, so Data.x is still a
  // story reference. A single name lands in the first member and leaves the second empty.
  const std::vector<Case> cases = {
      {"Primary", StoryRef{"Primary", std::nullopt}},
      {"  Button.Primary\n", StoryRef{"Button", std::string("Primary")}},
      {"$a._b9", StoryRef{"$a", std::string("_b9")}},
      {"a.b.c", std::nullopt},
      {"a.", std::nullopt},
      {"a .b", std::nullopt},
      {"9a", std::nullopt},
      {"", std::nullopt},
      {"'Primary'", std::nullopt},
      {"data.x", std::nullopt},
      {"frontmatter", std::nullopt},
      {"true", std::nullopt},
      {"false", std::nullopt},
      {"null", std::nullopt},
      {"undefined.x", std::nullopt},
      {"Data.x", StoryRef{"Data", std::string("x")}},
  };
  for (const Case& c : cases) EXPECT_EQ(mdx_dialect::parse_story_ref(c.text), c.want) << c.text;
}

// Here the tree is the node the walk starts from, so expected problems may belong to the node
// itself or to nodes below it.
struct KitCase {
  std::string label;
  MdxNode tree;
  std::vector<Want> want;
};

// The kit pass is given no contract here, so prop types are not its concern. A Chart whose type is
// the number 3 draws no complaint and is treated as a bar, which may have a list for y.
TEST(MdxKit, Rules) {
  const std::string fence_fix = "write the content between two ``` lines, each on its own line";
  // A repeated tab label is reported at the repeat and not at its first use, so tabs at 2, 4 and 6
  // with one label give columns 5 and 7. Quoted and braced strings compare equal, while a number,
  // a missing label or a child other than Tabs.Tab is passed over. Chart columns are reported as
  // x, y, series whatever the attribute order, and items that are not strings are skipped without
  // shifting the index, as in columns[2].
  const std::vector<KitCase> cases = {
      {"distinct labels",
       El("Tabs", {}, {El("Tabs.Tab", {Quoted("label", "A")}), El("Tabs.Tab", {Quoted("label", "B")})}), {}},
      {"a repeated label",
       El("Tabs", {},
          {El("Tabs.Tab", {Quoted("label", "A")}, {}, 2), El("Tabs.Tab", {Quoted("label", "B")}, {}, 4),
           El("Tabs.Tab", {Braced("label", "'A'")}, {}, 6)}),
       {{"kit-tabs", "`Tabs` has two tabs labelled `A`", "give each tab its own label", 7}}},
      {"every repeat",
       El("Tabs", {},
          {El("Tabs.Tab", {Quoted("label", "A")}, {}, 2), El("Tabs.Tab", {Quoted("label", "A")}, {}, 4),
           El("Tabs.Tab", {Quoted("label", "A")}, {}, 6), El("Tabs.Tab", {Braced("label", "1")}, {}, 8),
           El("Tabs.Tab", {}, {}, 10), El("Card", {Quoted("label", "A")}, {}, 12)}),
       {{"kit-tabs", "`Tabs` has two tabs labelled `A`", "give each tab its own label", 5},
        {"kit-tabs", "`Tabs` has two tabs labelled `A`", "give each tab its own label", 7}}},
      {"a Markdown table alone", El("Table", {}, {Node("table")}), {}},
      {"a table and data",
       El("Table", {Quoted("data", "sales"), Braced("columns", "[{key: 'month'}, 3, {key: 'mnth'}, {key: 1}]")},
          {Node("table")}),
       {{"kit-table", "`Table` takes `data` or a Markdown table inside, not both", "remove one of them"},
        {"kit-column",
         "`Table` `columns[2].key` names the column `mnth`, which the data does not have (it has `month`, `sales`)",
         "did you mean `month`?"}}},
      {"neither table nor data", El("Table"),
       {{"kit-table", "`Table` needs `data` or a Markdown table inside",
         "add data=\"id\" (a data block), or write a table inside"}}},
      {"data whose columns are unknown", El("Table", {Quoted("data", "nope"), Braced("columns", "[{key: 'x'}]")}), {}},
      {"series with a list y on a line chart",
       El("Chart", {Quoted("type", "line"), Quoted("series", "s"), Braced("y", "['a', 'b']")}),
       {{"kit-chart", "`Chart` `series` splits the rows by a column, so `y` must be one column, not a list",
         "give y one column name"}}},
      {"a pie with a list y", El("Chart", {Quoted("type", "pie"), Braced("y", "['a']")}),
       {{"kit-chart", "a pie plots one column: `y` must be one column, not a list", "give y one column name"}}},
      {"a pie with series and a list y",
       El("Chart", {Quoted("type", "pie"), Bare("series"), Braced("y", "['a', 'b']")}),
       {{"kit-chart", "`Chart` `series` splits the rows by a column, so `y` must be one column, not a list",
         "give y one column name"},
        {"kit-chart", "a pie takes no `series`", "remove series, or use a bar chart"},
        {"kit-chart", "a pie plots one column: `y` must be one column, not a list", "give y one column name"}}},
      {"the default type is a bar", El("Chart", {Braced("type", "3"), Braced("y", "['a', 'b']")}), {}},
      {"columns of a block",
       El("Chart", {Quoted("data", "sales"), Braced("series", "['month', 'qq', 4]"), Quoted("y", "zzz"),
                    Quoted("x", "monht")}),
       {{"kit-column",
         "`Chart` `x` names the column `monht`, which the data does not have (it has `month`, `sales`)",
         "did you mean `month`?"},
        {"kit-column",
         "`Chart` `y` names the column `zzz`, which the data does not have (it has `month`, `sales`)",
         "use one of the data's columns"},
        {"kit-column",
         "`Chart` `series` names the column `qq`, which the data does not have (it has `month`, `sales`)",
         "use one of the data's columns"}}},
      {"list items of y name columns",
       El("Chart", {Quoted("data", "sales"), Braced("y", "['sales', 'zzz', 4]")}),
       {{"kit-column",
         "`Chart` `y` names the column `zzz`, which the data does not have (it has `month`, `sales`)",
         "use one of the data's columns"}}},
      {"columns through a data reference", El("Chart", {Braced("data", "data.sales"), Quoted("x", "day")}),
       {{"kit-column", "`Chart` `x` names the column `day`, which the data does not have (it has `month`, `sales`)",
         "use one of the data's columns"}}},
      {"columns of inline rows", El("Chart", {Braced("data", "[{a: 1}, 'x', {b: 2, a: 3}]"), Quoted("x", "c")}),
       {{"kit-column", "`Chart` `x` names the column `c`, which the data does not have (it has `a`, `b`)",
         "use one of the data's columns"}}},
      {"no data, no columns", El("Chart", {Quoted("x", "anything")}), {}},
      {"one fence", El("Mermaid", {}, {Node("code")}), {}},
      {"two fences", El("Code", {}, {Node("code"), Node("paragraph"), Node("code")}),
       {{"kit-fence", "`Code` takes one fenced code block inside (this has 2)",
         "keep one block, or use one component for each"}}},
      {"no fence", El("Terminal"), {{"kit-fence", "`Terminal` needs one fenced code block inside", fence_fix}}},
      {"inside a mockup nothing is checked",
       El("Mockup", {}, {El("Tabs", {}, {El("Tabs.Tab", {Quoted("label", "A")}), El("Tabs.Tab", {Quoted("label", "A")})}),
                         El("Code")}),
       {}},
      {"the walk goes below other nodes, parent first",
       Node("root"),
       {}},
  };
  // The messages list these two names in this order. A near miss such as monht gets month as a
  // suggestion, while zzz is close to neither and gets the general advice.
  std::vector<DataBlock> blocks = {Block("sales", {"month", "sales"}, 3)};
  for (const KitCase& c : cases) {
    LineIndex index(kLine);
    // The last member is the list of problems, empty at the start, which check_kit_node fills as
    // it walks.
    KitChecker kit{c.tree, index, blocks, {}};
    check_kit_node(kit, c.tree);
    ExpectProblems(kit.problems, c.want, c.label);
  }
}

TEST(MdxKit, WalksTheWholeTreeInOrderAndPlacesProblemsAtTheOffset) {
  std::string text = "  <Code />\n<Terminal />\n";
  MdxNode root = Node("root");
  MdxNode quote = Node("other", 0);
  quote.children.push_back(El("Code", {}, {}, 0));
  // This copies the node, so the Code child has to be in place before the call. Code sits one
  // level deeper but comes earlier in the document, and so must be reported before Terminal.
  root.children.push_back(quote);
  root.children.push_back(El("Terminal", {}, {}, 11));
  LineIndex index(text);
  std::vector<StoryRow> stories;
  json::Object frontmatter;
  // Left empty on purpose of the test setup: both problems are still expected, so the kit rules
  // find their components by element name and not through contract entries.
  MdxContract contract;
  DocContext doc{text, contract, root, index, frontmatter, std::nullopt, stories};
  std::vector<Problem> problems = kit_pass(doc);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].message, "`Code` needs one fenced code block inside");
  EXPECT_EQ(problems[0].line, 1u);
  EXPECT_EQ(problems[0].col, 1u);  // the start offset as it stands
  EXPECT_EQ(problems[1].message, "`Terminal` needs one fenced code block inside");
  EXPECT_EQ(problems[1].line, 2u);

  // A tree deeper than any stack would hold.
  MdxNode deep = Node("root");
  // Points at the current deepest node. It stays valid because each children list receives one
  // element and is not touched again, so no list reallocates while the pointer refers into it.
  MdxNode* at = &deep;
  for (int i = 0; i < 200000; ++i) {
    at->children.push_back(Node("other"));
    at = &at->children.back();
  }
  // The one element that breaks a rule sits at the very bottom, so the single problem expected
  // below proves that the walk got through all 200000 levels without recursing.
  at->children.push_back(El("Terminal"));
  LineIndex deep_index("x");
  std::vector<DataBlock> no_blocks;
  KitChecker kit{deep, deep_index, no_blocks, {}};
  check_kit_node(kit, deep);
  EXPECT_EQ(kit.problems.size(), 1u);
  // Dropping the tree recurses: unwind it from the bottom.
  while (!deep.children.empty()) {
    // The child is moved out first because its own children live inside the list that the next
    // line replaces. Each round drops one level whose children have already been taken, so no
    // destructor has a long chain left to follow.
    MdxNode child = std::move(deep.children.back());
    deep.children = std::move(child.children);
  }
}

// The two sizes are tested together because their product is the danger: 5000 problems that each
// list 3000 columns would make a huge report.
TEST(MdxKit, ManyMissingColumnsStayBounded) {
  // Wide data and a long list of names that are not in it: the pass keeps
  // its cap, and each message lists the columns up to a bound.
  std::vector<std::string> fields;
  for (int i = 0; i < 3000; ++i) fields.push_back("column" + std::to_string(i));
  std::vector<DataBlock> blocks = {Block("wide", fields, 1)};
  std::string names = "[";
  // Builds ['missing0','missing1', and so on. The std::string in the middle is needed, since the
  // parts on either side of the first plus would otherwise both be plain character pointers, which
  // cannot be added.
  for (int i = 0; i < 5000; ++i) names += (i ? ",'" : "'") + std::string("missing") + std::to_string(i) + "'";
  names += "]";
  MdxNode chart = El("Chart", {Quoted("data", "wide"), Braced("y", names)});
  LineIndex index(kLine);
  KitChecker kit{chart, index, blocks, {}};
  check_kit_node(kit, chart);
  // The count must equal the cap exactly, so the pass stops there and adds no closing entry of its
  // own. Being fatal, the check also guards the access to the first problem.
  ASSERT_EQ(kit.problems.size(), kKitProblemCap);
  const std::string& message = kit.problems[0].message;
  EXPECT_TRUE(message.starts_with("`Chart` `y` names the column `missing0`, which the data does not have (it has "
                                  "`column0`, `column1`, "))
      << message;
  // The ellipsis before the closing bracket shows that the column list was cut short and that the
  // reader is told so.
  EXPECT_TRUE(message.ends_with(", \u2026)")) << message;
  // The column list has its own byte limit; the extra 200 leaves room for the sentence around it.
  EXPECT_LT(message.size(), kColumnListBytes + 200);

  // A short listing is whole.
  std::vector<DataBlock> narrow = {Block("n", {"a", "b"}, 1)};
  MdxNode one = El("Chart", {Quoted("data", "n"), Quoted("x", "zz")});
  KitChecker small{one, index, narrow, {}};
  check_kit_node(small, one);
  ASSERT_EQ(small.problems.size(), 1u);
  EXPECT_TRUE(small.problems[0].message.ends_with("(it has `a`, `b`)"));
}

// An empty result means that the columns are unknown, and the column rules then stay silent
// instead of calling each name missing. That is the outcome for a block without fields, an unknown
// id, a frontmatter reference and a value that is no list of objects with members.
TEST(MdxKit, DataColumnsFromTheDocumentsBlocks) {
  // Two blocks share the id sales with different fields. The cases expect month and sales, so the
  // first block with an id wins.
  std::vector<DataBlock> blocks = {Block("sales", {"month", "sales"}, 1), Block("empty", {}, 0),
                                   Block("sales", {"other"}, 1)};
  struct Case {
    MdxNode element;
    std::optional<std::vector<std::string>> want;
  };
  using Names = std::vector<std::string>;
  // Inline rows give the union of their keys in the order first seen: {b, a} followed by {c, a}
  // yields b, a, c, with no sorting and no repeats. A block may be named by a quoted id, a braced
  // string or a data reference, with the same result.
  const std::vector<Case> cases = {
      {El("Chart", {Quoted("data", "sales")}), Names{"month", "sales"}},
      {El("Chart", {Braced("data", "'sales'")}), Names{"month", "sales"}},
      {El("Chart", {Braced("data", "data.sales")}), Names{"month", "sales"}},
      {El("Chart", {Quoted("data", "empty")}), std::nullopt},
      {El("Chart", {Quoted("data", "nope")}), std::nullopt},
      {El("Chart", {Braced("data", "frontmatter.rows")}), std::nullopt},
      {El("Chart", {Braced("data", "[{b: 1, a: 2}, {c: 3, a: 1}]")}), Names{"b", "a", "c"}},
      {El("Chart", {Braced("data", "[1, 'x']")}), std::nullopt},
      {El("Chart", {Braced("data", "[{}]")}), std::nullopt},
      {El("Chart", {Braced("data", "42")}), std::nullopt},
      {El("Chart", {Braced("data", "not a literal")}), std::nullopt},
      {El("Chart", {Bare("data")}), std::nullopt},
      {El("Chart"), std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(data_columns(cases[i].element, blocks), cases[i].want) << "case " << i;
}

TEST(MdxKit, AttributeReaders) {
  // The spread stands first and mentions label in its text, so a reader that looked inside spreads
  // would return no instead of first. The deep value is well-formed but holds 17 lists inside one
  // another, which the literal reader refuses.
  MdxNode element = El("X", {Spread("{label: 'no'}"), Quoted("label", "first"), Quoted("label", "second"), Bare("open"),
                             Braced("json", R"({"a": [1, 2]})"), Braced("loose", "{a: 1}"), Braced("deep", std::string(17, '[') + std::string(17, ']'))});
  EXPECT_TRUE(has_attr(element, "label"));
  EXPECT_TRUE(has_attr(element, "open"));
  EXPECT_FALSE(has_attr(element, "missing"));
  EXPECT_FALSE(has_attr(element, ""));  // the spread has no name

  auto label = attr_literal(element, "label");
  // Fatal, because the next line reads through the optional.
  ASSERT_TRUE(label);
  // With label given twice, the first attribute is the one returned.
  EXPECT_EQ(label->value, json::Value("first"));
  EXPECT_EQ(attr_literal(element, "open")->value, json::Value(true));
  EXPECT_EQ(attr_literal(element, "loose")->kind, Literal::Kind::Object);
  // A value that cannot be read and an attribute that is absent give the same empty result, so a
  // caller that must tell them apart has to ask has_attr as well.
  EXPECT_FALSE(attr_literal(element, "deep"));
  EXPECT_FALSE(attr_literal(element, "missing"));

  EXPECT_EQ(attribute_value(element, "label"), json::Value("first"));
  EXPECT_EQ(attribute_value(element, "open"), json::Value(true));
  // Compares parsed values, so the differing blanks in the two JSON texts do not matter.
  EXPECT_EQ(attribute_value(element, "json"), Schema(R"({"a":[1,2]})"));
  EXPECT_FALSE(attribute_value(element, "loose"));  // JSON only
  EXPECT_FALSE(attribute_value(element, "missing"));
}

}  // namespace
}  // namespace rez::mdx_check
