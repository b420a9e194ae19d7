#include "zid/file_store/store.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>

#include "base/filesys/faulty.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "zid/graph_util/graph_util.hpp"

namespace rez::file_store {
namespace {

using rez::testing::TempDir;
using rez::testing::read_file;
using rez::testing::write_file;

model::Node st_node(std::string id, std::string source = "code") {
  model::Node n;
  n.id = std::move(id);
  n.kind = "file";
  n.family = "code";
  n.title = n.id.substr(n.id.find(':') + 1);
  n.source = std::move(source);
  n.updated_at = "2026-01-01T00:00:00Z";
  return n;
}

model::Edge st_edge(std::string from, std::string to, std::string source = "code") {
  model::Edge e;
  e.from = std::move(from);
  e.rel = "imports";
  e.to = std::move(to);
  e.id = model::edge_key(e.from, e.rel, e.to);
  e.source = std::move(source);
  return e;
}

model::Chunk st_chunk(std::string node, std::uint32_t ord, std::string text) {
  model::Chunk c;
  c.node_id = std::move(node);
  c.ord = ord;
  c.id = model::chunk_id(c.node_id, ord);
  c.text = std::move(text);
  c.hash = graph_util::sha256_hex(c.text);
  return c;
}

graph_store::Embedding st_vec(const model::Chunk& c, std::vector<float> v) { return {c.id, c.hash, std::move(v)}; }

std::unique_ptr<FileStore> st_open(const fs::path& kg) {
  auto s = FileStore::open(kg, "p1");
  EXPECT_TRUE(s) << s.error().message;
  return std::move(*s);
}

std::vector<std::string> st_tmp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().extension() == ".tmp") out.push_back(e.path().string());
  return out;
}

TEST(FileStore, ApplyWritesSortedLinesAndReopensTheSameGraph) {
  TempDir dir;
  const fs::path kg = dir / "p1/kg";
  auto s = st_open(kg);
  model::Batch b;
  b.nodes = {st_node("file:b"), st_node("file:a"), st_node("dir:src")};
  b.edges = {st_edge("file:b", "file:a")};
  b.chunks = {st_chunk("file:a", 1, "second"), st_chunk("file:a", 0, "first parseConfigFile")};
  auto r = s->apply(b);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->nodes_upserted, 3u);
  EXPECT_EQ(r->edges_upserted, 1u);
  EXPECT_EQ(r->chunks_upserted, 2u);

  const std::string nodes = read_file(kg / "nodes.jsonl");
  EXPECT_LT(nodes.find("\"id\":\"dir:src\""), nodes.find("\"id\":\"file:a\""));
  EXPECT_LT(nodes.find("\"id\":\"file:a\""), nodes.find("\"id\":\"file:b\""));
  EXPECT_TRUE(nodes.ends_with("\n"));
  EXPECT_TRUE(st_tmp_files(kg).empty());

  auto m = s->meta().value();
  m.model = "bge-small-en-v1.5";
  ASSERT_TRUE(s->put_meta(m));
  EXPECT_TRUE(read_file(kg / "meta.json").starts_with("{\n  \"version\": 1"));

  s.reset();
  // A blank line and a damaged line are skipped; the rest loads.
  write_file(kg / "nodes.jsonl", read_file(kg / "nodes.jsonl") + "\n   \n{\"id\":\n");
  write_file(kg / "stale.jsonl.1-1.tmp", "x");
  auto again = st_open(kg);
  EXPECT_TRUE(st_tmp_files(kg).empty());
  EXPECT_EQ(again->node_ids().value(), (std::vector<std::string>{"dir:src", "file:a", "file:b"}));
  EXPECT_EQ(again->meta().value().model, "bge-small-en-v1.5");
  auto chunks = again->chunks_of("file:a").value();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].text, "first parseConfigFile");
  auto snap = again->snapshot().value();
  EXPECT_EQ(snap.nodes.size(), 3u);
  EXPECT_EQ(snap.edges.size(), 1u);
  auto lex = again->lexical("parseConfigFile", 5).value();
  ASSERT_FALSE(lex.empty());
  EXPECT_EQ(lex[0].first, "file:a#0");
  auto names = again->name_match({"a"}, 5).value();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0].first, "file:a");
  auto st = again->stats().value();
  EXPECT_EQ(st.backend, "files");
  EXPECT_EQ(st.vectors, "none");
  EXPECT_EQ(st.per_kind["file"], 3u);
  EXPECT_GT(st.bytes, 0u);
  EXPECT_GT(again->footprint(), 0u);
}

// The totals count every node once by kind and by source ("scan:" set
// aside), however the kinds and sources lie along the ids.
TEST(FileStore, StatsCountNodesByKindAndSource) {
  struct Given {
    const char* id;
    const char* kind;
    const char* source;
  };
  const std::vector<Given> given = {
      {"dir:src", "dir", "code"},       {"file:a", "file", "code"},     {"file:b", "file", "scan:code"},
      {"file:c", "file", "docs"},       {"file:d", "doc", "docs"},      {"symbol:a#x", "symbol", "code"},
      {"symbol:a#y", "symbol", "code"}, {"task:1", "task", "scan:tasks"}, {"zz:1", "file", "code"},
  };
  TempDir dir;
  auto s = st_open(dir / "p1/kg");
  model::Batch b;
  for (const auto& g : given) {
    auto n = st_node(g.id, g.source);
    n.kind = g.kind;
    b.nodes.push_back(std::move(n));
  }
  ASSERT_TRUE(s->apply(b));
  const auto st = s->stats().value();
  EXPECT_EQ(st.nodes, given.size());
  EXPECT_EQ(st.per_kind, (std::map<std::string, std::uint64_t>{
                             {"dir", 1}, {"doc", 1}, {"file", 4}, {"symbol", 2}, {"task", 1}}));
  EXPECT_EQ(st.per_source, (std::map<std::string, std::uint64_t>{{"code", 6}, {"docs", 2}, {"tasks", 1}}));
}

// The counts alone follow every way records come and go, step by step,
// and match the lines of the files a reopened store reads.
TEST(FileStore, CountsFollowEveryBatchAndTheFiles) {
  TempDir dir;
  const fs::path kg = dir.path() / "p1/kg";
  auto s = st_open(kg);
  struct Step {
    const char* what;
    model::Batch batch;
    graph_store::Counts after;
  };
  std::vector<Step> steps;
  {
    model::Batch b;
    b.nodes = {st_node("file:a"), st_node("file:b"), st_node("file:c", "docs")};
    b.edges = {st_edge("file:a", "file:b"), st_edge("file:c", "file:a", "docs")};
    b.chunks = {st_chunk("file:a", 0, "one"), st_chunk("file:a", 1, "two"), st_chunk("file:c", 0, "three")};
    steps.push_back({"first batch", std::move(b), {3, 2, 3}});
  }
  {
    model::Batch b;
    b.nodes = {st_node("file:a")};
    b.chunks = {st_chunk("file:a", 0, "one again")};  // its second chunk goes
    steps.push_back({"a node's chunks replaced by fewer", std::move(b), {3, 2, 2}});
  }
  {
    model::Batch b;
    b.edges = {st_edge("file:a", "file:b")};
    steps.push_back({"an edge given again", std::move(b), {3, 2, 2}});
  }
  {
    model::Batch b;
    b.delete_nodes = {"file:a", "file:missing"};
    steps.push_back({"a node deleted with its chunk and edges", std::move(b), {2, 0, 1}});
  }
  {
    model::Batch b;
    b.nodes = {st_node("file:d", "docs")};
    b.complete_for_source = "docs";
    steps.push_back({"a source's complete batch", std::move(b), {2, 0, 0}});
  }
  for (auto& step : steps) {
    ASSERT_TRUE(s->apply(step.batch)) << step.what;
    const auto counts = s->counts();
    ASSERT_TRUE(counts) << step.what;
    EXPECT_EQ(*counts, step.after) << step.what;
    const auto st = s->stats().value();
    EXPECT_EQ((graph_store::Counts{st.nodes, st.edges, st.chunks}), step.after) << step.what;
    const auto lines = [&](const char* f) {
      const std::string text = read_file(kg / f);
      return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    };
    EXPECT_EQ((graph_store::Counts{lines("nodes.jsonl"), lines("edges.jsonl"), lines("chunks.jsonl")}), step.after)
        << step.what;
  }
  s.reset();
  s = st_open(kg);
  EXPECT_EQ(s->counts().value(), steps.back().after);
  ASSERT_TRUE(s->clear());
  EXPECT_EQ(s->counts().value(), graph_store::Counts{});
}

// A batch rewrites only the line files it changed (a rename gives the file a
// new inode); a missing file is written whatever the batch holds.
TEST(FileStore, ABatchRewritesOnlyTheFilesItChanged) {
  TempDir dir;
  const fs::path kg = dir.path() / "p1/kg";
  auto s = st_open(kg);
  ASSERT_TRUE(s->apply(model::Batch{}));
  for (const char* f : {"nodes.jsonl", "edges.jsonl", "chunks.jsonl"}) EXPECT_EQ(read_file(kg / f), "") << f;
  const auto inode = [&](const char* f) {
    struct stat st {};
    return ::stat((kg / f).c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  model::Batch first;
  first.nodes = {st_node("file:a"), st_node("file:b")};
  first.edges = {st_edge("file:a", "file:b")};
  first.chunks = {st_chunk("file:a", 0, "alpha")};
  ASSERT_TRUE(s->apply(first));
  struct Step {
    const char* what;
    model::Batch batch;
    bool nodes, edges, chunks;  // rewritten
  };
  model::Batch node_only;
  node_only.nodes = {st_node("file:c")};
  model::Batch unlink;
  unlink.delete_edges = {model::edge_key("file:a", "imports", "file:b")};
  model::Batch unlink_again = unlink;
  model::Batch drop;
  drop.delete_nodes = {"file:a"};
  model::Batch sweep_nothing;
  sweep_nothing.complete_for_source = "elsewhere";
  model::Batch same = first;
  model::Batch retitled = first;
  retitled.nodes[1].title = "B again";
  Step steps[] = {{"an empty batch", {}, false, false, false},
                  {"the same records again", same, false, false, false},
                  {"one node retitled", retitled, true, false, false},
                  {"a new node", node_only, true, false, false},
                  {"a removed link", unlink, false, true, false},
                  {"a link already gone", unlink_again, false, false, false},
                  {"a source with nothing stored", sweep_nothing, false, false, false},
                  {"a removed node with its chunk", drop, true, true, true}};
  for (auto& st : steps) {
    const auto n0 = inode("nodes.jsonl"), e0 = inode("edges.jsonl"), c0 = inode("chunks.jsonl");
    ASSERT_TRUE(s->apply(st.batch)) << st.what;
    EXPECT_EQ(inode("nodes.jsonl") != n0, st.nodes) << st.what;
    EXPECT_EQ(inode("edges.jsonl") != e0, st.edges) << st.what;
    EXPECT_EQ(inode("chunks.jsonl") != c0, st.chunks) << st.what;
  }
  fs::remove(kg / "edges.jsonl");
  ASSERT_TRUE(s->apply(model::Batch{}));
  EXPECT_EQ(read_file(kg / "edges.jsonl"), "");
  // What the files hold is the graph, as a reopened store sees it.
  s.reset();
  auto again = st_open(kg);
  EXPECT_EQ(*again->node_ids(), (std::vector<std::string>{"file:b", "file:c"}));
  EXPECT_TRUE(again->chunks_of("file:a")->empty());
}

// Within a run the batches stay in memory (reads see them) and the files
// are written once, at its end, with the bytes batch-by-batch writing
// gives; a run abandoned half-way leaves every file as it was, and the
// next write outside a run puts what it applied on disk.
TEST(FileStore, ARunWritesItsBatchesOnceAndAnAbandonedOneNothing) {
  TempDir dir;
  const std::vector<const char*> files = {"nodes.jsonl", "edges.jsonl", "chunks.jsonl", "vectors/m.idx.json",
                                          "vectors/m.bin"};
  const auto seed = st_chunk("file:a", 0, "alpha");
  model::Batch first;
  first.nodes = {st_node("file:a"), st_node("file:b")};
  first.chunks = {seed};
  model::Batch second;
  second.nodes = {st_node("file:c", "docs")};
  second.edges = {st_edge("file:c", "file:a", "docs")};
  model::Batch third;
  third.chunks = {st_chunk("file:a", 0, "alpha changed"), st_chunk("file:b", 0, "beta")};
  model::Batch fourth;
  fourth.delete_nodes = {"file:b"};
  const std::vector<model::Batch> batches = {second, third, fourth};
  // Each store starts from the same written graph with a vector of `m`.
  const auto start = [&](const fs::path& kg) {
    auto s = st_open(kg);
    EXPECT_TRUE(s->apply(first));
    EXPECT_TRUE(s->put_embeddings("m", {st_vec(seed, {1, 2})}));
    EXPECT_TRUE(s->flush());
    return s;
  };
  struct Files {
    std::map<std::string, std::string> bytes;
    std::map<std::string, ino_t> inodes;
  };
  const auto look = [&](const fs::path& kg) {
    Files f;
    for (const char* name : files) {
      struct stat st {};
      f.inodes[name] = ::stat((kg / name).c_str(), &st) == 0 ? st.st_ino : ino_t{0};
      f.bytes[name] = f.inodes[name] ? read_file(kg / name) : "";
    }
    return f;
  };

  const fs::path plain = dir.path() / "plain/kg";
  {
    auto s = start(plain);
    for (const auto& b : batches) ASSERT_TRUE(s->apply(b));
  }
  const Files want = look(plain);

  const fs::path held = dir.path() / "held/kg";
  auto s = start(held);
  const Files before = look(held);
  s->begin_run();
  for (const auto& b : batches) {
    ASSERT_TRUE(s->apply(b));
    EXPECT_EQ(look(held).inodes, before.inodes) << "a file was written within the run";
  }
  EXPECT_TRUE(s->put_embeddings("m", {}));
  EXPECT_TRUE(s->flush());
  EXPECT_EQ(look(held).inodes, before.inodes) << "flush wrote a model the run holds";
  EXPECT_EQ(*s->node_ids(), (std::vector<std::string>{"file:a", "file:c"}));
  EXPECT_EQ(s->chunks_of("file:a")->at(0).text, "alpha changed");
  ASSERT_TRUE(s->commit_run());
  const Files after = look(held);
  EXPECT_EQ(after.bytes, want.bytes);
  for (const char* name : files) EXPECT_NE(after.inodes.at(name), before.inodes.at(name)) << name;
  EXPECT_TRUE(st_tmp_files(held).empty());
  // Outside a run each apply writes again.
  model::Batch more;
  more.nodes = {st_node("file:d")};
  ASSERT_TRUE(s->apply(more));
  EXPECT_NE(look(held).inodes.at("nodes.jsonl"), after.inodes.at("nodes.jsonl"));
  s.reset();

  const fs::path broken = dir.path() / "broken/kg";
  auto b = start(broken);
  const Files untouched = look(broken);
  {
    graph_store::HeldRun run(*b);
    ASSERT_TRUE(b->apply(second));
    ASSERT_TRUE(b->apply(third));
    // The run ends here without its commit, as a failed one does.
  }
  EXPECT_EQ(look(broken).bytes, untouched.bytes);
  EXPECT_EQ(look(broken).inodes, untouched.inodes);
  // A batch that changes nothing still writes what the run left pending.
  ASSERT_TRUE(b->apply(model::Batch{}));
  const fs::path two = dir.path() / "two/kg";
  {
    auto r = start(two);
    ASSERT_TRUE(r->apply(second));
    ASSERT_TRUE(r->apply(third));
  }
  EXPECT_EQ(look(broken).bytes, look(two).bytes);
}

// Index metadata put within a run waits for the run: committed, meta.json
// is written with the line files (the cursors never reach the disk before
// the graph they describe); abandoned, every file stays as it was, whole,
// and the next write takes both. Reads see the put at once either way.
TEST(FileStore, MetaPutWithinARunIsWrittenWithTheRunsFiles) {
  const auto meta_with = [](std::string cursor) {
    model::IndexMeta m;
    m.project_id = "p1";
    m.cursors["code"] = json::Value(std::move(cursor));
    return m;
  };
  const auto cursor_on_disk = [](const fs::path& kg) -> std::string {
    auto reopened = FileStore::open(kg, "p1");
    if (!reopened) return "(no store)";
    auto m = (*reopened)->meta();
    if (!m || !m->cursors.contains("code") || !m->cursors.at("code").get_string()) return "(none)";
    return *m->cursors.at("code").get_string();
  };
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  struct Case {
    const char* what;
    bool commit;
  } cases[] = {{"committed run", true}, {"abandoned run", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path kg = dir / "p1/kg";
    auto s = st_open(kg);
    model::Batch first;
    first.nodes = {st_node("file:a")};
    ASSERT_TRUE(s->apply(first));
    ASSERT_TRUE(s->put_meta(meta_with("c0")));  // outside a run: written at once
    EXPECT_EQ(cursor_on_disk(kg), "c0");
    const std::string meta_before = read_file(kg / "meta.json"), nodes_before = read_file(kg / "nodes.jsonl");
    const ino_t meta_inode = inode(kg / "meta.json");

    s->begin_run();
    model::Batch second;
    second.nodes = {st_node("file:b")};
    ASSERT_TRUE(s->apply(second));
    ASSERT_TRUE(s->put_meta(meta_with("c1")));
    EXPECT_EQ(s->meta()->cursors.at("code"), json::Value("c1"));
    EXPECT_EQ(inode(kg / "meta.json"), meta_inode) << "meta.json was written within the run";
    EXPECT_EQ(cursor_on_disk(kg), "c0");
    if (c.commit) {
      ASSERT_TRUE(s->commit_run());
    } else {
      s->abandon_run();
      EXPECT_EQ(read_file(kg / "meta.json"), meta_before);
      EXPECT_EQ(read_file(kg / "nodes.jsonl"), nodes_before);
      EXPECT_EQ(cursor_on_disk(kg), "c0");
      ASSERT_TRUE(s->apply(model::Batch{}));  // the next write takes what the run left
    }
    EXPECT_EQ(cursor_on_disk(kg), "c1");
    EXPECT_NE(read_file(kg / "nodes.jsonl").find("\"id\":\"file:b\""), std::string::npos);
    EXPECT_EQ(read_file(kg / "meta.json"), json::write_pretty(json::to_value(meta_with("c1"))));
    EXPECT_TRUE(st_tmp_files(kg).empty());
    EXPECT_FALSE(fs::exists(kg / "renames.json"));
  }
}

// meta.json is written when the meta put differs from the one it holds, and
// whenever it does not hold it (missing, damaged, cleared, or a put before
// that was never written); a meta put as it stands writes nothing.
TEST(FileStore, AMetaGoesToDiskOnlyWhenItIsNotThereAlready) {
  const auto meta_with = [](std::string cursor) {
    model::IndexMeta m;
    m.project_id = "p1";
    if (!cursor.empty()) m.cursors["code"] = json::Value(std::move(cursor));
    return m;
  };
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  TempDir dir;
  const fs::path kg = dir / "p1/kg";
  std::unique_ptr<FileStore> s = st_open(kg);
  struct Step {
    const char* what;
    std::function<void()> before;  // what happens to the folder or the store first
    std::string cursor;            // the meta put: this code cursor ("": none)
    bool in_run;
    bool written;
    bool taking = false;  // handed over with put_meta_taking
  } steps[] = {
      {"the first put", [] {}, "c0", false, true},
      {"the same again", [] {}, "c0", false, false},
      {"the same again within a run", [] {}, "c0", true, false},
      {"another", [] {}, "c1", false, true},
      {"another within a run, written at its end", [] {}, "c2", true, true},
      {"another handed over", [] {}, "c5", false, true, true},
      {"the same handed over within a run", [] {}, "c5", true, false, true},
      {"another handed over within a run", [] {}, "c2", true, true, true},
      {"the same once the store is opened again", [&] { s = st_open(kg); }, "c2", false, false},
      {"the same after meta.json was removed", [&] { fs::remove(kg / "meta.json"); }, "c2", false, true},
      {"the same as a put whose write failed",
       [&] {
         filesys::FaultyFileSystem faulty;
         filesys::Installed installed(faulty);
         faulty.fail(filesys::Op::Rename, 1, EACCES);
         EXPECT_FALSE(s->put_meta(meta_with("c3")));
       },
       "c3", false, true},
      {"a fresh meta over a damaged file, opened again",
       [&] {
         write_file(kg / "meta.json", "{not json");
         s = st_open(kg);
       },
       "", false, true},
      {"the same after a clear", [&] { ASSERT_TRUE(s->clear()); }, "", false, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.before();
    if (::testing::Test::HasFatalFailure()) return;
    const ino_t was = inode(kg / "meta.json");
    if (step.in_run) s->begin_run();
    auto given = meta_with(step.cursor);
    ASSERT_TRUE(step.taking ? s->put_meta_taking(given) : s->put_meta(given));
    if (step.in_run) ASSERT_TRUE(s->commit_run());
    const ino_t now = inode(kg / "meta.json");
    ASSERT_NE(now, ino_t{0});
    EXPECT_EQ(now != was, step.written);
    EXPECT_EQ(read_file(kg / "meta.json"), json::write_pretty(json::to_value(meta_with(step.cursor))));
    EXPECT_EQ(s->meta().value(), meta_with(step.cursor));
  }
}

// meta.json holds the meta's pretty JSON byte for byte whatever its
// cursors hold, written at once or at a run's end, and the store's meta is
// whole afterwards (its cursors with it).
TEST(FileStore, MetaJsonIsTheMetaWrittenPrettyWithEveryCursor) {
  const auto files = [](int n) {
    json::Object f;
    for (int i = 0; i < n; ++i) f.push_back("src/m" + std::to_string(i) + ".ts", json::Value(std::string(64, 'a' + i % 6)));
    json::Object o;
    o.push_back("files", json::Value(std::move(f)));
    return json::Value(std::move(o));
  };
  model::IndexMeta rich;
  rich.project_id = "p1";
  rich.model = "bge-small-en-v1.5";
  rich.dims = 384;
  rich.cursors["code"] = files(40);
  rich.cursors["docs"] = files(3);
  rich.cursors["git"] = json::Value(json::Object{{"head", json::Value("abc")}, {"branches", json::Value(json::Array{
                                                                                        json::Value("main"), json::Value(1)})}});
  rich.cursors["a \"quoted\"\nkey"] = json::Value(json::Object{});
  rich.cursors["tasks"] = json::Value();
  rich.sources_enabled = std::vector<std::string>{"docs", "code"};
  rich.built_at = "2026-01-02T03:04:05Z";
  rich.last_job = "job-1";
  rich.warnings = {"one", "two"};
  rich.age = model::AgeMeta{3, 4, "2026-01-02T03:04:06Z"};
  rich.code_engine = "tree-sitter";
  model::IndexMeta bare;
  bare.project_id = "p1";
  model::IndexMeta one_cursor = bare;
  one_cursor.cursors["code"] = json::Value("c0");
  struct Case {
    const char* what;
    const model::IndexMeta* meta;
  } cases[] = {{"no cursors", &bare}, {"one plain cursor", &one_cursor}, {"every member and cursors of all forms", &rich}};
  for (bool in_run : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (in_run ? ", within a run" : ", at once"));
      TempDir dir;
      const fs::path kg = dir / "p1/kg";
      auto s = st_open(kg);
      if (in_run) s->begin_run();
      model::IndexMeta given = *c.meta;
      ASSERT_TRUE(s->put_meta(given));
      if (in_run) ASSERT_TRUE(s->commit_run());
      EXPECT_EQ(read_file(kg / "meta.json"), json::write_pretty(json::to_value(*c.meta)));
      EXPECT_EQ(s->meta().value(), *c.meta);
      EXPECT_EQ(given, *c.meta);
      // Read back as it was written.
      s.reset();
      EXPECT_EQ(st_open(kg)->meta().value(), *c.meta);
    }
  }
}

// A term finds a node by the node's title, its name or the file name of its
// path: equal (1), the term beginning with the name (0.7), the term holding
// a name of four characters or more (0.4); never the other way round, and
// the node's names count whatever their case.
TEST(FileStore, NameMatchScoresTheTermsAgainstTheNodesNames) {
  TempDir dir;
  auto s = st_open(dir / "p1/kg");
  struct Named {
    const char* id;
    const char* title;
    json::Value name, path;
  };
  const Named named[] = {
      {"symbol:src/config.ts#parseConfigFile", "parseConfigFile (function)", json::Value("parseConfigFile"),
       json::Value("src/config.ts")},
      {"symbol:src/p.ts#parse", "parse (function)", json::Value("parse"), json::Value()},
      {"symbol:src/c.ts#Config", "Config (class)", json::Value("Config"), json::Value()},
      {"symbol:src/c.ts#con", "con (const)", json::Value("con"), json::Value()},
      {"file:src/app/util.ts", "src/app/util.ts", json::Value(), json::Value("src/app/util.ts")},
      {"dir:src/app", "", json::Value(), json::Value("src/app/")},
      {"symbol:src/n.ts#7", "", json::Value(7), json::Value(8)},
  };
  model::Batch b;
  for (const auto& n : named) {
    auto node = st_node(n.id);
    node.title = n.title;
    if (!n.name.is_null()) node.props.push_back("name", n.name);
    if (!n.path.is_null()) node.props.push_back("path", n.path);
    b.nodes.push_back(std::move(node));
  }
  ASSERT_TRUE(s->apply(b));
  using Hits = graph_store::Hits;
  struct Case {
    const char* what;
    std::vector<std::string> terms;
    std::size_t limit;
    Hits want;
  } cases[] = {
      {"the name itself whatever its case, and the names it begins with or holds", {"parseconfigfile"}, 10,
       {{"symbol:src/config.ts#parseConfigFile", 1.0f}, {"symbol:src/p.ts#parse", 0.7f}, {"symbol:src/c.ts#Config", 0.4f}}},
      {"a term beginning with a name, or holding one of 4+ characters", {"parse_config"}, 10,
       {{"symbol:src/p.ts#parse", 0.7f}, {"symbol:src/c.ts#Config", 0.4f}}},
      {"a name longer than the term is not found", {"pars"}, 10, {}},
      {"the file name of a path", {"util.ts"}, 10, {{"file:src/app/util.ts", 1.0f}}},
      {"a term holding a file name", {"src/app/util.ts"}, 10, {{"file:src/app/util.ts", 1.0f}}},
      {"a name of 3 characters counts only as a prefix", {"xcon"}, 10, {}},
      {"...and does as a prefix", {"conduit"}, 10, {{"symbol:src/c.ts#con", 0.7f}}},
      {"the best term wins; ties by id; cut to the limit", {"config", "parse"}, 2,
       {{"symbol:src/c.ts#Config", 1.0f}, {"symbol:src/p.ts#parse", 1.0f}}},
      {"no terms", {}, 10, {}},
      {"a limit of 0", {"parse"}, 0, {}},
  };
  for (const auto& c : cases) {
    auto got = s->name_match(c.terms, c.limit);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(FileStore, ChunksKeepTheirVectorsOnlyWhileTheirTextStays) {
  TempDir dir;
  const fs::path kg = dir / "p1/kg";
  auto s = st_open(kg);
  const auto a0 = st_chunk("file:a", 0, "alpha"), a1 = st_chunk("file:a", 1, "beta"), b0 = st_chunk("file:b", 0, "gamma");
  model::Batch b;
  b.nodes = {st_node("file:a"), st_node("file:b")};
  b.chunks = {a0, a1, b0};
  ASSERT_TRUE(s->apply(b));
  ASSERT_TRUE(s->put_embeddings("m", {st_vec(a0, {1, 0}), st_vec(a1, {0, 1}), st_vec(b0, {1, 1})}));
  // A vector of an outdated text is never stored.
  ASSERT_TRUE(s->put_embeddings("m", {{a0.id, "stale", {5, 5}}}));
  EXPECT_EQ(s->vector("m", {1, 0}, 1).value()[0].first, a0.id);
  EXPECT_TRUE(s->chunks_missing_embedding("m", 10).value().empty());
  EXPECT_FALSE(fs::exists(kg / "vectors/m.bin"));  // held back until the flush
  ASSERT_TRUE(s->flush());
  EXPECT_EQ(fs::file_size(kg / "vectors/m.bin"), 3u * 2u * 4u);
  // Half a minute after the last flush, storing vectors writes them at once.
  const auto later = FileStore::Clock::now() + std::chrono::seconds(31);
  ASSERT_TRUE(s->put_embeddings("n", {st_vec(a0, {1})}));
  EXPECT_FALSE(fs::exists(kg / "vectors/n.bin"));
  s->set_clock([later] { return later; });
  ASSERT_TRUE(s->put_embeddings("n", {st_vec(a1, {1})}));
  EXPECT_EQ(fs::file_size(kg / "vectors/n.bin"), 2u * 4u);

  // a0 unchanged, a1 left out, b untouched.
  model::Batch next;
  next.chunks = {a0};
  auto r = s->apply(next);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->chunks_kept_embedding, 1u);
  EXPECT_EQ(s->chunks_of("file:a").value().size(), 1u);
  EXPECT_EQ(s->chunks_of("file:b").value().size(), 1u);
  EXPECT_EQ(fs::file_size(kg / "vectors/m.bin"), 2u * 2u * 4u);  // the apply wrote the model it changed

  // A changed text drops its vector.
  model::Batch changed;
  changed.chunks = {st_chunk("file:a", 0, "alpha two")};
  r = s->apply(changed);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->chunks_kept_embedding, 0u);
  EXPECT_EQ(s->chunks_missing_embedding("m", 10).value().size(), 1u);

  s.reset();  // the drop flushes
  auto again = st_open(kg);
  EXPECT_EQ(again->vector("m", {1, 1}, 5).value().size(), 1u);
}

TEST(FileStore, RefusesWhatWouldLoseData) {
  TempDir dir;
  const fs::path kg = dir / "p1/kg";
  auto s = st_open(kg);
  const auto a0 = st_chunk("file:a", 0, "alpha"), a1 = st_chunk("file:a", 1, "beta");
  model::Batch b;
  b.nodes = {st_node("file:a")};
  b.chunks = {a0, a1};
  ASSERT_TRUE(s->apply(b));
  ASSERT_TRUE(s->put_embeddings("m", {st_vec(a0, {1, 0, 0})}));

  auto wide = s->put_embeddings("m", {st_vec(a1, {1, 0})});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message, "the embedder returned 2-dimension vectors but the m table holds 3: nothing was stored");
  EXPECT_EQ(s->chunks_missing_embedding("m", 10).value().size(), 1u);

  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) {
    EXPECT_FALSE(s->put_embeddings(bad, {st_vec(a1, {1})})) << bad;
  }

  model::Batch no_chunk_id;
  no_chunk_id.chunks = {a0};
  no_chunk_id.chunks[0].id.clear();
  auto c = s->apply(no_chunk_id);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "a chunk without an id reached the store: nothing was written");
  model::Batch no_edge_id;
  no_edge_id.nodes = {st_node("file:z")};
  no_edge_id.edges = {st_edge("file:z", "file:a")};
  no_edge_id.edges[0].id.clear();
  auto e = s->apply(no_edge_id);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "an edge without an id reached the store: nothing was written");
  EXPECT_FALSE(s->node("file:z").value());

  // A deleted project folder is not brought back.
  fs::remove_all(dir / "p1");
  auto gone = s->apply(model::Batch{});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, (dir / "p1").string() + " is gone: the project was deleted");
  EXPECT_FALSE(fs::exists(dir / "p1"));
}

TEST(FileStore, CompleteForSourceAndDeletesTakeChunksVectorsAndEdges) {
  TempDir dir;
  const fs::path kg = dir / "p1/kg";
  auto s = st_open(kg);
  const auto c = st_chunk("file:old", 0, "old");
  model::Batch b;
  b.nodes = {st_node("file:old"), st_node("file:keep"), st_node("task:1", "tasks")};
  b.edges = {st_edge("file:keep", "file:old"), st_edge("task:1", "file:keep", "tasks")};
  b.chunks = {c};
  ASSERT_TRUE(s->apply(b));
  ASSERT_TRUE(s->put_embeddings("m", {st_vec(c, {1})}));

  model::Batch full;
  full.nodes = {st_node("file:keep")};
  full.complete_for_source = "code";
  auto r = s->apply(full);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->nodes_deleted, 1u);
  EXPECT_EQ(s->node_ids().value(), (std::vector<std::string>{"file:keep", "task:1"}));
  for (const auto& [id, stored] : std::vector<std::pair<std::string, bool>>{
           {"file:keep", true}, {"task:1", true}, {"file:old", false}, {"file:kee", false}, {"", false}})
    EXPECT_EQ(s->has_node(id).value(), stored) << id;
  EXPECT_TRUE(s->all_chunks_lite().value().empty());
  EXPECT_EQ(s->vector("m", {1}, 5).value().size(), 0u);
  auto snap = s->snapshot().value();
  ASSERT_EQ(snap.edges.size(), 1u);
  EXPECT_EQ(snap.edges[0].from, "task:1");

  model::Batch del;
  del.delete_edges = {snap.edges[0].id};
  del.delete_nodes = {"task:1", "nope:1"};
  r = s->apply(del);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->nodes_deleted, 1u);
  EXPECT_TRUE(s->snapshot().value().edges.empty());

  // Several nodes at once, one named twice: each counts once and takes
  // every link that touches it, from either end, and no other.
  model::Batch many;
  many.nodes = {st_node("file:a"), st_node("file:b"), st_node("file:c"), st_node("file:d")};
  many.edges = {st_edge("file:a", "file:b"), st_edge("file:c", "file:a"), st_edge("file:c", "file:d"),
                st_edge("file:keep", "file:d")};
  ASSERT_TRUE(s->apply(many));
  model::Batch drop;
  drop.delete_nodes = {"file:a", "file:d", "file:a"};
  r = s->apply(drop);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->nodes_deleted, 2u);
  EXPECT_EQ(s->node_ids().value(), (std::vector<std::string>{"file:b", "file:c", "file:keep"}));
  EXPECT_TRUE(s->snapshot().value().edges.empty());
  ASSERT_TRUE(s->apply(many));
  drop.delete_nodes = {"file:b"};
  ASSERT_TRUE(s->apply(drop));
  std::vector<std::string> left;
  const auto after = s->snapshot();
  ASSERT_TRUE(after);
  for (const auto& e : after->edges) left.push_back(e.from + ">" + e.to);
  EXPECT_EQ(left, (std::vector<std::string>{"file:c>file:a", "file:c>file:d", "file:keep>file:d"}));

  // A record another source gives again is that source's from then on,
  // and after a reopen: sweeping its old source leaves it, its new one
  // takes it.
  model::Batch moved;
  moved.nodes = {st_node("file:c", "docs")};
  moved.edges = {st_edge("file:c", "file:keep", "docs"), st_edge("file:c", "file:a", "docs")};
  ASSERT_TRUE(s->apply(moved));
  model::Batch sweep_code;
  sweep_code.nodes = {st_node("file:keep")};
  sweep_code.complete_for_source = "code";
  r = s->apply(sweep_code);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->nodes_deleted, 2u);  // file:a, file:d
  EXPECT_EQ(s->node_ids().value(), (std::vector<std::string>{"file:c", "file:keep"}));
  EXPECT_EQ(s->snapshot().value().edges.size(), 1u);  // file:c > file:keep
  s.reset();
  s = st_open(kg);
  model::Batch sweep_docs;
  sweep_docs.edges = {st_edge("file:c", "file:keep", "docs")};
  sweep_docs.complete_for_source = "docs";
  r = s->apply(sweep_docs);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->nodes_deleted, 1u);
  EXPECT_EQ(s->node_ids().value(), (std::vector<std::string>{"file:keep"}));
  EXPECT_TRUE(s->snapshot().value().edges.empty());

  write_file(kg / "shares.json", "{}");
  ASSERT_TRUE(s->clear());
  auto st = s->stats().value();
  EXPECT_EQ(st.nodes + st.edges + st.chunks + st.embedded, 0u);
  EXPECT_TRUE(fs::exists(kg / "shares.json"));
  EXPECT_FALSE(fs::exists(kg / "nodes.jsonl"));
  EXPECT_FALSE(fs::exists(kg / "vectors"));
}

// A batch is taken the same whatever order its records come in: in id
// order (each found just past the one before), backwards, mixed, or with
// an id given twice (the later record wins). A complete resync then keeps
// what it brings again and takes the rest of its source, and a store
// reopened from the files holds the same.
TEST(FileStore, ABatchInAnyOrderStoresAndResyncsTheSame) {
  const auto weighted = [](std::string from, std::string to, float w) {
    auto e = st_edge(std::move(from), std::move(to));
    e.weight = w;
    return e;
  };
  // The resync: file:b, file:d and file:f again (file:d retitled), their
  // links b>d (weight 2) and d>f; file:a, file:c, file:e, a>b and c>d go.
  const std::vector<model::Node> nodes = {st_node("file:b"), st_node("file:d"), st_node("file:f")};
  const std::vector<model::Edge> edges = {weighted("file:b", "file:d", 2), weighted("file:d", "file:f", 1)};
  struct Case {
    std::string what;
    std::vector<std::size_t> node_order, edge_order;
  } cases[] = {
      {"in id order", {0, 1, 2}, {0, 1}},
      {"backwards", {2, 1, 0}, {1, 0}},
      {"mixed", {1, 2, 0}, {1, 0}},
      {"with an id twice", {0, 1, 1, 2}, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path kg = dir / "p1/kg";
    auto s = st_open(kg);
    model::Batch first;
    for (const char* id : {"file:a", "file:b", "file:c", "file:d", "file:e"}) first.nodes.push_back(st_node(id));
    first.nodes.push_back(st_node("task:1", "tasks"));
    first.edges = {weighted("file:a", "file:b", 1), weighted("file:b", "file:d", 1), weighted("file:c", "file:d", 1),
                   st_edge("task:1", "file:a", "tasks")};
    ASSERT_TRUE(s->apply(first)) << c.what;
    model::Batch resync;
    for (std::size_t i : c.node_order) resync.nodes.push_back(nodes[i]);
    for (std::size_t i : c.edge_order) resync.edges.push_back(edges[i]);
    // A repeated id: its earlier record says otherwise and loses.
    for (std::size_t i = 1; i < c.node_order.size(); ++i)
      if (c.node_order[i] == c.node_order[i - 1]) resync.nodes[i - 1].title = "stale";
    for (std::size_t i = 1; i < c.edge_order.size(); ++i)
      if (c.edge_order[i] == c.edge_order[i - 1]) resync.edges[i - 1].weight = 9;
    for (auto& n : resync.nodes)
      if (n.id == "file:d" && n.title != "stale") n.title = "D";
    resync.complete_for_source = "code";
    auto r = s->apply(resync);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->nodes_deleted, 3u) << c.what;
    for (int round = 0; round < 2; ++round) {
      const std::string when = c.what + (round ? ", reopened" : "");
      EXPECT_EQ(s->node_ids().value(), (std::vector<std::string>{"file:b", "file:d", "file:f", "task:1"})) << when;
      EXPECT_EQ(s->node("file:d").value()->title, "D") << when;
      std::vector<std::string> links;
      const auto snap = s->snapshot();
      ASSERT_TRUE(snap) << when;
      for (const auto& e : snap->edges)
        links.push_back(e.from + ">" + e.to + " " + std::to_string(static_cast<int>(e.weight)));
      // task:1's link to file:a went with file:a.
      EXPECT_EQ(links, (std::vector<std::string>{"file:b>file:d 2", "file:d>file:f 1"})) << when;
      s.reset();
      s = st_open(kg);
    }
  }
}

TEST(FileStore, DamagedVectorFilesDropOnlyTheirModel) {
  TempDir dir;
  const fs::path kg = dir / "p1/kg";
  {
    auto s = st_open(kg);
    const auto c = st_chunk("file:a", 0, "alpha");
    model::Batch b;
    b.nodes = {st_node("file:a")};
    b.chunks = {c};
    ASSERT_TRUE(s->apply(b));
    ASSERT_TRUE(s->put_embeddings("good", {st_vec(c, {1, 2})}));
    ASSERT_TRUE(s->put_embeddings("bad", {st_vec(c, {1, 2})}));
    auto m = s->meta().value();
    m.model = "empty";
    ASSERT_TRUE(s->put_meta(m));
  }
  write_file(kg / "vectors/bad.bin", "12345");
  write_file(kg / "vectors/empty.idx.json", "[]");
  auto s = st_open(kg);
  EXPECT_EQ(s->vector("good", {1, 2}, 5).value().size(), 1u);
  EXPECT_TRUE(s->vector("bad", {1, 2}, 5).value().empty());
  EXPECT_EQ(s->chunks_missing_embedding("bad", 5).value().size(), 1u);
  EXPECT_EQ(s->stats().value().embedded, 0u);
  EXPECT_FALSE(s->presence("empty").value().vectors);
  EXPECT_TRUE(s->presence("empty").value().chunks);
}


// What each line file must hold: every record the store answers, in id
// order, written afresh.
std::map<std::string, std::string> st_fresh_files(FileStore& s) {
  std::map<std::string, std::string> out;
  const auto add = [](std::string& text, const auto& rec) {
    json::write_json_to(text, rec);
    text.push_back('\n');
  };
  // Each answer is held while it is read.
  const auto ids = s.node_ids().value();
  const auto nodes = s.nodes(ids).value();
  for (const auto& n : nodes) add(out["nodes.jsonl"], n);
  const auto snap = s.snapshot().value();
  for (const auto& e : snap.edges) add(out["edges.jsonl"], e);
  const auto lite = s.all_chunks_lite().value();
  std::vector<std::string> chunk_ids;
  for (const auto& c : lite) chunk_ids.push_back(c.id);
  const auto chunks = s.chunks(chunk_ids).value();
  for (const auto& c : chunks) add(out["chunks.jsonl"], c);
  return out;
}

std::map<std::string, std::string> st_disk_files(const fs::path& kg) {
  std::map<std::string, std::string> out;
  for (const char* f : {"nodes.jsonl", "edges.jsonl", "chunks.jsonl"}) {
    const std::string text = read_file(kg / f);
    if (!text.empty()) out[f] = text;
  }
  return out;
}

// A write makes again only the lines of records that changed and keeps the
// others as last written: after every kind of change the files must equal
// a fresh write of the whole graph, and a reopened store must read it.
// Each step's batches go in copied (apply) and, in a second folder, moved
// (apply_taking, which leaves the batch's ids): both folders end the same.
// What the store keeps indexed beside its records (the names, the links by
// the node they leave, the counts by kind and source, the nodes by source)
// is what a walk over its records gives.
void st_expect_indexes(FileStore& s, const std::string& what) {
  SCOPED_TRACE(what);
  const auto ids = s.node_ids().value();
  const auto nodes = s.nodes(ids).value();
  const auto snap = s.snapshot().value();
  std::vector<graph_store::NodeName> names;
  std::map<std::string, std::uint64_t> kinds, sources;
  std::map<std::string, std::vector<std::string>> by_source;
  for (const auto& n : nodes) {
    names.push_back({n.id, n.kind, n.title});
    ++kinds[n.kind];
    ++sources[n.source];
    by_source[n.source].push_back(n.id);
  }
  EXPECT_EQ(*s.node_names().value(), names);
  const auto st = s.stats().value();
  EXPECT_EQ(st.per_kind, kinds);
  EXPECT_EQ(st.per_source, sources);
  for (const auto& [source, want] : by_source) {
    std::vector<std::string> got;
    const auto rows = s.nodes_of_source(source).value();
    for (const auto& row : rows) got.push_back(row.id);
    EXPECT_EQ(got, want) << source;
  }
  EXPECT_TRUE(s.nodes_of_source("nobody").value().empty());
  // Each node alone, a node named twice with one unknown, and every node.
  std::vector<std::vector<std::string>> asks;
  for (const auto& id : ids) asks.push_back({id});
  if (!ids.empty()) asks.push_back({ids.back(), "file:nowhere", ids.back()});
  asks.push_back(ids);
  for (const auto& ask : asks) {
    std::vector<model::Edge> want;
    for (const auto& e : snap.edges)
      if (std::find(ask.begin(), ask.end(), e.from) != ask.end()) want.push_back(e);
    EXPECT_EQ(s.edges_from(ask).value(), want) << ask.front();
    // Of one relation: each the graph holds, and one it does not.
    std::set<std::string> rels{"nothing"};
    for (const auto& e : snap.edges) rels.insert(e.rel);
    for (const auto& rel : rels) {
      std::vector<model::Edge> of_rel;
      for (const auto& e : want)
        if (e.rel == rel) of_rel.push_back(e);
      EXPECT_EQ(s.rel_edges_from(ask, rel).value(), of_rel) << ask.front() << " " << rel;
    }
  }
}

TEST(FileStore, LineFilesFromKeptLinesEqualAFreshWriteOfTheGraph) {
  std::map<bool, std::map<std::string, std::string>> ended;
  for (const bool taking : {false, true}) {
    SCOPED_TRACE(taking ? "apply_taking" : "apply");
    TempDir dir;
    const fs::path kg = dir / "p1/kg";
    auto s = st_open(kg);
    const auto apply = [taking](FileStore& st, model::Batch b) {
      if (!taking) {
        auto r = st.apply(b);
        ASSERT_TRUE(r) << r.error().message;
        return;
      }
      const auto ids = [](const model::Batch& x) {
        std::vector<std::string> out;
        for (const auto& n : x.nodes) out.push_back(n.id);
        for (const auto& e : x.edges) out.push_back(e.id);
        for (const auto& c : x.chunks) out.push_back(c.id);
        return out;
      };
      const auto given = ids(b);
      auto r = st.apply_taking(b);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(ids(b), given);
    };
    const auto titled = [](std::string id, std::string title) {
      auto n = st_node(std::move(id));
      n.title = std::move(title);
      return n;
    };
    const auto weighted = [](std::string from, std::string to, float w) {
      auto e = st_edge(std::move(from), std::move(to));
      e.weight = w;
      return e;
    };
    struct Step {
      const char* what;
      std::function<void(FileStore&)> run;
      bool files_stay = false;  // the step writes nothing: the files are as before it
    } steps[] = {
        {"first write",
         [&](FileStore& st) {
           model::Batch b;
           b.nodes = {st_node("file:a"), st_node("file:b"), st_node("file:c")};
           b.edges = {st_edge("file:a", "file:b"), st_edge("file:b", "file:c")};
           b.chunks = {st_chunk("file:a", 0, "alpha"), st_chunk("file:a", 1, "beta"), st_chunk("file:b", 0, "gamma")};
           apply(st, b);
         }},
        {"records changed in place",
         [&](FileStore& st) {
           model::Batch b;
           b.nodes = {titled("file:b", "bee")};
           b.edges = {weighted("file:a", "file:b", 0.5f)};
           b.chunks = {st_chunk("file:a", 0, "alpha"), st_chunk("file:a", 1, "beta two")};
           apply(st, b);
         }},
        {"a node deleted with its link and chunks, the rest given again as it stands",
         [&](FileStore& st) {
           model::Batch b;
           b.nodes = {st_node("file:a")};
           b.delete_nodes = {"file:b"};
           apply(st, b);
         }},
        {"deleted ids come back with other contents",
         [&](FileStore& st) {
           model::Batch b;
           b.nodes = {titled("file:b", "bee again")};
           b.edges = {weighted("file:b", "file:c", 0.25f), weighted("file:a", "file:b", 0.75f)};
           b.chunks = {st_chunk("file:b", 0, "gamma again")};
           apply(st, b);
         }},
        {"a run of two batches written once",
         [&](FileStore& st) {
           st.begin_run();
           model::Batch one;
           one.nodes = {titled("file:a", "ay"), st_node("file:d")};
           apply(st, one);
           model::Batch two;
           two.delete_edges = {model::edge_key("file:b", "imports", "file:c")};
           two.nodes = {titled("file:d", "dee")};
           apply(st, two);
           ASSERT_TRUE(st.commit_run());
         }},
        {"an abandoned run writes nothing",
         [&](FileStore& st) {
           st.begin_run();
           model::Batch b;
           b.nodes = {titled("file:c", "sea")};
           b.chunks = {st_chunk("file:c", 0, "delta")};
           apply(st, b);
           st.abandon_run();
         },
         true},
        {"the next write takes the abandoned run's records with it",
         [&](FileStore& st) {
           model::Batch b;
           b.nodes = {st_node("file:e")};
           apply(st, b);
         }},
        {"more records changed at once than the kept lines track one by one",
       [&](FileStore& st) {
         model::Batch b;
         for (int i = 0; i < 5000; ++i) b.nodes.push_back(st_node("file:m" + std::to_string(i)));
         b.nodes.push_back(titled("file:e", "ee"));
         b.edges = {weighted("file:e", "file:m17", 0.5f)};
         apply(st, b);
       }},
      {"then one again",
       [&](FileStore& st) {
         model::Batch b;
         b.nodes = {titled("file:m17", "seventeen")};
         b.delete_nodes = {"file:m4"};
         apply(st, b);
       }},
      {"a link given again under its id with other ends",
       [&](FileStore& st) {
         model::Batch b;
         auto e = st_edge("file:c", "file:a");
         e.id = "link:kept";
         b.edges = {e};
         apply(st, b);
         e.from = "file:e";
         e.to = "file:c";
         b.edges = {e};
         apply(st, b);
       }},
      {"a source made complete drops what it no longer gives; a node's chunks replaced",
         [&](FileStore& st) {
           model::Batch b;
           b.nodes = {titled("file:a", "ay"), titled("file:c", "sea")};
           b.chunks = {st_chunk("file:a", 0, "alpha only")};
           b.complete_for_source = "code";
           apply(st, b);
         }},
    };
    auto before = st_disk_files(kg);
    for (const auto& step : steps) {
      // A name list handed out before the step stays as it was.
      const auto held = s->node_names().value();
      const auto held_copy = *held;
      step.run(*s);
      if (::testing::Test::HasFatalFailure()) return;
      EXPECT_EQ(*held, held_copy) << step.what;
      st_expect_indexes(*s, step.what);
      const auto disk = st_disk_files(kg);
      if (step.files_stay) {
        EXPECT_EQ(disk, before) << step.what;
      } else {
        EXPECT_EQ(disk, st_fresh_files(*s)) << step.what;
        auto again = st_open(kg);
        EXPECT_EQ(st_fresh_files(*again), st_fresh_files(*s)) << step.what;
        st_expect_indexes(*again, std::string(step.what) + ", opened again");
      }
      EXPECT_TRUE(st_tmp_files(kg).empty()) << step.what;
      before = disk;
    }
    EXPECT_EQ(s->node_ids().value(), (std::vector<std::string>{"file:a", "file:c"}));
    ended[taking] = st_disk_files(kg);
  }
  EXPECT_EQ(ended[true], ended[false]);
}

// The name list is handed out again, the same list, while the nodes' ids,
// kinds and titles stay as they are (a change of a node's props or stamp
// leaves it); a change of any of them, a node added or a node gone, hands
// out a new list of the names as they now are.
TEST(FileStore, TheNameListStaysTheSameListUntilANameChanges) {
  TempDir dir;
  auto s = st_open(dir / "p1/kg");
  model::Batch first;
  first.nodes = {st_node("file:a"), st_node("file:b"), st_node("file:c")};
  ASSERT_TRUE(s->apply(first));
  struct Step {
    const char* what;
    std::function<void(model::Batch&)> change;
    bool same_list;
  };
  const std::vector<Step> steps = {
      {"props changed",
       [](model::Batch& b) {
         b.nodes = {st_node("file:b")};
         b.nodes[0].props.push_back("line", json::Value(3));
       },
       true},
      {"stamp changed",
       [](model::Batch& b) {
         b.nodes = {st_node("file:a")};
         b.nodes[0].updated_at = "2026-02-01T00:00:00Z";
       },
       true},
      {"title changed",
       [](model::Batch& b) {
         b.nodes = {st_node("file:b")};
         b.nodes[0].title = "bee";
       },
       false},
      {"kind changed",
       [](model::Batch& b) {
         b.nodes = {st_node("file:c")};
         b.nodes[0].kind = "doc";
       },
       false},
      {"node added", [](model::Batch& b) { b.nodes = {st_node("file:d")}; }, false},
      {"node gone", [](model::Batch& b) { b.delete_nodes = {"file:a"}; }, false},
      {"nothing", [](model::Batch&) {}, true},
  };
  auto held = s->node_names().value();
  for (const auto& step : steps) {
    model::Batch b;
    step.change(b);
    ASSERT_TRUE(s->apply(b)) << step.what;
    const auto now = s->node_names().value();
    EXPECT_EQ(now == held, step.same_list) << step.what;
    std::vector<graph_store::NodeName> want;
    const auto snap = s->snapshot().value();
    for (const auto& n : snap.nodes) want.push_back({n.id, n.kind, n.title});
    EXPECT_EQ(*now, want) << step.what;
    held = now;
  }
}

// The files of one write are all staged and flushed before the first
// rename: a write that fails part way (here the vectors folder cannot be
// made) leaves every file as it was, whole, and no temporary behind; what
// it held stays pending and the next write puts it on disk.
TEST(FileStore, AWriteThatFailsPartWayLeavesTheOldFilesWhole) {
  TempDir dir;
  const fs::path kg = dir / "p1/kg";
  auto s = st_open(kg);
  const auto c0 = st_chunk("file:a", 0, "alpha");
  model::Batch first;
  first.nodes = {st_node("file:a")};
  first.edges = {st_edge("file:a", "file:b")};
  first.nodes.push_back(st_node("file:b"));
  first.chunks = {c0};
  ASSERT_TRUE(s->apply(first));
  ASSERT_TRUE(s->put_embeddings("m", {st_vec(c0, {1, 2})}));
  ASSERT_TRUE(s->flush());
  const auto old = st_disk_files(kg);
  fs::remove_all(kg / "vectors");
  write_file(kg / "vectors", "not a folder");

  model::Batch change;
  auto renamed = st_node("file:a");
  renamed.title = "changed";
  change.nodes = {renamed};
  change.chunks = {st_chunk("file:a", 0, "alpha changed")};  // drops its vector: model m is written too
  auto r = s->apply(change);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("vectors"), std::string::npos) << r.error().message;
  EXPECT_EQ(st_disk_files(kg), old);
  EXPECT_TRUE(st_tmp_files(kg).empty());

  fs::remove(kg / "vectors");
  ASSERT_TRUE(s->apply(model::Batch{}));
  EXPECT_EQ(st_disk_files(kg), st_fresh_files(*s));
  EXPECT_NE(read_file(kg / "nodes.jsonl").find("\"title\":\"changed\""), std::string::npos);
  EXPECT_TRUE(fs::exists(kg / "vectors/m.idx.json"));
}

}  // namespace
}  // namespace rez::file_store
