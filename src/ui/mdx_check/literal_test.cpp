// Literals, references, expression values and the schema check.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "ui/mdx_check/passes.hpp"
#include "ui/mdx_check/props.hpp"

namespace rez::mdx_check {
namespace {

// On text that doesn't parse, the check records a failure naming the text and a default-built
// Value is returned, so the calling test carries on instead of dereferencing an empty optional.
json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// A literal written back as text: JSON for values, lists and objects, and
// references as @path.
std::string show(const Literal& lit) {
  // Lists and objects call show again for each child, so a reference nested at any depth comes out
  // as @path inside its brackets. In the grammar test, `[data.a, {k: frontmatter.t}]` becomes
  // `[@data.a,{"k":@frontmatter.t}]`.
  switch (lit.kind) {
    case Literal::Kind::Value:
      return json::write(lit.value);
    case Literal::Kind::List: {
      std::string out = "[";
      for (std::size_t i = 0; i < lit.items.size(); ++i) out += (i ? "," : "") + show(lit.items[i]);
      return out + "]";
    }
    case Literal::Kind::Object: {
      std::string out = "{";
      // Members are written in stored order with nothing merged, so a repeated key stays visible:
      // `{a: 1, a: 2}` shows as `{"a":1,"a":2}`. Building a JSON object first could hide the
      // duplicate.
      for (std::size_t i = 0; i < lit.members.size(); ++i)
        out += (i ? "," : "") + json::quote(lit.members[i].key) + ":" + show(lit.members[i].value);
      return out + "}";
    }
    case Literal::Kind::Reference: {
      std::string out = "@";
      // Path parts are joined with dots but not quoted, which keeps a reference distinct from a
      // string value: @data.sales against "data.sales".
      for (std::size_t i = 0; i < lit.path.size(); ++i) out += (i ? "." : "") + lit.path[i];
      return out;
    }
  }
  // Reached only when kind holds none of the four values handled above; it gives the function a
  // result on that path too.
  return "?";
}

TEST(MdxLiteral, ReadsTheGrammar) {
  struct Case {
    std::string text;
    std::string want;  // "" = not a literal
  };
  // Backslashes count twice here. `'a\\nb'` hands the parser a backslash and an n, which it
  // decodes to a line break, while `'a\nb'` hands it a real line break inside quotes, which is
  // refused. A backslash before a real line break, LF or CRLF, joins the two lines. In numbers,
  // 1e-999 underflows to 0 and is accepted, but 1e999 overflows and is refused. A surrogate pair
  // becomes one character, and a lone high surrogate becomes U+FFFD.
  const std::vector<Case> cases = {
      // values and numbers
      {"true", "true"},
      {" null ", "null"},
      {"false /* c */", "false"},
      {"42", "42"},
      {"-2", "-2"},
      {"2.0", "2"},
      {"-0", "0"},
      {"2.5", "2.5"},
      {"1e3", "1000"},
      {"1.5E-1", "0.15"},
      {"1e-999", "0"},
      {"9007199254740992", "9007199254740992.0"},
      {"01", ""},
      {"1.", ""},
      {".5", ""},
      {"1x", ""},
      {"1_000", ""},
      {"1$", ""},
      {"1.5.2", ""},
      {"0x10", ""},
      {"1e999", ""},
      {"-", ""},
      {"- 1", ""},
      {"1e", ""},
      // strings
      {"'a\\nb'", "\"a\\nb\""},
      {"\"tab\\there\"", "\"tab\\there\""},
      {"'\\u00e9'", "\"\xC3\xA9\""},
      {"'\\u{1F600}'", "\"\xF0\x9F\x98\x80\""},
      {"'\\uD83D\\uDE00'", "\"\xF0\x9F\x98\x80\""},
      {"'\\uD83D'", "\"\xEF\xBF\xBD\""},
      {"'\\q\\x41'", "\"qx41\""},
      {"'a\\\nb'", "\"ab\""},
      {"'a\\\r\nb'", "\"ab\""},
      {"\"it's\"", "\"it's\""},
      {"'say \"hi\"'", "\"say \\\"hi\\\"\""},
      {"'\\u{110000}'", ""},
      {"'\\u12'", ""},
      {"'a\nb'", ""},
      {"'open", ""},
      {"`tpl`", ""},
      // lists and objects
      {"[]", "[]"},
      {"[1, 'a', [true]]", "[1,\"a\",[true]]"},
      {"[1,]", "[1]"},
      {"[1 /* one */, // two\n 2]", "[1,2]"},
      {"[,]", ""},
      {"[1 2]", ""},
      {"[1,,]", ""},
      {"[1", ""},
      {"{}", "{}"},
      {"{a: 1, 'b': \"x\", \"c-d\": null,}", "{\"a\":1,\"b\":\"x\",\"c-d\":null}"},
      {"{a: 1, a: 2}", "{\"a\":1,\"a\":2}"},
      {"{1: 2}", ""},
      {"{a 1}", ""},
      {"{a: }", ""},
      {"{...x}", ""},
      // names and references
      {"data.sales", "@data.sales"},
      {"frontmatter.title", "@frontmatter.title"},
      {"frontmatter.a.b.c", "@frontmatter.a.b.c"},
      {"[data.a, {k: frontmatter.t}]", "[@data.a,{\"k\":@frontmatter.t}]"},
      {"data", ""},
      {"frontmatter", ""},
      {"data.a.b", ""},
      {"data.", ""},
      {"props.x", ""},
      {"undefined", ""},
      {"true.x", ""},
      {"x", ""},
      // what is left over
      {"1,", ""},
      {"1 2", ""},
      {"'a' + 'b'", ""},
      {"f()", ""},
      {"1 /* open", ""},
  };
  for (const Case& c : cases) {
    // The 16 is the nesting limit. No case in the table comes near it, so any refusal here has to
    // come from the grammar.
    LiteralOutcome out = parse_literal(c.text, 16);
    if (c.want.empty()) {
      EXPECT_EQ(out.kind, LiteralOutcome::Kind::NotLiteral) << c.text << " read as " << show(out.literal);
      // A plain syntax error must leave limit_hit unset. Otherwise a caller could not tell
      // malformed text from text that is merely nested too deep.
      EXPECT_FALSE(out.limit_hit) << c.text;
    } else {
      // The fatal check guards the comparison below it, as the literal is worth showing only when
      // one was read. It also ends the whole test, so later rows don't run after a failure here.
      ASSERT_EQ(out.kind, LiteralOutcome::Kind::Value) << c.text;
      EXPECT_EQ(show(out.literal), c.want) << c.text;
    }
  }
}

TEST(MdxLiteral, NumbersTakeTheirForm) {
  struct Case {
    std::string text;
    json::Kind kind;
  };
  // The kind follows the value, not the spelling: 2.0 is whole and becomes Uint, and -0.0 loses
  // its sign and becomes Uint as well. The edge lies at 2^53. -9007199254740991, which is -(2^53 -
  // 1), is still Int, while 9007199254740992, which is 2^53, stays Float. That is also why the
  // grammar table expects the latter to be written with a trailing .0.
  for (const Case& c : std::vector<Case>{{"2", json::Kind::Uint},
                                         {"2.0", json::Kind::Uint},
                                         {"-0.0", json::Kind::Uint},
                                         {"-3", json::Kind::Int},
                                         {"2.5", json::Kind::Float},
                                         {"9007199254740992", json::Kind::Float},
                                         {"-9007199254740991", json::Kind::Int}}) {
    LiteralOutcome out = parse_literal(c.text, 16);
    ASSERT_EQ(out.kind, LiteralOutcome::Kind::Value) << c.text;
    EXPECT_EQ(out.literal.value.kind(), c.kind) << c.text;
  }
}

TEST(MdxLiteral, EmptyTextsTellWhetherTheyHeldAComment) {
  struct Case {
    std::string text;
    LiteralOutcome::Kind kind;
    bool comment;
  };
  for (const Case& c : std::vector<Case>{{"", LiteralOutcome::Kind::Empty, false},
                                         {" \t\r\n\v\f", LiteralOutcome::Kind::Empty, false},
                                         {" /* note */ ", LiteralOutcome::Kind::Empty, true},
                                         {"// line", LiteralOutcome::Kind::Empty, true},
                                         {"/**/", LiteralOutcome::Kind::Empty, true},
                                         {"/* open", LiteralOutcome::Kind::NotLiteral, false}}) {
    LiteralOutcome out = parse_literal(c.text, 16);
    EXPECT_EQ(out.kind, c.kind) << c.text;
    // The flag is compared only for Empty results; the false in the unclosed-comment row just
    // fills the field.
    if (c.kind == LiteralOutcome::Kind::Empty) EXPECT_EQ(out.comment_seen, c.comment) << c.text;
  }
}

TEST(MdxLiteral, NestingStopsAtTheLimit) {
  // Builds n opening brackets followed by n closing ones, so lists(3) is `[[[]]]`, with the
  // innermost list empty.
  auto lists = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // Builds n nested objects around the number 1, so objects(2) is `{a:{a:1}}`. The number itself
  // must not count as a level, or objects(16) would go over the limit of 16.
  auto objects = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "{a:";
    s += "1";
    return s + std::string(n, '}');
  };
  EXPECT_EQ(parse_literal(lists(16), 16).kind, LiteralOutcome::Kind::Value);
  EXPECT_EQ(parse_literal(objects(16), 16).kind, LiteralOutcome::Kind::Value);
  // The mixed text opens a list, an object and a list before the 14 inner lists, 3 + 14 = 17
  // levels. It is refused only if lists and objects share one depth count; with separate counts,
  // neither would reach 17.
  for (const std::string& deep : {lists(17), objects(17), "[{a: [" + lists(14) + "]}]"}) {
    LiteralOutcome out = parse_literal(deep, 16);
    EXPECT_EQ(out.kind, LiteralOutcome::Kind::NotLiteral) << deep;
    EXPECT_TRUE(out.limit_hit) << deep;
  }
  // Input far deeper than any limit is refused without growing the stack,
  // whatever limit the caller gives.
  for (std::uint64_t limit : {std::uint64_t{16}, std::uint64_t{1} << 40}) {
    // The brackets are never closed, so the text is malformed as well. limit_hit must still be
    // set, which means the depth check fires before the parser reaches the end of the input.
    LiteralOutcome out = parse_literal(std::string(1'000'000, '['), limit);
    EXPECT_EQ(out.kind, LiteralOutcome::Kind::NotLiteral);
    EXPECT_TRUE(out.limit_hit);
  }
  // The caller asks for 1000, yet the ceiling decides: that many levels are read and one more is
  // refused. The pair holds only while kLiteralNestingCeiling is at most 1000, so raising it
  // beyond that means raising the limit passed here too.
  EXPECT_TRUE(parse_literal(lists(kLiteralNestingCeiling), 1000).kind == LiteralOutcome::Kind::Value);
  EXPECT_TRUE(parse_literal(lists(kLiteralNestingCeiling + 1), 1000).limit_hit);
}

TEST(MdxLiteral, BadBytesAreReadAsReplacementCharacters) {
  LiteralOutcome out = parse_literal("'a\xFF'", 16);
  ASSERT_EQ(out.kind, LiteralOutcome::Kind::Value);
  // The byte 0xFF can't occur in UTF-8. It is replaced by U+FFFD, whose UTF-8 form is EF BF BD,
  // and the string is still accepted as a value.
  EXPECT_EQ(out.literal.value, json::Value("a\xEF\xBF\xBD"));
}

TEST(MdxLiteral, ReferencesInSourceOrder) {
  LiteralOutcome out = parse_literal("[frontmatter.a, {x: data.b, y: [frontmatter.a]}, 1]", 16);
  ASSERT_EQ(out.kind, LiteralOutcome::Kind::Value);
  // References are gathered depth first as written, and a repeated one is kept: frontmatter.a is
  // listed twice. read_expression is expected to report a problem for each written occurrence, so
  // removing duplicates here would change its output.
  std::vector<std::vector<std::string>> want = {{"frontmatter", "a"}, {"data", "b"}, {"frontmatter", "a"}};
  EXPECT_EQ(literal_references(out.literal), want);
  EXPECT_TRUE(literal_references(parse_literal("[1, 'a']", 16).literal).empty());
}

// A checker over a hand-made contract: limits only.
struct CheckerFixture {
  MdxContract contract;
  std::string text = "<X a={b} />\n";
  // Members are initialised in declaration order, so contract and text have to stay above checker,
  // which is built from both.
  Checker checker{contract, text};
  MdxNode node;
  CheckerFixture() {
    node.kind = "mdxJsxFlowElement";
    node.name = "X";
  }
  // Appends without looking for an existing id, so a test can add two blocks with the same id and
  // see which one wins. Every block gets the same lang and line, as these tests look only at ids
  // and rows.
  void add_block(std::string id, std::vector<std::string> fields, std::vector<json::Object> rows) {
    DataBlock b;
    b.id = std::move(id);
    b.lang = "json";
    b.fields = std::move(fields);
    b.rows = std::move(rows);
    b.line = 1;
    checker.data_blocks.push_back(std::move(b));
  }
};

// Collects the return value of resolve_references together with its two out-parameters, so a test
// can check all three after one call.
struct Resolved {
  json::Value value;
  std::vector<std::vector<std::string>> unresolved;
  bool budget = false;
};

// Parses and then resolves in one step. A text that is not a literal records a failure but is
// still resolved. The node count lives in the checker, not in the result, so successive calls on
// one checker draw on the same budget.
Resolved resolve(Checker& checker, std::string_view text) {
  LiteralOutcome lit = parse_literal(text, 16);
  EXPECT_EQ(lit.kind, LiteralOutcome::Kind::Value) << text;
  Resolved r;
  r.value = resolve_references(checker, lit.literal, r.unresolved, r.budget);
  return r;
}

TEST(MdxReferences, ResolveToDataRowsAndFrontMatterValues) {
  CheckerFixture f;
  f.add_block("sales", {"m", "n"}, {json::Object{{"m", "jan"}, {"n", 1}}, json::Object{{"m", "feb"}, {"n", 2}}});
  f.add_block("sales", {"m"}, {json::Object{{"m", "later"}}});  // only the first of an id counts
  f.checker.frontmatter = J(R"({"title": "T", "meta": {"owner": {"name": "ana"}}, "tags": ["a"]})").as_object();
  struct Case {
    std::string literal;
    std::string want;
    std::vector<std::vector<std::string>> unresolved;
  };
  // A block resolves to a list of its row objects. A path that can't be followed gives null in its
  // place and adds the full written path to unresolved, also when it fails halfway:
  // `frontmatter.title.x` stops at a string and `frontmatter.tags.x` at a list. One failure
  // doesn't spoil its neighbours, as `[data.none, frontmatter.title]` still yields "T" in second
  // place.
  const std::vector<Case> cases = {
      {"[1, {a: 'x'}]", R"([1,{"a":"x"}])", {}},
      {"data.sales", R"([{"m":"jan","n":1},{"m":"feb","n":2}])", {}},
      {"frontmatter.title", R"("T")", {}},
      {"frontmatter.meta.owner.name", R"("ana")", {}},
      {"{t: frontmatter.tags}", R"({"t":["a"]})", {}},
      {"data.none", "null", {{"data", "none"}}},
      {"frontmatter.missing", "null", {{"frontmatter", "missing"}}},
      {"frontmatter.title.x", "null", {{"frontmatter", "title", "x"}}},
      {"frontmatter.tags.x", "null", {{"frontmatter", "tags", "x"}}},
      {"[data.none, frontmatter.title]", R"([null,"T"])", {{"data", "none"}}},
  };
  for (const Case& c : cases) {
    Resolved r = resolve(f.checker, c.literal);
    EXPECT_EQ(json::write(r.value), c.want) << c.literal;
    EXPECT_EQ(r.unresolved, c.unresolved) << c.literal;
    // The cases share one checker, so their node counts add up across the loop. They are small
    // enough that the sum stays within the budget.
    EXPECT_FALSE(r.budget) << c.literal;
  }
}

TEST(MdxReferences, TheBudgetOnlyGrows) {
  CheckerFixture f;
  f.checker.frontmatter = J(R"({"pair": [1, 2], "one": 1})").as_object();
  // Starting one below the budget makes the next reference decide. The pair counts as a list plus
  // two numbers, 99999 + 3 = 100002, which is over 100000.
  f.checker.literal_nodes = 99999;
  Resolved r = resolve(f.checker, "frontmatter.pair");  // 3 nodes: over 100000
  EXPECT_TRUE(r.budget);
  EXPECT_TRUE(r.value.is_null());
  // Running out of budget is not the same as a missing name: the value is null in both cases, but
  // only a failed lookup goes into unresolved.
  EXPECT_TRUE(r.unresolved.empty());
  // This reference is a single node. Had the refused three not been kept in the count, 99999 + 1 =
  // 100000 would still fit, so the expected refusal shows that a rejected read stays charged.
  Resolved later = resolve(f.checker, "frontmatter.one");
  EXPECT_TRUE(later.budget);
  EXPECT_TRUE(later.value.is_null());
  // Once spent in a resolution, later references are not looked up.
  Resolved rest = resolve(f.checker, "[frontmatter.one, data.none]");
  EXPECT_TRUE(rest.budget);
  EXPECT_TRUE(rest.unresolved.empty());
  EXPECT_EQ(json::write(rest.value), "[null,null]");
}

TEST(MdxReferences, ABigBlockIsCountedAgainstTheBudget) {
  CheckerFixture f;
  // Each row is an object holding one value, hence two nodes per row, and the list itself adds
  // one: 1 + 80000 = 80001.
  std::vector<json::Object> rows(40000, json::Object{{"a", 1}});  // 1 + 40000 * 2 nodes
  f.add_block("big", {"a"}, rows);
  Resolved first = resolve(f.checker, "data.big");
  EXPECT_FALSE(first.budget);
  EXPECT_EQ(first.value.as_array().size(), 40000u);
  EXPECT_EQ(f.checker.literal_nodes, 80001u);
  // Naming the same block again is charged in full, as nothing is remembered from the first read:
  // 80001 + 80001 = 160002, over the budget of 100000.
  Resolved second = resolve(f.checker, "data.big");
  EXPECT_TRUE(second.budget);
  EXPECT_TRUE(second.value.is_null());
}

TEST(MdxReferences, CountNodes) {
  EXPECT_EQ(count_nodes(J("null")), 1u);
  EXPECT_EQ(count_nodes(J("\"x\"")), 1u);
  EXPECT_EQ(count_nodes(J("[1, 2]")), 3u);
  // Containers and plain values count one each, and keys count nothing: the outer object, the
  // list, 1, the inner object, true and the empty object make 6.
  EXPECT_EQ(count_nodes(J(R"({"a": [1, {"b": true}], "c": {}})")), 6u);
  // The full count would be 6, but counting stops just past the bound, so a bound of 2 gives 3.
  // That is enough to know the bound was passed without walking the rest of a large value.
  EXPECT_EQ(count_nodes_upto(J("[1, 2, 3, 4, 5]"), 2), 3u);
}

// as_prop tells whether the expression is the value of a prop or stands on its own, which changes
// both the outcome and the wording. When rule is empty, message and fix are not compared.
struct ExprCase {
  std::string source;
  bool as_prop;
  ExprOutcome::Kind kind;
  std::string rule;  // "" = no problem
  std::string message;
  std::optional<std::string> fix;
};

TEST(MdxExpression, OutcomesAndTheirProblems) {
  // The shared tail of the refusal message. Each row puts its own quoted source in front, so a
  // change of wording needs one edit here.
  const std::string not_allowed =
      " is not allowed: only a string, number, true, false, null, a list, an object, `frontmatter.key` or `data.id`";
  // The same source can differ by place: `...rest` is a spread when given as a prop but an
  // ordinary refused expression elsewhere, and `..` is too short to be a spread at all. Quoted
  // sources are squashed onto one line, so ` a +\n b ` is shown as `{a + b}`, and cut at 40
  // characters: an x and 50 y's become the x, 39 y's and an ellipsis. Seventeen nested lists fall
  // under the rule "cap" and carry no fix.
  const std::vector<ExprCase> cases = {
      {" 'x' ", true, ExprOutcome::Kind::Value, "", "", std::nullopt},
      {"...rest", true, ExprOutcome::Kind::Reported, "expression", "spread attributes like `{...rest}` are not allowed",
       "write each prop as name={value}"},
      {"  ...props  ", true, ExprOutcome::Kind::Reported, "expression",
       "spread attributes like `{...props}` are not allowed", "write each prop as name={value}"},
      {"...", true, ExprOutcome::Kind::Reported, "expression", "spread attributes like `{...}` are not allowed",
       "write each prop as name={value}"},
      {"..", true, ExprOutcome::Kind::Reported, "expression", "`{..}`" + not_allowed,
       "write the value itself, or \\{ for a literal brace"},
      {"...rest", false, ExprOutcome::Kind::Reported, "expression", "`{...rest}`" + not_allowed,
       "write the value itself, or \\{ for a literal brace"},
      {"", true, ExprOutcome::Kind::Reported, "expression", "an empty {} is not a value",
       "give a value, or remove the prop"},
      {"/* c */", true, ExprOutcome::Kind::Reported, "expression", "an empty {} is not a value",
       "give a value, or remove the prop"},
      {"/* note */", false, ExprOutcome::Kind::Nothing, "", "", std::nullopt},
      {" ", false, ExprOutcome::Kind::Reported, "expression", "an empty {} expression",
       "write \\{\\} for literal braces, or remove it"},
      {std::string(17, '[') + std::string(17, ']'), true, ExprOutcome::Kind::Reported, "cap",
       "an expression nests deeper than 16 levels", std::nullopt},
      {" a +\n b ", false, ExprOutcome::Kind::Reported, "expression", "`{a + b}`" + not_allowed,
       "write the value itself, or \\{ for a literal brace"},
      {"x" + std::string(50, 'y'), true, ExprOutcome::Kind::Reported, "expression",
       "`{x" + std::string(39, 'y') + "\u2026}`" + not_allowed, "write the value itself, or \\{ for a literal brace"},
      {"data.missing", true, ExprOutcome::Kind::Reported, "expression", "there is no data block with the id `missing`",
       "add a fenced block with data=missing in its meta"},
      {"frontmatter.title", false, ExprOutcome::Kind::Reported, "expression",
       "`frontmatter.title` is not set in this file's frontmatter", "add the key to the frontmatter"},
  };
  for (const ExprCase& c : cases) {
    // Problems pile up in the checker, so each case needs a fresh fixture for the count of exactly
    // one to hold.
    CheckerFixture f;
    ExprOutcome out = read_expression(f.checker, f.node, c.source, c.as_prop);
    EXPECT_EQ(out.kind, c.kind) << c.source;
    if (c.rule.empty()) {
      EXPECT_TRUE(f.checker.problems.empty()) << c.source;
      continue;
    }
    // Fatal on purpose: the lines below index the first problem, which must exist.
    ASSERT_EQ(f.checker.problems.size(), 1u) << c.source;
    const Problem& p = f.checker.problems[0];
    EXPECT_EQ(p.rule, c.rule) << c.source;
    EXPECT_EQ(p.message, c.message) << c.source;
    EXPECT_EQ(p.fix, c.fix) << c.source;
    EXPECT_EQ(p.line, 1u);
    EXPECT_EQ(p.col, 1u);
  }
}

TEST(MdxExpression, ReferencesReportEachWrittenReference) {
  CheckerFixture f;
  f.checker.frontmatter = J(R"({"b": 1})").as_object();
  ExprOutcome out = read_expression(f.checker, f.node, "[frontmatter.a, frontmatter.b, frontmatter.a, data.x]", true);
  EXPECT_EQ(out.kind, ExprOutcome::Kind::Reported);
  // Four references are written but only three problems come out: frontmatter.b resolves, and the
  // repeated frontmatter.a is reported both times. Order follows the source, not the kind of
  // reference.
  ASSERT_EQ(f.checker.problems.size(), 3u);
  EXPECT_EQ(f.checker.problems[0].message, "`frontmatter.a` is not set in this file's frontmatter");
  EXPECT_EQ(f.checker.problems[1].message, "`frontmatter.a` is not set in this file's frontmatter");
  EXPECT_EQ(f.checker.problems[2].message, "there is no data block with the id `x`");
  EXPECT_EQ(f.checker.problems[2].fix, "add a fenced block with data=x in its meta");

  // A second fixture, because the first already holds three problems and the empty check below
  // would fail on it.
  CheckerFixture g;
  g.checker.frontmatter = J(R"({"b": 1})").as_object();
  ExprOutcome ok = read_expression(g.checker, g.node, "{v: frontmatter.b}", true);
  ASSERT_EQ(ok.kind, ExprOutcome::Kind::Value);
  EXPECT_EQ(json::write(ok.value), R"({"v":1})");
  EXPECT_TRUE(g.checker.problems.empty());
}

TEST(MdxExpression, TheBudgetProblemComesOncePerFile) {
  CheckerFixture f;
  f.checker.frontmatter = J(R"({"pair": [1, 2]})").as_object();
  f.checker.literal_nodes = 99999;
  // Each round is refused and returns Reported, but only the first adds a problem. The
  // reference_budget_reported flag on the checker is what marks it as already told.
  for (int i = 0; i < 3; ++i) {
    ExprOutcome out = read_expression(f.checker, f.node, "frontmatter.pair", true);
    EXPECT_EQ(out.kind, ExprOutcome::Kind::Reported);
  }
  ASSERT_EQ(f.checker.problems.size(), 1u);
  EXPECT_EQ(f.checker.problems[0].rule, "cap");
  EXPECT_EQ(f.checker.problems[0].message, "the references in this file read more than 100000 values");
  EXPECT_EQ(f.checker.problems[0].fix, "name less of the frontmatter or a data block");
  EXPECT_TRUE(f.checker.reference_budget_reported);
  // A literal without references still reads.
  EXPECT_EQ(read_expression(f.checker, f.node, "[1]", true).kind, ExprOutcome::Kind::Value);
}

// path is the name under which the value is checked, and failures inside the value extend it. An
// empty want means the value must pass.
struct SchemaCase {
  std::string schema;
  std::string value;
  std::string path;
  std::optional<SchemaFailure> want;
};

// Builds an expected failure as an optional, so it fits the want field directly. The address flag
// is set only in rows where a text is refused as an address.
std::optional<SchemaFailure> F(std::string path, std::string message, std::optional<std::string> fix = std::nullopt,
                               bool address = false) {
  return SchemaFailure{std::move(path), std::move(message), std::move(fix), address};
}

TEST(MdxSchema, ChecksInOrder) {
  // A suggestion appears only for a near miss: `warm` is one letter away from `warn` and gets a
  // fix, while `info` is close to none of the values and gets none.
  const std::string callout_type = R"({"type":"string","enum":["note","tip","warn","danger","success"],"default":"note"})";
  // The type is tested before the bounds, so 2.5 fails as not whole although it lies between 1 and
  // 4. 2.0 passes, as the test is on the value and not its written form.
  const std::string cols = R"({"type":"integer","minimum":1,"maximum":4})";
  const std::string text_or_list = R"({"anyOf":[{"type":"string","minLength":1,"maxLength":64},
      {"type":"array","maxItems":5000,"items":{"type":"object"}}]})";
  // A list of seven breaks only maxItems, yet the message reads `must be a string or a list (got a
  // list)`. When no alternative fits, the failure names the types wanted and drops each
  // alternative's own reason.
  const std::string y = R"({"anyOf":[{"type":"string","minLength":1,"maxLength":64},
      {"type":"array","minItems":1,"maxItems":6,"items":{"type":"string","minLength":1,"maxLength":64}}]})";
  // Used for nested paths: the index and key are appended to the starting name, giving
  // `columns[1].align`. A missing or unknown key is reported on the object that should or does
  // hold it, `columns[0]`, and a near miss such as `lable` gets a suggestion.
  const std::string columns = R"({"type":"array","maxItems":40,"items":{"type":"object","additionalProperties":false,
      "required":["key"],"properties":{"key":{"type":"string","minLength":1,"maxLength":64},
      "label":{"type":"string"},"align":{"type":"string","enum":["left","right","center"]}}}})";
  const std::string href = R"({"type":"string","x-rez-url":true})";
  const std::string bad_url = " is not an allowed address; use https:, mailto: or a project-relative path";
  // Malformed keywords are ignored rather than reported: a type of 5, a minItems of 1.5 and a
  // maxItems of -1 all let the value through. enum and const tell 1 from 1.0, though key order in
  // objects doesn't matter. A list under anyOf overrides its neighbours, so `maximum` 1 next to it
  // doesn't stop 3. An empty anyOf has no type words to join, which leaves two spaces in the
  // message. Lengths count characters, so two é's of four bytes fit a maxLength of 2.
  const std::vector<SchemaCase> cases = {
      // enum, with and without a suggestion
      {callout_type, R"("info")", "type",
       F("type", "must be one of `note`, `tip`, `warn`, `danger`, `success` (got `info`)")},
      {callout_type, R"("warm")", "type",
       F("type", "must be one of `note`, `tip`, `warn`, `danger`, `success` (got `warm`)", "use `warn`")},
      {callout_type, R"("tip")", "type", std::nullopt},
      {R"({"enum":[1,2]})", "3", "n", F("n", "must be one of `1`, `2` (got `3`)")},
      {R"({"enum":[1,2]})", "1.0", "n", F("n", "must be one of `1`, `2` (got `1.0`)")},
      // the type step before the bounds
      {cols, "5", "cols", F("cols", "must be at most 4")},
      {cols, "0", "cols", F("cols", "must be at least 1")},
      {cols, "2.5", "cols", F("cols", "must be a whole number (got a number)")},
      {cols, "2.0", "cols", std::nullopt},
      {cols, R"("2")", "cols", F("cols", "must be a whole number (got a string)")},
      {R"({"type":"number","minimum":120,"maximum":600})", "50.5", "height", F("height", "must be at least 120")},
      {R"({"type":"number","minimum":0,"maximum":1})", "1.5", "warnAt", F("warnAt", "must be at most 1")},
      {R"({"type":"number","minimum":0.5})", "0.25", "v", F("v", "must be at least 0.5")},
      {R"({"type":"boolean"})", "1", "open", F("open", "must be true or false (got a number)")},
      {R"({"type":"object"})", "[]", "args", F("args", "must be an object (got a list)")},
      {R"({"type":"array"})", "null", "xs", F("xs", "must be a list (got null)")},
      {R"({"type":"null"})", "true", "z", F("z", "must be null (got a boolean)")},
      {R"({"type":"date"})", "true", "z", std::nullopt},
      {R"({"type":5})", "true", "z", std::nullopt},
      {"[1]", "true", "z", std::nullopt},
      // anyOf: the alternatives' words, never their reasons
      {text_or_list, "42", "data", F("data", "must be a string or a list (got a number)")},
      {text_or_list, R"("sales")", "data", std::nullopt},
      {y, R"(["a","b","c","d","e","f","g"])", "y", F("y", "must be a string or a list (got a list)")},
      {R"({"anyOf":[{"type":"string"},{"type":"number"},{"type":"array"}]})", "true", "v",
       F("v", "must be a string, a number or a list (got a boolean)")},
      {R"({"anyOf":[{"type":"string"}],"minimum":5})", "3", "v", F("v", "must be a string (got a number)")},
      {R"({"anyOf":[{"type":"number"}],"maximum":1})", "3", "v", std::nullopt},
      {R"({"anyOf":[{"type":"string"},{"const":1}]})", "false", "v",
       F("v", "must be a string or a matching value (got a boolean)")},
      {R"({"anyOf":[{"type":"string"},7]})", "false", "v", std::nullopt},
      {R"({"anyOf":[]})", "false", "v", F("v", "must be  (got a boolean)")},
      {R"({"anyOf":"x","type":"string"})", "1", "v", F("v", "must be a string (got a number)")},
      // const
      {R"({"const":"a"})", R"("b")", "k", F("k", "must be `a` (got `b`)")},
      {R"({"const":{"a":[1]}})", R"({"a":[2]})", "k", F("k", "must be `{\"a\":[1]}` (got `{\"a\":[2]}`)")},
      {R"({"const":1})", "1.0", "k", F("k", "must be `1` (got `1.0`)")},
      {R"({"const":{"a":1,"b":2}})", R"({"b":2,"a":1})", "k", std::nullopt},
      // lists
      {R"({"type":"array","minItems":1})", "[]", "paths", F("paths", "needs at least 1 items")},
      {R"({"type":"array","maxItems":2})", "[1,2,3]", "xs", F("xs", "takes at most 2 items")},
      {R"({"type":"array","minItems":1.5,"maxItems":-1})", "[]", "xs", std::nullopt},
      {R"({"items":{"type":"string"}})", R"(["a",2,3])", "tags", F("tags[1]", "must be a string (got a number)")},
      {R"({"items":{"type":"string"}})", R"(["a",2])", "", F("[1]", "must be a string (got a number)")},
      // objects
      {columns, R"([{"label":"A"}])", "columns", F("columns[0]", "needs `key`")},
      {columns, R"([{"key":"a","wide":true}])", "columns", F("columns[0]", "has no `wide`")},
      {columns, R"([{"key":"a","lable":"x"}])", "columns", F("columns[0]", "has no `lable`", "did you mean `label`?")},
      {columns, R"([{"key":"a"},{"key":"b","align":"middle"}])", "columns",
       F("columns[1].align", "must be one of `left`, `right`, `center` (got `middle`)")},
      {columns, R"([{"key":""}])", "columns", F("columns[0].key", "must be at least 1 characters long")},
      {R"({"properties":{"a":{"type":"string"}}})", R"({"a":1})", "", F("a", "must be a string (got a number)")},
      {R"({"properties":{"a":{}},"additionalProperties":true})", R"({"b":1})", "o", std::nullopt},
      {R"({"properties":{"a":{}},"additionalProperties":{"type":"string"}})", R"({"b":1})", "o", std::nullopt},
      {R"({"properties":7,"additionalProperties":false})", R"({"b":1})", "o", F("o", "has no `b`")},
      {R"({"required":["a",3,"b"]})", R"({"a":1})", "o", F("o", "needs `b`")},
      {R"({"type":"object"})", R"({"anything":1})", "o", std::nullopt},
      // texts
      {R"({"type":"string","minLength":3})", R"("ab")", "of", F("of", "must be at least 3 characters long")},
      {R"({"type":"string","maxLength":2})", "\"\xC3\xA9\xC3\xA9\"", "s", std::nullopt},
      {R"({"type":"string","maxLength":2})", R"("abc")", "s", F("s", "must be at most 2 characters long")},
      {R"({"type":"string","minLength":1.5})", R"("")", "s", std::nullopt},
      {href, R"("http://x.org")", "href", F("href", "`http://x.org`" + bad_url, "write the address with https:", true)},
      {href, R"("/docs/a.md")", "href",
       F("href", "`/docs/a.md`" + bad_url, "remove the leading /; a path starts in the project's folder", true)},
      {href, R"("//cdn.org/x")", "href", F("href", "`//cdn.org/x`" + bad_url, std::nullopt, true)},
      {href, R"("ftp://x")", "href", F("href", "`ftp://x`" + bad_url, std::nullopt, true)},
      {href, R"("HTTPS://X.ORG")", "href", std::nullopt},
      {href, R"("mailto:a@b.c")", "href", std::nullopt},
      {href, R"("docs/a.mdx")", "href", std::nullopt},
      {R"({"type":"string","x-rez-url":"yes"})", R"("http://x")", "href", std::nullopt},
  };
  for (const SchemaCase& c : cases) {
    auto got = check_schema(J(c.schema), J(c.value), c.path);
    // Compares the whole failure, including fix and address flag, while the text printed on a
    // mismatch shows only the path and message that came back.
    EXPECT_EQ(got, c.want) << c.schema << " / " << c.value << " -> " << (got ? got->path + ": " + got->message : "none");
  }
}

TEST(MdxWords, TypeWordsAndValueWords) {
  // Only a type given as one known word gets its own phrase. An unknown word, a list of types, a
  // missing type or a schema that isn't an object all fall back to `a matching value`, which is
  // how a const alternative shows up in an anyOf message.
  const std::vector<std::pair<std::string, std::string>> types = {
      {R"({"type":"array"})", "a list"},         {R"({"type":"string"})", "a string"},
      {R"({"type":"number"})", "a number"},      {R"({"type":"object"})", "an object"},
      {R"({"type":"integer"})", "a whole number"}, {R"({"type":"boolean"})", "true or false"},
      {R"({"type":"null"})", "null"},            {R"({"type":"uri"})", "a matching value"},
      {R"({"type":["string"]})", "a matching value"}, {R"({})", "a matching value"},
      {R"("string")", "a matching value"},
  };
  for (const auto& [schema, word] : types) EXPECT_EQ(type_word(J(schema)), word) << schema;
  // These words fill the `got` half of a message. Whole and fractional numbers share one word, so
  // 2.5 against an integer type reads `must be a whole number (got a number)`.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"null", "null"}, {"true", "a boolean"}, {"-1", "a number"}, {"1.5", "a number"},
      {"\"\"", "a string"}, {"[]", "a list"}, {"{}", "an object"},
  };
  for (const auto& [value, word] : values) EXPECT_EQ(value_word(J(value)), word) << value;
}

TEST(MdxWords, ShowingSquashingAndNumbers) {
  // A text is shown bare, without JSON quotes, while other values are written as compact JSON.
  EXPECT_EQ(show_value(J(R"("plain text")")), "plain text");
  EXPECT_EQ(show_value(J(R"({"a": [1, 2.0], "b": null})")), R"({"a":[1,2.0],"b":null})");
  EXPECT_EQ(show_value(J(R"("line one\nline   two")")), "line one line two");
  // The cut applies only past 40 characters: 41 become 40 and an ellipsis, while exactly 40 stay
  // whole, as the next check pins.
  EXPECT_EQ(show_value(json::Value(std::string(41, 'x'))), std::string(40, 'x') + "\u2026");
  EXPECT_EQ(show_value(json::Value(std::string(40, 'x'))), std::string(40, 'x'));
  EXPECT_EQ(squash_text("  a \t\r\n b  ", 40), "a b");
  // The limit counts characters, not bytes. Each é takes two bytes, so a limit of 2 keeps four
  // bytes and never splits a character.
  EXPECT_EQ(squash_text("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9\u2026");
  EXPECT_EQ(squash_text("a\u00A0b", 40), "a\u00A0b");  // only the ASCII blanks are squashed
  EXPECT_EQ(squash_text("", 40), "");
  EXPECT_EQ(number_text(120), "120");
  EXPECT_EQ(number_text(-3), "-3");
  EXPECT_EQ(number_text(0.8), "0.8");
  // Whole values drop their fraction here, unlike in show_value, which keeps 2.0 as written. Very
  // small and large numbers are spelled out in digits, without an exponent.
  EXPECT_EQ(number_text(2.0), "2");
  EXPECT_EQ(number_text(9007199254740992.0), "9007199254740992");
  EXPECT_EQ(number_text(1e-7), "0.0000001");
  EXPECT_EQ(type_entry("string"), J(R"({"type":"string"})"));
}

TEST(MdxAddress, KindsAndFixes) {
  struct Case {
    std::string address;
    AddressKind kind;
    std::optional<std::string> fix;
  };
  const std::string leading = "remove the leading /; a path starts in the project's folder";
  // A colon marks a scheme only after a valid scheme name, so `a/b:c`, `1a:b` and `:x` are
  // relative, while `c:\x` has the scheme c and lands in other. Blanks don't hide a scheme:
  // `ht\ttps:` is read as https and `ht tp:` as http. A single leading slash or backslash gets the
  // fix about removing it, also after blanks, but a double slash gets none.
  const std::vector<Case> cases = {
      {"https://example.org", AddressKind::secure_web, std::nullopt},
      {"HTTPS://EXAMPLE.ORG", AddressKind::secure_web, std::nullopt},
      {"mailto:a@b.c", AddressKind::mail, std::nullopt},
      {"docs/a.mdx", AddressKind::relative, std::nullopt},
      {"#top", AddressKind::relative, std::nullopt},
      {"?q=1", AddressKind::relative, std::nullopt},
      {"../up.md", AddressKind::relative, std::nullopt},
      {"", AddressKind::relative, std::nullopt},
      {"http://example.org", AddressKind::plain_web, "write the address with https:"},
      {"ht tp://example.org", AddressKind::plain_web, "write the address with https:"},
      {"ht\ttps://example.org", AddressKind::secure_web, std::nullopt},
      {"ftp://x", AddressKind::other, std::nullopt},
      {"javascript:alert(1)", AddressKind::other, std::nullopt},
      {"/abs/path", AddressKind::other, leading},
      {"  /abs", AddressKind::other, leading},
      {"\\win\\path", AddressKind::other, leading},
      {"//cdn.org/x", AddressKind::other, std::nullopt},
      {"a/b:c", AddressKind::relative, std::nullopt},
      {"1a:b", AddressKind::relative, std::nullopt},
      {":x", AddressKind::relative, std::nullopt},
      {"c:\\x", AddressKind::other, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(address_kind(c.address), c.kind) << c.address;
    EXPECT_EQ(address_fix(c.address), c.fix) << c.address;
  }
  EXPECT_TRUE(address_allowed(AddressKind::relative));
  EXPECT_FALSE(address_allowed(AddressKind::plain_web));
}

TEST(MdxLines, RebuildKeepsEachLinesBreak) {
  // The samples mix LF, CRLF and a lone CR, with and without a break at the end, and the rebuilt
  // text must match byte for byte. Settling on one kind of break, or adding a final one, would
  // fail here.
  for (std::string text : {"", "a", "a\n", "a\r\nb\rc\n\nd", "\r\n\r\n", "x\r"}) {
    TextLines lines = split_lines(text);
    // lines and breaks pair up by index, so both must have the same length even when the last line
    // has no break after it.
    EXPECT_EQ(lines.lines.size(), lines.breaks.size());
    EXPECT_EQ(rebuild_lines(lines), text);
  }
  TextLines lines = split_lines("one\r\ntwo\nthree");
  ASSERT_EQ(lines.lines.size(), 3u);
  // Edits only the text of the line. Its break is stored apart, so the CRLF before it and the LF
  // after it survive the rebuild.
  lines.lines[1] = "TWO";
  EXPECT_EQ(rebuild_lines(lines), "one\r\nTWO\nthree");
}

}  // namespace
}  // namespace rez::mdx_check
