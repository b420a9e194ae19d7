// The exported PRD file: its name and both of its forms.
#include "planning/prd_export/prd_export.hpp"

#include <gtest/gtest.h>

namespace rez::prd_export {
namespace {

// Sets just the fields that render reads; the rest keep their defaults.
item_file::PrdSection export_section(std::uint8_t level, std::string title, std::string status,
                                     std::optional<std::string> body) {
  item_file::PrdSection s;
  s.level = level;
  s.title = std::move(title);
  s.status = std::move(status);
  s.body = std::move(body);
  return s;
}

TEST(PrdExportFile, NameFromTheTitle) {
  // The slug works byte by byte, so each accented letter is dropped whole and acts as a separator:
  // the leading one leaves nothing, the one in "Straße" leaves a hyphen.
  const std::pair<const char*, const char*> cases[] = {
      {"Shop & Co. 2", "shop-co-2-prd.md"}, {"P1 App", "p1-app-prd.md"}, {"--- !!", "prd-prd.md"},
      {"Ünïcode Straße", "n-code-stra-e-prd.md"}, {"", "prd-prd.md"}};
  for (const auto& [title, want] : cases) EXPECT_EQ(file_name(title, "md"), want) << title;
  EXPECT_EQ(file_name("A", "mdx"), "a-prd.mdx");
}

TEST(PrdExportFile, MarkdownForm) {
  EXPECT_EQ(render("P1", {}, true),
            "# P1 — Product Requirements\n\n_No sections yet — nothing has been written or generated._\n");
  // The edge cases are a body of nothing but whitespace, an absent body, a level above 2 and a
  // level of 0.
  const std::vector<item_file::PrdSection> s = {
      export_section(1, "Scope <b>", "approved", "  Why it matters.\n\n"), export_section(2, "Login", "approved", " \n\t "),
      export_section(3, "Deep", "draft", std::nullopt), export_section(0, "Zero", "approved", "z")};
  // Level 3 is numbered as a sibling of level 2, giving 1.2, and level 0 as a new top-level
  // section, giving 2. Angle brackets and braces stay untouched in this form.
  EXPECT_EQ(render("P1 {x}", s, true),
            "# P1 {x} — Product Requirements\n\n*Review gate: 3 of 4 section(s) approved — not yet open.*\n\n"
            "## 1 Scope <b>\n\nWhy it matters.\n\n### 1.1 Login\n\n_Not yet drafted._\n\n"
            "### 1.2 Deep\n\n_Not yet drafted._\n\n## 2 Zero\n\nz\n\n");
  auto all = s;
  all[2].status = "approved";
  EXPECT_NE(render("P1", all, true).find("*Review gate: 4 of 4 section(s) approved — open.*\n\n"), std::string::npos);
}

TEST(PrdExportFile, DocumentForm) {
  // The three bodies go from one that needs no fence, to an unclosed tag that does, to one that
  // already holds a fence.
  const std::vector<item_file::PrdSection> s = {export_section(1, "A <b>{c}</b>", "draft", "fine text"),
                                                export_section(2, "Tag", "draft", "<div"),
                                                export_section(2, "Ticks", "draft", "<div\n```\ncode\n```\n")};
  // The same title is treated in two ways: quoted as JSON in the front matter, escaped for MDX in
  // the heading.
  const std::string doc = render("Say \"hi\" <x>", s, false);
  EXPECT_TRUE(doc.starts_with("---\ntitle: \"Say \\\"hi\\\" <x> — Product Requirements\"\nkind: doc\nstatus: exported\n"
                              "---\n\n# Say \"hi\" \\<x> — Product Requirements\n\n"))
      << doc;
  EXPECT_NE(doc.find("## 1 A \\<b>\\{c}\\</b>\n\nfine text\n\n"), std::string::npos) << doc;
  EXPECT_NE(doc.find("### 1.1 Tag\n\n```md\n<div\n```\n\n"), std::string::npos) << doc;
  // The body holds a line of three backticks, so the outer fence takes four; with three it would
  // close early.
  EXPECT_NE(doc.find("### 1.2 Ticks\n\n````md\n<div\n```\ncode\n```\n````\n\n"), std::string::npos) << doc;
}

}  // namespace
}  // namespace rez::prd_export
