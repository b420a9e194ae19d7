// The question pieces: argument checks, the 24 KB cut, NODE names, the
// query options, and the kept answers of ask.json.
#include "kg/graphify/ask.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace {

using namespace rez::graphify;

TEST(GraphifyAsk, ArgumentChecks) {
  // The two "a\0b" rows differ: the plain literal ends at its NUL and arrives as "a", while the
  // one with length 3 keeps the byte and is refused. The row of 300 \xC3 bytes passes because each
  // lead byte counts as one character.
  struct Case {
    std::string text;
    std::optional<std::string> error;
  } cases[] = {
      {"   ", "the question is empty"},
      {std::string(601, 'a'), "the question is at most 600 characters"},
      {std::string(600, 'a'), std::nullopt},
      {std::string(300, '\xC3') + std::string(0, 'x'), std::nullopt},
      {"a\0b", std::nullopt},
      {std::string("a\0b", 3), "the question holds a NUL byte"},
      {"-rf", "a name or question may not start with '-' (it would be read as an option)"},
      {"  -x", "a name or question may not start with '-' (it would be read as an option)"},
      {"who calls login?", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ask::check_argument("the question", c.text), c.error) << c.text.size();
  // 600 two-byte characters are 600 characters, not 1200
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(ask::check_argument("the question", wide), std::nullopt);
}

TEST(GraphifyAsk, CutAndNodeNames) {
  // Exactly 24576 bytes is still within the limit and comes back without the note.
  auto [same, cut0] = ask::cut_text(std::string(24576, 'x'));
  EXPECT_FALSE(cut0);
  EXPECT_EQ(same.size(), 24576u);
  // The two-byte character takes indexes 24575 and 24576. The cut at 24576 would land on its
  // second byte, so it steps back once and 24575 bytes remain.
  std::string big(24575, 'x');
  big += "\xC3\xA9";  // a character across the cut
  big += std::string(5000, 'y');
  auto [text, cut] = ask::cut_text(big);
  EXPECT_TRUE(cut);
  EXPECT_EQ(text, std::string(24575, 'x') + "\n... (cut at 24 KB: narrow the question or name a source)");

  // The second "login" is a repeat, the name of blanks is dropped, " signup " is trimmed, and
  // "xNODE" does not begin with the prefix.
  EXPECT_EQ(ask::node_names("NODE login [src=a.ts]\nnoise\nNODE login\nNODE    \nNODE  signup \nxNODE no\n"),
            (std::vector<std::string>{"login", "signup"}));
  EXPECT_EQ(ask::query_options(std::nullopt, false), (std::vector<std::string>{"--budget", "2000"}));
  // 50 lies under the range and rises to 100; 10000 on the next line lies over it and falls to
  // 6000.
  EXPECT_EQ(ask::query_options(50, true), (std::vector<std::string>{"--budget", "100", "--dfs"}));
  EXPECT_EQ(ask::query_options(10000, false), (std::vector<std::string>{"--budget", "6000"}));
}

TEST(GraphifyAsk, HistoryKeepsTheNewestFiftyWholeFiles) {
  rez::testing::TempDir t;
  // With no file yet, the history is empty rather than an error.
  EXPECT_TRUE(ask::read_history(t.path(), "web").empty());
  // A file broken off in the middle also reads as empty, so the first append below starts a new
  // list over it.
  rez::testing::write_file(t / "web/ask.json", "[{\"id\":");
  EXPECT_TRUE(ask::read_history(t.path(), "web").empty());
  // 55 appends are five more than are kept, so q0 to q4 fall off the front and q5 becomes the
  // oldest.
  for (int i = 0; i < 55; ++i) {
    ask::Asked a;
    a.id = ask::new_id();
    a.question = "q" + std::to_string(i);
    a.verdict = "answer";
    a.costUsd = 0.0;
    ASSERT_TRUE(ask::append_history(t.path(), "web", a).has_value());
  }
  auto list = ask::read_history(t.path(), "web");
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front().question, "q5");
  EXPECT_EQ(list.back().question, "q54");
  // Four characters of "ask_" and ten hex digits.
  EXPECT_EQ(list.back().id.size(), 14u);
  EXPECT_TRUE(list.back().id.starts_with("ask_"));
  EXPECT_EQ(rez::json::write(rez::json::to_value(list.back())).substr(0, 7), "{\"id\":\"");
}

}  // namespace

namespace {
using namespace rez::graphify;
// An ask as the history keeps it: `nodes`, `subgraph` and `wrote` must be
// there; a file the landed code wrote reads with every value and writes
// back the same bytes.
TEST(GraphifyAsk, HistoryRecordForms) {
  // Written without spaces and in the record's field order, because it is compared byte for byte
  // with what the writer produces.
  const std::string whole =
      R"({"id":"ask_1","at":"2026-01-01T00:00:00Z","question":"q","scope":"app","verdict":"answer","answer":"a",)"
      R"("nodes":["n1"],"subgraph":"s","costUsd":0.25,"model":"m","wrote":true})";
  auto r = rez::json::read<ask::Asked>(whole);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(rez::json::write(rez::json::to_value(*r)), whole);
  struct Case {
    std::string drop, message;
  } cases[] = {
      {R"("nodes":["n1"],)", "missing field `nodes`"},
      {R"("subgraph":"s",)", "missing field `subgraph`"},
      {R"(,"wrote":true)", "missing field `wrote`"},
  };
  for (const auto& c : cases) {
    std::string text = whole;
    // Each dropped piece takes one comma with it, the leading one for the last field, so the text
    // stays valid JSON and the error can only be about the missing field.
    text.erase(text.find(c.drop), c.drop.size());
    auto bad = rez::json::read<ask::Asked>(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_TRUE(bad.error().text().starts_with(c.message)) << bad.error().text();
  }
  rez::testing::TempDir t;
  // The same record again through the file, to show that read_history loses no value on the way.
  rez::testing::write_file(t / "web/ask.json", "[" + whole + "]");
  auto list = ask::read_history(t.path(), "web");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(rez::json::write(rez::json::to_value(list[0])), whole);
}
}  // namespace
