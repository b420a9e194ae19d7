/*
 * Checks plan on small made-up trees and estimate_cost on figures worked out by hand. The plan
 * tests compare batches by position as well as content, so they also pin the order in which groups
 * are formed, sorted and pooled. Paths are plain strings and no files are read; prices are passed
 * in, which keeps the price table out of the results.
 */
#include "app_scan/batches/batches.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"

namespace rez::batches {
namespace {

// Three padded digits make text order equal to number order for up to 1000 files, which matters
// because plan sorts its input.
std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%03d", i);
    out.push_back(prefix + buf + ".ts");
  }
  return out;
}

// Sizes in batch order, so a comparison also fails when the right batches come in the wrong order.
std::vector<std::size_t> sizes(const std::vector<Batch>& b) {
  std::vector<std::size_t> out;
  for (const auto& x : b) out.push_back(x.files.size());
  return out;
}

TEST(Batches, CountsFoldersAndPools) {
  EXPECT_TRUE(plan({}, {}, {}, {}).empty());
  auto b = plan(numbered("src/f", 30), {}, {}, {});
  EXPECT_EQ(sizes(b), (std::vector<std::size_t>{12, 12, 6}));
  EXPECT_EQ(b[0].kind, "count");
  // The last chunk of one file is below the minimum of three, so it passes through the pool and
  // comes out as misc, numbered after the full chunks.
  b = plan(numbered("src/f", 25), {}, {}, {});
  EXPECT_EQ(sizes(b), (std::vector<std::size_t>{12, 12, 1}));
  EXPECT_EQ(b[2].kind, "misc");
  EXPECT_EQ(b[2].number, 3u);

  // Near misses are mixed in: Containerfile, a workflow folder below src, a note among the
  // migrations and a capitalised Migrations folder. None of them may join a special group.
  const std::vector<std::string> other{"api/Dockerfile", "api/docker-compose.yml", "api/Containerfile",
                                       ".github/workflows/build.yml", "src/.github/workflows/x.yml", ".gitlab-ci.yml",
                                       "db/migrations/001.sql", "db/migration/002.sql", "db/migrations/notes.md",
                                       "db/Migrations/001.sql"};
  b = plan({}, other, {}, {});
  // Stops the test here if batches are missing, since the lines below index up to b[3].
  ASSERT_GE(b.size(), 4u);
  EXPECT_EQ(b[0].kind, "docker");
  EXPECT_EQ(b[0].files, (std::vector<std::string>{"api/Dockerfile", "api/docker-compose.yml"}));
  EXPECT_EQ(b[1].kind, "ci");
  EXPECT_EQ(b[1].files, (std::vector<std::string>{".github/workflows/build.yml", ".gitlab-ci.yml"}));
  EXPECT_EQ(b[2].kind, "migrations");
  // "db/migration" sorts before "db/migrations", and each folder keeps its own batch although it
  // holds a single file.
  EXPECT_EQ(b[2].files, std::vector<std::string>{"db/migration/002.sql"});
  EXPECT_EQ(b[3].files, std::vector<std::string>{"db/migrations/001.sql"});
  EXPECT_EQ(b.back().kind, "misc");  // the small folder leftovers pooled

  auto many = numbered("docs/d", 21);
  // Swaps the three characters of ".ts" for ".md"; the files go in as other files, so the folder
  // limit of 20 applies and not the 12 for code.
  for (auto& f : many) f.replace(f.size() - 3, 3, ".md");
  b = plan({}, many, {}, {});
  EXPECT_EQ(sizes(b), (std::vector<std::size_t>{20, 1}));
  EXPECT_EQ(b[1].kind, "misc");
}

TEST(Batches, CommunitiesAndNeighbours) {
  // Two cliques of 4 joined by one edge, and a file of its own.
  std::vector<std::string> code{"a/1.ts", "a/2.ts", "a/3.ts", "a/4.ts", "b/1.ts", "b/2.ts", "b/3.ts", "b/4.ts", "c.ts"};
  PathMap imports;
  for (const char* g : {"a", "b"})
    for (int i = 1; i <= 4; ++i)
      for (int j = i + 1; j <= 4; ++j)
        imports[std::string(g) + "/" + std::to_string(i) + ".ts"].push_back(std::string(g) + "/" + std::to_string(j) + ".ts");
  // The bridge between the cliques, then two imports that must leave no trace in the neighbours:
  // the file itself and a path that is not among the code files.
  imports["a/1.ts"].push_back("b/1.ts");
  imports["a/1.ts"].push_back("a/1.ts");
  imports["a/1.ts"].push_back("outside.ts");
  PathMap exports{{"b/1.ts", {"run"}}};
  auto b = plan(code, {}, imports, exports);
  // c.ts has no edges, so it forms a community of one and is pooled. The two cliques tie at four
  // files, and the first path puts a before b.
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].kind, "louvain");
  EXPECT_EQ(b[0].files, (std::vector<std::string>{"a/1.ts", "a/2.ts", "a/3.ts", "a/4.ts"}));
  EXPECT_EQ(b[1].files, (std::vector<std::string>{"b/1.ts", "b/2.ts", "b/3.ts", "b/4.ts"}));
  EXPECT_EQ(b[2].kind, "misc");
  EXPECT_EQ(b[2].files, std::vector<std::string>{"c.ts"});
  ASSERT_TRUE(b[0].neighbours.contains("a/1.ts"));
  const auto& n = b[0].neighbours.at("a/1.ts");
  ASSERT_EQ(n.size(), 1u);  // outside.ts is in no batch; a/2..4 are in its own
  EXPECT_EQ(n[0].path, "b/1.ts");
  EXPECT_EQ(n[0].symbols, std::vector<std::string>{"run"});
  // Its imports and importers are all in its own batch, and such a file gets no entry at all, not
  // an empty list.
  EXPECT_FALSE(b[0].neighbours.contains("a/2.ts"));

  // A community of 71 files: 24 + 24 + 23.
  std::vector<std::string> chain = numbered("x/f", 71);
  PathMap ring;
  // Every file imports every other, so they form one community. 71 files need (71 + 34) / 35 = 3
  // parts of at most (71 + 2) / 3 = 24.
  for (std::size_t i = 0; i < chain.size(); ++i)
    for (std::size_t j = 0; j < chain.size(); ++j)
      if (i != j) ring[chain[i]].push_back(chain[j]);
  EXPECT_EQ(sizes(plan(chain, {}, ring, {})), (std::vector<std::size_t>{24, 24, 23}));
}

TEST(Batches, Estimate) {
  auto e = estimate_cost(*json::parse(R"({"files":1,"bytes":100})"), "light", "m", std::pair{1.0, 5.0});
  std::vector<std::string> keys;
  for (const auto& [k, _] : e.as_object()) keys.push_back(k);
  // The order of the keys is part of the check, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "tier", "model", "price", "files", "batches", "inputTokens",
                                            "outputTokens", "usd", "decision", "askAboveUsd", "refuseAboveUsd",
                                            "deterministicOnlyUsd", "basis", "walk"}));
  EXPECT_EQ(*e.find("batches"), json::Value(1u));
  // One batch gives 3000, one file 3 * 40 = 120, and 100 bytes 0.15 * 100 = 15.
  EXPECT_EQ(*e.find("inputTokens"), json::Value(3135u));
  EXPECT_EQ(*e.find("outputTokens"), json::Value(18220u));
  // 3135 * 1 + 18220 * 5 = 94235 millionths of a dollar, rounded to 0.094.
  EXPECT_EQ(*e.find("usd"), json::Value(0.094));
  EXPECT_EQ(*e.find("decision"), json::Value("run"));
  // This mode sets tokens and cost to zero but still reports the batch count.
  auto d = estimate_cost(*json::parse(R"({"files":1,"bytes":100})"), "deterministic", "m", std::pair{1.0, 5.0});
  EXPECT_EQ(*d.find("inputTokens"), json::Value(0u));
  EXPECT_EQ(*d.find("usd"), json::Value(0.0));
  EXPECT_EQ(*d.find("batches"), json::Value(1u));
  // The bytes exceed the cap: 10 files count for at most 600000, and 0.15 of that is 90000.
  auto big = estimate_cost(*json::parse(R"({"files":10,"bytes":10000000})"), "light", "m", std::pair{0.0, 0.0});
  EXPECT_EQ(*big.find("inputTokens"), json::Value(3000u + 1200u + 90000u));
  auto zero = estimate_cost(*json::parse(R"({"files":0,"bytes":0})"), "light", "m", std::pair{3.0, 15.0});
  EXPECT_EQ(*zero.find("batches"), json::Value(0u));
  EXPECT_EQ(*zero.find("outputTokens"), json::Value(0u));
  // Input is 80 * 3000 + 3 * 60000 = 420000 and output 220 * 2000 + 18000 = 458000, which costs
  // 1.26 + 6.87 = 8.13 dollars, between the two limits.
  auto dear = estimate_cost(*json::parse(R"({"files":2000,"bytes":1})"), "light", "m", std::pair{3.0, 15.0});
  EXPECT_EQ(*dear.find("batches"), json::Value(80u));
  EXPECT_EQ(*dear.find("decision"), json::Value("ask"));
}

}  // namespace
}  // namespace rez::batches
