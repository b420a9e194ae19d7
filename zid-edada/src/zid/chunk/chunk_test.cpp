/*
 * Runs the cutters, the heading functions and the context header on small texts built in place,
 * and checks exact pieces, line spans and heading paths. Several inputs sit just under or over the
 * capacity, so the expected cuts follow from counting characters. The syntax tests need the Rust
 * and Python grammars to load: the fallback's line windows would not give these cuts. The tests
 * share no state and can run in any order.
 */
#include "zid/chunk/chunk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text/text.hpp"

namespace rez::chunk {
namespace {

// Every line ends in a line break, so n also checks that the final break adds no empty line to the
// last window.
std::string numbered_lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(ChunkBlank, WhiteSpaceGivesNoChunkFromAnyCutter) {
  const std::string blank = "  \n\n \t \r\n  ";
  EXPECT_TRUE(chunk_code(blank, tree::Language::Rust, 100).empty());
  EXPECT_TRUE(chunk_text(blank, 100).empty());
  EXPECT_TRUE(chunk_markdown(blank, 100).empty());
}

TEST(ChunkLines, WindowsOfSixtyLinesOverlapByEight) {
  struct Case {
    int lines;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  } cases[] = {{1, {{1, 1}}},
               {60, {{1, 60}}},
               {61, {{1, 60}, {53, 61}}},
               {120, {{1, 60}, {53, 112}, {105, 120}}}};
  for (const auto& c : cases) {
    auto got = chunk_lines(numbered_lines(c.lines));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    for (const auto& ch : got) spans.emplace_back(ch.start_line, ch.end_line);
    EXPECT_EQ(spans, c.spans) << c.lines << " lines";
  }
  // Two lines fit one window, and the CRLF comes back as a plain line break.
  auto two = chunk_lines("a\r\nb\n");
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].text, "a\nb");
}

TEST(ChunkCode, ChunksFitTheCapacityAndCarryTheirLines) {
  std::string src;
  // A function with a one-digit number is 53 characters. Three with the blank lines between them
  // make 163, and a fourth would make 218, over the capacity of 200.
  for (int i = 0; i < 40; ++i) {
    src += "fn f" + std::to_string(i) + "(x: u32) -> u32 {\n    let y = x + " + std::to_string(i) +
           ";\n    y * 2\n}\n\n";
  }
  auto got = chunk_code(src, tree::Language::Rust, 200);
  ASSERT_GT(got.size(), 5u);
  // Each search starts where the last chunk ended, so the loop also proves that chunks come in
  // source order and do not overlap.
  std::size_t searched = 0;
  for (const auto& c : got) {
    EXPECT_LE(text::char_count(c.text), 200u);
    // The chunk stands in the source at the lines it names.
    std::size_t at = src.find(c.text, searched);
    ASSERT_NE(at, std::string::npos) << c.text;
    std::uint64_t line = 1 + static_cast<std::uint64_t>(std::count(src.begin(), src.begin() + at, '\n'));
    EXPECT_EQ(c.start_line, line);
    // The end line is inclusive: a chunk with no line break inside starts and ends on the same
    // line.
    EXPECT_EQ(c.end_line, line + static_cast<std::uint64_t>(std::count(c.text.begin(), c.text.end(), '\n')));
    searched = at + c.text.size();
  }
  // Functions are whole: a cut falls between them, never inside one that fits.
  EXPECT_TRUE(got[0].text.starts_with("fn f0("));
  EXPECT_EQ(got[0].start_line, 1u);
  EXPECT_TRUE(got[0].text.ends_with("}"));
}

TEST(ChunkCode, ALongFunctionSplitsAlongItsStatementsAndKeepsIndentation) {
  std::string src = "def big():\n";
  // A statement with a one-digit number is 20 characters, and each further one adds 25 with its
  // line break and indentation, so the first five come to exactly 120.
  for (int i = 0; i < 30; ++i) src += "    value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ")\n";
  auto got = chunk_code(src, tree::Language::Python, 120);
  ASSERT_GT(got.size(), 2u);
  for (const auto& c : got) EXPECT_LE(text::char_count(c.text), 120u);
  // Chunks start on a statement and their later lines keep the indentation.
  EXPECT_EQ(got[0].text, "def big():");
  // The cut falls where the function's block begins, after the first statement's indentation. A
  // piece can take back indentation only as far as its cut, so value_0 stands bare while value_1
  // keeps its four spaces.
  ASSERT_TRUE(got[1].text.starts_with("value_0 = compute(0)\n    value_1")) << got[1].text;
  EXPECT_EQ(got[1].start_line, 2u);
}

TEST(ChunkText, CutsAtParagraphsBeforeSentencesAndNeverSplitsACharacter) {
  const std::string para1 = "The first paragraph has one sentence. It has two.";
  const std::string para2 = "Second paragraph here.";
  // The paragraphs are 49 and 22 characters, 73 with the blank line, so 60 forces one cut and the
  // blank line outranks the sentence end inside the first.
  auto got = chunk_text(para1 + "\n\n" + para2, 60);
  EXPECT_EQ(got, (std::vector<std::string>{para1, para2}));
  // The first sentence is 37 characters and fits in 40; the whole paragraph of 49 does not.
  auto small = chunk_text(para1, 40);
  ASSERT_EQ(small.size(), 2u);
  EXPECT_EQ(small[0], "The first paragraph has one sentence.");
  EXPECT_EQ(small[1], "It has two.");
  // Characters, not bytes: five two-byte letters in chunks of two.
  auto wide = chunk_text("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 2);
  // Five letters in twos give pieces of 2, 2 and 1; counting bytes would have given five pieces.
  ASSERT_EQ(wide.size(), 3u);
  EXPECT_EQ(wide[0], "\xc3\xa9\xc3\xa9");
}

// Sentences and finer boundaries are looked for only where no paragraph,
// heading or block boundary fits: the cuts are the same either way.
TEST(ChunkMarkdown, ALongParagraphAmongShortOnesIsCutAtItsSentences) {
  std::string sentences;
  for (int i = 0; i < 40; ++i) sentences += "Sentence number " + std::to_string(i) + " runs on a while. ";
  // Without its last space the paragraph ends at a full stop.
  sentences.pop_back();
  struct Case {
    std::string text;
    std::size_t capacity;
    std::vector<std::string> first;  // the first pieces expected
    std::size_t count;
  };
  // In the second case two sentences take 69 to 71 characters and a third would pass 80, so 40
  // sentences make 20 pieces; "# Top" and the tail section bring the count to 22.
  for (const Case& c :
       {Case{"# Top\n\nShort one.\n\n## Next\n\nShort two.\n", 20, {"# Top\n\nShort one.", "## Next\n\nShort two."}, 2},
        Case{"# Top\n\n" + sentences + "\n\n## Tail\n\nEnd.\n", 80,
             {"# Top", "Sentence number 0 runs on a while. Sentence number 1 runs on a while."}, 22},
        // One line far longer than the capacity, with no boundary but words.
        Case{std::string(3, ' ') + std::string(50, 'a') + " " + std::string(50, 'b'), 60,
             {std::string(50, 'a'), std::string(50, 'b')}, 2}}) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto got = chunk_markdown(c.text, c.capacity);
    EXPECT_EQ(got.size(), c.count);
    // Both bounds are tested so that too few pieces show up as a failed count and not as a read
    // past the end.
    for (std::size_t i = 0; i < c.first.size() && i < got.size(); ++i) EXPECT_EQ(got[i].text, c.first[i]);
    for (const auto& piece : got) EXPECT_LE(text::char_count(piece.text), c.capacity);
  }
}

TEST(ChunkMarkdown, HeadingPathsFollowTheEnclosingHeadings) {
  const std::string doc = "intro words\n\n# A\n\n## B\n\ntext under b\n\n## C\n\nmore under c\n";
  auto headings = find_headings(doc);
  ASSERT_EQ(headings.size(), 3u);
  EXPECT_EQ(heading_path(headings, doc.find("text under")), "A > B");
  EXPECT_EQ(heading_path(headings, doc.find("more under")), "A > C");
  EXPECT_EQ(heading_path(headings, 0), "");
  // A heading encloses its own first byte, so the offset of "## C" already gives C in place of B.
  EXPECT_EQ(heading_path(headings, doc.find("## C")), "A > C");
  auto chunks = chunk_markdown(doc, 20);
  ASSERT_FALSE(chunks.empty());
  for (const auto& c : chunks) {
    EXPECT_LE(text::char_count(c.text), 20u);
    if (c.text == "more under c") EXPECT_EQ(c.heading_path, "A > C");
    if (c.text == "intro words") EXPECT_EQ(c.heading_path, "");
  }
  // One big capacity: sections stay whole.
  auto whole = chunk_markdown(doc, 1400);
  // The piece limit is far above the document's length, so headings alone force no cut.
  ASSERT_EQ(whole.size(), 1u);
}

// The pieces as views are the chunks, each lying in the text it was cut
// from; an all-white text gives none.
TEST(ChunkMarkdown, PiecesAreTheChunksAsViewsIntoTheText) {
  const std::string doc = "intro words\n\n# A\n\n## B\n\ntext under b, a little longer than the rest\n\n## C\n\nmore\n";
  // The paragraph under B is 43 characters: 12 and 20 cut inside it, while 1400 leaves the whole
  // document as one piece.
  for (std::size_t capacity : {12u, 20u, 1400u}) {
    const auto chunks = chunk_markdown(doc, capacity);
    const auto pieces = markdown_pieces(doc, capacity);
    ASSERT_EQ(pieces.size(), chunks.size()) << capacity;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].text, chunks[i].text);
      EXPECT_EQ(pieces[i].heading_path, chunks[i].heading_path);
      // The views must lie within doc's own buffer, which is why doc has to outlive the pieces.
      EXPECT_GE(pieces[i].text.data(), doc.data());
      EXPECT_LE(pieces[i].text.data() + pieces[i].text.size(), doc.data() + doc.size());
    }
  }
  EXPECT_TRUE(markdown_pieces(" \n\t\n", 1400).empty());
}

TEST(ChunkMarkdown, WhatCountsAsAHeading) {
  // Only "## Setup ##" and the tab-separated "Tab" qualify: the first line has no space after '#',
  // the second has seven marks, and the other two stand inside fences.
  auto h = find_headings("#NoSpace\n####### seven\n## Setup ##\n```\n# in fence\n```\n~~~\n# also fenced\n~~~\n#\tTab\n");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].title, "Setup");
  EXPECT_EQ(h[0].level, 2u);
  EXPECT_EQ(h[1].title, "Tab");
}

TEST(ChunkHeader, KindTitleAndPairs) {
  EXPECT_EQ(context_header("file", "src/a.ts", {{"lang", "typescript"}}),
            "[file \u00b7 src/a.ts \u00b7 lang=typescript]\n");
  EXPECT_EQ(context_header("doc", "Guide", {}), "[doc \u00b7 Guide]\n");
}

}  // namespace
}  // namespace rez::chunk
