// The graph store over the code-graph service: how a large batch is cut
// (sizes given, no service), and every operation against the real
// doz_irodaz of a temporary projects root, whole and cut into parts.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/private_umask.hpp"
#include "base/testing/testing.hpp"
#include "kg/zavava/store.hpp"
#include "kg/zavava/test_service.hpp"
#include "service/logs/logs.hpp"

namespace zv = rez::zavava;
namespace model = rez::model;
namespace fs = std::filesystem;

namespace {

// The id is the key behind "task:", the form in which the chunks and edges of these tests name
// their nodes.
model::Node task_node(const std::string& key, const std::string& title, const std::string& source = "tasks") {
  model::Node n;
  n.id = "task:" + key;
  n.kind = "task";
  n.title = title;
  n.summary = "about " + title;
  n.family = "work";
  n.source = source;
  n.updated_at = "2026-01-01T00:00:00Z";
  return n;
}

// Leaves the hash unset. The embedding test takes its hashes from chunks the service returns, not
// from these.
model::Chunk chunk_of_store(const std::string& node_id, std::uint32_t ord, const std::string& text) {
  model::Chunk c;
  c.id = model::chunk_id(node_id, ord);
  c.node_id = node_id;
  c.ord = ord;
  c.text = text;
  return c;
}

model::Edge edge_of(const std::string& from, const std::string& to, const std::string& source = "tasks") {
  model::Edge e;
  e.id = model::edge_key(from, "depends_on", to);
  e.from = from;
  e.to = to;
  e.rel = "depends_on";
  e.source = source;
  return e;
}

using Ix = std::vector<std::size_t>;

// Covers the cut without a source sweep: filling to exactly the budget, keeping a node's chunks
// together, and holding the deletions back.
TEST(ZavavaStoreCut, FillsPartsInOrderWithTheDeletionsLast) {
  model::Batch b;
  for (int i = 0; i < 3; ++i) b.nodes.push_back(task_node(std::to_string(i), "n"));
  b.chunks = {chunk_of_store("task:0", 0, "a"), chunk_of_store("task:1", 0, "b"), chunk_of_store("task:0", 1, "c")};
  b.edges = {edge_of("task:0", "task:1")};
  b.delete_nodes = {"task:gone"};
  // nodes 40 each, chunks 30 each (task:0's group is 60), the edge 50.
  auto cut = zv::cut_batch(b, {40, 40, 40}, {50}, {30, 30, 30}, 100);
  ASSERT_TRUE(cut) << cut.error().message;
  EXPECT_FALSE(cut->skeleton);
  // Nodes 0 and 1 make 80, and a third would make 120, so it opens the second part. There 40 plus
  // the group's 60 is exactly 100 and stays. The chunk of task:1 would make 130, so it opens the
  // third part, where the edge brings the total to 80.
  ASSERT_EQ(cut->parts.size(), 3u);
  EXPECT_EQ(cut->parts[0].nodes, (Ix{0, 1}));
  EXPECT_EQ(cut->parts[1].nodes, (Ix{2}));
  EXPECT_EQ(cut->parts[1].chunks, (Ix{0, 2}));  // the group of task:0, in batch order
  EXPECT_EQ(cut->parts[2].chunks, (Ix{1}));
  EXPECT_EQ(cut->parts[2].edges, (Ix{0}));
  // Deletions on an earlier part would reach the service before the rest of the batch was written.
  for (std::size_t i = 0; i + 1 < cut->parts.size(); ++i) EXPECT_FALSE(cut->parts[i].deletions) << i;
  EXPECT_TRUE(cut->parts.back().deletions);
  EXPECT_TRUE(cut->trimmed.empty());
}

// Shows the two answers to an oversized item: a node or an edge fails the whole cut, while chunks
// are dropped from the end of their node's text.
TEST(ZavavaStoreCut, RefusesWhatNoPartCarriesAndTrimsTextByOrd) {
  model::Batch b;
  b.nodes.push_back(task_node("big", "n"));
  auto node = zv::cut_batch(b, {101}, {}, {}, 100);
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().message, "one node of the batch is larger than a request to the graph daemon");
  b.nodes.clear();
  b.edges = {edge_of("task:a", "task:b")};
  // An edge whose text alone reaches the budget (size = text + 1).
  auto edge = zv::cut_batch(b, {}, {101}, {}, 100);
  ASSERT_FALSE(edge);
  EXPECT_EQ(edge.error().message, "one edge of the batch is larger than a request to the graph daemon");
  // One byte less is accepted, which pins the boundary: a charged size equal to the budget fits.
  EXPECT_TRUE(zv::cut_batch(b, {}, {100}, {}, 100));

  // Three chunks of one node, out of ord order: the first two by ord fit.
  model::Batch t;
  t.chunks = {chunk_of_store("task:x", 2, "c"), chunk_of_store("task:x", 0, "a"), chunk_of_store("task:x", 1, "b")};
  // The group's 120 is over 100. Sorted by `ord` the indexes run 1, 2, 0; the first two make 80
  // and the third would make 120.
  auto trimmed = zv::cut_batch(t, {}, {}, {40, 40, 40}, 100);
  ASSERT_TRUE(trimmed);
  ASSERT_EQ(trimmed->parts.size(), 1u);
  // Indexes are positions in the batch, listed in `ord` order: index 1 has ord 0 and index 2 has
  // ord 1.
  EXPECT_EQ(trimmed->parts[0].chunks, (Ix{1, 2}));
  ASSERT_EQ(trimmed->trimmed.size(), 1u);
  EXPECT_EQ(trimmed->trimmed[0].id, "task:x");
  EXPECT_EQ(trimmed->trimmed[0].taken, 2u);
  EXPECT_EQ(trimmed->trimmed[0].total, 3u);
}

// Covers the cut with a source sweep, including a node without chunks (task:c) and a chunk whose
// node is not in the batch (task:elsewhere).
TEST(ZavavaStoreCut, AWholeSourceSendsItsSkeletonFirstAndEachNodeWithItsChunks) {
  model::Batch b;
  b.complete_for_source = "tasks";
  b.nodes = {task_node("a", "a"), task_node("b", "b"), task_node("c", "c")};
  b.edges = {edge_of("task:a", "task:b")};
  b.chunks = {chunk_of_store("task:a", 0, "x"), chunk_of_store("task:b", 0, "y"), chunk_of_store("task:b", 1, "z"),
              chunk_of_store("task:elsewhere", 0, "w")};
  b.delete_edges = {"task:a|depends_on|task:c"};
  // task:b's group is 20 + 50 + 50: above the budget, trimmed from 20 into a part of its own.
  auto cut = zv::cut_batch(b, {20, 20, 20}, {10}, {30, 50, 50, 30}, 100);
  ASSERT_TRUE(cut) << cut.error().message;
  ASSERT_TRUE(cut->skeleton);
  // task:c has no chunk, so the skeleton is the one place where it is sent.
  EXPECT_EQ(cut->skeleton->nodes, (Ix{0, 1, 2}));
  EXPECT_EQ(cut->skeleton->edges, (Ix{0}));
  EXPECT_TRUE(cut->skeleton->chunks.empty());
  EXPECT_TRUE(cut->skeleton->deletions);
  EXPECT_TRUE(cut->skeleton->complete_for_source);
  // The open part is pushed after the loop over the groups, so the trimmed part comes first
  // although task:a was placed before it.
  ASSERT_EQ(cut->parts.size(), 2u);
  EXPECT_EQ(cut->parts[0].nodes, (Ix{1}));  // the trimmed group, at once
  EXPECT_EQ(cut->parts[0].chunks, (Ix{1}));
  EXPECT_EQ(cut->parts[1].nodes, (Ix{0}));  // a chunk without its node travels alone
  EXPECT_EQ(cut->parts[1].chunks, (Ix{0, 3}));
  // The sweep and the deletions belong to the skeleton alone, and the edges have all gone with it.
  for (const auto& p : cut->parts) {
    EXPECT_FALSE(p.deletions);
    EXPECT_FALSE(p.complete_for_source);
    EXPECT_TRUE(p.edges.empty());
  }
  ASSERT_EQ(cut->trimmed.size(), 1u);
  EXPECT_EQ(cut->trimmed[0].taken, 1u);
}

// The memory lives as long as the process and is shared with every other test in it, so these ids
// must not be trimmed or noted anywhere else beforehand.
TEST(ZavavaStoreCut, NamesATrimmedNodeOncePerProcess) {
  const std::vector<zv::TrimmedNode> t = {{"task:once-a", 2, 3}, {"task:once-b", 0, 1}};
  EXPECT_EQ(zv::note_trimmed(t),
            "2 node(s) have more text than one request to the graph daemon (100 MB): indexed with what fits: "
            "task:once-a (2 of 3 chunks), task:once-b (0 of 1 chunks)");
  EXPECT_EQ(zv::note_trimmed(t), std::nullopt);
  // task:once-a is passed over although its counts differ now, because the id alone decides.
  EXPECT_EQ(zv::note_trimmed({{"task:once-a", 1, 3}, {"task:once-c", 1, 2}}),
            "1 node(s) have more text than one request to the graph daemon (100 MB): indexed with what fits: "
            "task:once-c (1 of 2 chunks)");
}

class ZavavaStoreService : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the folder outlives both the service working in it and
  // the client reading from it.
  rez::testing::TempDir root;
  std::optional<zv::testing_service::RealService> service;
  std::shared_ptr<zv::ZavavaClient> client;
  // `ASSERT_TRUE` works only in a function returning void, so the check that the service came up
  // has to sit here and not in a constructor.
  void SetUp() override {
    fs::create_directories(root.path() / "p1");
    service.emplace(root.path());
    ASSERT_TRUE(service->up()) << "doz_irodaz did not come up";
    client = std::make_shared<zv::ZavavaClient>(root.path());
  }
};

// t3 comes last in each list, with one edge and one chunk of its own. A single `pop_back` on each
// list therefore removes exactly t3 and what belongs to it, which the sweep test relies on.
model::Batch three_tasks() {
  model::Batch b;
  b.nodes = {task_node("t1", "Write the parser"), task_node("t2", "Test the parser"), task_node("t3", "Ship it")};
  b.edges = {edge_of("task:t2", "task:t1"), edge_of("task:t3", "task:t2")};
  b.chunks = {chunk_of_store("task:t1", 0, "the parser reads tokens"), chunk_of_store("task:t1", 1, "and builds trees"),
              chunk_of_store("task:t2", 0, "tests of the parser"), chunk_of_store("task:t3", 0, "release notes")};
  return b;
}

// The steps share one project and build on each other: the reads expect the batch applied first,
// the vector search needs the embeddings, and `clear` comes last.
TEST_F(ZavavaStoreService, EveryOperationRoundTrips) {
  zv::ZavavaStore store("p1", client);
  auto applied = store.apply(three_tasks());
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(applied->nodes_upserted, 3u);
  EXPECT_EQ(applied->edges_upserted, 2u);
  EXPECT_EQ(applied->chunks_upserted, 4u);

  auto meta = store.meta();
  ASSERT_TRUE(meta) << meta.error().message;
  // `put_meta` sends the whole record, so the test changes the one it has just read instead of
  // starting from an empty one.
  meta->imported_from = "files";
  meta->built_at = "2026-02-02T00:00:00Z";
  meta->model = "m1";
  meta->dims = 2;
  ASSERT_TRUE(store.put_meta(*meta));
  auto again = store.meta();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->imported_from, "files");
  EXPECT_EQ(again->built_at, "2026-02-02T00:00:00Z");

  auto one = store.node("task:t2");
  // Two layers are checked: the request succeeded, and the node exists. For an unknown id the
  // first holds and the second does not.
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->title, "Test the parser");
  auto none = store.node("task:nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto some = store.nodes({"task:t1", "task:t3"});
  ASSERT_TRUE(some);
  EXPECT_EQ(some->size(), 2u);
  auto ids = store.node_ids();
  ASSERT_TRUE(ids);
  // Sorted before comparing, so the test does not depend on the order in which the service lists
  // ids.
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::string>{"task:t1", "task:t2", "task:t3"}));
  auto of_source = store.nodes_of_source("tasks");
  ASSERT_TRUE(of_source);
  EXPECT_EQ(of_source->size(), 3u);
  auto of = store.chunks_of("task:t1");
  ASSERT_TRUE(of);
  EXPECT_EQ(of->size(), 2u);
  auto by_id = store.chunks({model::chunk_id("task:t3", 0)});
  ASSERT_TRUE(by_id);
  ASSERT_EQ(by_id->size(), 1u);
  EXPECT_EQ((*by_id)[0].text, "release notes");
  auto lite = store.all_chunks_lite();
  ASSERT_TRUE(lite);
  EXPECT_EQ(lite->size(), 4u);
  auto snap = store.snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->nodes.size(), 3u);
  EXPECT_EQ(snap->edges.size(), 2u);
  auto hits = store.lexical("parser", 10);
  ASSERT_TRUE(hits) << hits.error().message;
  EXPECT_FALSE(hits->empty());
  auto names = store.name_match({"parser"}, 10);
  ASSERT_TRUE(names) << names.error().message;

  auto missing = store.chunks_missing_embedding("m1", 10);
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(missing->size(), 4u);
  std::vector<rez::graph_store::Embedding> vecs;
  // Sends back the hash each chunk came with, so the vector is tied to the text the service holds.
  // Every chunk gets the same vector.
  for (const auto& c : *missing) vecs.push_back({c.id, c.hash, {1.0f, 0.0f}});
  ASSERT_TRUE(store.put_embeddings("m1", vecs));
  auto near = store.vector("m1", {1.0f, 0.0f}, 2);
  ASSERT_TRUE(near) << near.error().message;
  // Four equal vectors are stored, so the limit of 2 is what bounds the result.
  EXPECT_EQ(near->size(), 2u);
  auto present = store.presence("m1");
  ASSERT_TRUE(present);
  EXPECT_TRUE(present->chunks);
  EXPECT_TRUE(present->vectors);
  // The chunks are embedded under m1, so asking about another model must not report vectors.
  auto other = store.presence("m2");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->vectors);

  auto stats = store.stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->nodes, 3u);
  EXPECT_EQ(stats->embedded, 4u);
  // 0 also stands for a failed request; the successful `stats` call just above shows that the
  // service is answering.
  EXPECT_EQ(store.lexical_version(), 0u);
  ASSERT_TRUE(store.clear());
  auto cleared = store.stats();
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->nodes, 0u);
}

// Runs one batch through a store with small limits and one with the default limits, in separate
// projects, and expects equal reports and equal counts.
TEST_F(ZavavaStoreService, ABatchCutIntoPartsWritesWhatOneRequestWould) {
  // Limits small enough that three nodes, their text and their edges take
  // several requests.
  zv::ZavavaStore small("p1", client, zv::StoreLimits{800, 500});
  zv::ZavavaStore whole("p2", client);
  auto b = three_tasks();
  b.delete_nodes = {"task:gone"};
  auto cut = small.apply(b);
  ASSERT_TRUE(cut) << cut.error().message;
  // The project's folder is made while the service is already running, just before the first
  // request for p2.
  fs::create_directories(root.path() / "p2");
  auto one = whole.apply(b);
  ASSERT_TRUE(one) << one.error().message;
  // The small store's figures are sums over its parts, so an item sent twice or left out would
  // show as a difference here.
  EXPECT_EQ(cut->nodes_upserted, one->nodes_upserted);
  EXPECT_EQ(cut->edges_upserted, one->edges_upserted);
  EXPECT_EQ(cut->chunks_upserted, one->chunks_upserted);
  auto s1 = small.stats(), s2 = whole.stats();
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->nodes, s2->nodes);
  EXPECT_EQ(s1->edges, s2->edges);
  EXPECT_EQ(s1->chunks, s2->chunks);

  // A whole source re-sent with one node less: the skeleton's sweep drops
  // it, and only the skeleton's node count is reported.
  model::Batch again = three_tasks();
  again.complete_for_source = "tasks";
  again.nodes.pop_back();
  again.edges.pop_back();
  again.chunks.pop_back();
  auto swept = small.apply(again);
  ASSERT_TRUE(swept) << swept.error().message;
  // t1 and t2 have chunks, so when the batch is cut the parts carry both nodes a second time;
  // `add_report_store` leaves those out of the sum.
  EXPECT_EQ(swept->nodes_upserted, 2u);
  auto ids = small.node_ids();
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 2u);

  // Text that no part carries whole: the first chunk by ord is kept, and
  // the warning names the node once.
  rez::logs::clear_ring();
  model::Batch wide;
  wide.nodes = {task_node("wide", "Wide")};
  // The chunk with ord 1 is listed first, so keeping by batch position would keep the wrong one.
  // Two texts of 300 bytes pass the part budget of 500 together.
  wide.chunks = {chunk_of_store("task:wide", 1, std::string(300, 'b')), chunk_of_store("task:wide", 0, std::string(300, 'a'))};
  ASSERT_TRUE(small.apply(wide));
  auto kept = small.chunks_of("task:wide");
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].ord, 0u);
  // The same batch is trimmed again, but its id is already in the process-wide set, so no second
  // warning follows.
  ASSERT_TRUE(small.apply(wide));
  std::size_t warned = 0;
  for (const auto& e : rez::logs::ring_snapshot())
    if (e.message.find("task:wide (1 of 2 chunks)") != std::string::npos) ++warned;
  EXPECT_EQ(warned, 1u);

  // A part that still passes the request limit, and a skeleton too large.
  zv::ZavavaStore tiny("p1", client, zv::StoreLimits{300, 700});
  auto still = tiny.apply(three_tasks());
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().message, "a part of the batch is still larger than one request to the graph daemon");
  // `again` names a source, so its skeleton is measured before any part and fails first, with a
  // sentence of its own.
  auto skeleton = tiny.apply(again);
  ASSERT_FALSE(skeleton);
  EXPECT_NE(skeleton.error().message.find("the batch for source 'tasks' is larger than one request to the graph "
                                          "daemon (100 MB) without its text"),
            std::string::npos);
}

// Both errors must come through the store word for word, without the "not what this app reads"
// wrapping that is kept for unreadable answers.
TEST_F(ZavavaStoreService, FailuresAreTheConnectionsSentences) {
  zv::ZavavaStore bad("Not An Id", client);
  auto refused = bad.stats();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "'Not An Id' is not a project id");
  zv::ZavavaStore store("p1", client);
  service->stop();
  auto down = store.meta();
  ASSERT_FALSE(down);
  // Finding the text at position 0 makes this a prefix check, since the port at the end differs
  // from run to run.
  EXPECT_EQ(down.error().message.rfind("the graph daemon is not running: nothing answers on 127.0.0.1:", 0), 0u)
      << down.error().message;
}

// A service from before the presence question, and one whose answers are
// not what a store operation reads.
TEST(ZavavaStoreOlderService, PresenceFromTheCountsAndAnswersOfTheWrongShape) {
  // The stand-in writes the service folder as the service does: private.
  rez::testing::PrivateUmask private_files;
  rez::testing::TempDir d;
  const fs::path root = d.path();
  // Three chunks, all embedded under "m-old": enough for the fallback to answer both halves of the
  // presence question. The stub reads this string through a reference, so it is declared before
  // the stub and outlives it.
  std::string stats_answer = R"({"result":{"nodes":2,"edges":0,"chunks":3,"embedded":3,"perKind":{},"perSource":{},)"
                             R"("builtAt":null,"backend":"sqlite","vectors":"brute","model":"m-old","dims":2,"bytes":1}})";
  rez::testing::HttpStub service([&](const rez::testing::HttpStub::Seen& r) {
    rez::testing::HttpStub::Reply a;
    a.headers = {{"X-Zid-Edada-Protocol", "1"}};
    if (r.target == "/health") {
      a.body = R"({"service":"doz-irodaz","ok":true,"root":)" + rez::json::write(rez::json::Value(root.string())) + "}";
    } else if (r.body.find(R"("op":"presence")") != std::string::npos) {
      // The status and message of a service that does not know the operation. `presence` looks for
      // "no such store operation" in the message, so that wording is what sets off the fallback.
      a.status = 400;
      a.reason = "Bad Request";
      a.body = R"({"error":{"code":"bad_request","message":"no such store operation 'presence'"}})";
    } else if (r.body.find(R"("op":"stats")") != std::string::npos) {
      a.body = stats_answer;
    } else {
      // Any other operation gets a count that is a string, which cannot be read as an apply
      // report.
      a.body = R"({"result":{"nodes":"many"}})";
    }
    return a;
  });
  // The port is known only once the stub is listening, so these files are written after it starts
  // and before the store sends its first request.
  rez::testing::write_file(root / ".rez/zavava/port", std::to_string(service.port()));
  rez::testing::write_file(root / ".rez/zavava/token", "t\n");
  zv::ZavavaStore store("p1", std::make_shared<zv::ZavavaClient>(root));
  auto other = store.presence("m-new");
  ASSERT_TRUE(other) << other.error().message;
  // The 3 chunks count for any model, while the vectors belong to "m-old" alone.
  EXPECT_TRUE(other->chunks);
  EXPECT_FALSE(other->vectors);
  auto same = store.presence("m-old");
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->vectors);

  // An empty batch is not short-circuited: it goes out as one request, and so it meets the
  // malformed answer.
  auto odd = store.apply(model::Batch{});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message.rfind("the graph daemon is not running: its answer is not what this app reads (", 0), 0u)
      << odd.error().message;
  // The file store's own operation never reaches the service.
  const auto before = service.seen().size();
  // `ZavavaStore` does not override `flush`, so the inherited one runs, and the number of requests
  // the stub has seen must stay the same.
  EXPECT_TRUE(store.flush());
  EXPECT_EQ(service.seen().size(), before);
}

// The snapshot's graph as the service answers it: both lists required in
// either form, neither null, other keys skipped; one bad node fails it all.
TEST(ZavavaStoreOlderService, SnapshotAnswersReadWholeOrNotAtAll) {
  rez::testing::PrivateUmask private_files;
  rez::testing::TempDir d;
  const fs::path root = d.path();
  // Captured by reference and set anew for each case, so one stub serves them all. Each call waits
  // for its answer, so the string does not change during a request.
  std::string snapshot_answer;
  rez::testing::HttpStub service([&](const rez::testing::HttpStub::Seen& r) {
    rez::testing::HttpStub::Reply a;
    a.headers = {{"X-Zid-Edada-Protocol", "1"}};
    if (r.target == "/health")
      a.body = R"({"service":"doz-irodaz","ok":true,"root":)" + rez::json::write(rez::json::Value(root.string())) + "}";
    else
      a.body = R"({"result":)" + snapshot_answer + "}";
    return a;
  });
  rez::testing::write_file(root / ".rez/zavava/port", std::to_string(service.port()));
  rez::testing::write_file(root / ".rez/zavava/token", "t\n");
  zv::ZavavaStore store("p1", std::make_shared<zv::ZavavaClient>(root));
  struct Case {
    std::string answer;
    std::string error;  // empty: an empty graph
  };
  // An object with named members and an array by position are both accepted. When both lists are
  // missing, the error names `nodes`, the first field of the record; "Wire" is the name
  // `SnapshotStore` gives its record.
  const Case cases[] = {
      {R"({"nodes":[],"edges":[]})", ""},
      {R"({"nodes":[],"edges":[],"more":{"x":1}})", ""},
      {R"([[],[]])", ""},
      {R"({"nodes":[]})", "missing field `edges`"},
      {R"({})", "missing field `nodes`"},
      {R"([[]])", "invalid length 1, expected struct Wire with 2 elements"},
      {R"({"nodes":null,"edges":[]})", "invalid type: null, expected a sequence"},
      {R"("x")", "expected struct Wire"},
      {R"({"nodes":[{"id":"n"}],"edges":[]})", "missing field `kind`"},
  };
  for (const auto& c : cases) {
    snapshot_answer = c.answer;
    auto snap = store.snapshot();
    if (c.error.empty()) {
      ASSERT_TRUE(snap) << c.answer << ": " << snap.error().message;
      // Checks that the accepted forms give an empty graph and not merely a successful read.
      EXPECT_TRUE(snap->nodes.empty() && snap->edges.empty()) << c.answer;
      continue;
    }
    ASSERT_FALSE(snap) << c.answer;
    // The message must hold both the general sentence and the reader's own reason, so a failure of
    // another kind, such as a lost connection, does not pass for a refused shape.
    EXPECT_NE(snap.error().message.find("its answer is not what this app reads ("), std::string::npos) << c.answer;
    EXPECT_NE(snap.error().message.find(c.error), std::string::npos) << c.answer << ": " << snap.error().message;
  }
}

}  // namespace
