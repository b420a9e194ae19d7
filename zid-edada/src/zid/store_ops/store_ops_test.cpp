/*
 * Sends JSON request texts through run_store_op to a real SQLite store in a temporary folder and
 * compares the answers as text. The fixture folds an answer and a refusal into one string, so a
 * single table covers both. The steps share one store and depend on their order: the apply writes
 * the node and chunk that later rows expect, and clear comes last.
 */
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "zid/sqlite_store/sqlite_store.hpp"
#include "zid/store_ops/store_ops.hpp"

namespace rez::store_ops {
namespace {

struct StoreOpsFixture {
  // Declared before the store, so it is destroyed after it: the database is closed while its
  // folder still exists.
  rez::testing::TempDir tmp;
  std::unique_ptr<sqlite_store::GraphStore> s;
  StoreOpsFixture() {
    const auto p = tmp.path() / "graph.sqlite";
    s = std::move(sqlite_store::from_opened(std::move(sqlite::open(p, "project").value()), p, "p1").value());
  }
  // The body must parse and carry a text "op". A refusal reads as status, space, message, for
  // example "400 'id' is required".
  std::string run(std::string_view body) {
    auto v = json::parse(body).value();
    auto r = run_store_op(*s, v.find("op")->as_string(), v);
    return r ? *r : std::to_string(r.error().status) + " " + r.error().message;
  }
};

TEST(StoreOps, AnswersAndRefusals) {
  StoreOpsFixture f;
  EXPECT_EQ(f.run(R"({"op":"apply","batch":{"nodes":[{"id":"file:a","kind":"file","title":"a","source":"code","updatedAt":"t"}],
    "chunks":[{"nodeId":"file:a","ord":0,"text":"parse the config","hash":"h"}]}})"),
            R"({"nodesUpserted":1,"edgesUpserted":0,"chunksUpserted":1,"nodesDeleted":0,"chunksKeptEmbedding":0})");
  const std::pair<const char*, const char*> cases[] = {
      {R"({"op":"node_ids"})", R"(["file:a"])"},
      {R"({"op":"node","id":"none"})", "null"},
      {R"({"op":"nodes","ids":[]})", "[]"},
      {R"({"op":"all_chunks_lite"})", R"([["file:a#0","file:a","parse the config"]])"},
      {R"({"op":"vector","model":"m","v":[],"limit":3})", "[]"},
      {R"({"op":"put_embeddings","items":[["file:a#0","h",[1,0]]],"model":"m"})", "null"},
      {R"({"op":"presence","model":"m"})", R"({"chunks":true,"vectors":false})"},
      {R"({"op":"resident_bytes"})", "16777216"},
      {R"({"op":"lexical_version"})", "null"},
      {R"({"op":"Meta"})", "400 no such store operation 'Meta'"},
      {R"({"op":"chunks_of"})", "400 'id' is required"},
      {R"({"op":"vector","v":[1],"limit":1})", "400 'model' is required"},
      {R"({"op":"put_embeddings","items":[{"a":1}],"model":"m"})",
       "400 'items': an embedding item is [chunkId, hash, vector]"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(f.run(body), want) << body;
  // The text after the member's name is the JSON reader's own, so only the start is compared;
  // rfind from position 0 finds a prefix or nothing.
  EXPECT_EQ(f.run(R"({"op":"chunks_of","id":7})").rfind("400 'id': ", 0), 0u);
  EXPECT_EQ(f.run(R"({"op":"lexical","q":"x","limit":-1})").rfind("400 'limit': ", 0), 0u);
  EXPECT_EQ(f.run(R"({"op":"lexical","q":"x","limit":5.0})").rfind("400 'limit': ", 0), 0u);
  EXPECT_EQ(f.run(R"({"op":"clear"})"), "null");
  EXPECT_EQ(f.run(R"({"op":"node_ids"})"), "[]");
}

}  // namespace
}  // namespace rez::store_ops
