#include <gtest/gtest.h>

#include "base/testing/time_scale.hpp"

#include <chrono>
#include <random>
#include <string>

#include "ui/mdast/mdast.hpp"

namespace rez::mdast {
namespace {

// The tree as types in parentheses, with a few fields that tell nodes apart.
void shape(const Node& n, std::string& out) {
  out += n.type;
  if (n.type == "heading") out += std::to_string(n.depth);
  if (n.type == "list") out += n.ordered ? "#" : "-";
  if (n.type == "list" || n.type == "listItem") out += n.spread ? "+" : "";
  if (n.checked) out += *n.checked ? "[x]" : "[ ]";
  if (n.name) out += ":" + *n.name;
  if (n.value && (n.type == "text" || n.type == "inlineCode" || n.type == "code" || n.type.starts_with("mdx") ||
                  n.type == "yaml" || n.type == "toml" || n.type == "html")) {
    out += "=" + *n.value;
  }
  if (n.url) out += "@" + *n.url;
  if (!n.children.empty()) {
    out += "(";
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      if (i) out += " ";
      shape(n.children[i], out);
    }
    out += ")";
  }
}

std::string shape_of(std::string_view text, const Options& o) {
  Hooks h;
  h.esm = accept_esm;
  ParseResult r = parse(text, o, h);
  if (!r.ok()) return "error " + std::to_string(static_cast<int>(r.error.kind));
  std::string out;
  // The root's children only.
  for (std::size_t i = 0; i < r.tree->children.size(); ++i) {
    if (i) out += " ";
    shape(r.tree->children[i], out);
  }
  return out;
}

struct ShapeCase {
  const char* text;
  const char* shape;
};

TEST(MdastReader, MarkdownConstructs) {
  const ShapeCase cases[] = {
      {"# H *e*\n", "heading1(text=H  emphasis(text=e))"},
      {"## H ##\n", "heading2(text=H)"},
      {"#hashtag\n", "paragraph(text=#hashtag)"},
      {"T\n===\n\nU\n---\n", "heading1(text=T) heading2(text=U)"},
      {"a\nb\n", "paragraph(text=a\nb)"},
      {"a  \nb\n", "paragraph(text=a break text=b)"},
      {"a\\\nb\n", "paragraph(text=a break text=b)"},
      {"***\n", "thematicBreak"},
      {"- - -\n", "thematicBreak"},
      {"> a\nb\n", "blockquote(paragraph(text=a\nb))"},
      {"> a\n\nb\n", "blockquote(paragraph(text=a)) paragraph(text=b)"},
      {"- a\n- b\n", "list-(listItem(paragraph(text=a)) listItem(paragraph(text=b)))"},
      {"- a\n\n- b\n", "list-+(listItem(paragraph(text=a)) listItem(paragraph(text=b)))"},
      {"1. a\n2. b\n", "list#(listItem(paragraph(text=a)) listItem(paragraph(text=b)))"},
      {"- a\n  - b\n", "list-(listItem(paragraph(text=a) list-(listItem(paragraph(text=b)))))"},
      {"- a\n+ b\n", "list-(listItem(paragraph(text=a))) list-(listItem(paragraph(text=b)))"},
      {"a\n2. b\n", "paragraph(text=a\n2. b)"},
      {"```js x\ncode\n```\n", "code=code"},
      {"~~~\na\n\nb\n", "code=a\n\nb"},
      {"    code\n      more\n", "code=code\n  more"},
      {"<div>\n*a*\n</div>\n", "html=<div>\n*a*\n</div>"},
      {"<!-- c -->\nx\n", "html=<!-- c --> paragraph(text=x)"},
      {"[a]: /u \"t\"\n\n[a] [b][a] [a][] ![a]\n",
       "definition@/u paragraph(linkReference(text=a) text=  linkReference(text=b) text=  linkReference(text=a) text=  imageReference)"},
      {"[x](/u 'T') ![i](/p)\n", "paragraph(link@/u(text=x) text=  image@/p)"},
      {"[x](<a b>)\n", "paragraph(link@a b(text=x))"},
      {"[x]\n", "paragraph(text=[x])"},
      {"`a` ``b ` c``\n", "paragraph(inlineCode=a text=  inlineCode=b ` c)"},
      {"*a **b** c*\n", "paragraph(emphasis(text=a  strong(text=b) text= c))"},
      {"__a__ _b_ a_b_c\n", "paragraph(strong(text=a) text=  emphasis(text=b) text= a_b_c)"},
      {"***a***\n", "paragraph(emphasis(strong(text=a)))"},
      {"*a\n", "paragraph(text=*a)"},
      {"\\*a\\* &amp; &copy; &#65; &#x42; &bogus;\n", "paragraph(text=*a* & \xC2\xA9 A B &bogus;)"},
      {"&AMP; &Afr; &NotEqualTilde; &#0; &#xD800;\n",
       "paragraph(text=& \xF0\x9D\x94\x84 \xE2\x89\x82\xCC\xB8 \xEF\xBF\xBD \xEF\xBF\xBD)"},
      {"<https://x.y> <a@b.co>\n", "paragraph(link@https://x.y(text=https://x.y) text=  link@mailto:a@b.co(text=a@b.co))"},
      {"a <b>c</b>\n", "paragraph(text=a  html=<b> text=c html=</b>)"},
      {"~a~ ~~b~~ ~~~c~~~\n", "paragraph(delete(text=a) text=  delete(text=b) text= ~~~c~~~)"},
      {"www.x.com, http://a.b/c). me@x.org.\n",
       "paragraph(link@http://www.x.com(text=www.x.com) text=,  link@http://a.b/c(text=http://a.b/c) text=).  "
       "link@mailto:me@x.org(text=me@x.org) text=.)"},
      {"| a | b |\n|:-|-:|\n| 1 | 2 |\n",
       "table(tableRow(tableCell(text=a) tableCell(text=b)) tableRow(tableCell(text=1) tableCell(text=2)))"},
      {"p\n| a |\n| - |\n", "paragraph(text=p) table(tableRow(tableCell(text=a)))"},
      {"- [ ] a\n- [x] b\n", "list-(listItem[ ](paragraph(text=a)) listItem[x](paragraph(text=b)))"},
      {"x[^1]\n\n[^1]: note\n", "paragraph(text=x footnoteReference) footnoteDefinition(paragraph(text=note))"},
      {"x[^2]\n", "paragraph(text=x[^2])"},
      {"---\na: 1\n---\n# T\n", "yaml=a: 1 heading1(text=T)"},
      {"+++\na = 1\n+++\n", "toml=a = 1"},
      {"---\na: 1\n", "thematicBreak paragraph(text=a: 1)"},
      {"import x\n", "paragraph(text=import x)"},
  };
  for (const ShapeCase& c : cases) {
    EXPECT_EQ(shape_of(c.text, Options::markdown()), c.shape) << c.text;
  }
}

TEST(MdastReader, MdxConstructs) {
  const ShapeCase cases[] = {
      {"import {A} from \"x\"\nexport const b = 1\n\n# T\n", "mdxjsEsm=import {A} from \"x\"\nexport const b = 1 heading1(text=T)"},
      {"<A />\n", "mdxJsxFlowElement:A"},
      {"<A>\nx\n</A>\n", "mdxJsxFlowElement:A(paragraph(text=x))"},
      {"<A>\n  <B.C x=\"1\" />\n</A>\n", "mdxJsxFlowElement:A(mdxJsxFlowElement:B.C)"},
      {"<A><B /></A>\n", "mdxJsxFlowElement:A(mdxJsxFlowElement:B)"},
      {"<>\nx\n</>\n", "mdxJsxFlowElement(paragraph(text=x))"},
      {"a <b>c</b> d\n", "paragraph(text=a  mdxJsxTextElement:b(text=c) text= d)"},
      {"<b>c</b> d\n", "paragraph(mdxJsxTextElement:b(text=c) text= d)"},
      {"{a + 1}\n", "mdxFlowExpression=a + 1"},
      {"{\n  a\n}\n", "mdxFlowExpression=\n  a\n"},
      {"x {a} y\n", "paragraph(text=x  mdxTextExpression=a text= y)"},
      // Braces only: without a hook a string's brace closes the expression.
      {"x {\"}\"} y\n", "paragraph(text=x  mdxTextExpression=\" text=\"} y)"},
      {"\\{a\\} \\<b\n", "paragraph(text={a} <b)"},
      {"    # not code\n", "heading1(text=not code)"},
      {"<Chart data={[\n  1,\n  2]} />\n", "mdxJsxFlowElement:Chart"},
      {"> <A>\n> x\n> </A>\n", "blockquote(mdxJsxFlowElement:A(paragraph(text=x)))"},
      {"- <A />\n", "list-(listItem(mdxJsxFlowElement:A))"},
      {"`<a` {x}\n", "paragraph(inlineCode=<a text=  mdxTextExpression=x)"},
      {"```\n<a\n```\n", "code=<a"},
      {"---\nt: 1\n---\n<A />\n", "yaml=t: 1 mdxJsxFlowElement:A"},
      {"text\n<A />\n", "paragraph(text=text) mdxJsxFlowElement:A"},
  };
  for (const ShapeCase& c : cases) {
    EXPECT_EQ(shape_of(c.text, Options::mdx()), c.shape) << c.text;
  }
}

TEST(MdastReader, JsxAttributes) {
  ParseResult r = parse("<Callout type=\"tip &amp; more\" n={1 + 2} {...rest} flag x:y='q' />\n", Options::mdx());
  ASSERT_TRUE(r.ok());
  const Node& e = r.tree->children.at(0);
  ASSERT_EQ(e.attributes.size(), 5u);
  EXPECT_EQ(e.attributes[0].name, "type");
  EXPECT_EQ(e.attributes[0].value_kind, Attribute::ValueKind::Literal);
  EXPECT_EQ(e.attributes[0].value, "tip & more");
  EXPECT_EQ(e.attributes[1].value_kind, Attribute::ValueKind::Expression);
  EXPECT_EQ(e.attributes[1].value, "1 + 2");
  EXPECT_EQ(e.attributes[2].kind, Attribute::Kind::Expression);
  EXPECT_EQ(e.attributes[2].value, "...rest");
  EXPECT_EQ(e.attributes[3].name, "flag");
  EXPECT_EQ(e.attributes[3].value_kind, Attribute::ValueKind::None);
  EXPECT_EQ(e.attributes[4].name, "x:y");
  EXPECT_EQ(e.attributes[4].value, "q");
}

// Offsets of every node the converter and the check place problems with.
TEST(MdastReader, Positions) {
  std::string text = "---\nk: v\n---\n\n# Head\n\nSome `code` and [l](u).\n\n    ind\n\n> q\n\n<!-- c -->\n";
  ParseResult r = parse(text, Options::markdown());
  ASSERT_TRUE(r.ok());
  const auto& c = r.tree->children;
  ASSERT_EQ(c.size(), 6u);
  auto src = [&](const Node& n) { return text.substr(n.start, n.end - n.start); };
  EXPECT_EQ(src(c[0]), "---\nk: v\n---");
  EXPECT_EQ(c[0].start_line, 1u);
  EXPECT_EQ(src(c[1]), "# Head");
  EXPECT_EQ(c[1].start_line, 5u);
  EXPECT_EQ(src(c[2].children[1]), "`code`");
  EXPECT_EQ(src(c[2].children[3]), "[l](u)");
  EXPECT_EQ(src(c[3]), "    ind");
  EXPECT_EQ(c[3].start_line, 9u);
  EXPECT_EQ(src(c[4]), "> q");
  EXPECT_EQ(src(c[5]), "<!-- c -->");
  EXPECT_EQ(c[5].start_line, 13u);

  std::string mdx = "a\r\n\r\n<A b=\"1\">\r\n  x *y*\r\n</A>\r\n";
  ParseResult m = parse(mdx, Options::mdx());
  ASSERT_TRUE(m.ok());
  const Node& el = m.tree->children.at(1);
  EXPECT_EQ(el.type, "mdxJsxFlowElement");
  EXPECT_EQ(mdx.substr(el.start, el.end - el.start), "<A b=\"1\">\r\n  x *y*\r\n</A>");
  EXPECT_EQ(el.start_line, 3u);
  const Node& em = el.children.at(0).children.at(1);
  EXPECT_EQ(mdx.substr(em.start, em.end - em.start), "*y*");
  EXPECT_EQ(em.start_line, 4u);
}

struct ErrorCase {
  const char* text;
  ErrorKind kind;
  std::size_t offset;
  const char* tag;
  LtNote note;
};

TEST(MdastReader, TypedFailures) {
  const ErrorCase cases[] = {
      {"<Callout>\nx\n", ErrorKind::UnclosedTag, 0, "<Callout>", LtNote::None},
      {"a <b>c\n", ErrorKind::UnclosedTag, 2, "<b>", LtNote::None},
      {"> <A>\n\nx\n", ErrorKind::UnclosedTag, 2, "<A>", LtNote::None},
      {"<A>\n</B>\n", ErrorKind::WrongClosingTag, 4, "<A>", LtNote::None},
      {"</B>\n", ErrorKind::ClosingTagClosesNothing, 1, "", LtNote::None},
      {"a </b>\n", ErrorKind::ClosingTagClosesNothing, 3, "", LtNote::None},
      {"a {b\n", ErrorKind::OpenExpression, 2, "", LtNote::None},
      {"{\n", ErrorKind::OpenExpression, 0, "", LtNote::None},
      {"a < b\n", ErrorKind::LtBeforeName, 3, "", LtNote::None},
      {"a <1\n", ErrorKind::LtBeforeName, 3, "", LtNote::None},
      {"<!-- c -->\n", ErrorKind::LtBeforeName, 1, "", LtNote::Comment},
      {"<https://x.y>\n", ErrorKind::LtBeforeName, 7, "", LtNote::Autolink},
      {"x <a@b.c>\n", ErrorKind::LtBeforeName, 4, "", LtNote::Autolink},
      {"x\n\n<Callout", ErrorKind::EndOfFileInTag, 11, "", LtNote::None},
      {"a <b c=\"d\n", ErrorKind::EndOfFileInTag, 9, "", LtNote::None},
      {"<a b=c />\n", ErrorKind::Other, 5, "", LtNote::None},
      {"> <A\nb />\n", ErrorKind::Other, 2, "", LtNote::None},
      {"- {a\nb}\n", ErrorKind::Other, 2, "", LtNote::None},
  };
  for (const ErrorCase& c : cases) {
    ParseResult r = parse(c.text, Options::mdx());
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error.kind, c.kind) << c.text;
    EXPECT_EQ(r.error.offset.value_or(99), c.offset) << c.text;
    EXPECT_EQ(r.error.tag, c.tag) << c.text;
    EXPECT_EQ(r.error.note, c.note) << c.text;
  }
  ParseResult wrong = parse("<A>\n</B>\n", Options::mdx());
  EXPECT_EQ(wrong.error.closing, "</B>");
  EXPECT_EQ(wrong.error.tag_offset, 0u);
  ParseResult other = parse("<a b=c />\n", Options::mdx());
  EXPECT_FALSE(other.error.detail.empty());
}

TEST(MdastReader, ExpressionHook) {
  // Not yet at the first balancing brace: the reader reads on.
  int calls = 0;
  Hooks h;
  h.expression = [&](std::string_view text, ExpressionKind) {
    ++calls;
    HookVerdict v;
    if (text == "a") v.answer = HookAnswer::NotYet;
    return v;
  };
  ParseResult r = parse("x {a} b} y\n", Options::mdx(), h);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.tree->children[0].children[1].value, "a} b");
  EXPECT_EQ(calls, 2);
  // An error answer fails the reading with the hook's kind, at its offset.
  Hooks refuse;
  refuse.expression = [](std::string_view, ExpressionKind kind) {
    HookVerdict v;
    if (kind == ExpressionKind::AttributeValue) {
      v.answer = HookAnswer::Error;
      v.failure = static_cast<int>(ErrorKind::EmptyExpression);
    }
    return v;
  };
  ParseResult e = parse("<A b={} />\n", Options::mdx(), refuse);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error.kind, ErrorKind::EmptyExpression);
  EXPECT_EQ(e.error.offset, 6u);
  EXPECT_EQ(accept_esm("import nonsense").answer, HookAnswer::Ok);
}

TEST(MdastReader, NestingIsBounded) {
  Options o = Options::mdx();
  o.max_nesting = 20;
  ParseResult q = parse(std::string(30, '>') + " x\n", o);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error.kind, ErrorKind::TooDeep);
  std::string tags;
  for (int i = 0; i < 30; ++i) tags += "<A>";
  for (int i = 0; i < 30; ++i) tags += "</A>";
  EXPECT_EQ(parse(tags + "\n", o).error.kind, ErrorKind::TooDeep);
  EXPECT_EQ(parse(std::string(40, '*') + "a" + std::string(40, '*') + "\n", o).error.kind, ErrorKind::TooDeep);
  EXPECT_TRUE(parse(std::string(10, '>') + " x\n", o).ok());
  // And so is the number of nodes.
  Options small = Options::markdown();
  small.max_nodes = 100;
  std::string many;
  for (int i = 0; i < 60; ++i) many += "*a* ";
  ParseResult big = parse(many + "\n", small);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error.kind, ErrorKind::TooLarge);
  std::string head = "|", rule = "|";
  for (int i = 0; i < 200; ++i) {
    head += "a|";
    rule += "-|";
  }
  std::string cells = head + "\n" + rule + "\n";
  EXPECT_EQ(parse(cells, small).error.kind, ErrorKind::TooLarge);
  EXPECT_TRUE(parse("*a* *b*\n", small).ok());
}

// Hostile texts: each reading ends, within a bound, with a tree or a typed
// failure.
TEST(MdastReader, HostileTextsStayBounded) {
  std::string nested_items;
  for (int i = 0; i < 5000; ++i) nested_items += "- ";
  nested_items += "x\n";
  std::string tags;
  for (int i = 0; i < 10000; ++i) tags += "<A>";
  std::string emphasis = std::string(3000, '*') + "a" + std::string(3000, '*');
  std::string mixed;
  for (int i = 0; i < 1500; ++i) mixed += "*_";
  mixed += "a";
  for (int i = 0; i < 1500; ++i) mixed += "_*";
  std::string ticks;
  for (int i = 1; i < 2000; ++i) ticks += std::string(static_cast<std::size_t>(i), '`') + " ";
  std::string links;
  for (int i = 0; i < 30000; ++i) links += "[a](";
  std::string comments;
  for (int i = 0; i < 50000; ++i) comments += "<!--";
  std::mt19937 rng(7);
  std::string random_bytes(1536 * 1024, '\0');
  for (char& c : random_bytes) c = static_cast<char>(rng() & 0xFF);
  std::string random_md(1536 * 1024, '\0');
  const char alphabet[] = "<>{}[]()*_~`!\\&#-+|:. \n\tab1\"'/@";
  for (char& c : random_md) c = alphabet[rng() % (sizeof alphabet - 1)];
  std::string definitions;
  for (int i = 0; i < 100000; ++i) definitions += "[a]: b\n\n";
  std::string destinations;
  for (int i = 0; i < 100000; ++i) destinations += "[a](<";
  const std::string texts[] = {
      std::string(5000, '>') + " x\n", nested_items, tags, std::string(30000, '['), std::string(100000, '{'),
      emphasis, mixed, ticks, links, comments, random_bytes, random_md, definitions, destinations,
      "http://a.b/" + std::string(200000, ')') + "\n",
  };
  for (const std::string& t : texts) {
    for (const Options& o : {Options::markdown(), Options::mdx()}) {
      auto start = std::chrono::steady_clock::now();
      ParseResult r = parse(t, o);
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      EXPECT_LT(ms, 2000.0 * testing::kTimeScale) << t.substr(0, 40);
      if (!r.ok()) EXPECT_LE(r.error.offset.value_or(0), t.size());
    }
  }
}

}  // namespace
}  // namespace rez::mdast
