// The context pack over a real file store.
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "kg/context/pack.hpp"
#include "zid/traverse/test_graph.hpp"

namespace {

using namespace rez;
using traverse_test::edge;
using traverse_test::file;
using traverse_test::sym;

// The id joins node and ord, so two chunks of one node need different ords. ord must not be
// negative, as it is cast to an unsigned type.
model::Chunk chunk_pack(const std::string& node, int ord, const std::string& text) {
  model::Chunk c;
  c.id = node + "#c" + std::to_string(ord);
  c.node_id = node;
  c.ord = static_cast<std::uint32_t>(ord);
  c.text = text;
  return c;
}

// A graph made for the sections of a pack: one feature and three tasks, each one edge away from a
// symbol. t0 and t1 share a time to test the tie by id, and t9 is the newest but done, so a filter
// that let it through would put it first.
struct PackProject : traverse_test::Project {
  PackProject()
      : traverse_test::Project(
            {file("src/config.ts", "typescript"), sym("src/config.ts", "parseConfigFile", 3, 9),
             sym("src/config.ts", "loadDefaults", 11, 14),
             R"({"id":"feature:settings","kind":"feature","title":"Settings","status":"active","source":"features","updatedAt":"2026-01-02T00:00:00Z"})",
             R"({"id":"task:t1","kind":"task","title":"Fix parsing","status":"doing","source":"tasks","updatedAt":"2026-01-03T00:00:00Z"})",
             R"({"id":"task:t0","kind":"task","title":"Also","status":"todo","source":"tasks","updatedAt":"2026-01-03T00:00:00Z"})",
             R"({"id":"task:t9","kind":"task","title":"Done","status":"done","source":"tasks","updatedAt":"2026-01-04T00:00:00Z"})"},
            {edge("symbol:src/config.ts#parseConfigFile", "implements", "feature:settings"),
             edge("task:t1", "touched", "symbol:src/config.ts#parseConfigFile"),
             edge("task:t0", "touched", "symbol:src/config.ts#loadDefaults"),
             edge("task:t9", "touched", "symbol:src/config.ts#loadDefaults")}) {
    model::Batch b;
    // The file's chunk repeats "config" and could do well in a lexical search, so the tests can
    // tell whether the function named in the question is really forced to the front.
    b.chunks = {chunk_pack("symbol:src/config.ts#parseConfigFile", 0, "function parseConfigFile(text) { return read(text) }"),
                chunk_pack("symbol:src/config.ts#loadDefaults", 0, "function loadDefaults() { return defaults config values }"),
                chunk_pack("file:src/config.ts", 0, "config config config file with parse helpers")};
    auto applied = host.store->apply(b);
    EXPECT_TRUE(applied) << (applied ? "" : applied.error().message);
  }
};

TEST(ContextPack, PassagesForcedNameMatchesAndTheSectionsAround) {
  PackProject p;
  context::ContextRequest req;
  // parseConfigFile is the one word here with the shape of code, through its inner capitals, so
  // there is a single forced match.
  req.q = "where is parseConfigFile called with config?";
  auto got = context::build_pack(p.host, "p1", req);
  ASSERT_TRUE(got) << got.error().message;
  const std::string& md = got->markdown;
  EXPECT_TRUE(md.starts_with("# Context: where is parseConfigFile called with config?\n\n## Passages\n\n[1] (symbol "
                             "\u00b7 symbol:src/config.ts#parseConfigFile \u00b7 - \u00b7 src/config.ts:L3-L9) "
                             "parseConfigFile\nfunction parseConfigFile"))
      << md;
  ASSERT_GE(got->refs.size(), 2u);
  EXPECT_EQ(got->refs[0].node_id, "symbol:src/config.ts#parseConfigFile");
  EXPECT_NE(md.find("## Features\n\n- feature:settings (active) Settings\n\n"), std::string::npos) << md;
  EXPECT_NE(md.find("## Graph facts\n\nsymbol:src/config.ts#parseConfigFile (-) \u2014 "), std::string::npos) << md;
  // t0 touches loadDefaults, not the named function, so it appears only if loadDefaults became a
  // passage too, through "config" in its chunk.
  EXPECT_NE(md.find("## Pending nearby\n\n- task:t0 (todo) Also\n- task:t1 (doing) Fix parsing\n"), std::string::npos)
      << md;  // equal times by id; the done task is not pending
  EXPECT_EQ(got->pending.size(), 3u);  // the two tasks, then the active feature (older)
  auto text = json::write(json::to_value(*got));
  // The forced match must also carry a chunk, as chunkId is left out of the JSON without one.
  EXPECT_NE(text.find(R"("refs":[{"n":1,"nodeId":"symbol:src/config.ts#parseConfigFile","chunkId":)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("stats":{"passages":)"), std::string::npos);

  req.budget = 0;  // one byte: the first entry cut to its "["
  // With both sections off nothing follows the passages, so the markdown can be checked to end in
  // the cut entry.
  req.include_graph = req.include_pending = false;
  got = context::build_pack(p.host, "p1", req);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->refs.size(), 1u);
  EXPECT_EQ(got->stats.bytes, 1u);
  EXPECT_TRUE(got->markdown.ends_with("## Passages\n\n["));

  // The include flags stay false from the step above; only budget and limit change.
  req.budget = 24000;
  req.limit = 0;  // at most one passage, the forced one survives
  got = context::build_pack(p.host, "p1", req);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->refs.size(), 1u);
  EXPECT_EQ(got->refs[0].node_id, "symbol:src/config.ts#parseConfigFile");
  EXPECT_EQ(got->stats.seeds, 1u);
}

TEST(ContextPack, AskPassagesWithinTheBudgetThenGraphFacts) {
  PackProject p;
  // The name gives the first passage, and the work and calls around the passages give the closing
  // facts.
  auto got = context::ask_passages(p.host, "p1", "what does parseConfigFile do?", 2, 4000, std::nullopt);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_GE(got->size(), 2u);
  EXPECT_EQ((*got)[0].id, "symbol:src/config.ts#parseConfigFile");
  // The location comes without the separator that the markdown header puts before it.
  EXPECT_EQ((*got)[0].location, "src/config.ts:L3-L9");
  EXPECT_EQ(got->back().id, "facts:graph");
  EXPECT_EQ(got->back().title, "Graph facts");
  // "function p" is exactly 10 bytes, so nothing is left and the call returns before it gathers
  // facts.
  auto tight = context::ask_passages(p.host, "p1", "what does parseConfigFile do?", 2, 10, std::nullopt);
  ASSERT_TRUE(tight);
  ASSERT_EQ(tight->size(), 1u);  // the budget taken whole by the first passage's text
  EXPECT_EQ((*tight)[0].text, "function p");
  // A lens name that is not expected to exist must not make the call fail.
  auto lensed = context::ask_passages(p.host, "p1", "what does parseConfigFile do?", 2, 4000, std::string("nope"));
  ASSERT_TRUE(lensed);
  auto blank = context::ask_passages(p.host, "p1", "   ", 2, 4000, std::nullopt);
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
}

TEST(ContextPack, BlankQuestionsAndWordTests) {
  PackProject p;
  context::ContextRequest req;
  req.q = "  ";
  auto got = context::build_pack(p.host, "p1", req);
  ASSERT_TRUE(got);
  // The question is kept untrimmed in the heading: one space from the heading itself and two from
  // q.
  EXPECT_EQ(got->markdown, "# Context:   \n\n## Passages\n\n");
  EXPECT_TRUE(got->refs.empty());
  EXPECT_EQ(got->stats.seeds, 0u);
  // The quotes and question mark are taken off first; the underscore then marks the word as code.
  EXPECT_TRUE(context::names_symbol("what calls `parse_config`?"));
  EXPECT_TRUE(context::names_symbol("Config::load please"));
  EXPECT_FALSE(context::names_symbol("how does the config work"));
  // The last part of the dotted path is kept once its quotes and brackets are gone; "is", "or" and
  // "here" give no name.
  EXPECT_EQ(context::identifiers("is parseConfigFile or `a.b.loadDefaults()` here"),
            (std::vector<std::string>{"parseConfigFile", "loadDefaults"}));
  // parseConfigFile has 15 characters and moves ahead of loadDefaults with 12. nothing_here also
  // has 12 but was given later, so both places are filled before its turn comes.
  EXPECT_EQ(context::symbol_matches(*p.host.store, {"loadDefaults", "parseConfigFile", "nothing_here"}),
            (std::vector<std::string>{"symbol:src/config.ts#parseConfigFile", "symbol:src/config.ts#loadDefaults"}));
}

}  // namespace
