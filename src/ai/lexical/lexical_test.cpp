/*
 * Pins how text is cut into tokens and how documents are ranked from them. The tokenizer cases
 * come first, because bodies and queries go through the same cutting. The ranking tests then build
 * small indexes and compare order, ties and limits, and check that an index joined from separately
 * built segments answers just as one built in a single go.
 */
#include "ai/lexical/lexical.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

namespace {

namespace lx = rez::lexical;
using Tokens = std::vector<std::string>;

TEST(Lexical, Tokens) {
  EXPECT_EQ(lx::tokenize("Fix the parser crash!"), (Tokens{"fix", "the", "parser", "crash"}));
  EXPECT_EQ(lx::tokenize("a b c"), Tokens{});
  // The whole word comes first, then each snake part, followed by that part's own camel parts. A
  // run of capitals ends before the capital that opens a lower-case word, so HTTPRequest gives
  // http and request.
  EXPECT_EQ(lx::tokenize("parse_HTTPRequest"),
            (Tokens{"parse_httprequest", "parse", "httprequest", "http", "request"}));
  EXPECT_EQ(lx::tokenize("readTail x"), (Tokens{"readtail", "read", "tail"}));
  EXPECT_EQ(lx::tokenize("Éclair ÉTÉ"), (Tokens{"éclair", "été"}));
  // Plain words, camel and snake words, and words with other letters take different roads.
  struct Case {
    std::string text;
    Tokens tokens;
  } cases[] = {
      {"HTTPServer ABC aB", {"httpserver", "http", "server", "abc", "ab"}},
      {"__init__ x_y _a_", {"__init__", "x_y", "_a_"}},  // one snake part is not split off
      {"snake_caseWord v2Beta", {"snake_caseword", "snake", "caseword", "case", "word", "v2beta"}},  // a digit starts no part
      {"ÉcoleNormale_x café-au-lait", {"écolenormale_x", "écolenormale", "école", "normale", "café", "au", "lait"}},
      {"x\xFFparser\xC3 42", {"parser", "42"}},
      {"İstanbul", {"i̇stanbul"}},
  };
  // In the case with stray bytes, the invalid bytes end a word like punctuation does: x is left
  // alone and dropped for its length, while parser survives.
  for (const auto& c : cases) EXPECT_EQ(lx::tokenize(c.text), c.tokens) << c.text;
}

TEST(Lexical, SegmentsRankAsOneIndex) {
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"0", "parser parser crash"}, {"1", "the parser"},        {"2", "nothing here"},
      {"3", "the parser"},          {"4", "readTail of parser"}, {"5", "crash crash crash the"},
      {"6", ""},                    {"7", "parse_http_request"}, {"8", "parser"},
      {"9", "the the the parser"},  {"10", "x"},
  };
  // Documents 6 and 10 yield no tokens, one being empty and the other a single letter, yet they
  // still count in the size.
  const auto whole = lx::Bm25Index::build(docs);
  // The same documents cut into runs in several ways.
  for (const std::vector<std::size_t>& cuts : std::vector<std::vector<std::size_t>>{{11}, {1, 10}, {4, 4, 3}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}) {
    std::vector<std::shared_ptr<const lx::Bm25Index::Segment>> segments;
    // Filled in step with the bodies, since join gives document n, counted across the segments,
    // the id at position n.
    std::vector<std::string> ids;
    std::size_t at = 0;
    for (std::size_t n : cuts) {
      std::vector<std::string_view> bodies;
      for (std::size_t i = at; i < at + n; ++i) bodies.push_back(docs[i].second), ids.push_back(docs[i].first);
      segments.push_back(lx::Bm25Index::Segment::build(bodies));
      at += n;
    }
    const auto joined = lx::Bm25Index::join(ids, segments);
    EXPECT_EQ(joined.size(), docs.size());
    // Scores are compared as well as ids. The queries include a repeated word, a word no document
    // holds, and x, which leaves no token to look up although document 10 is that very letter.
    for (const char* q : {"parser", "the crash", "http request", "parser parser", "tail", "absent", "x"})
      EXPECT_EQ(joined.search(q, 100), whole.search(q, 100)) << q << " over " << cuts.size() << " runs";
  }
  const auto r = whole.search("parser", 100);
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].first, "8");  // the shortest document holding it
  // Four documents hold the word, so the limit is what cuts the result to two.
  EXPECT_EQ(whole.search("the", 2).size(), 2u);
  EXPECT_EQ(lx::Bm25Index::join({}, {}).search("parser", 5).size(), 0u);
}

// Every body here is two tokens long, so length cannot decide: document 0 leads because it holds
// the word twice, and 1 and 3 tie.
TEST(Lexical, Bm25RanksAndBreaksTiesById) {
  auto idx = lx::Bm25Index::build({{"0", "parser parser"},
                                   {"1", "the parser"},
                                   {"2", "nothing here"},
                                   {"3", "the parser"}});
  auto r = idx.search("Parser parser", 10);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].first, "0");
  EXPECT_EQ(r[1].first, "1");  // equal scores: by id
  EXPECT_EQ(r[2].first, "3");
  EXPECT_FLOAT_EQ(r[1].second, r[2].second);
  EXPECT_EQ(idx.search("parser", 1).size(), 1u);
  EXPECT_TRUE(idx.search("parser", 0).empty());
  EXPECT_TRUE(lx::Bm25Index::build({}).search("parser", 5).empty());
}

}  // namespace
