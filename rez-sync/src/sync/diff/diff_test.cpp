/*
 * Pins down the results of the diff functions, down to the exact summary text. Two tables run
 * diff_file and words over small inputs for each way a file can be compared, and single checks
 * cover chunk joining, value shortening and the JSON form. The last test builds texts of 200,000
 * words to show both outcomes of the word budget: unrelated texts fall back to lines, while
 * scattered changes are still told in words.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "sync/diff/diff.hpp"

namespace rez::sync::diff {
namespace {

TEST(ChangeDiff, KindsAndSummaries) {
  struct Case {
    const char* path;
    std::optional<std::string> a, b;
    DiffKind kind;
    const char* text;
  } cases[] = {
      {"x.md", "a\r\nb\r\n", "\xEF\xBB\xBF" "a\nb\n", DiffKind::Same, "no change"},
      {"x.md", std::nullopt, std::nullopt, DiffKind::Same, "no change"},
      {"s.json", R"({"updatedAt":"1","a":{"updatedAt":"1"}})", R"({"updatedAt":"2","a":{"updatedAt":"1"}})",
       DiffKind::Json, "no visible change (only the stamps moved)"},
      {"s.json", R"({"a":{"updatedAt":"1"}})", R"({"a":{"updatedAt":"2"}})", DiffKind::Json, "a.updatedAt: 1 \u2192 2"},
      {"s.json", R"({"tags":["a","b"]})", R"({"tags":["b","c"]})", DiffKind::Json, "tags: +c, -a"},
      {"s.json", R"({"tags":["a","b"]})", R"({"tags":["b","a"]})", DiffKind::Json, "tags: reordered"},
      {"s.json", R"({"l":[{"x":1}]})", R"({"l":[{"x":1},{"x":2}]})", DiffKind::Json,
       "l: [{\"x\":1}] \u2192 [{\"x\":1},{\"x\":2}]"},
      {"s.json", R"({"l":[{"id":"a","v":1},{"id":"b"}]})", R"({"l":[{"id":"a","v":2}]})", DiffKind::Json,
       "l.a.v: 1 \u2192 2\nl.b: {\"id\":\"b\"} \u2192 (none)"},
      {"s.json", "{", "{}", DiffKind::Lines, "- {\n+ {}"},
      {"t.md", "---\nid: t\n---\nbody\n", "plain\n", DiffKind::Lines, "- ---\n- id: t\n- ---\n- body\n+ plain"},
      {"t.txt", std::nullopt, "1\n2\n3\n4\n5\n", DiffKind::Created, "new file\n+ 1\n+ 2\n+ 3\n+ 4"},
      {"t.txt", "1\n", std::nullopt, DiffKind::Deleted, "deleted file\n- 1"},
      {"t.md", std::nullopt, "", DiffKind::Created, "new file\n"},
      {"t.md", std::nullopt, "---\nid: t\ntitle: T\ntags: [a, b]\ncreatedAt: x\n---\nl1\nl2\nl3\nl4\nl5\n",
       DiffKind::Created, "new file\n+ title: T\n+ tags: a, b\n+ l1\n+ l2\n+ l3\n+ \u2026"},
  };
  // Among the rows, a top-level updatedAt is hidden but a nested one is reported, broken JSON
  // falls back to lines, and a new record shows neither id nor createdAt.
  for (const auto& c : cases) {
    const auto d = diff_file(c.path, c.a, c.b);
    EXPECT_EQ(d.kind, c.kind) << c.path << " " << c.text;
    EXPECT_EQ(d.text, c.text) << c.path;
  }
}

TEST(ChangeDiff, BodiesAndValues) {
  const auto d = diff_file("t.md", "---\nid: t\n---\nthe quick brown fox jumps over\nold line\nand then the lazy dog sleeps on\n",
                           "---\nid: t\n---\nthe quick brown fox jumps over\nnew line\nand then the lazy dog sleeps on\n");
  EXPECT_EQ(d.kind, DiffKind::Record);
  EXPECT_TRUE(d.fields.empty());
  // The lines around the change have six and seven words, so the first is cut to its last four and
  // the last to its first four.
  EXPECT_EQ(d.text, "body:\n  \u2026brown fox jumps over [-old line-]{+new line+}and then the lazy\u2026");
  // Two changed lines around a short unchanged one join into one change.
  auto joined = chunk_diff("a\n\nb\n", "x\n\ny\n");
  // The blank line between the changes has no words, so it is taken into both the deletion and the
  // insertion.
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(joined[0], (DiffChunk{"a\n\nb\n", ChunkOp::Delete}));
  auto apart = chunk_diff("a\none two three\nb\n", "x\none two three\ny\n");
  // Three unchanged words are one too many for joining: a deletion and an insertion, the equal
  // line, then another deletion and insertion.
  EXPECT_EQ(apart.size(), 5u);
  EXPECT_EQ(show_value(json::Value(std::string(200, 'x'))), std::string(79, 'x') + "\u2026");
  EXPECT_EQ(show_value(json::Value("a\nb")), "a \u23CE b");
  EXPECT_EQ(show_value(json::Value()), "null");
  auto j = to_json(diff_file("s.json", R"({"a":1})", R"({"a":2})"));
  EXPECT_EQ(json::write(j),
            R"({"kind":"json","fields":[{"key":"a","op":"changed","before":1,"after":2,"added":[],"removed":[]}],"body":[],"lines":[],"text":"a: 1 → 2"})");
}

TEST(ChangeDiff, WordsTellTheChangedWords) {
  struct Case {
    std::string path;
    std::optional<std::string> a, b;
    DiffKind kind;
    std::vector<DiffChunk> body;
  } cases[] = {
      {"a.md", "one two three", "one 2 three", DiffKind::Text,
       {{"one ", ChunkOp::Equal}, {"two", ChunkOp::Delete}, {"2", ChunkOp::Insert}, {" three", ChunkOp::Equal}}},
      {"t.md", "---\nid: t\n---\nkeep this\nold words here\n", "---\nid: t\n---\nkeep this\nold text here\n",
       DiffKind::Record,
       {{"keep this\nold ", ChunkOp::Equal}, {"words", ChunkOp::Delete}, {"text", ChunkOp::Insert},
        {" here", ChunkOp::Equal}}},
      {"a.md", "one", "one two", DiffKind::Text, {{"one", ChunkOp::Equal}, {" two", ChunkOp::Insert}}},
      {"a.json", "{}", "{}", DiffKind::Same, {}},
      {"a.txt", "one two", "one 2", DiffKind::Lines, {}},
  };
  // In the record row the last chunk is " here" without a line break, since bodies are compared
  // with their trailing whitespace removed. The .txt row has no body because such files are
  // compared in lines.
  for (const auto& c : cases) {
    const auto d = words(c.path, c.a, c.b);
    EXPECT_EQ(d.kind, c.kind) << c.path << " " << *c.b;
    EXPECT_EQ(d.body, c.body) << c.path << " " << *c.b;
  }
  EXPECT_EQ(words("a.md", "one two three", "one 2 three").text, "body:\n  one [-two-]{+2+} three");
}

TEST(ChangeDiff, WordsPastTheirBudgetAreComparedInLines) {
  // Two unrelated texts: a word comparison would cost the square of their
  // length, so past the budget the lines are compared.
  std::string a, b;
  // The two texts share no line, so there are no anchors and all of it is one stretch. Each side
  // has about 400,000 tokens with the whitespace, some 160 thousand million pairs against a budget
  // of 16 million.
  for (int i = 0; i < 200000; ++i) {
    a += "a" + std::to_string(i) + (i % 10 == 9 ? "\n" : " ");
    b += "b" + std::to_string(i) + (i % 10 == 9 ? "\n" : " ");
  }
  const auto started = std::chrono::steady_clock::now();
  const auto d = words("big.md", a, b);
  // A wide limit: it is there to catch a comparison that ignores the budget, not to measure speed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(d.kind, DiffKind::Lines);
  EXPECT_TRUE(d.body.empty());
  EXPECT_FALSE(d.lines.empty());
  // A long text with a word changed here and there is still told in words:
  // only the stretches between the lines the two share are compared.
  std::string x, y;
  int changed = 0;
  // One word in 100 changes and a line has 12 words, so unchanged lines stand between any two
  // changes and serve as anchors. A changed line costs 24 × 24 = 576 pairs, and 2,000 of them
  // about 1.15 million, well within the budget.
  for (int i = 0; i < 200000; ++i) {
    const std::string w = "w" + std::to_string(i);
    x += w;
    y += i % 100 == 50 ? (++changed, "v" + std::to_string(i)) : w;
    x += i % 12 == 11 ? "\n" : " ";
    y += i % 12 == 11 ? "\n" : " ";
  }
  const auto scattered = words("long.md", x, y);
  EXPECT_EQ(scattered.kind, DiffKind::Text);
  // Each replaced word stands between unchanged ones, so it gives exactly one insertion.
  EXPECT_EQ(std::count_if(scattered.body.begin(), scattered.body.end(),
                          [](const DiffChunk& c) { return c.op == ChunkOp::Insert; }),
            changed);
  // The same small change with a budget too small for it.
  EXPECT_EQ(words("a.md", "one two three", "one 2 three", 2).kind, DiffKind::Lines);
  // These texts need 5 × 5 = 25 pairs, spaces counted as tokens, so the fallback reports the whole
  // line as removed and added.
  EXPECT_EQ(words("a.md", "one two three", "one 2 three", 1).lines,
            (std::vector<DiffLine>{{"one two three", '-'}, {"one 2 three", '+'}}));
}

}  // namespace
}  // namespace rez::sync::diff
