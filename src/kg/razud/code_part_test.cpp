// The code part of a razud build on a real repository folder.
#include "kg/razud/code_part.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace {

using namespace rez;

// A failed read is recorded as a test failure and yields an empty wiring, so the calling test goes
// on to its own expectations instead of dereferencing an error.
razud::Wiring wiring(std::string_view text) {
  auto w = razud::read_wiring("w.json", text);
  EXPECT_TRUE(w) << w.error().message;
  return w ? *w : razud::Wiring{};
}

// Gives the first chunk with that node id, or null. The pointer leads into b.chunks, so it holds
// only while that vector is left unchanged.
const model::Chunk* chunk_of_code_part(const model::Batch& b, const std::string& id) {
  for (const auto& c : b.chunks)
    if (c.node_id == id) return &c;
  return nullptr;
}

TEST(RazudCodePart, NodesChunksAndFolders) {
  rez::testing::TempDir repo;
  std::string forty;
  // The lines end in "\r\n", while the expectations below look for plain "\n" between them, so the
  // line breaks must be normalised in the chunk text.
  for (int i = 1; i <= 40; ++i) forty += "line " + std::to_string(i) + "\r\n";
  rez::testing::write_file(repo / "src/p.ts", forty);
  auto w = wiring(R"J({"nodes":[
    {"id":"src/p.ts","name":"p.ts","kind":"file","path":"src/p.ts","summary":"Parses input."},
    {"id":"a#b","name":"parse","kind":"function","path":"src/p.ts","span":"L1-L3","signature":"function parse()"},
    {"id":"a#b","name":"twice","kind":"function","path":"src/p.ts","span":"L20-L22"},
    {"id":"k1","name":"K","kind":"constant","path":"src/p.ts","span":"L5-L5"},
    {"id":"k2","name":"K2","kind":"constant","path":"src/p.ts","span":"L6-L7"},
    {"id":"big","name":"big","kind":"function","path":"src/p.ts","span":"L5-L500"},
    {"id":"zero","name":"zero","kind":"function","path":"src/p.ts","span":"L0-L0"}],
    "edges":[]})J");
  EXPECT_EQ(razud::node_ids(w)[2], "symbol:a#b#20");
  model::Batch b;
  std::vector<std::string> warnings;
  // No changed list makes this a full build. Both callbacks are empty functions, and calling an
  // empty std::function throws, so a full build has to manage without them.
  razud::code_part({repo.path(), "p1", std::nullopt, {}, {}, 0}, w, b, warnings);
  EXPECT_TRUE(warnings.empty());
  const auto* file = chunk_of_code_part(b, "file:src/p.ts");
  ASSERT_TRUE(file);
  // rfind from position 0 can match only at the start, so a result of 0 means that the text begins
  // with this header, summary and symbol line.
  EXPECT_EQ(file->text.rfind("[file \u00b7 src/p.ts \u00b7 path=src/p.ts \u00b7 lang=typescript]\nParses input.\n"
                             "parse \u00b7 function \u00b7 L1-L3 \u2014 function parse()\n",
                             0),
            0u)
      << file->text;
  EXPECT_FALSE(chunk_of_code_part(b, "symbol:k1"));
  EXPECT_TRUE(chunk_of_code_part(b, "symbol:k2"));
  const auto* big = chunk_of_code_part(b, "symbol:big");
  ASSERT_TRUE(big);
  EXPECT_NE(big->text.find("line 5\nline 6"), std::string::npos);
  EXPECT_TRUE(big->text.ends_with("line 40")) << big->text;
  // Both nodes of the tool id a#b map to the later one's graph id.
  const model::Chunk* parse = nullptr;
  // The search goes by header text because the graph id is shared by two nodes and could not tell
  // their chunks apart.
  for (const auto& c : b.chunks)
    if (c.text.starts_with("[symbol \u00b7 parse")) parse = &c;
  ASSERT_TRUE(parse);
  EXPECT_EQ(parse->node_id, "symbol:a#b#20");
  EXPECT_TRUE(parse->text.ends_with("function parse()\nline 1\nline 2\nline 3")) << parse->text;
  // A span of L0-L0 names no source line, so the chunk is its header and nothing more.
  EXPECT_TRUE(chunk_of_code_part(b, "symbol:zero")->text.ends_with("]\n")) << chunk_of_code_part(b, "symbol:zero")->text;
  std::vector<std::string> dirs;
  for (const auto& n : b.nodes)
    if (n.kind == "dir") dirs.push_back(n.id);
  EXPECT_EQ(dirs, (std::vector<std::string>{"dir:.", "dir:src"}));
}

TEST(RazudCodePart, LinksWeightsAndTheSkippedEdgesWarning) {
  rez::testing::TempDir repo;
  // The stylesheet exists on disk but has no wiring node, which puts its import in the warning's
  // second group rather than among the packages.
  rez::testing::write_file(repo / "src/styles.css", "");
  auto w = wiring(R"J({"nodes":[
    {"id":"src/app.ts","name":"app.ts","kind":"file","path":"src/app.ts"},
    {"id":"src/app.ts#main","name":"main","kind":"function","path":"src/app.ts","span":"L1-L2"},
    {"id":"src/app.ts#get","name":"get","kind":"function","path":"src/app.ts","span":"L3-L4"},
    {"id":"src/app.ts#parseAll","name":"parseAll","kind":"function","path":"src/app.ts","span":"L5-L6"}],
    "edges":[
    {"source":"src/app.ts#main","target":"src/app.ts#get","relation":"calls","confidence":"inferred"},
    {"source":"src/app.ts#main","target":"src/app.ts#parseAll","relation":"calls","confidence":"inferred"},
    {"source":"src/app.ts#main","target":"src/app.ts","relation":"defined_in"},
    {"source":"src/app.ts","target":"react","relation":"imports"},
    {"source":"src/app.ts","target":"lodash","relation":"imports"},
    {"source":"src/app.ts","target":"./styles.css","relation":"imports"}]})J");
  model::Batch b;
  std::vector<std::string> warnings;
  razud::code_part({repo.path(), "p1", std::nullopt, {}, {}, 0}, w, b, warnings);
  std::vector<std::string> calls;
  // to_string writes six decimals, so the first three characters turn "0.300000" into "0.3" and
  // keep the comparison exact.
  for (const auto& e : b.edges)
    if (e.rel == "calls") calls.push_back(e.to + " " + std::to_string(e.weight).substr(0, 3) + " " + json::write(json::Value(e.props)));
  // Both calls are inferred and leave the same symbol, yet the one to get is marked ambiguous and
  // weighs 0.3 where parseAll weighs 0.6.
  EXPECT_EQ(calls, (std::vector<std::string>{R"(symbol:src/app.ts#get 0.3 {"confidence":"inferred","ambiguous":true})",
                                             R"(symbol:src/app.ts#parseAll 0.6 {"confidence":"inferred"})"}));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "razud: 3 wiring edges pointed at an endpoint outside the repo and were skipped: 2 imports of packages or "
            "globals, 1 of a file in the repo that has no code node (a stylesheet, JSON, or a path that names nothing; "
            "e.g. src/app.ts \u2192 ./styles.css)");
}

TEST(RazudCodePart, AnIncrementalBuildDeletesWhatTheWiringNoLongerHas) {
  rez::testing::TempDir repo;
  auto w = wiring(R"J({"nodes":[
    {"id":"src/a.ts","name":"a.ts","kind":"file","path":"src/a.ts"},
    {"id":"src/a.ts#keep","name":"keep","kind":"function","path":"src/a.ts","span":"L1-L2"}],
    "edges":[{"source":"src/a.ts","target":"left-pad","relation":"imports"}]})J");
  // src/old.ts is named as changed but has no wiring node, which stands for a removed file. The
  // final 2 is the count of resolved imports handed in by the caller.
  razud::CodePartInput in{repo.path(), "p1", std::vector<std::string>{"src/a.ts", "src/old.ts"}, {}, {}, 2};
  // The stub ignores the paths it is asked for and reports two stored symbols of src/a.ts, of
  // which the wiring still has keep.
  in.stored_symbols = [](const std::vector<std::string>&) {
    return std::optional<std::map<std::string, std::vector<std::string>>>(
        {{"src/a.ts", {"symbol:src/a.ts#keep", "symbol:src/a.ts#gone"}}});
  };
  model::Batch b;
  std::vector<std::string> warnings;
  razud::code_part(in, w, b, warnings);
  // The symbol gone is stored but no longer wired, so it is deleted, and keep stays. The file
  // without a wiring node loses its file node, listed after the symbol.
  EXPECT_EQ(b.delete_nodes, (std::vector<std::string>{"symbol:src/a.ts#gone", "file:src/old.ts"}) ) ;
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "razud: 1 wiring edge pointed at an endpoint outside the repo and were skipped: 1 import of packages or "
            "globals; 2 aliased or `.js`-spelled imports REZ resolved to the file it names");
}

}  // namespace

namespace {

// The lookup compares exact text, so "src/A.ts" misses the entry for "src/a.ts" and falls back to
// "file:" plus the path. An empty path is no error and gives a bare "file:".
TEST(RazudCodePart, FileNodeIdsComeFromTheMapElseFromThePath) {
  const std::unordered_map<std::string, std::string> ids{{"src/a.ts", "file:src/a.ts#2"}};
  EXPECT_EQ(rez::razud::file_node_id("src/a.ts", ids), "file:src/a.ts#2");
  EXPECT_EQ(rez::razud::file_node_id("src/A.ts", ids), "file:src/A.ts");
  EXPECT_EQ(rez::razud::file_node_id("", ids), "file:");
}

}  // namespace
