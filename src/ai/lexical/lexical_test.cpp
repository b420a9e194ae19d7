#include "ai/lexical/lexical.hpp"

#include <gtest/gtest.h>

namespace {

namespace lx = rez::lexical;
using Tokens = std::vector<std::string>;

TEST(Lexical, Tokens) {
  EXPECT_EQ(lx::tokenize("Fix the parser crash!"), (Tokens{"fix", "the", "parser", "crash"}));
  EXPECT_EQ(lx::tokenize("a b c"), Tokens{});
  EXPECT_EQ(lx::tokenize("parse_HTTPRequest"),
            (Tokens{"parse_httprequest", "parse", "httprequest", "http", "request"}));
  EXPECT_EQ(lx::tokenize("readTail x"), (Tokens{"readtail", "read", "tail"}));
  EXPECT_EQ(lx::tokenize("Éclair ÉTÉ"), (Tokens{"éclair", "été"}));
}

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
