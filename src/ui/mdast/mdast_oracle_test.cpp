// The reader's block and inline structure against cmark-gfm's, on a corpus
// of plain Markdown. cmark-gfm is a test oracle only; without it on PATH
// the test is skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

#include "ui/mdast/mdast.hpp"

namespace rez::mdast {
namespace {

struct XmlNode {
  std::string name;
  std::map<std::string, std::string> attrs;
  std::string text;
  std::vector<XmlNode> children;
};

std::string xml_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    std::size_t e = s.find(';', i);
    std::string_view ent = s.substr(i + 1, e - i - 1);
    if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "amp") out += '&';
    else if (ent == "quot") out += '"';
    else if (ent == "apos") out += '\'';
    else out += std::string(s.substr(i, e - i + 1));
    i = e;
  }
  return out;
}

// cmark's XML is regular: one element per tag, text only in leaves.
std::size_t read_xml(std::string_view s, std::size_t i, XmlNode& node) {
  // at "<name"
  std::size_t e = s.find_first_of(" />", i + 1);
  node.name = std::string(s.substr(i + 1, e - i - 1));
  i = e;
  while (s[i] == ' ') {
    while (s[i] == ' ') ++i;
    if (s[i] == '/' || s[i] == '>') break;
    --i;
    std::size_t eq = s.find('=', i);
    std::string key(s.substr(i + 1, eq - i - 1));
    std::size_t q = s.find('"', eq + 2);
    node.attrs[key] = xml_decode(s.substr(eq + 2, q - eq - 2));
    i = q + 1;
  }
  if (s.compare(i, 2, "/>") == 0) return i + 2;
  ++i;  // '>'
  while (true) {
    std::size_t lt = s.find('<', i);
    std::string_view between = s.substr(i, lt - i);
    if (s.compare(lt, 2, "</") == 0) {
      node.text += xml_decode(between);
      return s.find('>', lt) + 1;
    }
    XmlNode child;
    i = read_xml(s, lt, child);
    node.children.push_back(std::move(child));
  }
}

std::string cmark_plain(const XmlNode& n) {
  if (n.name == "text" || n.name == "code") return n.text;
  if (n.name == "softbreak") return "\n";
  if (n.name == "linebreak") return "\n";
  std::string s;
  for (const XmlNode& c : n.children) s += cmark_plain(c);
  return s;
}

std::string cmark_inline(const XmlNode& n) {
  const std::string& k = n.name;
  if (k == "text") return n.text;
  if (k == "softbreak") return "\n";
  if (k == "linebreak") return "<br>";
  if (k == "code") return "`" + n.text + "`";
  if (k == "html_inline") return n.text;
  std::string inner;
  for (const XmlNode& c : n.children) inner += cmark_inline(c);
  if (k == "emph") return "_(" + inner + ")";
  if (k == "strong") return "*(" + inner + ")";
  if (k == "strikethrough") return "~(" + inner + ")";
  if (k == "link") return "[" + inner + "](" + n.attrs.at("destination") + ")";
  if (k == "image") return "![" + cmark_plain(n) + "](" + n.attrs.at("destination") + ")";
  return "?" + k;
}

// cmark ends a code or HTML block's text with its last line's break.
std::string strip_nl(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string cmark_block(const XmlNode& n) {
  const std::string& k = n.name;
  std::string kids;
  auto blocks = [&] {
    for (const XmlNode& c : n.children) kids += cmark_block(c);
    return kids;
  };
  auto inlines = [&] {
    std::string s;
    for (const XmlNode& c : n.children) s += cmark_inline(c);
    return s;
  };
  if (k == "document") return blocks();
  if (k == "paragraph") return "P[" + inlines() + "]";
  if (k == "heading") return "H" + n.attrs.at("level") + "[" + inlines() + "]";
  if (k == "thematic_break") return "HR";
  if (k == "block_quote") return "Q{" + blocks() + "}";
  if (k == "list") {
    return std::string("L") + (n.attrs.at("type") == "ordered" ? "o" : "b") + (n.attrs.at("tight") == "true" ? "t" : "l") +
           "{" + blocks() + "}";
  }
  if (k == "item") return "I{" + blocks() + "}";
  if (k == "tasklist") return std::string("T") + (n.attrs.count("completed") && n.attrs.at("completed") == "true" ? "x" : " ") + "{" + blocks() + "}";
  if (k == "code_block") return "C[" + strip_nl(n.text) + "]";
  if (k == "html_block") return "B[" + strip_nl(n.text) + "]";
  if (k == "table") return "TB{" + blocks() + "}";
  if (k == "table_header" || k == "table_row") return "R{" + blocks() + "}";
  if (k == "table_cell") return "D[" + inlines() + "]";
  return "?" + k;
}

struct Mine {
  std::map<std::string, std::string> urls;

  void collect(const Node& n) {
    if (n.type == "definition" && n.identifier && !urls.count(*n.identifier)) urls[*n.identifier] = n.url.value_or("");
    for (const Node& c : n.children) collect(c);
  }
  static std::string plain(const Node& n) {
    if (n.type == "text" || n.type == "inlineCode") return n.value.value_or("");
    if (n.type == "break") return "\n";
    if (n.type == "image" || n.type == "imageReference") return n.alt.value_or("");
    std::string s;
    for (const Node& c : n.children) s += plain(c);
    return s;
  }
  std::string inl(const Node& n) {
    const std::string& t = n.type;
    if (t == "text") return n.value.value_or("");
    if (t == "break") return "<br>";
    if (t == "inlineCode") return "`" + n.value.value_or("") + "`";
    if (t == "html") return n.value.value_or("");
    std::string inner;
    for (const Node& c : n.children) inner += inl(c);
    if (t == "emphasis") return "_(" + inner + ")";
    if (t == "strong") return "*(" + inner + ")";
    if (t == "delete") return "~(" + inner + ")";
    if (t == "link") return "[" + inner + "](" + n.url.value_or("") + ")";
    if (t == "linkReference") return "[" + inner + "](" + urls[n.identifier.value_or("")] + ")";
    if (t == "image") return "![" + n.alt.value_or("") + "](" + n.url.value_or("") + ")";
    if (t == "imageReference") return "![" + n.alt.value_or("") + "](" + urls[n.identifier.value_or("")] + ")";
    return "?" + t;
  }
  std::string block(const Node& n) {
    const std::string& t = n.type;
    auto blocks = [&] {
      std::string s;
      for (const Node& c : n.children) s += block(c);
      return s;
    };
    auto inlines = [&] {
      std::string s;
      for (const Node& c : n.children) s += inl(c);
      return s;
    };
    if (t == "root") return blocks();
    if (t == "definition") return "";
    if (t == "paragraph") return "P[" + inlines() + "]";
    if (t == "heading") return "H" + std::to_string(n.depth) + "[" + inlines() + "]";
    if (t == "thematicBreak") return "HR";
    if (t == "blockquote") return "Q{" + blocks() + "}";
    if (t == "list") return std::string("L") + (n.ordered ? "o" : "b") + (n.spread ? "l" : "t") + "{" + blocks() + "}";
    if (t == "listItem") {
      if (n.checked) return std::string("T") + (*n.checked ? "x" : " ") + "{" + blocks() + "}";
      return "I{" + blocks() + "}";
    }
    if (t == "code") return "C[" + n.value.value_or("") + "]";
    if (t == "html") return "B[" + n.value.value_or("") + "]";
    if (t == "table") return "TB{" + blocks() + "}";
    if (t == "tableRow") return "R{" + blocks() + "}";
    if (t == "tableCell") return "D[" + inlines() + "]";
    return "?" + t;
  }
};

std::string run_cmark(const std::string& input) {
  char path[] = "/tmp/mdast_oracle_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  std::string file = path;
  {
    std::ofstream f(file, std::ios::binary);
    f << input;
  }
  close(fd);
  std::string cmd = "cmark-gfm -e table -e strikethrough -e autolink -e tasklist -t xml " + file;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  char buf[4096];
  std::size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  std::remove(file.c_str());
  return out;
}

bool have_cmark() { return std::system("command -v cmark-gfm >/dev/null 2>&1") == 0; }

const char* const kCorpus[] = {
    "# One\n## Two ##\n###### Six\n####### seven\n#no\n",
    "Setext\n===\n\nTwo\n---\n",
    "a\nb\n\nc  \nd\\\ne\n",
    "***\n---\n___\n* * *\n",
    "> a\n> b\nlazy\n\n> > nested\n>\n> back\n",
    "- a\n- b\n\n- c\n",
    "1. one\n2. two\n10. ten\n",
    "3) x\n4) y\n",
    "- a\n  - b\n    - c\n- d\n",
    "- a\n\n  para\n- b\n",
    "* a\n+ b\n- c\n",
    "- \n  a\n",
    "-    four spaces\n",
    "para\n- item\n",
    "para\n1. item\n\npara\n2. item\n",
    "```\ncode\n```\n\n~~~ruby extra\nx\n~~~\n\n````\n```\n````\n",
    "```\nunclosed\n",
    "    indented\n    code\n\n      more\n",
    "  ```\n  aa\n   bb\n cc\n  ```\n",
    "<div>\n*x*\n</div>\n\n<!-- c\nd -->\n\n<?php x ?>\n\n<!DOCTYPE html>\n\n<![CDATA[\nx\n]]>\n",
    "<script>\nlet a = 1;\n\nlet b;\n</script>\ntext\n",
    "<custom-tag>\n\nx\n",
    "a <span>b</span> <!-- c --> <?d?> <!X> c\n",
    "[a]: /url \"title\"\n[B]: <other url>\n\n[a] [b] [A][] [x][a] ![a]\n",
    "[link](/uri \"title\") [empty]() [paren](a(b)c) [sp](<a b>)\n",
    "[not a link] [x](\n",
    "![alt *em*](/img.png 'title')\n",
    "`code` `` a`b `` ` x ` `unclosed\n",
    "*em* _em_ **strong** __strong__ ***both*** *a **b** c*\n",
    "foo*bar* foo_bar_ *foo bar * ** a ** _a_b\n",
    "*(*foo*)* **foo*bar*baz** *foo**bar**baz*\n",
    "\\*not\\* \\# \\\\ &amp; &copy; &#35; &#x41; &nope;\n",
    "<http://a.b/c> <mailto:x@y.z> <me@example.com> <not a link>\n",
    "www.example.com http://x.org/a(b) https://y.com/z. me@mail.co.uk\n",
    "Visit www.commonmark.org/help for more. (www.x.com)\n",
    "~one~ ~~two~~ ~~~three~~~\n",
    "| a | b | c |\n|:--|:-:|--:|\n| 1 | 2 | 3 |\n| 4 |\n",
    "a | b\n--|--\nc | d\n",
    "| x |\n| - |\n| `a|b` |\n| \\| |\n",
    "- [ ] todo\n- [x] done\n- [X] also\n- [] no\n",
    "> - a\n>   b\n> - c\n",
    "1. a\n\n   ```\n   code\n   ```\n2. b\n",
    "Text with trailing spaces   \n\n  Indented para\n",
    "a\n\n\n\nb\n",
    "# H\nP\n> Q\n- L\n```\nC\n```\n",
    "**a\nb**\n\n_a\nb_\n",
    "[a\nb]: /u\n\n[A B]\n",
    "\ttab\n\n-\tx\n",
    "a *b [c* d](e)\n",
    "[a *b](c) d*\n",
    "***a** b*\n",
    "*a **b***\n",
    "__a _b_ c__\n",
    "![a ![b](c)](d)\n",
    "[a [b](c)](d)\n",
    "x\n---\ny\n***\n",
    "- a\n-\n- c\n",
    "1. a\n1. b\n\n\n1. c\n",
    "> ```\n> code\n> ```\n",
    "Ünïcödé *émphasis* and **strong**\n",
    "a_\"b\"_ c *\"d\"* e\n",
};

// A long document of the kinds a project writes: headings, paragraphs with
// marks, code and links, nested lists, task items, tables, fenced code and
// quotes.
std::string generated_document(std::size_t sections) {
  const char* const words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
  std::size_t w = 0;
  auto sentence = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += words[(w++ * 7 + 3) % 8];
    }
    return s;
  };
  std::string out;
  for (std::size_t i = 1; i <= sections; ++i) {
    std::string n = std::to_string(i);
    out += "## Section " + n + "\n\n";
    out += sentence(12) + " *" + sentence(2) + "* and **" + sentence(2) + "** with `code " + n +
           "` and [a link](https://example.com/" + n + ") plus www.example.org/" + n + ".\n" + sentence(10) +
           " ~~gone~~ end.\n\n";
    for (int j = 0; j < 4; ++j) out += "- item " + std::to_string(j) + " " + sentence(4) + "\n";
    out += "  - nested [x][ref]\n\n1. first\n2. second\n   - [ ] task\n   - [x] done\n\n";
    out += "| col a | col b | col c |\n|:--|:-:|--:|\n";
    for (int j = 0; j < 5; ++j) out += "| " + sentence(1) + " | " + std::to_string(j) + " | `" + sentence(1) + "` |\n";
    out += "\n```js\nconst x = " + n + ";\n```\n\n> quote " + sentence(8) + "\n> more\n\n";
  }
  out += "[ref]: https://example.com/ref\n";
  return out;
}

TEST(MdastOracle, StructureMatchesCmarkGfm) {
  if (!have_cmark()) GTEST_SKIP() << "cmark-gfm is not installed";
  int mismatches = 0;
  std::vector<std::string> corpus(std::begin(kCorpus), std::end(kCorpus));
  corpus.push_back(generated_document(300));
  for (const std::string& text : corpus) {
    std::string xml = run_cmark(text);
    std::size_t at = xml.find("<document");
    ASSERT_NE(at, std::string::npos) << text;
    XmlNode doc;
    read_xml(xml, at, doc);
    std::string expected = cmark_block(doc);
    ParseResult r = parse(text, Options::markdown());
    ASSERT_TRUE(r.ok()) << text;
    Mine mine;
    mine.collect(*r.tree);
    std::string got = mine.block(*r.tree);
    if (got != expected) ++mismatches;
    EXPECT_EQ(got, expected) << "input:\n" << text.substr(0, 2000);
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace rez::mdast
