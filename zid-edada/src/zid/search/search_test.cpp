/*
 * Exercises graph search end to end and its helper functions one at a time. The end-to-end cases
 * write a small JSON batch into a temporary store, SQLite in one and the file store in the other,
 * then call run and compare the hits, their scores and the reasons recorded for them. Further
 * cases feed the fusion, snippet, filter, location and name-score helpers with hand-picked values.
 * The last group pins how the search records are read from JSON, down to the exact error texts, so
 * a reworded message or a renamed record shows up here.
 */
#include "zid/search/search.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include "base/json/record.hpp"

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "zid/file_store/store.hpp"
#include "zid/sqlite/rows.hpp"

namespace rez::search {
namespace {

namespace fs = std::filesystem;

// A fresh SQLite graph store in its own temporary directory. Members are destroyed in reverse
// order of declaration, so keeping tmp before s lets the store go before the directory that holds
// its database file.
struct SearchGraph {
  rez::testing::TempDir tmp;
  std::unique_ptr<sqlite_store::GraphStore> s;
  SearchGraph() {
    const fs::path p = tmp.path() / "graph.sqlite";
    s = std::move(sqlite_store::from_opened(std::move(sqlite::open(p, "project").value()), p, "p2").value());
  }
};

// The query matches the text and the name of getUserById, while task:1 shares no word with it and
// can enter the answer only through its implemented_in edge. That makes the task the probe for
// widening.
TEST(GraphSearch, RanksFusesAndWidensThroughTheGraph) {
  SearchGraph g;
  auto batch = json::read<model::Batch>(R"J({
    "nodes": [{"id":"symbol:getUserById","kind":"symbol","title":"getUserById","source":"code","updatedAt":"t",
               "origin":{"path":"src/users.ts","line":3}},
              {"id":"task:1","kind":"task","title":"Fix lookups","source":"code","updatedAt":"t"},
              {"id":"symbol:find","kind":"symbol","title":"find","source":"code","updatedAt":"t"}],
    "edges": [{"from":"task:1","rel":"implemented_in","to":"symbol:getUserById","source":"code"},
              {"from":"symbol:getUserById","rel":"calls","to":"symbol:find","source":"code","props":{"ambiguous":true}}],
    "chunks": [{"nodeId":"symbol:getUserById","ord":0,"text":"export function getUserById(id) { return find(id) }"}]})J");
  ASSERT_TRUE(batch);
  ASSERT_TRUE(g.s->apply(*batch));
  Reader reader(*g.s);
  SearchRequest req;
  req.q = "getUserById";
  auto a = run(*g.s, reader, req, std::nullopt);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_FALSE(reader.take_error());
  ASSERT_GE(a->hits.size(), 2u);
  EXPECT_EQ(a->hits[0].node.id, "symbol:getUserById");
  EXPECT_EQ(a->hits[0].why, (std::vector<std::string>{"lexical", "name"}));
  ASSERT_TRUE(a->hits[0].chunk);
  EXPECT_EQ(json::write(json::Value(a->hits[0].chunk->meta)), R"({"path":"src/users.ts","line":3})");
  const SearchHit* task = nullptr;
  for (const auto& h : a->hits)
    if (h.node.id == "task:1") task = &h;
  ASSERT_TRUE(task);
  EXPECT_EQ(task->why, std::vector<std::string>{"graph:implemented_in:symbol:getUserById"});
  EXPECT_FLOAT_EQ(task->score, a->hits[0].score * 0.35f);
  // The count covers the ranked hit alone; the task added by widening is in hits but not in this
  // number.
  EXPECT_EQ(a->candidates, 1u);
  ASSERT_FALSE(a->hits[0].related.empty());
  EXPECT_EQ(a->hits[0].related[0].dir, "out");

  SearchRequest blank;
  blank.q = "   ";
  // Blank input is refused with a message instead of giving an empty answer.
  EXPECT_EQ(run(*g.s, reader, blank, std::nullopt).error().message,
            "type something to search \xE2\x80\x94 the knowledge graph needs a query");
  SearchRequest vec_only;
  vec_only.q = "x";
  vec_only.mode = Mode::Vector;
  // Vector mode without a query vector succeeds with no hits: it does not fall back to the lexical
  // list, and the engine record reports vector as false, which tells this case from a search that
  // found nothing.
  auto v = run(*g.s, reader, vec_only, std::nullopt);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->hits.empty());
  EXPECT_EQ(json::to_json(v->engine), R"({"lexical":true,"vector":false,"model":null})");
}

// The file store's search: its rankings, the in-memory graph for the
// widening and the related nodes, vectors kept under the configured model's
// name and matched with a query vector of another model's name.
TEST(GraphSearch, OverTheFileStoreAndItsInMemoryGraph) {
  rez::testing::TempDir tmp;
  auto store = file_store::FileStore::open(tmp.path() / "kg", "p1");
  ASSERT_TRUE(store) << store.error().message;
  auto batch = json::read<model::Batch>(R"J({
    "nodes": [{"id":"symbol:getUserById","kind":"symbol","title":"getUserById","source":"code","updatedAt":"t",
               "origin":{"path":"src/users.ts","line":3,"endLine":9}},
              {"id":"task:1","kind":"task","title":"Fix lookups","source":"tasks","updatedAt":"t","status":"doing"},
              {"id":"doc:guide","kind":"doc","title":"Guide","source":"docs","updatedAt":"t"}],
    "edges": [{"id":"task:1|touched|symbol:getUserById","from":"task:1","rel":"touched","to":"symbol:getUserById","source":"tasks"}],
    "chunks": [{"id":"c1","nodeId":"symbol:getUserById","ord":0,"text":"export function getUserById(id) { return find(id) }"},
               {"id":"c2","nodeId":"doc:guide","ord":0,"text":"how users are looked up"}]})J");
  ASSERT_TRUE(batch);
  ASSERT_TRUE((*store)->apply(*batch));
  // The chunks are read back after apply because put_embeddings is given a chunk's hash beside its
  // vector, and the batch carries no hashes. Against the query vector (1, 0) used below, the two
  // vectors give 1.0 and 0.6 * 1 + 0.8 * 0 = 0.6.
  auto chunks = (*store)->chunks({"c1", "c2"}).value();
  ASSERT_EQ(chunks.size(), 2u);
  ASSERT_TRUE((*store)->put_embeddings("bge-small-en-v1.5", {{"c1", chunks[0].hash, {1.0f, 0.0f}},
                                                             {"c2", chunks[1].hash, {0.6f, 0.8f}}}));
  // The node and edge lists are moved out of the snapshot, so snap must not be read after the
  // graph is built.
  auto snap = (*store)->snapshot().value();
  auto g = graph::Graph::build(std::move(snap.nodes), std::move(snap.edges));
  MemoryReader reader(*g);

  SearchRequest req;
  req.q = "getUserById";
  auto a = run(**store, reader, req, std::nullopt, file_store_names());
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_EQ(a->hits.size(), 2u);
  // Rank r in a list adds weight / (60 + r). The symbol is first in both lists, so it gets 3/61,
  // about 0.0492, and the task 0.35 of that, about 0.0172.
  EXPECT_FLOAT_EQ(a->hits[0].score, 1.0f / 61 + 2.0f / 61);  // an identifier: the name list weighs double
  EXPECT_EQ(a->hits[0].node.id, "symbol:getUserById");
  EXPECT_EQ(a->hits[0].why, (std::vector<std::string>{"lexical", "name"}));
  EXPECT_EQ(json::write(json::Value(a->hits[0].chunk->meta)), R"({"path":"src/users.ts","line":3,"endLine":9})");
  EXPECT_EQ(a->hits[1].node.id, "task:1");
  EXPECT_EQ(a->hits[1].why, std::vector<std::string>{"graph:touched:symbol:getUserById"});
  EXPECT_FLOAT_EQ(a->hits[1].score, a->hits[0].score * 0.35f);
  ASSERT_EQ(a->hits[0].related.size(), 1u);
  EXPECT_EQ(json::to_json(a->hits[0].related[0]),
            R"({"id":"task:1","kind":"task","title":"Fix lookups","status":"doing","rel":"touched","dir":"in"})");

  // A vector under another name than the store's table; the minimum
  // similarity drops the guide (0.6) and keeps the exact match.
  SearchRequest vec_req;
  vec_req.q = "who looks users up";
  vec_req.mode = Mode::Vector;
  // Widening is switched off so that the expected hits are the vector matches themselves; the
  // touched edge could otherwise bring in task:1 through the symbol.
  vec_req.expand = 0;
  // The first member is the model name echoed in the engine record, the last the name the vectors
  // were stored under. The lookup has to use the last one, since nothing is stored as stub-embed.
  VectorIn vec{"stub-embed", {1.0f, 0.0f}, std::nullopt, "bge-small-en-v1.5"};
  auto v = run(**store, reader, vec_req, vec);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(json::to_json(v->engine), R"({"lexical":true,"vector":true,"model":"stub-embed"})");
  ASSERT_EQ(v->hits.size(), 2u);
  EXPECT_EQ(v->candidates, 2u);
  EXPECT_EQ(v->hits[0].why, std::vector<std::string>{"vector"});
  vec.min_score = 0.7f;
  v = run(**store, reader, vec_req, vec);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->hits.size(), 1u);
  EXPECT_EQ(v->hits[0].node.id, "symbol:getUserById");
}

// The graph has one edge each way between a:1 and b:1 and a loop on a:1. The loop fits both
// directions but has to be returned once, so asking for both gives 3 and not 4.
TEST(GraphSearch, NeighbourEdgesByDirectionAndRelation) {
  SearchGraph g;
  auto batch = json::read<model::Batch>(R"({"nodes":[{"id":"a:1","kind":"task","title":"A","source":"code","updatedAt":"t"},
      {"id":"b:1","kind":"task","title":"B","source":"code","updatedAt":"t"}],
    "edges":[{"from":"a:1","rel":"calls","to":"b:1","source":"code"},{"from":"b:1","rel":"uses","to":"a:1","source":"code"},
             {"from":"a:1","rel":"calls","to":"a:1","source":"code"}]})");
  ASSERT_TRUE(g.s->apply(*batch));
  g.s->with_conn([&](sqlite::Conn& c) {
    EXPECT_EQ(neighbour_edges(c, "a:1", "both", {}, 10).value().size(), 3u);
    auto out = neighbour_edges(c, "a:1", "out", {"calls", "uses"}, 10).value();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].id, "a:1|calls|a:1");
    // A limit of 0 still returns one edge instead of none.
    EXPECT_EQ(neighbour_edges(c, "a:1", "in", {}, 0).value().size(), 1u);
    // The relations are one bound list, as long as a library built with a
    // low parameter limit would refuse as parameters each; a relation's
    // text is a value: quotes in it match nothing and break nothing.
    std::vector<std::string> many(40000, "nope");
    many.push_back("uses");
    many.push_back("x') OR 1=1 --");
    auto wide = neighbour_edges(c, "a:1", "both", many, 10);
    ASSERT_TRUE(wide) << wide.error().message;
    // The graph also holds two calls edges, so a count of one shows that the quoted entry was
    // compared as text and did not become part of the condition.
    ASSERT_EQ(wide->size(), 1u);
    EXPECT_EQ((*wide)[0].rel, "uses");
  });
}

TEST(GraphSearch, FusionSnippetsAndFilters) {
  // Rank 2 in lexical and rank 1 in name give b 1/62 + 2/61, about 0.0489, ahead of a with 1/61,
  // about 0.0164. The empty vector list adds neither an id nor a reason.
  auto f = fuse({{"lexical", {"a", "b"}, 1.0f}, {"name", {"b"}, 2.0f}, {"vector", {}, 1.0f}});
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].id, "b");
  EXPECT_FLOAT_EQ(f[0].score, 1.0f / 62 + 2.0f / 61);
  EXPECT_EQ(f[0].reasons, (std::vector<std::string>{"lexical", "name"}));
  // Both ids score 1/61, and the tie is broken by id, not by the order of the lists.
  auto ties = fuse({{"lexical", {"z"}, 1.0f}, {"vector", {"a"}, 1.0f}});
  EXPECT_EQ(ties[0].id, "a");

  std::string long_text(1000, 'x');
  // Swapping six bytes for six keeps the length at 1000, with the term at offset 600. The window
  // starts 24 bytes earlier, at 576, and ends at 816, so both sides are cut and get an ellipsis on
  // top of the 240 bytes.
  long_text.replace(600, 6, "needle");
  const std::string cut = snippet(long_text, {"needle"}, 240);
  EXPECT_EQ(cut, "\xE2\x80\xA6" + long_text.substr(576, 240) + "\xE2\x80\xA6");
  EXPECT_EQ(snippet("  short text  ", {"text"}, 240), "short text");

  SearchRequest req;
  req.status = "done";
  model::NodeRow n;
  n.kind = "task";
  n.status = "done";
  EXPECT_TRUE(matches(req, {}, n));
  // The status filter compares the text exactly, so done and Done are different values here.
  n.status = "Done";
  EXPECT_FALSE(matches(req, {}, n));
  req.status = "Done";
  EXPECT_TRUE(matches(req, {}, n));
  // The status still fits; the node is refused because its kind, task, is not in the list. The
  // empty list used above sets no limit on the kind.
  EXPECT_FALSE(matches(req, {"file"}, n));
  EXPECT_EQ(filter_terms({"how", "parser"}), std::vector<std::string>{"parser"});

  // One code-like word is enough for the whole query. A number alone or a plain word in backticks
  // does not count.
  struct Code {
    const char* query;
    bool code;
  } codes[] = {{"parseConfigFile", true}, {"where is load_config", true}, {"sha256 digest", true},
               {"a::b", true},            {"app.ts", true},               {"how are users found", false},
               {"2024 plans", false},     {"(`parse`)", false}};
  for (const auto& c : codes) EXPECT_EQ(has_code_term(c.query), c.code) << c.query;
  // Unlike has_code_term, query_names accepts a plain word when it stands in backticks. Names come
  // out in lower case in order of first appearance, and the second parse_config is dropped.
  EXPECT_EQ(query_names("where is `Parse` in parseConfigFile, app.ts and the parse_config loader? parse_config"),
            (std::vector<std::string>{"parse", "parseconfigfile", "app.ts", "parse_config"}));
  EXPECT_TRUE(query_names("how are users found").empty());
}

TEST(GraphSearch, LocationsAndNameScores) {
  auto obj = [](const char* text) { return json::parse(text).value(); };
  // The first text is the preferred object, the second the fallback. Lookup goes key by key: in
  // the second case the path comes from the first object and the line from the other. A numeric
  // path in the first object ends the lookup for that key, which leaves no path and so no
  // location.
  struct Case {
    const char* first;
    const char* second;
    std::optional<Location> want;
  } cases[] = {
      {nullptr, R"({"path":"src/a.rs","line":10,"endLine":12})", Location{"src/a.rs", 10, 12}},
      {R"({"path":"doc.md"})", R"({"path":"src/a.rs","line":10})", Location{"doc.md", 10, std::nullopt}},
      {R"({"line":-3,"endLine":2.5})", R"({"path":"src/a.rs","line":10,"endLine":12})",
       Location{"src/a.rs", std::nullopt, std::nullopt}},  // a key of the first is not looked up again
      {R"({"path":7})", R"({"path":"src/a.rs"})", std::nullopt},
      {nullptr, R"("src/a.rs")", std::nullopt},
  };
  for (const auto& c : cases) {
    const json::Value first = c.first ? obj(c.first) : json::Value();
    // The object pointer refers into first, which is why the parsed value has a named variable
    // that outlives the call.
    EXPECT_EQ(locator_from_json(c.first ? first.get_object() : nullptr, obj(c.second)), c.want)
        << (c.first ? c.first : "-") << " " << c.second;
  }
  EXPECT_EQ(format_location("src/a.rs", 10, 12), "src/a.rs:L10-L12");
  EXPECT_EQ(format_location("src/a.rs", 10, 10), "src/a.rs:L10");
  EXPECT_EQ(format_location("src/a.rs", 10, std::nullopt), "src/a.rs:L10");
  EXPECT_EQ(format_location("src/a.rs", std::nullopt, 12), "src/a.rs");
  // The start of the name scores 0.7, the later word loader 0.4, and the full name, whatever its
  // case, 1.0. Several terms give the best single score, 0.7 from par in the fourth line, not a
  // sum. An empty term does not count as a full match of an empty name.
  EXPECT_FLOAT_EQ(name_match_score("parse_config loader", {"parse_config"}), 0.7f);
  EXPECT_FLOAT_EQ(name_match_score("parse_config loader", {"loader"}), 0.4f);
  EXPECT_FLOAT_EQ(name_match_score("parse_config loader", {"con"}), 0.0f);
  EXPECT_FLOAT_EQ(name_match_score("parse_config loader", {"par", "loader"}), 0.7f);
  EXPECT_FLOAT_EQ(name_match_score("Main", {"main"}), 1.0f);
  EXPECT_FLOAT_EQ(name_match_score("", {""}), 0.0f);
}

// The search records carry the names of the search forms.
TEST(SearchRecords, RecordNames) {
  // The names in these texts are the ones the records register, not the C++ type names, and text()
  // includes the position that message leaves out.
  EXPECT_EQ(json::read<SearchRequest>("5").error().text(), "invalid type: integer `5`, expected struct SearchBody at line 1 column 1");
  EXPECT_EQ(json::read<SearchAnswer>("5").error().text(), "invalid type: integer `5`, expected struct SearchResponse at line 1 column 1");
  EXPECT_EQ(json::read<ChunkView>("5").error().text(), "invalid type: integer `5`, expected struct HitChunk at line 1 column 1");
  EXPECT_EQ(json::read<RelatedNode>("5").error().text(), "invalid type: integer `5`, expected struct Related at line 1 column 1");
  EXPECT_EQ(json::read<SearchEngine>("5").error().text(), "invalid type: integer `5`, expected struct EngineInfo at line 1 column 1");
  EXPECT_EQ(json::read<SearchHit>("5").error().text(), "invalid type: integer `5`, expected struct Hit at line 1 column 1");
}

// The search answer as a whole: every list given, the optional members null
// or left out, the counts unsigned, a hit's chunk meta in its own order.
TEST(SearchRecords, AnswerForms) {
  const std::string node = R"({"id":"n","kind":"task","family":"work","title":"T","summary":"","status":null,"source":"s","origin":null,"updatedAt":"t"})";
  const std::string answer = R"({"hits":[],"candidates":0,"tookMs":0,"engine":{"lexical":false,"vector":false},"lens":""})";
  auto empty = json::read<SearchAnswer>(answer);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_FALSE(empty->engine.model);

  // Puts the shared node in front of the given members, so rest must be the inside of an object
  // without its braces.
  auto hit = [&](std::string rest) { return json::read<SearchHit>(R"({"node":)" + node + "," + rest + "}"); };
  auto h = hit(R"("score":3,"chunk":null,"chunks":[{"id":"c","snippet":"x","meta":{"b":1,"a":2,"b":3}}],"why":[],"related":[{"id":"r","kind":"k","title":"t","rel":"x","dir":"out"}])");
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->score, 3.0f);
  EXPECT_FALSE(h->chunk);
  // A repeated key keeps its first position and takes its last value: b is 1, then 3, and is still
  // written before a.
  EXPECT_EQ(json::write(json::Value(h->chunks[0].meta)), R"({"b":3,"a":2})");
  EXPECT_FALSE(h->related[0].status);
  // A successful read yields a marker, so a case accepted by mistake shows up as an ordinary
  // mismatch below.
  const auto why = [](const auto& r) { return r ? std::string("(read)") : r.error().message; };
  // The engine arrays show that a record can also be read from a list by position. The length then
  // counts: the hit given as a list has five elements where six are needed.
  const struct {
    std::string text;
    std::string error;
  } refused[] = {
      {why(hit(R"("score":"1","chunks":[],"why":[],"related":[])")), "invalid type: string \"1\", expected f32"},
      {why(hit(R"("score":1,"chunks":null,"why":[],"related":[])")), "invalid type: null, expected a sequence"},
      {why(hit(R"("score":1,"related":[])")), "missing field `chunks`"},
      {why(hit(R"("score":1,"chunks":[{"id":"c","snippet":"x","meta":null}],"why":[],"related":[])")),
       "invalid type: null, expected a map"},
      {why(hit(R"("score":1,"chunks":[],"why":[],"related":[{"id":"r","kind":"k","title":"t","rel":"x"}])")),
       "missing field `dir`"},
      {why(json::read<SearchAnswer>(R"({"hits":[],"candidates":-1,"tookMs":0,"engine":[true,false,null],"lens":""})")),
       "invalid value: integer `-1`, expected usize"},
      {why(json::read<SearchAnswer>(R"({"hits":[],"candidates":1,"tookMs":1.5,"engine":[true,false,null],"lens":""})")),
       "invalid type: floating point `1.5`, expected u64"},
      {why(json::read<SearchHit>("[" + node + R"(,1,null,[],[]])")), "invalid length 5, expected struct Hit with 6 elements"},
      {why(json::read<SearchAnswer>(R"({"hits":[],"hits":[]})")), "duplicate field `hits`"},
  };
  for (const auto& r : refused) EXPECT_EQ(r.text, r.error);
  // The number is 2^64 - 1, the largest unsigned 64-bit value. The unknown member zz is ignored,
  // not refused.
  auto big = json::read<SearchAnswer>(R"({"hits":[],"candidates":18446744073709551615,"tookMs":0,"engine":[true,false,null],"lens":"","zz":1})");
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->candidates, 18446744073709551615u);
  // 1e39 lies above the largest float, about 3.4e38, and reads as positive infinity instead of
  // failing.
  auto inf = hit(R"("score":1e39,"chunks":[],"why":[],"related":[])");
  ASSERT_TRUE(inf);
  EXPECT_TRUE(std::isinf(inf->score) && inf->score > 0);
}

}  // namespace
}  // namespace rez::search
