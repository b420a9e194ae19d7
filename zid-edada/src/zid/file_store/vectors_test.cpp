/*
 * Exercises the index through its public calls: a round trip through both file forms, removal and
 * replacement, the batch width check, cosine ranking, and model names. Most cases start from the
 * same three two-wide entries, small enough for positions and scores to be worked out by hand.
 */
#include "zid/file_store/vectors.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace rez::file_store {
namespace {

VectorIndex three() {
  VectorIndex ix;
  ix.put({"a", "ha", {1, 0}});
  ix.put({"b", "hb", {0, 1}});
  ix.put({"c", "hc", {1, 1}});
  return ix;
}

TEST(FileStoreVectors, FilesRoundTripAndMisfitsAreRefused) {
  auto ix = three();
  EXPECT_EQ(ix.idx_json(), "[\n  [\n    \"a\",\n    \"ha\"\n  ],\n  [\n    \"b\",\n    \"hb\"\n  ],\n  [\n    \"c\",\n    \"hc\"\n  ]\n]");
  const std::string bin = ix.bin_bytes();
  EXPECT_EQ(bin.size(), 3u * 2u * 4u);
  auto back = VectorIndex::load(ix.idx_json(), bin);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries(), ix.entries());
  EXPECT_EQ(VectorIndex().idx_json(), "[]");
  ASSERT_TRUE(VectorIndex::load("[]", std::nullopt));
  const std::string two = "[[\"a\",\"h\"],[\"b\",\"h\"]]";
  // 16 bytes over 2 pairs is 4 floats, so width 2.
  EXPECT_TRUE(VectorIndex::load(two, std::string(16, '\0')));
  EXPECT_EQ(VectorIndex::load(two, std::string(16, '\0'))->width(), 2u);
  // 12 bytes is 3 floats, which 2 pairs cannot share evenly.
  EXPECT_FALSE(VectorIndex::load(two, std::string(12, '\0')));
  // One pair with no bytes would mean width 0, which load refuses.
  EXPECT_FALSE(VectorIndex::load("[[\"a\",\"h\"]]", std::string()));
  EXPECT_FALSE(VectorIndex::load(two, std::nullopt));
  // Valid JSON, but an object rather than an array of pairs.
  EXPECT_FALSE(VectorIndex::load("{\"a\":1}", std::string(8, '\0')));
}

TEST(FileStoreVectors, DroppingMovesTheLastEntryIntoTheGap) {
  auto ix = three();
  EXPECT_TRUE(ix.drop("a"));
  ASSERT_EQ(ix.size(), 2u);
  EXPECT_EQ(ix.entries()[0].chunk_id, "c");
  // Shows that the moved entry's map position was updated too.
  EXPECT_EQ(ix.find("c"), &ix.entries()[0]);
  EXPECT_TRUE(ix.drop("b"));  // the last: nothing moves
  EXPECT_EQ(ix.entries()[0].chunk_id, "c");
  EXPECT_FALSE(ix.drop("zz"));
  ix.put({"c", "h2", {2, 2}});  // replaced in place
  EXPECT_EQ(ix.size(), 1u);
  EXPECT_EQ(ix.find("c")->hash, "h2");
}

TEST(FileStoreVectors, AnotherWidthIsRefusedWholeAndTopKIsCosine) {
  auto ix = three();
  // The first vector fits; the second alone refuses the batch.
  auto wrong = check_width("bge-small-en-v1.5", ix, {{1, 2}, {1, 2, 3}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message,
            "the embedder returned 3-dimension vectors but the bge-small-en-v1.5 table holds 2: nothing was stored");
  EXPECT_TRUE(check_width("m", ix, {{3, 4}}));
  EXPECT_TRUE(check_width("m", VectorIndex(), {{1, 2, 3}, {4, 5, 6}}));
  EXPECT_FALSE(check_width("m", VectorIndex(), {{1, 2, 3}, {4, 5}}));

  // The scores are about 0.995 for a, 0.774 for c and 0.0995 for b, so k = 2 cuts b.
  auto hits = top_k({1, 0.1f}, ix, 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].first, "a");
  EXPECT_EQ(hits[1].first, "c");
  EXPECT_NEAR(hits[1].second, (1.1f) / (std::sqrt(2.0f) * std::sqrt(1.01f)), 1e-5);
  EXPECT_TRUE(top_k({}, ix, 3).empty());
  EXPECT_TRUE(top_k({0, 0}, ix, 3).empty());
  EXPECT_TRUE(top_k({1, 0}, ix, 0).empty());
}

TEST(FileStoreVectors, ModelNamesThatMayNameAFile) {
  for (const char* ok : {"bge-small-en-v1.5", "stub-embed", "a b"}) EXPECT_TRUE(model_is_file_stem(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a\nb", "../x"}) EXPECT_FALSE(model_is_file_stem(bad)) << bad;
  // The explicit length keeps the NUL inside the view; a plain literal would end at "a" and pass.
  EXPECT_FALSE(model_is_file_stem(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace rez::file_store
