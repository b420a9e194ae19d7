// The converter's tree pass and HTML conversion over hand-built Markdown
// trees: the edits they record, applied, and the notes and items they add.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "ui/mdast/mdast.hpp"
#include "ui/mdx_check/contract.hpp"
#include "ui/mdx_convert/html.hpp"
#include "ui/mdx_convert/steps.hpp"
#include "ui/mdx_convert/walk.hpp"

namespace rez::mdx_convert {
namespace {

// One contract, built on first use and shared by the tests. A key is a tag that may stay as HTML
// and its array holds the attributes that may stay on it: `<details open class="x">` keeps `open`
// and loses `class`, while a `<div>`, which has no key, is removed.
const mdx_check::MdxContract& test_contract() {
  static const mdx_check::MdxContract c = [] {
    mdx_check::MdxContract m;
    m.tags = *json::parse(R"({"details":["open"],"summary":[],"kbd":[],"sub":[],"sup":[],"br":[],"mark":[]})");
    return m;
  }();
  return c;
}

// Offsets are bytes of the source text and `end` is one past the last byte. `has_position` keeps
// its default, so a test that wants a node without a position has to clear it afterwards.
mdast::Node walk_node(std::string type, std::size_t start, std::size_t end, std::vector<mdast::Node> children = {}) {
  mdast::Node n;
  n.type = std::move(type);
  n.start = start;
  n.end = end;
  n.children = std::move(children);
  return n;
}

// The node of `type` over the first `piece` in `text` at or after `from`.
mdast::Node walk_over(std::string_view text, std::string type, std::string_view piece, std::size_t from = 0,
                      std::vector<mdast::Node> children = {}) {
  // `from` picks a later copy of a repeated piece: in the autolink test a search for " " from 9
  // passes the space at 7 and finds the one after the second link. A missing piece is reported
  // without ending the test, because gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  const std::size_t at = text.find(piece, from);
  EXPECT_NE(at, std::string_view::npos) << piece;
  return walk_node(std::move(type), at, at + piece.size(), std::move(children));
}

// The root spans the whole text, trailing newline included, while the blocks inside it stop before
// that newline.
mdast::Node walk_root(std::string_view text, std::vector<mdast::Node> children) {
  return walk_node("root", 0, text.size(), std::move(children));
}

// The inline content of `text` from `from` to `to` as the Markdown reader
// gives it: an html node per tag, comment or declaration, text between.
std::vector<mdast::Node> inline_nodes(std::string_view text, std::size_t from, std::size_t to) {
  std::vector<mdast::Node> out;
  // The tokens count their offsets from the cut piece, so `from` is added to get back to offsets
  // of the whole text. For "*a <wbr>*" with 1 and 8 the piece is "a <wbr>", which gives a text
  // node [1, 3) and an html node [3, 8).
  for (const auto& t : html_tokens(text.substr(from, to - from)))
    out.push_back(
        walk_node(t.kind == HtmlToken::Kind::Text ? "text" : "html", from + t.offset, from + t.offset + t.length));
  return out;
}

// A text of one top-level paragraph whose inline HTML is read as the reader
// does.
mdast::Node paragraph_root(std::string_view text) {
  // The paragraph ends at its last visible byte, so an edit made at its end lands before the
  // closing newline.
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '\n') --end;
  return walk_root(text, {walk_node("paragraph", 0, end, inline_nodes(text, 0, end))});
}

// The results are copied out of the state, which lives only as long as the call to walk_run.
struct Converted {
  std::string text;
  std::vector<ConvertChange> changes;
  std::vector<UnconvertedItem> unconverted;
};

// Runs the steps in the order they depend on. The walk only records edits, merge_first_letters has
// to come before apply_edits so that its letters reach the text, and dropped tags become
// unconverted items only in report_dropped_tags, so the lists are copied after it.
Converted walk_run(std::string_view text, const mdast::Node& root) {
  ConvertState st(text, test_contract());
  walk(st, root, "none");
  merge_first_letters(st);
  Converted c;
  c.text = apply_edits(st);
  report_dropped_tags(st);
  c.changes = st.changes;
  c.unconverted = st.unconverted;
  return c;
}

std::string walk_notes(const Converted& c) {
  std::string out;
  for (const auto& ch : c.changes) out += std::to_string(ch.line) + " " + ch.kind + ": " + ch.note + "\n";
  for (const auto& u : c.unconverted) out += std::to_string(u.line) + " ! " + u.what + ": " + u.why + "\n";
  return out;
}

// One block of HTML at the root: the whole text is the node.
Converted html_block(std::string_view text) {
  // The node leaves out trailing newlines, so the expected texts show only what the conversion
  // itself adds or removes.
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '\n') --end;
  return walk_run(text, walk_root(text, {walk_node("html", 0, end)}));
}

TEST(MdxConvertWalk, LinesAndNewlineOfTheState) {
  ConvertState lf("a\nb\n\nc", test_contract());
  EXPECT_EQ(lf.newline, "\n");
  EXPECT_EQ(lf.line_of(0), 1u);
  EXPECT_EQ(lf.line_of(1), 1u);
  EXPECT_EQ(lf.line_of(2), 2u);
  EXPECT_EQ(lf.line_of(4), 3u);
  EXPECT_EQ(lf.line_of(5), 4u);
  EXPECT_EQ(lf.line_start_of(6), 5u);
  ConvertState crlf("a\rb\r\nc", test_contract());
  EXPECT_EQ(crlf.newline, "\r\n");
  EXPECT_EQ(crlf.line_of(2), 1u);  // a lone carriage return ends no line here
}

TEST(MdxConvertWalk, FrontMatterValuesQuoted) {
  const std::string one = "---\ntitle: Part one: the start\n---\n";
  // The yaml node stops before the last line break, hence one byte less here and two for the CRLF
  // text below.
  auto c = walk_run(one, walk_root(one, {walk_node("yaml", 0, one.size() - 1)}));
  EXPECT_EQ(c.text, "---\ntitle: \"Part one: the start\"\n---\n");
  EXPECT_EQ(walk_notes(c), "2 frontmatter: 1 value quoted (a plain YAML value cannot hold `: `)\n");

  const std::string two =
      "---\r\nkind: doc\r\ntitle: \"a: b\"\r\ntags: [a: b]\r\nurl: x\r\nx:a: b\r\nnote: see # here\r\n"
      "a.b_c-d: x: y\r\n  nested: x: y\r\nq: say \"hi\": \\o/\r\nend: with colon:\r\n---\r\n";
  c = walk_run(two, walk_root(two, {walk_node("yaml", 0, two.size() - 2)}));
  EXPECT_EQ(c.text,
            "---\r\nkind: doc\r\ntitle: \"a: b\"\r\ntags: [a: b]\r\nurl: x\r\nx:a: b\r\nnote: \"see # here\"\r\n"
            "a.b_c-d: \"x: y\"\r\n  nested: x: y\r\nq: \"say \\\"hi\\\": \\\\o/\"\r\nend: \"with colon:\"\r\n---\r\n");
  EXPECT_EQ(walk_notes(c), "7 frontmatter: 4 values quoted (a plain YAML value cannot hold `: `)\n");
}

TEST(MdxConvertWalk, CodeSpansJoinedOnOneLine) {
  const std::string top = "a `x\n<b>` c\n";
  // Cuts out the first code span, both backticks included. In "a `x\n<b>` c" they stand at 2 and
  // 8, so the piece is 7 bytes long.
  const auto span = [](std::string_view t, std::size_t from = 0) {
    return walk_over(t, "inlineCode",
                     t.substr(t.find('`', from), t.find('`', t.find('`', from) + 1) - t.find('`', from) + 1));
  };
  auto c = walk_run(top, walk_root(top, {walk_over(top, "paragraph", "a `x\n<b>` c", 0, {span(top)})}));
  EXPECT_EQ(c.text, "a `x <b>` c\n");
  EXPECT_EQ(walk_notes(c),
            "1 code: a code span over several lines, one starting with `<` or `{`, written on one line\n");

  // No line of this span starts with `<` or `{`, so its line break stays and the text comes back
  // unchanged.
  const std::string plain = "a `x\ny` c\n";
  EXPECT_EQ(walk_run(plain, walk_root(plain, {walk_over(plain, "paragraph", "a `x\ny` c", 0, {span(plain)})})).text,
            plain);

  // Inside a quote the next line of the span begins with a `>` marker, which a plain join would
  // pull into the code, so this span is left as written.
  const std::string quoted = "> a `x\n> <b>` c\n";
  auto q = walk_over(quoted, "blockquote", quoted.substr(0, quoted.size() - 1), 0,
                     {walk_over(quoted, "paragraph", "a `x\n> <b>` c", 0, {span(quoted)})});
  EXPECT_EQ(walk_run(quoted, walk_root(quoted, {q})).text, quoted);

  // In a list item the two spaces of indent go together with the line break, leaving one space
  // between `x` and `<b>`.
  const std::string item = "- a `x\n  <b>` c\n";
  auto li = walk_over(item, "list", item.substr(0, item.size() - 1), 0,
                      {walk_over(item, "listItem", item.substr(0, item.size() - 1), 0,
                                 {walk_over(item, "paragraph", "a `x\n  <b>` c", 0, {span(item)})})});
  EXPECT_EQ(walk_run(item, walk_root(item, {li})).text, "- a `x <b>` c\n");
}

TEST(MdxConvertWalk, IndentedCodeFenced) {
  // MDX has no indented code, so the block would be read as ordinary text. Each line loses its
  // four spaces and a fence is put around the block.
  const std::string two = "    a\n    b\n";
  auto c = walk_run(two, walk_root(two, {walk_node("code", 0, two.size() - 1)}));
  EXPECT_EQ(c.text, "```\na\nb\n```\n");
  EXPECT_EQ(walk_notes(c), "1 code: indented code (2 lines) fenced\n");

  // The fence must be longer than the longest run of backticks inside, or the content would close
  // it: four inside give five outside. A tab counts as the indent, and the blank line in the
  // middle is one of the three lines counted.
  const std::string ticks = "x\n\n    ````js\n\n\tz\n";
  c = walk_run(ticks, walk_root(ticks, {walk_over(ticks, "code", "    ````js\n\n\tz")}));
  EXPECT_EQ(c.text, "x\n\n`````\n````js\n\nz\n`````\n");
  EXPECT_EQ(walk_notes(c), "3 code: indented code (3 lines) fenced\n");

  // The added fence lines end in CRLF like the rest of the text.
  const std::string crlf = "Text\r\n\r\n    code\r\n";
  c = walk_run(crlf, walk_root(crlf, {walk_over(crlf, "code", "    code")}));
  EXPECT_EQ(c.text, "Text\r\n\r\n```\r\ncode\r\n```\r\n");
  EXPECT_EQ(walk_notes(c), "3 code: indented code (1 line) fenced\n");

  // The node starts after the `> ` of its first line. Both fence lines repeat that marker, since a
  // fence without it would fall outside the quote.
  const std::string quoted = "> x\n>\n>     a\n>\n>     b\n";
  auto q = walk_over(quoted, "blockquote", quoted.substr(0, quoted.size() - 1), 0,
                     {walk_over(quoted, "code", "    a\n>\n>     b")});
  EXPECT_EQ(walk_run(quoted, walk_root(quoted, {q})).text, "> x\n>\n> ```\n> a\n>\n> b\n> ```\n");

  // The first code line has two spaces before the node begins. With those taken off the second
  // line, a space and a tab remain, which is neither four spaces nor a leading tab, so the whole
  // block stays untouched and is listed for work by hand.
  const std::string mixed = "- x\n\n      a\n   \tb\n";
  auto l =
      walk_over(mixed, "list", mixed.substr(0, mixed.size() - 1), 0, {walk_over(mixed, "code", "    a\n   \tb", 4)});
  c = walk_run(mixed, walk_root(mixed, {l}));
  EXPECT_EQ(c.text, mixed);
  EXPECT_EQ(walk_notes(c), "3 ! indented code: a line is not indented by four spaces; fence it by hand\n");

  const std::string markers = "> x\n>\n>     a\n- b\n";
  q = walk_over(markers, "blockquote", "> x\n>\n>     a", 0, {walk_over(markers, "code", "    a\n- b")});
  c = walk_run(markers, walk_root(markers, {q}));
  EXPECT_EQ(c.text, markers);
  EXPECT_EQ(walk_notes(c),
            "3 ! indented code: its lines are not under the same list or quote markers; fence it by hand\n");

  // A code node that already has a fence is not fenced again, and the four spaces inside it are
  // content.
  const std::string fenced = "```\n    x\n```\n";
  EXPECT_EQ(walk_run(fenced, walk_root(fenced, {walk_node("code", 0, fenced.size() - 1)})).text, fenced);
}

TEST(MdxConvertWalk, AutolinksWrittenAsLinks) {
  // MDX takes `<` as the start of a tag, so the angle form must go. The mail address gains
  // `mailto:` in its target only, and an address that already has a scheme gets no second one. The
  // brace is escaped as `\{` in the label but percent-encoded in the target. The bare address has
  // no angle brackets and stays.
  const std::string text = "<a@b.c> <https://x.y/{a}> <mailto:q@r.s> https://bare.example\n";
  auto p = walk_node("paragraph", 0, text.size() - 1,
                     {walk_over(text, "link", "<a@b.c>"), walk_over(text, "text", " "),
                      walk_over(text, "link", "<https://x.y/{a}>"), walk_over(text, "text", " ", 9),
                      walk_over(text, "link", "<mailto:q@r.s>"), walk_over(text, "link", "https://bare.example")});
  auto c = walk_run(text, walk_root(text, {p}));
  EXPECT_EQ(c.text,
            "[a@b.c](mailto:a@b.c) [https://x.y/\\{a}](https://x.y/%7Ba%7D) [mailto:q@r.s](mailto:q@r.s) "
            "https://bare.example\n");
  EXPECT_EQ(walk_notes(c),
            "1 autolink: <a@b.c> written as a link\n1 autolink: <https://x.y/{a}> written as a link\n"
            "1 autolink: <mailto:q@r.s> written as a link\n");
}

TEST(MdxConvertWalk, FirstLettersOfTopLevelImportAndExport) {
  // `top` false puts the paragraph in a list item, where `export` needs no change. A match needs
  // the whole word, so `important` and `export_x` are left alone. The letter becomes its character
  // reference, 105 for `i` and 101 for `e`, so it still displays as the letter while the line no
  // longer begins with the keyword.
  const struct {
    std::string_view text, out;
    bool top = true;
  } cases[] = {
      {"import rules\n", "&#105;mport rules\n"},
      {"export\n", "&#101;xport\n"},
      {"export", "&#101;xport"},
      {"important\n", "important\n"},
      {"export_x\n", "export_x\n"},
      {"import {x}\n", "&#105;mport \\{x}\n"},
      {"export it\n", "export it\n", false},
  };
  for (const auto& c : cases) {
    // One case has no final newline, so the end is worked out for each text.
    const std::size_t end = c.text.ends_with('\n') ? c.text.size() - 1 : c.text.size();
    auto p = walk_node("paragraph", 0, end, {walk_node("text", 0, end)});
    auto tree = c.top ? walk_root(c.text, {p})
                      : walk_root(c.text, {walk_node("list", 0, end, {walk_node("listItem", 0, end, {p})})});
    const auto got = walk_run(c.text, tree);
    EXPECT_EQ(got.text, c.out) << c.text;
  }
  // Two edits meet in one paragraph, the letter at offset 0 and the brace at 7, and each leaves a
  // note of its own.
  const std::string text = "import {x}\n";
  const auto got = walk_run(text, paragraph_root(text));
  EXPECT_EQ(walk_notes(got),
            "1 esm: a paragraph starting with `import` would be read as code; its first letter is written as &#105;\n"
            "1 escape: 1 bare `<` or `{` escaped\n");
}

TEST(MdxConvertWalk, TextEscapedAsWritten) {
  // Only the bare `<` and `{` gain a backslash. The `<` that already has one, the `&lt;` and the
  // closing brace stay, so the count is 2.
  const std::string text = "a < b and {x} \\< &lt;\n";
  auto c = walk_run(text, paragraph_root(text));
  EXPECT_EQ(c.text, "a \\< b and \\{x} \\< &lt;\n");
  EXPECT_EQ(walk_notes(c), "1 escape: 2 bare `<` or `{` escaped\n");
}

TEST(MdxConvertHtmlConversion, FormattingTagsBecomeMarks) {
  // A mark is written only where Markdown would read it as one. `** x` cannot open before a space,
  // nor can `a**(` between a letter and punctuation, so those tags go and their text stays.
  // `(**x**)` works, and backticks have no such rule, so `<tt>(</tt>` becomes code. An empty pair
  // vanishes, and tag names match in any case.
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"x <b>bold</b> y", "x **bold** y"},
      {"a<b>b</b>c", "a**b**c"},
      {"a <b> x</b>", "a  x"},
      {"a<b>(x)</b>", "a(x)"},
      {"x <em>e</em> <strike>s</strike> <del>d</del> <strong>s</strong> <i>i</i> <s>s</s>",
       "x *e* ~~s~~ ~~d~~ **s** *i* ~~s~~"},
      {"<code>x</code> <tt>(</tt>", "`x` `(`"},
      {"<b></b>x", "x"},
      {"(<b>x</b>)", "(**x**)"},
      {"<b><i>x</i></b>", "***x***"},
      {"<B>x</B >", "**x**"},
  };
  for (const auto& c : cases) EXPECT_EQ(walk_run(c.in, paragraph_root(c.in)).text, c.out) << c.in;

  auto c = walk_run("x <b>bold</b> y", paragraph_root("x <b>bold</b> y"));
  EXPECT_EQ(walk_notes(c), "1 html: `<b>` written as Markdown\n");
  c = walk_run("a\n<b> x</b>", paragraph_root("a\n<b> x</b>"));
  EXPECT_EQ(walk_notes(c),
            "2 ! <b> next to punctuation or a space: Markdown would not read the mark here, so the tag was removed and "
            "its text kept\n");
  // No closing tag within 8192 bytes.
  const std::string far = "<b>x" + std::string(8200, 'y') + "</b>";
  // With 8201 bytes between the tags no pair is found. The opening and the closing tag are both
  // removed and no mark is written.
  EXPECT_EQ(walk_run(far, paragraph_root(far)).text, "x" + std::string(8200, 'y'));
}

TEST(MdxConvertHtmlConversion, LinksImagesAndBlocks) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"<a href=\"docs/a b.md\">text</a>", "[text](docs/a%20b.md)"},
      {"<a name=\"x\">text</a>", "text"},
      {"<a/>x</a>", "x"},
      {"<img src=\"p.png\" alt=\"a [b]\">", "![a \\[b\\]](p.png)"},
      {"<img alt=\"x\">", ""},
      {"<IMG SRC=\"a(1).png\" ALT=\"{x}\">", "![\\{x}](a%281%29.png)"},
      {"<br>", "<br />"},
      {"<details open class=\"x\">", "<details open>"},
      {"<kbd>Ctrl</kbd>", "<kbd>Ctrl</kbd>"},
      {"<!-- a */ b -->", "{/* a * / b */}"},
      {"<style>p{}</style>x", "x"},
      {"<span>s</span><u>u</u>", "su"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_block(c.in).text, c.out) << c.in;

  EXPECT_EQ(html_block("<h2>Title</h2>").text, "## Title");
  EXPECT_EQ(html_block("<ul>\n<li>a</li>\n</ul>\n<hr>").text, "\n- a\n\n\n---");
  // The indent before the inner tags is removed with them. Were it kept, `x` would stand four
  // spaces in, which Markdown can read as indented code.
  EXPECT_EQ(html_block("<div>\n    <p>x</p>\n    </div>").text, "\nx\n");
  // A heading inside a paragraph is dropped and counted.
  const auto inl = walk_run("a <h2>T</h2> b", paragraph_root("a <h2>T</h2> b"));
  EXPECT_EQ(inl.text, "a T b");
  EXPECT_EQ(walk_notes(inl),
            "1 ! <h2> (1\u00D7, first `<h2>`): not a tag REZ's MDX allows; the tag was removed and the "
            "text inside it kept\n");

  auto c = html_block("<br>");
  // A kept `<br>` is still rewritten, because MDX follows JSX and wants each tag closed.
  EXPECT_EQ(walk_notes(c), "1 html: `<br>` kept as `<br />`\n");
  c = html_block("<details open class=\"x\">");
  // One tag can give both kinds of result: a change for the form that was kept and an item for the
  // attribute that was lost.
  EXPECT_EQ(walk_notes(c),
            "1 html: `<details open class=\"x\">` kept as `<details open>`\n"
            "1 ! class on <details>: an attribute the contract does not allow on this tag; it was removed\n");
  c = html_block("<!-- a */ b -->");
  EXPECT_EQ(walk_notes(c), "1 comment: an HTML comment written as {/* */}\n");
  c = html_block("<style>\np{}\n</style>\n<!DOCTYPE html>");
  EXPECT_EQ(walk_notes(c),
            "1 ! <style> (1\u00D7, first `<style>`): not a tag REZ's MDX allows; the tag was removed and "
            "the text inside it kept\n"
            "4 ! <!DOCTYPE html>: not a tag REZ's MDX allows; the tag was removed and the text inside it "
            "kept\n");
}

TEST(MdxConvertHtmlConversion, DroppedTagsCountedOncePerName) {
  std::string text;
  // Each block is followed by two newlines, which is why the loop below moves on by `end + 2`.
  for (int i = 0; i < 5; ++i) text += "<div class=\"c" + std::to_string(i) + "\">x</div>\n\n";
  std::vector<mdast::Node> blocks;
  std::size_t from = 0;
  for (int i = 0; i < 5; ++i) {
    const std::size_t end = text.find('\n', from);
    blocks.push_back(walk_node("html", from, end));
    from = end + 2;
  }
  auto c = walk_run(text, walk_root(text, blocks));
  ASSERT_EQ(c.unconverted.size(), 1u) << walk_notes(c);
  EXPECT_EQ(c.unconverted[0].line, 1u);
  // Five opening and five closing tags share one entry, so the count is 10, and the text shown is
  // that of the first tag met.
  EXPECT_EQ(c.unconverted[0].what, "<div> (10\u00D7, first `<div class=\"c0\">`)");
}

TEST(MdxConvertHtmlConversion, DroppedInlineTagTakesTheSpaceBeforeAMark) {
  // `*a *` would not close the emphasis, because a closing mark cannot follow a space. The space
  // at 2 therefore goes together with the tag at [3, 8).
  const std::string text = "*a <wbr>*\n";
  const auto inner = inline_nodes(text, 1, 8);
  auto p = walk_node("paragraph", 0, 9, {walk_node("emphasis", 0, 9, inner)});
  EXPECT_EQ(walk_run(text, walk_root(text, {p})).text, "*a*\n");
  // An earlier edit reaching past the space keeps it.
  const std::string reached = "*{ <wbr>*\n";
  // Here one text node [1, 3) holds both the brace and the space after it, and the space stays in
  // the result once the brace has been escaped.
  auto p2 =
      walk_node("paragraph", 0, 9, {walk_node("emphasis", 0, 9, {walk_node("text", 1, 3), walk_node("html", 3, 8)})});
  EXPECT_EQ(walk_run(reached, walk_root(reached, {p2})).text, "*\\{ *\n");
}

TEST(MdxConvertHtmlConversion, MarkForTagAndDroppedNotes) {
  EXPECT_EQ(mark_for_tag("b"), "**");
  EXPECT_EQ(mark_for_tag("strong"), "**");
  EXPECT_EQ(mark_for_tag("em"), "*");
  EXPECT_EQ(mark_for_tag("i"), "*");
  EXPECT_EQ(mark_for_tag("strike"), "~~");
  EXPECT_EQ(mark_for_tag("code"), "`");
  // The backtick is the answer for every name not matched, so a caller must already know that the
  // tag is a formatting one.
  EXPECT_EQ(mark_for_tag("anything"), "`");
  ConvertState st("", test_contract());
  // Entries are keyed by the exact name, so `p` and `P` stay apart. The second `<p>` only raises
  // the count, while the line and the sample text remain those of the first call.
  note_dropped_tag(st, 3, "p", "<p>");
  note_dropped_tag(st, 5, "p", "<p class=x>");
  note_dropped_tag(st, 6, "P", "<P>");
  ASSERT_EQ(st.dropped_tags.size(), 2u);
  EXPECT_EQ(st.dropped_tags[0].count, 2u);
  EXPECT_EQ(st.dropped_tags[0].line, 3u);
  EXPECT_EQ(st.dropped_tags[0].first, "<p>");
  EXPECT_EQ(st.dropped_tags[1].name, "P");
}

TEST(MdxConvertWalk, KindsLeftAloneAndNodesWithoutPosition) {
  const std::string text = "$x<y$ [a]: <u>\n";
  // This node covers the `<` at offset 2, which would be escaped in an ordinary text node. With
  // `has_position` cleared its offsets mean nothing, so no edit may come from it.
  auto lone = walk_node("text", 0, 5);
  lone.has_position = false;
  // Math, link definitions and TOML front matter hold `<` that is not markup, so nothing below
  // them is edited.
  auto tree = walk_root(text, {walk_node("paragraph", 0, 5, {walk_node("inlineMath", 0, 5), lone}),
                               walk_node("definition", 6, 14), walk_node("toml", 0, 5)});
  const auto c = walk_run(text, tree);
  EXPECT_EQ(c.text, text);
  EXPECT_TRUE(c.changes.empty());
}

}  // namespace
}  // namespace rez::mdx_convert
