/*
 * Checks the tokenizer, the builders of query terms and expressions, and the BM25 index against
 * exact results. Token lists are compared as whole vectors, so order and repeats count as much as
 * content. The tokenizer cases come first because the query builders and the index work on its
 * tokens. The index is then checked twice: cut into segments in several ways against one built
 * whole, and on a tiny corpus for ranking, ties and limits.
 */
#include "zid/lexical/lexical.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

namespace {

namespace lx = rez::lexical;
using Tokens = std::vector<std::string>;

TEST(Lexical, Tokens) {
  EXPECT_EQ(lx::tokenize("Fix the parser crash!"), (Tokens{"fix", "the", "parser", "crash"}));
  EXPECT_EQ(lx::tokenize("a b c"), Tokens{});
  // Each snake part is followed at once by its own camel pieces. HTTPRequest is cut before the R,
  // the last capital of the run HTTPR, because a lower-case e follows.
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
      {"snake_caseWord v2Beta", {"snake_caseword", "snake", "caseword", "case", "word", "v2beta", "beta"}},
      {"ÉcoleNormale_x café-au-lait", {"écolenormale_x", "écolenormale", "école", "normale", "café", "au", "lait"}},
      {"x\xFFparser\xC3 42", {"parser", "42"}},
      {"İstanbul", {"i̇stanbul"}},
  };
  // Bytes that are not valid UTF-8 end a word: x\xFFparser\xC3 leaves x, dropped for its single
  // character, and parser. Lower-casing can lengthen a word, as İ becomes an i with a combining
  // dot, and that mark must not split it.
  for (const auto& c : cases) EXPECT_EQ(lx::tokenize(c.text), c.tokens) << c.text;
}

TEST(Lexical, IdentifierRules) {
  const std::pair<const char*, Tokens> cases[] = {
      {"getUserById", {"getuserbyid", "get", "user", "by", "id"}},
      {"user_id", {"user_id", "user", "id"}},
      {"get_userName", {"get_username", "get", "username", "user", "name"}},
      {"XMLParser2", {"xmlparser2", "xml", "parser"}},
      {"__init__", {"__init__"}},
      {"a_b", {"a_b"}},
      {"\xC3\x9C" "berGr\xC3\xB6\xC3\x9F" "e", {"\xC3\xBC" "bergr\xC3\xB6\xC3\x9F" "e", "\xC3\xBC" "ber", "gr\xC3\xB6\xC3\x9F" "e"}},
      {"parseXMLResponse2xx", {"parsexmlresponse2xx", "parse", "xml", "response", "xx"}},
      {"snake_case_name", {"snake_case_name", "snake", "case", "name"}},
      {"my_fooBar", {"my_foobar", "my", "foobar", "foo", "bar"}},
      {"_fooBar", {"_foobar", "_foo", "bar"}},
      {"foo foo", {"foo", "foo"}},
      {"See getUserById()", {"see", "getuserbyid", "get", "user", "by", "id"}},
      {"utf8 2go", {"utf8", "utf", "2go", "go"}},
  };
  // In _fooBar the underscore leaves one snake part, so the whole word is cut by camel case and
  // the first piece keeps it: _foo. my_fooBar has two parts and is cut part by part. Repeats stay
  // (foo foo), since the index needs them to count how often a term occurs.
  for (const auto& [text, want] : cases) EXPECT_EQ(lx::tokenize(text), want) << text;
  EXPECT_TRUE(lx::split_camel("value").empty());
  // A run of capitals has an inner boundary only when a lower letter follows it, so ABC is one
  // piece and ABCd is cut before the C.
  EXPECT_TRUE(lx::split_camel("ABC").empty());
  EXPECT_EQ(lx::split_camel("ABCd"), (std::vector<std::string_view>{"AB", "Cd"}));
  Tokens pushed;
  lx::push_token(pushed, "X");
  lx::push_token(pushed, "Ab");
  EXPECT_EQ(pushed, Tokens{"ab"});
}

TEST(Lexical, QueryTermsAndExpressions) {
  EXPECT_EQ(lx::stop_words().size(), 61u);
  // Three rules drop words here: call has four letters and goes as a stop word, id goes for its
  // length, and the second parser as a repeat.
  EXPECT_EQ(lx::filter_terms({"how", "does", "the", "parser", "call", "tokenize", "parser", "id"}),
            (Tokens{"parser", "tokenize"}));
  Tokens thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back("term" + std::to_string(i));
  EXPECT_EQ(lx::cap_terms(thirty, 24).size(), 24u);
  EXPECT_TRUE(lx::cap_terms(thirty, 0).empty());
  const std::string long_a = std::string(64, 'a') + "x", long_b = std::string(64, 'a') + "y";
  // Distinctness is judged before the cut. The two words differ only in their 65th character, so
  // both pass and come out equal; only the third entry, a true repeat, is dropped.
  EXPECT_EQ(lx::cap_terms({long_a, long_b, long_a}, 24), (Tokens{std::string(64, 'a'), std::string(64, 'a')}));

  const std::pair<const char*, Tokens> names[] = {
      {"how do I call the parser", {}},
      {"where is parseConfig used", {"parseconfig", "parse", "config"}},
      {"the user store", {"user", "store"}},
      {"how does the parse_config loader work", {"parse_config", "parse", "config"}},
      {"config loader", {"config", "loader"}},
      {"the parser", {"parser"}},
      {"how does it work", {}},
  };
  for (const auto& [q, want] : names) EXPECT_EQ(lx::name_terms(q), want) << q;

  for (const char* q : {"what does src/main.c do", "see Foo::bar", "error at lib.c:10", "where is Foo::bar used",
                        "see (main.rs:12)"})
    EXPECT_TRUE(lx::looks_like_code(q)) << q;
  // user_id is an identifier for name_terms, yet has none of the separators asked for here. The
  // other two have a dot with no word character on one side.
  for (const char* q : {"user_id", ".hidden", "what is a."}) EXPECT_FALSE(lx::looks_like_code(q)) << q;
  EXPECT_TRUE(lx::ends_with_line_number("main.go:42"));
  EXPECT_FALSE(lx::ends_with_line_number(":42"));
  EXPECT_FALSE(lx::ends_with_line_number("a:4b"));

  EXPECT_EQ(lx::fts_query("Foo foo BAR"), "foo OR bar");
  EXPECT_EQ(lx::fts_query("a b"), "");
  std::string words;
  for (int i = 0; i < 30; ++i) words += "w" + std::to_string(i) + "x ";
  // Numbering starts at w0x, so w24x is the 25th word, the first past the limit.
  EXPECT_EQ(lx::or_query(words).find("w24x"), std::string::npos);
  // Words keep their case and punctuation. Quoting turns OR and NEAR( into plain strings, which
  // FTS5 would otherwise read as operators.
  EXPECT_EQ(lx::or_query("say \"hi\" OR NEAR(x"), "\"say\" OR \"\"\"hi\"\"\" OR \"OR\" OR \"NEAR(x\"");
  EXPECT_EQ(lx::or_query(std::string(100, 'z')), "\"" + std::string(64, 'z') + "\"");
}

// The alternatives a database's web-search query reads: tokens each once,
// words as the text has them (24 at most, 64 characters each).
TEST(Lexical, WebSearchAlternatives) {
  EXPECT_EQ(lx::token_alternatives("getUserById user USER"), "getuserbyid OR get OR user OR by OR id");
  EXPECT_EQ(lx::token_alternatives("!! ?"), "");
  // The no-break space separates words just as the tab does.
  EXPECT_EQ(lx::word_alternatives("  running\u00a0shoes\tnow  "), "running OR shoes OR now");
  std::string many;
  for (int i = 0; i < 30; ++i) many += "w" + std::to_string(i) + " ";
  const std::string words = lx::word_alternatives(many);
  EXPECT_TRUE(words.ends_with(" OR w23")) << words;
  // The cut counts characters, not bytes: é takes two bytes but one place, leaving room for 63 of
  // the 70 y.
  EXPECT_EQ(lx::word_alternatives(std::string(70, 'x') + " \u00e9" + std::string(70, 'y')),
            std::string(64, 'x') + " OR \u00e9" + std::string(63, 'y'));
  EXPECT_EQ(lx::word_alternatives(""), "");
}

// Cutting the corpus into runs must not show in the results. Documents 6 and 10 yield no tokens,
// so the cut into eleven runs of one also covers segments without postings.
TEST(Lexical, SegmentsRankAsOneIndex) {
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"0", "parser parser crash"}, {"1", "the parser"},        {"2", "nothing here"},
      {"3", "the parser"},          {"4", "readTail of parser"}, {"5", "crash crash crash the"},
      {"6", ""},                    {"7", "parse_http_request"}, {"8", "parser"},
      {"9", "the the the parser"},  {"10", "x"},
  };
  const auto whole = lx::Bm25Index::build(docs);
  // The same documents cut into runs in several ways.
  for (const std::vector<std::size_t>& cuts : std::vector<std::vector<std::size_t>>{{11}, {1, 10}, {4, 4, 3}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}) {
    std::vector<std::shared_ptr<const lx::Bm25Index::Segment>> segments;
    std::vector<std::string> ids;
    std::size_t at = 0;
    for (std::size_t n : cuts) {
      std::vector<std::string_view> bodies;
      // The bodies are views into docs, which outlives the building of the segments.
      for (std::size_t i = at; i < at + n; ++i) bodies.push_back(docs[i].second), ids.push_back(docs[i].first);
      segments.push_back(lx::Bm25Index::Segment::build(bodies));
      at += n;
    }
    // Both indexes share the same segments through their shared pointers; nothing is tokenized
    // again.
    const auto joined = lx::Bm25Index::join(ids, segments);
    // The documents' ids are their numbers: the numbered index answers alike.
    const auto numbered = lx::Bm25Index::numbered(segments);
    EXPECT_EQ(joined.size(), docs.size());
    EXPECT_EQ(numbered.size(), docs.size());
    for (const char* q : {"parser", "the crash", "http request", "parser parser", "tail", "absent", "x"})
      for (const std::size_t limit : {std::size_t{100}, std::size_t{3}}) {
        // Scores are compared as exact floats, so term and length statistics must span all
        // segments, not each run alone. The limit of 3 also checks that the cut falls on the same
        // documents.
        EXPECT_EQ(joined.search(q, limit), whole.search(q, limit)) << q << " over " << cuts.size() << " runs";
        EXPECT_EQ(numbered.search(q, limit), whole.search(q, limit)) << q << " over " << cuts.size() << " runs";
      }
  }
  const auto r = whole.search("parser", 100);
  ASSERT_EQ(r.size(), 6u);
  // Document 0 holds the term twice among three tokens, but 8 consists of it alone, and the length
  // weighting puts 8 first.
  EXPECT_EQ(r[0].first, "8");  // the shortest document holding it
  EXPECT_EQ(whole.search("the", 2).size(), 2u);
  EXPECT_EQ(lx::Bm25Index::join({}, {}).search("parser", 5).size(), 0u);
}

TEST(Lexical, Bm25RanksAndBreaksTiesById) {
  auto idx = lx::Bm25Index::build({{"0", "parser parser"},
                                   {"1", "the parser"},
                                   {"2", "nothing here"},
                                   {"3", "the parser"}});
  // Both query words become the same token, which counts once. Document 2 lacks it and is left out
  // rather than returned with a zero score.
  auto r = idx.search("Parser parser", 10);
  ASSERT_EQ(r.size(), 3u);
  // Documents 0, 1 and 3 all have two tokens, so only the term count, 2 against 1, puts 0 ahead.
  EXPECT_EQ(r[0].first, "0");
  EXPECT_EQ(r[1].first, "1");  // equal scores: by id
  EXPECT_EQ(r[2].first, "3");
  EXPECT_FLOAT_EQ(r[1].second, r[2].second);
  EXPECT_EQ(idx.search("parser", 1).size(), 1u);
  EXPECT_TRUE(idx.search("parser", 0).empty());
  EXPECT_TRUE(lx::Bm25Index::build({}).search("parser", 5).empty());
}

}  // namespace
