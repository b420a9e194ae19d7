// Where a project's knowledge graph is opened: the file store of its kg
// folder until the code-graph service's client is installed, then the real
// doz_irodaz of the same projects root, with the file-store graph copied in
// once. The copy itself is checked between two real stores, one of them
// counting (and, once, refusing) the batches it is given.
#include <gtest/gtest.h>

#include <thread>

#include "base/testing/testing.hpp"
#include "kg/kg/backend.hpp"
#include "kg/kg/open_store.hpp"
#include "kg/zavava/import.hpp"
#include "kg/zavava/store.hpp"
#include "kg/zavava/test_service.hpp"
#include "service/logs/logs.hpp"
#include "zid/file_store/store.hpp"

namespace gs = rez::graph_store;
namespace model = rez::model;
namespace fs = std::filesystem;

namespace {

// Builds a ring-like graph: one chunk per node and `edges_per_node` edges from each node to the
// ones after it. Keep `edges_per_node` below `nodes`, or an edge leads back to its own node.
model::Batch tasks_batch(std::size_t nodes, std::size_t edges_per_node) {
  model::Batch b;
  for (std::size_t i = 0; i < nodes; ++i) {
    model::Node n;
    n.id = "task:t" + std::to_string(i);
    n.kind = "task";
    n.title = "Task " + std::to_string(i);
    n.family = "work";
    n.source = "tasks";
    n.updated_at = "2026-01-01T00:00:00Z";
    b.nodes.push_back(n);
    model::Chunk c;
    c.node_id = n.id;
    c.id = model::chunk_id(n.id, 0);
    c.text = "the text of task " + std::to_string(i);
    b.chunks.push_back(c);
    for (std::size_t k = 1; k <= edges_per_node; ++k) {
      model::Edge e;
      e.from = n.id;
      // Wraps at the end: with 1000 nodes, i = 998 and k = 3 give 1001 % 1000, so the edge goes to
      // t1.
      e.to = "task:t" + std::to_string((i + k) % nodes);
      e.rel = "depends_on";
      e.id = model::edge_key(e.from, e.rel, e.to);
      e.source = "tasks";
      b.edges.push_back(e);
    }
  }
  return b;
}

// Opens a file store and, for a non-zero node count, fills it and gives its meta recognisable
// values. With 0 nodes the store is left as opened, without a batch or meta written.
std::unique_ptr<rez::file_store::FileStore> file_store_with(const fs::path& folder, const std::string& project,
                                                            std::size_t nodes, std::size_t edges_per_node) {
  auto s = rez::file_store::FileStore::open(folder, project);
  EXPECT_TRUE(s) << s.error().message;
  if (nodes) {
    EXPECT_TRUE((*s)->apply(tasks_batch(nodes, edges_per_node)));
    auto m = (*s)->meta();
    m->cursors["tasks"] = rez::json::Value("cursor-1");
    m->built_at = "2026-03-03T00:00:00Z";
    m->code_engine = "tree-sitter";
    EXPECT_TRUE((*s)->put_meta(*m));
    // Flushed before it is handed out, as one test closes the store and opens the same folder
    // again through `open_store`.
    EXPECT_TRUE((*s)->flush());
  }
  return std::move(*s);
}

// A store that hands everything to another, counting the batches it is
// given and refusing the one numbered `refuse_at` (from 1).
class CountingStore final : public gs::GraphStore {
 public:
  // Keeps a reference and owns nothing, so the wrapped store must outlive this one.
  explicit CountingStore(gs::GraphStore& s) : s_(s) {}
  // Whole batches are kept in order, so a test can check their contents as well as their number. A
  // refused batch is not among them.
  std::vector<model::Batch> applied;
  // 0 refuses nothing, because the number of the next batch is at least 1.
  std::size_t refuse_at = 0;
  gs::Answer<model::IndexMeta> meta() override { return s_.meta(); }
  gs::Answer<void> put_meta(const model::IndexMeta& m) override { return s_.put_meta(m); }
  gs::Answer<gs::ApplyReport> apply(const model::Batch& b) override {
    // With two batches applied, 2 + 1 meets `refuse_at` = 3. The field is cleared before failing,
    // so the refusal happens once and a second attempt can succeed.
    if (applied.size() + 1 == refuse_at) {
      refuse_at = 0;
      return rez::fail("the disk is full");
    }
    applied.push_back(b);
    return s_.apply(b);
  }
  gs::Answer<std::optional<model::Node>> node(std::string_view id) override { return s_.node(id); }
  gs::Answer<std::vector<model::Node>> nodes(const std::vector<std::string>& ids) override { return s_.nodes(ids); }
  gs::Answer<std::vector<std::string>> node_ids() override { return s_.node_ids(); }
  gs::Answer<std::vector<model::NodeRow>> nodes_of_source(std::string_view s) override {
    return s_.nodes_of_source(s);
  }
  gs::Answer<std::vector<model::Chunk>> chunks_of(std::string_view id) override { return s_.chunks_of(id); }
  gs::Answer<std::vector<model::Chunk>> chunks(const std::vector<std::string>& ids) override {
    return s_.chunks(ids);
  }
  gs::Answer<std::vector<gs::ChunkLite>> all_chunks_lite() override { return s_.all_chunks_lite(); }
  gs::Answer<gs::Snapshot> snapshot() override { return s_.snapshot(); }
  gs::Answer<std::vector<model::Chunk>> chunks_missing_embedding(std::string_view m, std::size_t n) override {
    return s_.chunks_missing_embedding(m, n);
  }
  gs::Answer<void> put_embeddings(std::string_view m, const std::vector<gs::Embedding>& e) override {
    return s_.put_embeddings(m, e);
  }
  gs::Answer<gs::Hits> lexical(std::string_view q, std::size_t n) override { return s_.lexical(q, n); }
  gs::Answer<gs::Hits> vector(std::string_view m, const std::vector<float>& v, std::size_t n) override {
    return s_.vector(m, v, n);
  }
  gs::Answer<gs::Hits> name_match(const std::vector<std::string>& t, std::size_t n) override {
    return s_.name_match(t, n);
  }
  gs::Answer<gs::Stats> stats() override { return s_.stats(); }
  gs::Answer<gs::Presence> presence(std::string_view m) override { return s_.presence(m); }
  gs::Answer<void> clear() override { return s_.clear(); }

 private:
  gs::GraphStore& s_;
};

// Breaks a copy halfway, runs it again to the end and then a third time, checking the mark in the
// target's meta after the first two.
TEST(ImportOldStore, CopiesInGroupsAndCarriesTheMetaOver) {
  rez::testing::TempDir t;
  auto old = file_store_with(t.path() / "old", "p1", 1000, 9);
  auto target = file_store_with(t.path() / "new", "p1", 0, 0);
  CountingStore counting(*target);
  counting.refuse_at = 3;  // after two node batches
  auto cut = rez::zavava::import_old_store(*old, "files", counting);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "the disk is full");
  // The mark set before the first batch survives the failure, which lets the second attempt know
  // that the nodes already there are its own.
  EXPECT_EQ(target->meta()->imported_from, "files (importing)");

  // Forgets the two batches of the broken attempt, so the count below covers the second run alone.
  counting.applied.clear();
  auto copied = rez::zavava::import_old_store(*old, "files", counting);
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_TRUE(*copied);
  ASSERT_EQ(counting.applied.size(), 6u);
  // 1000 nodes go in groups of 400, 400 and 200, then 1000 × 9 = 9000 edges in groups of 4000,
  // 4000 and 1000. The edges come after the last node group, so both ends of each edge are already
  // stored.
  const std::size_t nodes[] = {400, 400, 200, 0, 0, 0}, edges[] = {0, 0, 0, 4000, 4000, 1000};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(counting.applied[i].nodes.size(), nodes[i]) << i;
    EXPECT_EQ(counting.applied[i].chunks.size(), nodes[i]) << i;  // exactly the chunks of its nodes
    EXPECT_EQ(counting.applied[i].edges.size(), edges[i]) << i;
  }
  // Matching counts could still hide chunks paired with the wrong group, so the second batch is
  // checked chunk by chunk.
  for (const auto& c : counting.applied[1].chunks) {
    const auto& ns = counting.applied[1].nodes;
    EXPECT_TRUE(std::any_of(ns.begin(), ns.end(), [&](const model::Node& n) { return n.id == c.node_id; }));
  }
  auto meta = target->meta();
  EXPECT_EQ(meta->imported_from, "files");
  EXPECT_EQ(meta->built_at, "2026-03-03T00:00:00Z");
  EXPECT_EQ(meta->code_engine, "tree-sitter");
  ASSERT_TRUE(meta->cursors.count("tasks"));
  // The first attempt had already stored 800 of these nodes; the total is still 1000, so applying
  // them again replaced them instead of adding to them.
  EXPECT_EQ(target->stats()->nodes, 1000u);
  EXPECT_EQ(target->stats()->edges, 9000u);

  // Decided: nothing is read or written again.
  counting.applied.clear();
  // The plain "files" mark ends the matter: the call succeeds with false, meaning that nothing was
  // copied.
  auto again = rez::zavava::import_old_store(*old, "files", counting);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_TRUE(counting.applied.empty());
}

// Two cases that succeed with false, each leaving a mark that says why.
TEST(ImportOldStore, AnEmptyOldStoreOrAServiceWithAGraphOfItsOwnIsNotCopied) {
  rez::testing::TempDir t;
  auto empty = file_store_with(t.path() / "empty", "p1", 0, 0);
  auto target = file_store_with(t.path() / "a", "p1", 0, 0);
  auto none = rez::zavava::import_old_store(*empty, "postgres", *target);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Even an empty source is recorded, so it counts as decided and carries no "(importing)" suffix.
  EXPECT_EQ(target->meta()->imported_from, "postgres (empty)");

  auto old = file_store_with(t.path() / "old", "p1", 3, 1);
  // This target has two nodes and no import mark, so its graph counts as its own and not as the
  // rest of a broken copy.
  auto held = file_store_with(t.path() / "b", "p1", 2, 0);
  auto own = rez::zavava::import_old_store(*old, "files", *held);
  ASSERT_TRUE(own);
  EXPECT_FALSE(*own);
  EXPECT_EQ(held->meta()->imported_from, "files (not copied: the daemon already held a graph)");
  // A copy would have brought in t2 as a third node.
  EXPECT_EQ(held->stats()->nodes, 2u);
}

// The backend state belongs to the process, so it is reset on both sides of each test; a client
// left installed would send the next test to the service.
class OpenStore : public ::testing::Test {
 protected:
  rez::testing::TempDir root;
  void SetUp() override { rez::kg::reset_backend_for_tests(); }
  void TearDown() override { rez::kg::reset_backend_for_tests(); }
  // Counts the log entries still in the ring whose message equals the text exactly.
  std::size_t logged(const std::string& text) {
    std::size_t n = 0;
    for (const auto& e : rez::logs::ring_snapshot())
      if (e.message == text) ++n;
    return n;
  }
};

// Walks one project from the file store to the service, then opens a project that has nothing to
// copy.
TEST_F(OpenStore, TheFileStoreUntilTheServiceIsInstalledThenTheServiceWithTheGraphCopiedOnce) {
  // The seeding store lives in the inner scope below and is closed before `open_store` opens the
  // folder.
  fs::create_directories(root.path() / "p1");
  { auto seeded = file_store_with(root.path() / "p1/kg", "p1", 30, 2); }
  auto missing = rez::kg::open_store(root.path(), "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "project 'gone' has no folder (deleted?): its knowledge index is not opened");
  // This id fails the format check, while "gone" above passes it and fails for lack of a
  // directory.
  EXPECT_EQ(rez::kg::open_store(root.path(), "Bad Id").error().message, "'Bad Id' is not a project id");

  auto files = rez::kg::open_store(root.path(), "p1");
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_EQ((*files)->stats()->backend, rez::kg::open_store(root.path(), "p1").value()->stats()->backend);
  EXPECT_EQ(files->get(), rez::kg::open_store(root.path(), "p1")->get());  // one store per folder
  const auto file_nodes = (*files)->stats()->nodes;
  EXPECT_EQ(file_nodes, 30u);

  // The service must be up before the client is installed, because opening a store through it
  // reads the meta straight away.
  rez::zavava::testing_service::RealService service(root.path());
  ASSERT_TRUE(service.up());
  auto client = std::make_shared<rez::zavava::ZavavaClient>(root.path());
  int followed = 0;
  rez::kg::on_zavava_installed([&] { ++followed; });
  ASSERT_TRUE(rez::kg::install_zavava(client));
  // The slot is filled, so the second client is refused, and the hook's count stays at 1 below.
  EXPECT_FALSE(rez::kg::install_zavava(std::make_shared<rez::zavava::ZavavaClient>(root.path())));
  EXPECT_EQ(rez::kg::zavava_client(), client);
  EXPECT_EQ(followed, 1);
  // The hook captures the local `followed` by reference, and a backend reset does not remove it,
  // so it is taken out here.
  rez::kg::on_zavava_installed(nullptr);

  // Starts the ring empty, so the counts below come from the opens that follow.
  rez::logs::clear_ring();
  const std::string copied = "copied the files knowledge graph of 'p1' into the daemon";
  auto daemon = rez::kg::open_store(root.path(), "p1");
  ASSERT_TRUE(daemon) << daemon.error().message;
  // The cast tells the service's store from the file store that the same call returned earlier.
  ASSERT_NE(dynamic_cast<rez::zavava::ZavavaStore*>(daemon->get()), nullptr);
  EXPECT_EQ((*daemon)->meta()->imported_from, "files");
  EXPECT_EQ((*daemon)->stats()->nodes, file_nodes);
  // 30 nodes with 2 edges each make 60.
  EXPECT_EQ((*daemon)->stats()->edges, 60u);
  EXPECT_EQ(logged(copied), 1u);
  // The second open finds the finished mark in the meta and skips the copy, so the log count stays
  // at 1.
  ASSERT_TRUE(rez::kg::open_store(root.path(), "p1"));
  EXPECT_EQ(logged(copied), 1u);

  // A project without a file-store graph is opened without a copy.
  fs::create_directories(root.path() / "p2");
  auto fresh = rez::kg::open_store(root.path(), "p2");
  ASSERT_TRUE(fresh);
  // Without a nodes file the import returns before it writes a mark, so the field is still unset.
  EXPECT_EQ((*fresh)->meta()->imported_from, std::nullopt);
  // With a client installed a project without a directory is still refused, with the same message
  // as before.
  EXPECT_EQ(rez::kg::open_store(root.path(), "gone").error().message,
            "project 'gone' has no folder (deleted?): its knowledge index is not opened");
}

// Checks both ends of the wait: a limit that runs out, and a decision that arrives in time.
TEST_F(OpenStore, OpenersWaitForTheStartUpDecision) {
  fs::create_directories(root.path() / "p1");
  rez::kg::arm_decision();
  // Nobody has decided yet, so the full 30 ms pass and the wait fails.
  auto waited = rez::kg::wait_started(std::chrono::milliseconds(30));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, "the graph daemon is not running: it is starting; ask again in a few seconds");
  // Decides from another thread after about 50 ms, well inside the 10 seconds that `open_store`
  // allows.
  std::thread decide([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rez::kg::mark_decided();
  });
  auto opened = rez::kg::open_store(root.path(), "p1");
  // Joined before the check, since destroying a thread that is still joinable would end the
  // process.
  decide.join();
  EXPECT_TRUE(opened) << opened.error().message;
}

}  // namespace
