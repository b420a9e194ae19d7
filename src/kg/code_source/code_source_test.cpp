#include "kg/code_source/code_source.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace rez::code_source {
namespace {

using rez::testing::TempDir;
using rez::testing::write_file;

std::string a_rs() {
  std::string s;
  for (int i = 1; i < 10; ++i) s += "// line " + std::to_string(i) + "\n";
  s += "fn run() {\n    helper_call(1);\n    xy();\n}\n";  // 10-13
  for (int i = 14; i < 40; ++i) s += "\n";
  s += "fn run() {}\n";       // 40
  s += "fn main() { run(); }\n";  // 41
  return s;
}

TEST(CodeSource, SymbolIdsTakeTheLineOnlyWhenANameRepeats) {
  auto ix = index_text("src/a.rs", a_rs(), tree::Language::Rust, "h", [](const auto&) { return false; });
  std::vector<std::string> ids;
  for (const auto& s : ix.symbols) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"src/a.rs#run#10", "src/a.rs#run#40", "src/a.rs#main"}));
  EXPECT_EQ(ix.lines, 41u);
  // Calls from the innermost symbol holding the reference; names of two characters never.
  EXPECT_EQ(ix.calls, (std::vector<std::pair<std::string, std::string>>{{"src/a.rs#run#10", "helper_call"},
                                                                         {"src/a.rs#main", "run"}}));
  ASSERT_FALSE(ix.pieces.empty());
  EXPECT_TRUE(ix.pieces[0].text.starts_with("[file \u00b7 src/a.rs \u00b7 path=src/a.rs \u00b7 lang=rust]\n"))
      << ix.pieces[0].text;
  EXPECT_EQ(ix.pieces[0].line, 1u);
}

TEST(CodeSource, ImportsResolveAgainstTheRepositoryOrStayTexts) {
  TempDir repo;
  write_file(repo / "src/app/main.ts", "import {u} from './util';\nimport {v} from './util.ts';\nimport React from 'react';\n");
  write_file(repo / "src/app/util.ts", "export const u = 1;\n");
  write_file(repo / "README.md", "# Readme\n\nWords.\n");
  write_file(repo / "empty.txt", "");
  walk::FileEntry main{"src/app/main.ts", 0, false, tree::Language::TypeScript};
  auto ix = index_file(repo.path(), main);
  ASSERT_TRUE(ix) << ix.error().message;
  EXPECT_EQ(ix->resolved, std::vector<std::string>{"src/app/util.ts"});
  EXPECT_EQ(ix->unresolved, std::vector<std::string>{"react"});
  EXPECT_EQ(ix->hash, walk::file_sha256_hex(repo / "src/app/main.ts"));

  auto readme = index_file(repo.path(), walk::FileEntry{"README.md", 0, true, std::nullopt});
  ASSERT_TRUE(readme);
  EXPECT_TRUE(readme->symbols.empty());
  ASSERT_EQ(readme->pieces.size(), 1u);
  EXPECT_EQ(readme->pieces[0].text, "[file \u00b7 README.md \u00b7 path=README.md]\n# Readme\n\nWords.");
  EXPECT_EQ(readme->pieces[0].line, 0u);
  auto empty = index_file(repo.path(), walk::FileEntry{"empty.txt", 0, true, std::nullopt});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->lines, 0u);
  EXPECT_TRUE(empty->pieces.empty());
  auto missing = index_file(repo.path(), walk::FileEntry{"gone.rs", 0, false, tree::Language::Rust});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "code: could not read gone.rs");
}

TEST(CodeSource, LineRangeAnchors) {
  struct Case {
    const char* text;
    std::uint32_t first, last;
  } cases[] = {{"L12-L34", 12, 34}, {"12", 12, 12}, {"L7-x", 7, 7},  {"x-9", 0, 9},
               {"x", 0, 0},         {"", 0, 0},     {"LL5", 5, 5},   {"+3-+4", 3, 4},
               {"4294967296", 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_line_range(c.text), std::make_pair(c.first, c.last)) << c.text;
  }
  EXPECT_EQ(count_lines("a\nb"), 2u);
  EXPECT_EQ(count_lines("a\nb\n"), 2u);
  EXPECT_EQ(count_lines(""), 0u);
}

}  // namespace
}  // namespace rez::code_source
