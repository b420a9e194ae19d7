// An ask job's context from a real file store: the passages as numbered
// chunks with their node references, then the graph facts with none.
#include <gtest/gtest.h>

#include <set>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "kg/kg_engine/kg_engine.hpp"
#include "kg/ask/graph_context.hpp"
#include "zid/traverse/test_graph.hpp"

namespace {

using namespace rez;
using traverse_test::edge;
using traverse_test::file;
using traverse_test::sym;

// The chunk id is the node id plus "#c0", so a node can have just one chunk through this helper;
// node_id is what ties the text to its node.
model::Chunk chunk_graph_context(const std::string& node, const std::string& text) {
  model::Chunk c;
  c.id = node + "#c0";
  c.node_id = node;
  c.text = text;
  return c;
}

// A file with two symbols, open work on each and finished work on one.
struct AskProject : traverse_test::Project {
  // The base builds the nodes and edges first; the chunks are added in the body, because they
  // refer to those nodes. The task nodes get no chunk here, so in this fixture they show up
  // through the facts and not as passages.
  AskProject()
      : traverse_test::Project(
            {file("src/config.ts", "typescript"), sym("src/config.ts", "parseConfigFile", 3, 9),
             sym("src/config.ts", "loadDefaults", 11, 14),
             R"({"id":"task:t1","kind":"task","title":"Fix parsing","status":"doing","source":"tasks","updatedAt":"2026-01-03T00:00:00Z"})",
             R"({"id":"task:t0","kind":"task","title":"Also","status":"todo","source":"tasks","updatedAt":"2026-01-03T00:00:00Z"})",
             R"({"id":"task:t9","kind":"task","title":"Done","status":"done","source":"tasks","updatedAt":"2026-01-04T00:00:00Z"})"},
            {edge("symbol:src/config.ts#loadDefaults", "calls", "symbol:src/config.ts#parseConfigFile"),
             edge("task:t1", "touched", "symbol:src/config.ts#parseConfigFile"),
             edge("task:t0", "touched", "symbol:src/config.ts#loadDefaults"),
             edge("task:t9", "touched", "symbol:src/config.ts#loadDefaults"),
             edge("task:t1", "touched", "file:src/config.ts"), edge("task:t9", "touched", "file:src/config.ts"),
             edge("task:t0", "about", "file:src/config.ts")}) {
    // The first text has leading blanks and a trailing newline on purpose: the expected piece has
    // neither, which checks the trimming.
    model::Batch b;
    b.chunks = {
        chunk_graph_context("symbol:src/config.ts#parseConfigFile", "  function parseConfigFile(text) { return read(text) }\n"),
        chunk_graph_context("symbol:src/config.ts#loadDefaults", "function loadDefaults() { return defaults }"),
        chunk_graph_context("file:src/config.ts", "the settings file, with parse helpers")};
    auto applied = host.store->apply(b);
    EXPECT_TRUE(applied) << (applied ? "" : applied.error().message);
  }
};

// Writes the reference as JSON, then the text, then a "--" line, so one string comparison covers
// content, order and number of pieces. A null reference prints as "null".
std::string dump(const std::vector<ask::ContextPiece>& pieces) {
  std::string s;
  for (const auto& p : pieces) s += json::write(p.ref) + "\n" + p.text + "\n--\n";
  return s;
}

// Checks the exact references, headers and order of the pieces for several questions, limits and
// lenses over one fixture.
TEST(AskGraphContext, PassagesAsChunksWithTheirNodesThenTheFacts) {
  AskProject p;
  const std::string symbol =
      R"({"source":"kg","id":"symbol:src/config.ts#parseConfigFile","nodeId":"symbol:src/config.ts#parseConfigFile",)"
      R"("kind":"symbol","status":null,"title":"parseConfigFile","path":"src/config.ts","line":3,"endLine":9})"
      "\n(kg: parseConfigFile src/config.ts:L3-L9)\nfunction parseConfigFile(text) { return read(text) }\n--\n";
  // A file's location has no line part, so the whole of it is the path, and line and endLine are
  // null.
  const std::string file_piece =
      R"({"source":"kg","id":"file:src/config.ts","nodeId":"file:src/config.ts","kind":"file","status":null,)"
      R"("title":"src/config.ts","path":"src/config.ts","line":null,"endLine":null})"
      "\n(kg: src/config.ts src/config.ts)\nthe settings file, with parse helpers\n--\n";
  const std::string callers = "- parseConfigFile is called by: loadDefaults (src/config.ts:11)\n";
  // Only closed work is left out: the finished task still counts as nearby.
  const std::string work = "- src/config.ts has open work nearby: Also (task), Fix parsing (task), Done (task)\n";
  // The facts piece has a title but no location, so its header closes right after the title.
  const std::string facts = "null\n(kg: Graph facts)\n";
  // The facts follow the order of the passages: callers come first when the symbol leads, the open
  // work first when the file leads. With k of 1 only the symbol is a passage, so the line about
  // the file is gone. An unknown lens gives the same pieces as no lens, and a blank question gives
  // none at all, not even facts.
  struct Case {
    std::string question;
    std::uint32_t k;
    std::optional<std::string> lens;
    std::string pieces;
  } cases[] = {
      {"what does parseConfigFile do?", 12, std::nullopt, symbol + file_piece + facts + callers + work + "--\n"},
      {"the settings file helpers", 12, std::nullopt, file_piece + symbol + facts + work + callers + "--\n"},
      {"what does parseConfigFile do?", 1, std::nullopt, symbol + facts + callers + "--\n"},
      {"the settings file helpers", 12, std::string("no-such-lens"),
       file_piece + symbol + facts + work + callers + "--\n"},
      {"   ", 12, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = ask::graph_pieces(p.host, "p1", c.question, c.k, c.lens);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(dump(*got), c.pieces) << c.question << " k=" << c.k;
  }
}

// A graph that cannot be opened is the store's failure, word for word, both
// through a host of its own and through the service's graph of a project
// that has a kg folder; a project without one has no context and no failure,
// and gets no folder from the ask.
TEST(AskGraphContext, AGraphThatCannotBeOpenedFailsWithTheStoresText) {
  // Only open_graph matters here; the other overrides exist because the interface needs them, and
  // answer with a plain failure, nothing, or the path as given.
  struct Broken final : traverse::TraverseHost {
    Result<traverse::GraphHandle> open_graph(std::string_view) override { return fail("the graph is gone"); }
    std::optional<std::filesystem::path> repo_folder(std::string_view) override { return std::nullopt; }
    Result<std::string> git_diff(const std::filesystem::path&, const std::optional<std::string>&) override {
      return fail("no repository");
    }
    Result<std::string> normalise_path(std::string_view, std::string_view p) override { return std::string(p); }
    std::optional<json::Value> run_razud(std::string_view, const std::filesystem::path&,
                                         const std::vector<std::string>&, unsigned) override {
      return std::nullopt;
    }
  } broken;
  auto from_host = ask::graph_pieces(broken, "p1", "what does parseConfigFile do?", 12, std::nullopt);
  ASSERT_FALSE(from_host);
  EXPECT_EQ(from_host.error().message, "the graph is gone");

  // The project folder exists but has no kg folder yet, which is the case that must end in an
  // empty success.
  rez::testing::TempDir root;
  std::filesystem::create_directories(root.path() / "p1");
  ask::AskJob job;
  job.projectId = "p1";
  // Replaces how stores are opened with one that fails, so an attempt to open the graph shows up
  // as this text.
  kg_engine::set_opener([](const std::filesystem::path&, const std::string& id)
                            -> Result<std::shared_ptr<graph_store::GraphStore>> {
    return fail("the store of " + id + " is locked by another writer");
  });
  // Success here shows that the missing folder was noticed before the store was opened, since the
  // opener in place can only fail.
  auto without_kg = ask::graph_context(root.path(), job, "where is main?", 12);
  ASSERT_TRUE(without_kg) << without_kg.error().message;
  EXPECT_TRUE(without_kg->empty());
  EXPECT_FALSE(std::filesystem::exists(root.path() / "p1" / "kg"));

  // The folder alone is enough to get past the check, so the same call now reaches the opener and
  // brings back its text.
  std::filesystem::create_directories(root.path() / "p1" / "kg");
  auto with_kg = ask::graph_context(root.path(), job, "where is main?", 12);
  // The opener outlives this test unless it is cleared, and ASSERT_FALSE returns at once when it
  // fails, so the reset comes before it.
  kg_engine::set_opener({});
  ASSERT_FALSE(with_kg);
  EXPECT_EQ(with_kg.error().message, "the store of p1 is locked by another writer");
}

}  // namespace

namespace {

// The steps and briefing case tells the two orders apart: the set iterates from artifacts to
// steps, yet step comes first in the result. Names without a row, such as roles, add nothing and
// do not disturb those that have one.
TEST(AskGraphContext, SourceNamesStandForTheirNodeKinds) {
  struct Case {
    std::set<std::string> sources;
    std::vector<std::string> kinds;
  } cases[] = {
      {{}, {}},
      {{"files"}, {"file", "doc"}},
      {{"tasks", "files"}, {"file", "doc", "task"}},  // in the order of the names, not of the set
      {{"steps", "briefing", "artifacts", "scope", "prd"}, {"step", "project", "artifact", "scope", "prd"}},
      {{"comments", "podcasts", "memory", "knowledge"}, {"comment", "podcast", "note", "concept"}},
      {{"skills", "roles", "records:bugs"}, {}},
      {{"roles", "tasks"}, {"task"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ask::source_kinds(c.sources), c.kinds) << ::testing::PrintToString(c.sources);
}

// A graph fed by two sources, the code (a file and its symbols) and the
// tasks: the sources the ask names narrow its passages to those nodes, the
// forced name match of a symbol included; the graph facts follow the
// passages that remain.
TEST(AskGraphContext, TheAsksSourcesNarrowItsPassagesToTheirNodes) {
  // The fixture gives its tasks no text, so one chunk is added for task:t1, which then can be a
  // passage. Its words overlap the question about the settings file helpers.
  AskProject p;
  model::Batch b;
  b.chunks = {chunk_graph_context("task:t1", "Fix parsing: the settings file helpers drop a key")};
  ASSERT_TRUE(p.host.store->apply(b));
  // An unset sources member means no narrowing, while an empty set and a set of only unknown names
  // both expect no pieces. With tasks alone the task stands without any facts after it; with files
  // among the sources the facts return.
  struct Case {
    std::string question;
    std::optional<std::set<std::string>> sources;
    std::string ids;  // the passages' node ids, facts last
  } cases[] = {
      {"the settings file helpers", std::nullopt, "file:src/config.ts task:t1 symbol:src/config.ts#parseConfigFile facts "},
      {"the settings file helpers", std::set<std::string>{"tasks"}, "task:t1 "},
      {"the settings file helpers", std::set<std::string>{"files"}, "file:src/config.ts facts "},
      {"the settings file helpers", std::set<std::string>{"tasks", "files"}, "file:src/config.ts task:t1 facts "},
      {"the settings file helpers", std::set<std::string>{"roles"}, ""},
      {"the settings file helpers", std::set<std::string>{}, ""},
      {"what does parseConfigFile do?", std::nullopt, "symbol:src/config.ts#parseConfigFile file:src/config.ts task:t1 facts "},
      {"what does parseConfigFile do?", std::set<std::string>{"tasks"}, "task:t1 "},
  };
  for (const auto& c : cases) {
    std::optional<std::vector<std::string>> kinds;
    // Follows the same steps as graph_context, so unset sources stay unset kinds and an empty set
    // becomes an empty list.
    if (c.sources) kinds = ask::source_kinds(*c.sources);
    auto got = ask::graph_pieces(p.host, "p1", c.question, 12, std::nullopt, kinds);
    ASSERT_TRUE(got) << got.error().message;
    std::string ids;
    for (const auto& piece : *got) {
      // The facts piece has a null reference, which is no object, so it falls through to the word
      // "facts". Each entry ends in a blank, as the expected strings do.
      const json::Value* id = piece.ref.is_object() ? piece.ref.as_object().find("id") : nullptr;
      ids += (id ? traverse_test::str_of(*id) : std::string("facts")) + " ";
    }
    EXPECT_EQ(ids, c.ids) << c.question << " " << (c.sources ? ::testing::PrintToString(*c.sources) : "none");
  }
}

}  // namespace
