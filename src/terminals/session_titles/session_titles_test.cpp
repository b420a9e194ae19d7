// Titles read from real transcript files as they grow, are cut and are
// replaced, and the change notice of a session.
#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/testing.hpp"
#include "terminals/session_titles/session_titles.hpp"

namespace {

namespace st = rez::session_titles;
namespace fs = std::filesystem;

void append_titles(const fs::path& f, const std::string& text) {
  std::ofstream out(f, std::ios::binary | std::ios::app);
  out << text;
}

TEST(SessionTitles, CleaningCollapsesDropsControlsAndCuts) {
  EXPECT_EQ(st::clean_title("  Fix\t the \n login  "), std::optional<std::string>("Fix the login"));
  // U+0080 is a control character; U+0085 is white space as well.
  EXPECT_EQ(st::clean_title("a\x01" "b\x7f" "c\xc2\x80" "d\xc2\x85" "e"), std::optional<std::string>("abcd e"));
  EXPECT_EQ(st::clean_title("    "), std::nullopt);
  EXPECT_EQ(st::clean_title(std::string(130, 'x'))->size(), 120u);
  EXPECT_EQ(st::clean_title(std::string(130, 'x') + "é")->size(), 120u);
  std::string accents;
  for (int i = 0; i < 125; ++i) accents += "é";
  EXPECT_EQ(st::clean_title(accents)->size(), 240u);  // characters, not bytes
}

TEST(SessionTitles, ThePersonsTitleWinsAndLaterLinesReplaceEarlierOnes) {
  st::forget_titles();
  rez::testing::TempDir t;
  const fs::path f = t.path() / "s.jsonl";
  const st::SessionRecord s{"s1", f.string()};
  EXPECT_EQ(st::read_title(s), std::nullopt);  // no file yet
  append_titles(f, R"({"type":"user","message":{"content":"talk about \"ai-title\" please"}})" "\n");
  append_titles(f, R"(not json but "ai-title")" "\n");
  EXPECT_EQ(st::read_title(s), std::nullopt);
  append_titles(f, R"({"type":"ai-title","aiTitle":"Generated one"})" "\n");
  EXPECT_EQ(st::read_title(s), (st::Title{"Generated one", true}));
  append_titles(f, R"({"type":"custom-title","title":null,"customTitle":"Mine"})" "\n");
  append_titles(f, R"({"type":"ai-title","aiTitle":"Generated two"})" "\n");
  EXPECT_EQ(st::read_title(s), (st::Title{"Mine", false}));
  // A line without its line feed waits for it.
  append_titles(f, R"({"type":"custom-title","title":"Half)");
  EXPECT_EQ(st::read_title(s), (st::Title{"Mine", false}));
  append_titles(f, R"( done"})" "\n");
  EXPECT_EQ(st::read_title(s), (st::Title{"Half done", false}));
  // A blank custom title clears it: the generated one shows again.
  append_titles(f, R"({"type":"custom-title","title":"   "})" "\n");
  EXPECT_EQ(st::read_title(s), (st::Title{"Generated two", true}));
  // Cut shorter: read again from the start.
  rez::testing::write_file(f, R"({"type":"custom-title","title":"Fresh"})" "\n");
  EXPECT_EQ(st::read_title(s), (st::Title{"Fresh", false}));
  EXPECT_EQ(st::read_title({"x", std::nullopt}), std::nullopt);
}

TEST(SessionTitles, AChangeIsReportedOnce) {
  st::forget_titles();
  rez::testing::TempDir t;
  const fs::path f = t.path() / "s.jsonl";
  const st::SessionRecord s{"s1", f.string()};
  EXPECT_FALSE(st::title_changed(s));
  append_titles(f, R"({"type":"ai-title","aiTitle":"One"})" "\n");
  EXPECT_TRUE(st::title_changed(s));
  EXPECT_FALSE(st::title_changed(s));
  append_titles(f, R"({"type":"ai-title","aiTitle":"One"})" "\n");
  EXPECT_FALSE(st::title_changed(s));
  append_titles(f, R"({"type":"ai-title","aiTitle":"Two"})" "\n");
  EXPECT_TRUE(st::title_changed(s));
}

}  // namespace
