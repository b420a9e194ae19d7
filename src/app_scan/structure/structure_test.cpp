/*
 * Checks what is read from small sources in several languages, how that record travels through
 * JSON, and when a symbol counts as significant. Most cases pass a path and a text to
 * file_structure, with the path's extension choosing the language. Damaged and very large texts
 * must still give a record. The JSON tests write a record, read it back and take out one member at
 * a time to pin the error text.
 */
#include "app_scan/structure/structure.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/json/record.hpp"

namespace rez::structure {
namespace {

using Names = std::vector<std::string>;

TEST(FileStructure, ExportsByLanguage) {
  struct Case {
    const char* path;
    const char* text;
    const char* lang;
    Names exports;
  };
  // The expected exports are in byte order, so capitals come before small letters and "Ärger",
  // which starts with a byte above ASCII, comes last.
  const Case cases[] = {
      {"src/m.ts", "export function a() {}\nexport { b as c, d }\nfunction _x() {}\n", "typescript", {"a", "c", "d"}},
      {"src/v.tsx", "export { x as default, 'q', * }\nexport {}\nexport class K {}\n", "tsx", {"K", "default"}},
      {"a.py", "def _p(): pass\ndef q(): pass\nclass __init__: pass\n", "python", {"q"}},
      {"m.go", "package m\nfunc Run() {}\nfunc run() {}\nfunc Ärger() {}\n", "go", {"Run", "Ärger"}},
      {"lib.rs", "pub(crate) fn a() {}\nfn b() {}\npub struct S;\n", "rust", {"S", "a"}},
      {"dup.js", "export function f() {}\nexport { f }\n", "javascript", {"f"}},
  };
  for (const auto& c : cases) {
    auto fs = file_structure(c.path, c.text);
    ASSERT_TRUE(fs) << c.path;
    EXPECT_EQ(fs->lang, c.lang) << c.path;
    EXPECT_EQ(fs->exports, c.exports) << c.path;
  }
  auto ts = file_structure("src/m.ts", "export function a() {}\nexport { b as c, d }\nfunction _x() {}\n");
  EXPECT_EQ(ts->lines, 3u);
  // Two symbols but three exports in the table above: c and d come from the export list, which
  // declares nothing.
  ASSERT_EQ(ts->symbols.size(), 2u);
  EXPECT_EQ(ts->symbols[0].node_type, "function");
  EXPECT_TRUE(ts->symbols[0].exported);
  EXPECT_FALSE(ts->symbols[1].exported);
}

TEST(FileStructure, NoneCallsImportsAndJson) {
  EXPECT_FALSE(file_structure("x.txt", "hello"));
  EXPECT_FALSE(file_structure("README.md", "# t"));
  EXPECT_FALSE(file_structure("package.json", "{}"));
  auto fs = file_structure("src/a.ts", "import { x } from './b';\nfunction f() { g(); g(); }\ng();\n");
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->imports, Names{"./b"});
  std::vector<std::pair<std::string, std::uint64_t>> calls{{"g", 2}, {"g", 3}};
  EXPECT_EQ(fs->calls, calls);
  // The JSON form keeps its members in order and reads back.
  const auto v = json::to_value(*fs);
  EXPECT_EQ(v.as_object().members()[0].first, "lang");
  EXPECT_EQ(v.as_object().members()[5].first, "lines");
  auto back = json::from_value<FileStructure>(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *fs);
  EXPECT_EQ(count_lines(""), 0u);
  EXPECT_EQ(count_lines("a"), 1u);
  EXPECT_EQ(count_lines("a\n"), 1u);
  EXPECT_EQ(count_lines("a\n\nb"), 3u);
}

TEST(FileStructure, HostileTextsGiveARecord) {
  std::string many;
  for (int i = 0; i < 20'001; ++i) many += "x\n";
  // The length is given because the text contains a zero byte, at which a string built from the
  // bare literal would stop.
  const std::string cases[] = {std::string("export function a() {\0}\n", 24), "export function \xff\xfe() {}\n",
                               "export const s = \"unterminated\n", "export function f( {{{{\n",
                               std::string(10'001, 'a'), many, "export { a, b"};
  for (const auto& text : cases) {
    for (const char* path : {"h.ts", "h.tsx", "h.js", "h.py", "h.rs", "h.go"}) {
      const auto fs = file_structure(path, text);
      ASSERT_TRUE(fs) << path;
      // The line count comes from the text, not from the parse, so it has to hold even for text no
      // parser accepts.
      EXPECT_EQ(fs->lines, count_lines(text)) << path;
    }
  }
  EXPECT_EQ(file_structure("h.ts", "export { a, b")->exports, (std::vector<std::string>{"a", "b"}));
}

TEST(FileStructure, Significance) {
  auto sym = [](const char* node_type, std::uint64_t a, std::uint64_t b, bool exp) {
    Sym s;
    s.node_type = node_type;
    s.line = a;
    s.end_line = b;
    s.exported = exp;
    return s;
  };
  EXPECT_FALSE(is_significant(sym("function", 1, 9, false)));
  EXPECT_TRUE(is_significant(sym("function", 1, 10, false)));
  // Both ends count: 5 to 23 is 19 lines, one short of the limit for a class, and 5 to 24 is 20.
  EXPECT_FALSE(is_significant(sym("class", 5, 23, false)));
  EXPECT_TRUE(is_significant(sym("class", 5, 24, false)));
  EXPECT_TRUE(is_significant(sym("class", 3, 3, true)));
  // "method" is a kind, not one of the two node types, so even 30 lines do not make it
  // significant.
  EXPECT_FALSE(is_significant(sym("method", 1, 30, false)));
  EXPECT_FALSE(is_significant(sym("function", 9, 2, false)));
}

}  // namespace
}  // namespace rez::structure

namespace rez::structure {
namespace {
// Every member of a file's structure and of a symbol must be there.
TEST(FileStructure, RequiredMembers) {
  // The delimiter j is needed because the signature "f()" is followed by a quote, and that pair
  // would end a plain raw string.
  const std::string sym = R"j({"nodeType":"function","kind":"function","name":"f","line":1,"endLine":2,"signature":"f()","exported":true})j";
  // Members stand in the record's own order without spaces, so the written form can be compared
  // with this text as a whole.
  const std::string whole = R"({"lang":"ts","symbols":[)" + sym + R"(],"imports":["./b"],"exports":["f"],"calls":[["g",2]],"lines":3})";
  auto r = json::read<FileStructure>(whole);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(json::write(json::to_value(*r)), whole);
  for (const std::string key : {"symbols", "imports", "exports", "calls", "lines"}) {
    auto v = *json::parse(whole);
    auto& members = v.as_object();
    // Copies all members but one into a new object, so each round lacks exactly one and the error
    // can name it.
    json::Object kept;
    for (const auto& [k, e] : members)
      if (k != key) kept.push_back(k, e);
    auto bad = json::from_value<FileStructure>(json::Value(std::move(kept)));
    // If the read wrongly succeeds, the text "read" appears in the failure message in place of an
    // error.
    EXPECT_EQ(bad ? std::string("read") : bad.error().text(), "missing field `" + key + "`");
  }
  // Column 82 is the closing brace: a member is known to be missing only once the object has
  // ended.
  EXPECT_EQ(json::read<Sym>(R"({"nodeType":"function","kind":"f","name":"f","line":1,"endLine":2,"exported":true})")
                .error()
                .text(),
            "missing field `signature` at line 1 column 82");
  // A symbol can also be read from an array in field order, so six elements fail for want of
  // "exported", the seventh.
  EXPECT_EQ(json::read<Sym>(R"j(["function","f","f",1,2,"f()"])j").error().text(),
            "invalid length 6, expected struct Sym with 7 elements at line 1 column 30");
}
}  // namespace
}  // namespace rez::structure
