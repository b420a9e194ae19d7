// Mention links: the recognisers as tables, then full and incremental runs
// over a real file store.
#include "kg/mentions/mentions.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "zid/file_store/store.hpp"
#include "zid/registry/registry.hpp"

namespace rez::mentions {
namespace {

model::NodeRow row(std::string id, std::string kind, std::string title = "") {
  model::NodeRow n;
  n.id = std::move(id);
  n.kind = std::move(kind);
  n.title = std::move(title);
  return n;
}

TEST(Mentions, Recognisers) {
  struct Case {
    std::string text;
    bool want;
  } counters[] = {{"T_12", true}, {"task_7", true}, {"my_task_7", false}, {"T_", false}, {"_7", false}, {"7a_1", false}};
  for (const auto& c : counters) EXPECT_EQ(is_counter_id(c.text), c.want) << c.text;
  Case symbols[] = {{"init", false},     {"initApp", true},  {"app_init", true}, {"database", false},
                    {"Database", false}, {"parseConfigFile", true}, {"abc", false}, {"a::b", true},
                    {"longname", true}};
  for (const auto& c : symbols) EXPECT_EQ(symbol_name_passes(c.text), c.want) << c.text;
  EXPECT_EQ(symbol_name("src/a.ts#parse"), "parse");
  EXPECT_EQ(symbol_name("src/a.ts#parse#12"), "parse");
  EXPECT_EQ(symbol_name("plain"), "plain");
}

TEST(Mentions, FindsReferencesInOneChunk) {
  const std::vector<model::NodeRow> nodes = {row("note:ideas", "note", "Ideas"), row("task:T_12", "task", "Twelve"),
              row("doc:a", "doc", "Overview"), row("doc:b", "doc", "Overview"),
              row("commit:a1b2c3d4e5", "commit"), row("file:src/app/main.ts", "file"),
              row("symbol:src/app/main.ts#initApp", "symbol"), row("symbol:src/x.ts#init", "symbol"),
              row("symbol:src/y.ts#runAll", "symbol"), row("symbol:src/z.ts#runAll", "symbol"),
              row("symbol:src/de.ts#gr\u00f6\u00dfeWert", "symbol")};
  Indexes ix(nodes);
  struct Case {
    std::string text;
    std::map<std::string, std::uint64_t> want;
  } cases[] = {
      {"see [[Ideas]] and [[ ideas ]] but not ideas", {{"note:ideas", 2}}},
      {"[[overview]] is shared", {}},
      {"T_12, t_12 and T_12 again", {{"task:T_12", 3}}},
      {"a1b2c3d A1B2C3D4 a1b2c3", {{"commit:a1b2c3d4e5", 2}}},
      {"open ./src/app/main.ts, then", {{"file:src/app/main.ts", 1}}},
      {"call initApp and init and runAll", {{"symbol:src/app/main.ts#initApp", 1}}},
      {"[[Twelve]] unclosed [[T_12", {{"task:T_12", 2}}},
      // Letters beyond ASCII belong to tokens; other characters and bytes
      // that are no UTF-8 end them.
      {"nutze gr\u00f6\u00dfeWert\u00b7initApp", {{"symbol:src/de.ts#gr\u00f6\u00dfeWert", 1},
                                                  {"symbol:src/app/main.ts#initApp", 1}}},
      {"\xffinitApp\xfe T_12\xc3", {{"symbol:src/app/main.ts#initApp", 1}, {"task:T_12", 1}}},
      {"\u00e9initApp initApp\u00e9 gr\u00f6\u00dfeWerte", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ix.find("doc:self", c.text), c.want) << c.text;
  // Lookups built only for the words of a text answer that text the same
  // (shared titles and symbol names still dropped), from the nodes' names.
  std::vector<graph_store::NodeName> names;
  for (const auto& n : nodes) names.push_back({n.id, n.kind, n.title});
  for (const auto& c : cases) {
    Wanted w;
    w.add_text(c.text);
    EXPECT_EQ(Indexes(names, &w).find("doc:self", c.text), c.want) << "narrowed: " << c.text;
  }
  // A node's mention of itself does not count.
  EXPECT_TRUE(ix.find("task:T_12", "T_12").empty());
}

TEST(Mentions, CapsAndWeights) {
  std::map<std::string, std::uint64_t> counts;
  for (int i = 0; i < 30; ++i) counts["t" + std::to_string(100 + i)] = i < 2 ? 9 : 1;
  auto kept = cap_targets(counts);
  ASSERT_EQ(kept.size(), 24u);
  EXPECT_EQ(kept[0].first, "t100");
  EXPECT_EQ(kept[1].first, "t101");
  EXPECT_EQ(kept[2].first, "t102");
  EXPECT_EQ(kept.back().first, "t123");
  struct Case {
    std::uint64_t count;
    float weight;
  } weights[] = {{1, 0.2f}, {3, 0.6f}, {5, 1.0f}, {9, 1.0f}};
  for (const auto& w : weights) {
    auto e = mention_edge("a:1", "b:2", w.count);
    EXPECT_FLOAT_EQ(e.weight, w.weight);
    EXPECT_EQ(*e.props.find("count"), json::Value(w.count));
    EXPECT_EQ(e.source, "link");
  }
}

model::Node node_mentions(std::string id, std::string kind, std::string title) {
  model::Node n;
  n.id = std::move(id);
  n.kind = std::move(kind);
  n.title = std::move(title);
  n.source = "docs";
  n.updated_at = "2026-01-01T00:00:00Z";
  return n;
}

model::Chunk chunk_mentions(std::string node_id, std::string text) {
  model::Chunk c;
  c.node_id = std::move(node_id);
  c.text = std::move(text);
  return c;
}

std::vector<model::Edge> mention_edges(graph_store::GraphStore& s) {
  std::vector<model::Edge> out;
  auto snap = s.snapshot();
  for (auto& e : snap->edges)
    if (e.rel == "mentions") out.push_back(e);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.from + a.to < b.from + b.to; });
  return out;
}

// The batch as the job runner stores it: checked and filled in first.
void put_mentions(graph_store::GraphStore& s, model::Batch b) {
  auto ok = model::normalize_batch(b, registry::get(), [](std::string_view) { return true; });
  ASSERT_TRUE(ok) << ok.error().message;
  auto applied = s.apply(b);
  ASSERT_TRUE(applied) << applied.error().message;
}

TEST(Mentions, FullAndIncrementalRunsOverAStore) {
  rez::testing::TempDir dir;
  auto store = file_store::FileStore::open(dir.path() / "kg", "p1");
  ASSERT_TRUE(store) << store.error().message;
  auto& s = **store;
  model::Batch b;
  b.nodes = {node_mentions("doc:docs/guide.md", "doc", "Guide"), node_mentions("file:src/config.ts", "file", "config.ts"),
             node_mentions("symbol:src/config.ts#parseConfigFile", "symbol", "parseConfigFile"),
             node_mentions("doc:docs/other.md", "doc", "Other")};
  b.chunks = {chunk_mentions("doc:docs/guide.md", "# Guide\n\nSee src/config.ts and parseConfigFile.\n"),
              chunk_mentions("doc:docs/other.md", "Read docs/guide.md")};
  put_mentions(s, b);

  auto full = link_mentions(s, std::nullopt);
  ASSERT_TRUE(full) << full.error().message;
  auto edges = mention_edges(s);
  ASSERT_EQ(edges.size(), 3u);
  EXPECT_EQ(edges[0].from, "doc:docs/guide.md");
  EXPECT_EQ(edges[0].to, "file:src/config.ts");
  EXPECT_EQ(edges[1].to, "symbol:src/config.ts#parseConfigFile");
  EXPECT_EQ(edges[2].from, "doc:docs/other.md");
  for (const auto& e : edges) {
    EXPECT_GT(e.weight, 0.0f);
    EXPECT_LE(e.weight, 1.0f);
  }

  // The guide no longer names the symbol: an incremental run over it drops
  // that edge and keeps the other document's edge to it.
  model::Batch change;
  change.chunks = {chunk_mentions("doc:docs/guide.md", "See src/config.ts only.")};
  put_mentions(s, change);
  auto inc = link_mentions(s, std::vector<std::string>{"doc:docs/guide.md"});
  ASSERT_TRUE(inc) << inc.error().message;
  edges = mention_edges(s);
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0].to, "file:src/config.ts");
  EXPECT_EQ(edges[1].from, "doc:docs/other.md");

  auto none = link_mentions(s, std::vector<std::string>{});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->edges_upserted, 0u);
  EXPECT_EQ(mention_edges(s).size(), 2u);
}

// A run over a few changed nodes after a full one answers as the graph now
// stands: each step changes the graph (a node added, a name two symbols come
// to share, a node renamed, a wiki link where the full run read none), then
// links the guide alone and finds just the targets it names now.
TEST(Mentions, AnIncrementalRunAfterAFullOneSeesTheGraphAsItNowIs) {
  rez::testing::TempDir dir;
  auto store = file_store::FileStore::open(dir.path() / "kg", "p1");
  ASSERT_TRUE(store) << store.error().message;
  auto& s = **store;
  const std::string guide = "doc:docs/guide.md";
  model::Batch b;
  b.nodes = {node_mentions(guide, "doc", "Guide"), node_mentions("symbol:src/a.ts#parseConfigFile", "symbol", "parseConfigFile"),
             node_mentions("doc:docs/other.md", "doc", "Other")};
  b.chunks = {chunk_mentions(guide, "See parseConfigFile and loadSettings."), chunk_mentions("doc:docs/other.md", "Nothing.")};
  put_mentions(s, b);
  ASSERT_TRUE(link_mentions(s, std::nullopt));
  struct Step {
    const char* what;
    std::vector<model::Node> add;
    std::vector<std::string> remove;
    std::string text;  // the guide's one chunk afterwards
    std::set<std::string> targets;
  };
  const std::vector<Step> steps = {
      {"nothing changed", {}, {}, "See parseConfigFile and loadSettings.", {"symbol:src/a.ts#parseConfigFile"}},
      {"a wiki link where the full run read none",
       {},
       {},
       "See [[Other]] and parseConfigFile.",
       {"doc:docs/other.md", "symbol:src/a.ts#parseConfigFile"}},
      {"a symbol added",
       {node_mentions("symbol:src/b.ts#loadSettings", "symbol", "loadSettings")},
       {},
       "See parseConfigFile and loadSettings.",
       {"symbol:src/a.ts#parseConfigFile", "symbol:src/b.ts#loadSettings"}},
      {"a name two symbols share",
       {node_mentions("symbol:src/c.ts#parseConfigFile", "symbol", "parseConfigFile")},
       {},
       "See parseConfigFile and loadSettings.",
       {"symbol:src/b.ts#loadSettings"}},
      {"a document renamed",
       {node_mentions("doc:docs/other.md", "doc", "Elsewhere")},
       {},
       "See [[Elsewhere]] and loadSettings.",
       {"doc:docs/other.md", "symbol:src/b.ts#loadSettings"}},
      {"a symbol gone",
       {},
       {"symbol:src/b.ts#loadSettings"},
       "See [[Elsewhere]] and loadSettings.",
       {"doc:docs/other.md"}},
  };
  for (const auto& step : steps) {
    model::Batch change;
    change.nodes = step.add;
    change.delete_nodes = step.remove;
    change.chunks = {chunk_mentions(guide, step.text)};
    put_mentions(s, change);
    auto inc = link_mentions(s, std::vector<std::string>{guide});
    ASSERT_TRUE(inc) << step.what << ": " << inc.error().message;
    std::set<std::string> got;
    for (const auto& e : mention_edges(s))
      if (e.from == guide) got.insert(e.to);
    EXPECT_EQ(got, step.targets) << step.what;
  }
}

// A full run over many chunks reads them on a few threads: every node's
// mentions are counted once, wherever its chunks fell. Each file names the
// next one twice and a symbol every file shares the name of never links.
TEST(Mentions, AFullRunOverManyChunksCountsEachOnce) {
  rez::testing::TempDir dir;
  auto store = file_store::FileStore::open(dir.path() / "kg", "p1");
  ASSERT_TRUE(store) << store.error().message;
  auto& s = **store;
  constexpr int kFiles = 700;
  const auto path = [](int i) { return "src/f" + std::to_string(i % kFiles) + ".ts"; };
  model::Batch b;
  for (int i = 0; i < kFiles; ++i) {
    b.nodes.push_back(node_mentions("file:" + path(i), "file", path(i)));
    b.nodes.push_back(node_mentions("symbol:" + path(i) + "#sharedName", "symbol", "sharedName"));
    b.chunks.push_back(chunk_mentions("file:" + path(i), "see " + path(i + 1) + ", then " + path(i + 1) + " and sharedName"));
  }
  put_mentions(s, b);
  auto full = link_mentions(s, std::nullopt);
  ASSERT_TRUE(full) << full.error().message;
  const auto edges = mention_edges(s);
  ASSERT_EQ(edges.size(), static_cast<std::size_t>(kFiles));
  std::set<std::string> from;
  for (const auto& e : edges) {
    const std::string owner = e.from.substr(5);
    const int i = std::stoi(owner.substr(5));
    EXPECT_EQ(e.to, "file:" + path(i + 1)) << e.from;
    const json::Value* count = e.props.find("count");
    ASSERT_NE(count, nullptr) << e.from;
    EXPECT_EQ(json::write(*count), "2") << e.from;
    from.insert(e.from);
  }
  EXPECT_EQ(from.size(), static_cast<std::size_t>(kFiles));
}

// What one owner's chunks name is counted per target across its chunks,
// each chunk keeping its 24 highest targets first; a target reached by two
// lookups (its title as a wiki link and its path) counts both.
TEST(Mentions, ARunCapsEachChunkThenSumsAnOwnersChunks) {
  rez::testing::TempDir dir;
  auto store = file_store::FileStore::open(dir.path() / "kg", "p1");
  ASSERT_TRUE(store) << store.error().message;
  auto& s = **store;
  const auto path = [](int i) { return "src/t" + std::to_string(100 + i) + ".ts"; };
  model::Batch b;
  b.nodes.push_back(node_mentions("doc:docs/many.md", "doc", "Many"));
  std::string many;
  for (int i = 0; i < 30; ++i) {
    b.nodes.push_back(node_mentions("file:" + path(i), "file", "Target " + std::to_string(i)));
    many += path(i) + (i < 2 ? " " + path(i) + " " + path(i) + " " : " ");
  }
  b.chunks = {chunk_mentions("doc:docs/many.md", many),
              chunk_mentions("doc:docs/many.md", "again " + path(0) + " and " + path(29) + " and [[Target 0]]")};
  b.chunks[1].ord = 1;
  put_mentions(s, b);
  auto full = link_mentions(s, std::nullopt);
  ASSERT_TRUE(full) << full.error().message;
  std::map<std::string, std::string> counts;
  for (const auto& e : mention_edges(s)) counts[e.to] = json::write(*e.props.find("count"));
  // The first chunk keeps t100, t101 (three each) and t102..t123; t124..t129
  // fall to the cap there, and t129 comes back from the second chunk.
  std::map<std::string, std::string> want = {{"file:" + path(0), "5"}, {"file:" + path(1), "3"},
                                             {"file:" + path(29), "1"}};
  for (int i = 2; i < 24; ++i) want["file:" + path(i)] = "1";
  EXPECT_EQ(counts, want);
}

// Owners whose ids run on from one another ("doc:a.md", "doc:a.md.bak",
// "doc:a.md|notes", and "doc:a.md#1z", whose chunk lies between two of
// doc:a.md's in the store's order) keep their links apart: each pair
// counted once over all its owner's chunks, and an incremental run over
// them replaces only the changed owner's stale link.
TEST(Mentions, OwnersWhoseIdsRunOnFromOneAnotherKeepTheirLinksApart) {
  rez::testing::TempDir dir;
  auto store = file_store::FileStore::open(dir.path() / "kg", "p1");
  ASSERT_TRUE(store) << store.error().message;
  auto& s = **store;
  const std::vector<std::string> owners = {"doc:a.md", "doc:a.md.bak", "doc:a.md|notes", "doc:a.md#1z"};
  model::Batch b;
  for (const auto& o : owners) b.nodes.push_back(node_mentions(o, "doc", ""));
  b.nodes.push_back(node_mentions("file:src/x.ts", "file", ""));
  b.nodes.push_back(node_mentions("file:src/y.ts", "file", ""));
  b.chunks = {chunk_mentions("doc:a.md", "src/x.ts and src/x.ts"),   chunk_mentions("doc:a.md", "src/x.ts again"),
              chunk_mentions("doc:a.md.bak", "src/x.ts, src/y.ts"),  chunk_mentions("doc:a.md|notes", "src/y.ts"),
              chunk_mentions("doc:a.md|notes", "src/y.ts src/y.ts"), chunk_mentions("doc:a.md#1z", "src/x.ts")};
  b.chunks[1].ord = 2;
  b.chunks[4].ord = 1;
  put_mentions(s, b);
  const auto links = [&] {
    std::vector<std::string> out;
    for (const auto& e : mention_edges(s))
      out.push_back(e.from + ">" + e.to + " " + json::write(*e.props.find("count")));
    std::sort(out.begin(), out.end());
    return out;
  };
  auto full = link_mentions(s, std::nullopt);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(links(), (std::vector<std::string>{"doc:a.md#1z>file:src/x.ts 1", "doc:a.md.bak>file:src/x.ts 1",
                                               "doc:a.md.bak>file:src/y.ts 1", "doc:a.md>file:src/x.ts 3",
                                               "doc:a.md|notes>file:src/y.ts 3"}));
  model::Batch change;
  change.chunks = {chunk_mentions("doc:a.md", "now src/y.ts")};
  put_mentions(s, change);
  auto inc = link_mentions(s, owners);
  ASSERT_TRUE(inc) << inc.error().message;
  EXPECT_EQ(links(), (std::vector<std::string>{"doc:a.md#1z>file:src/x.ts 1", "doc:a.md.bak>file:src/x.ts 1",
                                               "doc:a.md.bak>file:src/y.ts 1", "doc:a.md>file:src/y.ts 1",
                                               "doc:a.md|notes>file:src/y.ts 3"}));
}

}  // namespace
}  // namespace rez::mentions
