#include "app_scan/assemble/assemble.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json/parse.hpp"

namespace rez::assemble {
namespace {

TEST(BuildMap, TestFileRule) {
  for (const char* p : {"src/ui/Button.spec.ts", "Foo_Test.go", "test_utils.py", "src/lib/tests.rs", "src/tests/x.rs",
                        "pkg/__tests__/a.js", "e2e/login.ts"})
    EXPECT_TRUE(is_test_file(p)) << p;
  for (const char* p : {"src/e2e/login.ts", "contest_utils.py", "src/testing/setup.ts"}) EXPECT_FALSE(is_test_file(p)) << p;
  EXPECT_EQ(count_phrase(1, "line"), "1 line");
  EXPECT_EQ(count_phrase(3, "line"), "3 lines");
}

structure::Sym fn_assemble(const char* name, std::uint64_t a, std::uint64_t b, bool exported = true, const char* type = "function") {
  return {type, type, name, a, b, std::string("function ") + name + "()", exported};
}

// A file's symbol ids in the map, or nothing when the map holds no structure of it.
std::optional<std::vector<std::string>> ids_of(const AssembledMap& m, std::string_view path) {
  const auto* f = m.symbols.find(path);
  if (!f) return std::nullopt;
  return std::vector<std::string>(f->ids.begin(), f->ids.end());
}

bool has_edge_assemble(const AssembledMap& m, const std::string& s, const std::string& t, const std::string& type) {
  return std::any_of(m.edges.begin(), m.edges.end(),
                     [&](const MapEdge& e) { return e.source == s && e.target == t && e.type == type; });
}

// A file's summary without the model's: what it defines and calls on,
// each list cut at its length, in the singular for one; a path listed twice
// is described from the same input both times and keeps its symbols.
TEST(BuildMap, HeuristicSummaries) {
  structure::FileStructure many;
  many.lang = "python";
  many.lines = 1;
  for (const char* c : {"A", "B", "C", "D"}) many.symbols.push_back(fn_assemble(c, 1, 1, true, "class"));
  for (const char* f : {"f1", "f2", "f3", "f4", "f5"}) many.symbols.push_back(fn_assemble(f, 1, 1));
  structure::FileStructure one;
  one.lang = "go";
  one.lines = 2;
  one.symbols = {fn_assemble("Run", 1, 2)};
  struct Case {
    InputFile file;
    const structure::FileStructure* st;
    std::size_t imports;
    const char* want;
  };
  const Case cases[] = {
      {{"tests/test_many.py", "test_many.py", "python", "code", 0}, &many, 1,
       "A test python file of 1 line, defining A, B, C, with 5 functions (f1, f2, f3, f4, ...), importing 1 file of "
       "the application."},
      {{"cmd/run.go", "run.go", "go", "code", 0}, &one, 0, "A go file of 2 lines, with 1 function (Run)."},
      {{"cfg/a.toml", "a.toml", std::nullopt, "config", 0}, nullptr, 0, "A config file (config)."},
  };
  for (const auto& c : cases) {
    Input in;
    in.files = {c.file, c.file};
    if (c.st) in.structures[c.file.path] = *c.st;
    if (c.imports) in.imports[c.file.path] = {"other.py"};
    in.files.push_back({"other.py", "other.py", "python", "code", 0});
    const auto m = build_map(in);
    std::vector<std::string> summaries;
    for (const auto& n : m.nodes)
      if (n.file_path == c.file.path && is_file_node(n)) summaries.push_back(n.summary);
    EXPECT_EQ(summaries, (std::vector<std::string>{c.want, c.want})) << c.file.path;
    if (!c.st) continue;
    // The path's symbols are its first listing's, so a second build told
    // they were there finds none of them lost.
    const auto ids = ids_of(m, c.file.path);
    ASSERT_TRUE(ids) << c.file.path;
    EXPECT_EQ(ids->size(), c.st->symbols.size()) << c.file.path;
    Input again = in;
    again.previous_symbols = std::map<std::string, std::vector<std::string>>{{c.file.path, *ids}};
    again.still_declared = [](const std::string&, const std::string&) { return true; };
    EXPECT_EQ(build_map(again).report.lost_symbols, std::vector<std::string>{}) << c.file.path;
  }
}

TEST(BuildMap, NodesCallsAndEdges) {
  Input in;
  in.files = {{"src/a.ts", "a.ts", "typescript", "code", 0},
              {"src/b.ts", "b.ts", "typescript", "code", 0},
              {"src/a.test.ts", "a.test.ts", "typescript", "code", 0},
              {"README.md", "README.md", std::nullopt, "docs", 0}};
  structure::FileStructure a;
  a.lang = "typescript";
  a.lines = 30;
  a.symbols = {fn_assemble("render", 1, 5), fn_assemble("render", 6, 20), fn_assemble("Foo", 21, 22, true, "class"), fn_assemble("Foo", 23, 24),
               fn_assemble("tiny", 25, 26, false)};
  a.calls = {{"helper", 3}, {"render", 10}};
  structure::FileStructure b;
  b.lang = "typescript";
  b.lines = 0;
  b.symbols = {fn_assemble("helper", 1, 2)};
  b.exports = {"helper"};
  in.structures = {{"src/a.ts", a}, {"src/b.ts", b}, {"src/a.test.ts", structure::FileStructure{}}};
  in.imports = {{"src/a.ts", {"src/b.ts", "src/b.ts"}}, {"src/a.test.ts", {"src/a.ts"}}};
  in.analyses["src/b.ts"] = *json::parse(R"({"summary":"Helpers.","tags":["util"],"edges":[
      {"type":"imports","target":"src/a.ts"},
      {"type":"depends_on","target":"function:src/a.ts:render","description":"uses it"},
      {"type":"related","target":"class:src/a.ts:Foo"},
      {"type":"related","target":"method:src/a.ts:Foo"},
      {"type":"related","source":"helper","target":"function:src/b.ts:helper"}]})");
  const auto m = build_map(in);
  std::vector<std::string> ids;
  for (const auto& n : m.nodes) ids.push_back(n.id);
  const std::vector<std::string> want{"file:src/a.ts",           "function:src/a.ts:render", "function:src/a.ts:render~2",
                                      "class:src/a.ts:Foo",      "function:src/a.ts:Foo~2",  "file:src/b.ts",
                                      "function:src/b.ts:helper", "file:src/a.test.ts",      "document:README.md"};
  EXPECT_EQ(ids, want);
  EXPECT_EQ(m.nodes[5].summary, "Helpers.");
  EXPECT_EQ(m.nodes[5].tags, std::vector<std::string>{"util"});
  EXPECT_FALSE(m.nodes[5].line_range);
  EXPECT_EQ(m.nodes[5].complexity, std::optional<std::string>("simple"));
  EXPECT_EQ(m.nodes[0].summary,
            "A typescript file of 30 lines, defining Foo, with 4 functions (render, render, Foo, tiny), importing 2 "
            "files of the application.");
  EXPECT_EQ(m.nodes[8].summary, "A docs file (docs).");
  EXPECT_EQ(m.nodes[1].summary, "Exported function (function render()), 5 lines.");
  EXPECT_TRUE(has_edge_assemble(m, "file:src/a.ts", "file:src/b.ts", "imports"));
  EXPECT_TRUE(has_edge_assemble(m, "file:src/a.ts", "file:src/a.test.ts", "tested_by"));
  EXPECT_TRUE(has_edge_assemble(m, "function:src/a.ts:render", "function:src/b.ts:helper", "calls"));
  // A call inside the second render belongs to the first render's node; the name is its own, so it is sought
  // among the imports, which do not export it.
  EXPECT_FALSE(has_edge_assemble(m, "function:src/a.ts:render", "function:src/a.ts:render", "calls"));
  EXPECT_TRUE(has_edge_assemble(m, "file:src/b.ts", "function:src/a.ts:render", "depends_on"));
  EXPECT_TRUE(has_edge_assemble(m, "file:src/b.ts", "class:src/a.ts:Foo", "related"));
  // The import named twice repeats its "imports" edge and the call found through it.
  EXPECT_EQ(m.report.duplicate_edges, 2u);
  EXPECT_EQ(m.report.unknown_edge_types, 1u);
  EXPECT_EQ(m.report.unresolved_model_edges, 2u);
  EXPECT_EQ(m.report.analysed_files, 1u);
  EXPECT_EQ(m.report.files_without_analysis, 3u);
  EXPECT_EQ(ids_of(m, "src/a.ts"),
            (std::vector<std::string>{"function:src/a.ts:render", "function:src/a.ts:render~2", "class:src/a.ts:Foo",
                                      "function:src/a.ts:Foo~2"}));
  EXPECT_EQ(ids_of(m, "src/a.test.ts"), std::vector<std::string>{});
  EXPECT_EQ(ids_of(m, "README.md"), std::nullopt);
  std::vector<std::string_view> paths;
  for (const auto& f : m.symbols.files()) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string_view>{"src/a.test.ts", "src/a.ts", "src/b.ts"}));

  // The symbol-loss check: a previous id still declared is lost; one of a file gone is not examined.
  Input again = in;
  again.structures["src/a.ts"].symbols.pop_back();
  again.structures["src/a.ts"].symbols.erase(again.structures["src/a.ts"].symbols.begin() + 1);
  again.previous_symbols = std::map<std::string, std::vector<std::string>>{
      {"src/a.ts", *ids_of(m, "src/a.ts")}, {"src/gone.ts", {"function:src/gone.ts:x"}}};
  std::vector<std::pair<std::string, std::string>> asked;
  again.still_declared = [&](const std::string& p, const std::string& n) {
    asked.emplace_back(p, n);
    return true;
  };
  const auto m2 = build_map(again);
  EXPECT_EQ(m2.report.lost_symbols, (std::vector<std::string>{"function:src/a.ts:render~2"}));
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"src/a.ts", "render"}}));
}

// A map of many files (made in slices on several threads, then placed):
// every file's node comes before its symbols', in the files' order, repeated
// names are numbered in their file, symbols too small to matter are left
// out, and calls find their targets through each file's imports.
TEST(BuildMap, ManyFilesKeepTheirOrderAndIds) {
  constexpr int kFiles = 1000;
  const auto path_of = [](int i) { return "src/m" + std::to_string(i) + ".ts"; };
  Input in;
  in.sources = {std::nullopt};
  for (int i = 0; i < kFiles; ++i) {
    const std::string p = path_of(i);
    in.files.push_back({p, "m" + std::to_string(i) + ".ts", std::string("typescript"), "code", 0});
    structure::FileStructure st;
    st.lang = "typescript";
    st.lines = 30;
    st.symbols = {fn_assemble("f", 1, 5), fn_assemble("f", 6, 9), fn_assemble("g", 10, 11, false), fn_assemble("C", 12, 30, true, "class")};
    st.exports = {"C", "f"};
    st.calls = {{"f", 3}};
    in.structures[p] = st;
    in.imports[p] = {path_of((i + 1) % kFiles)};
  }
  const auto m = build_map(in);
  ASSERT_EQ(m.nodes.size(), std::size_t{4 * kFiles});
  EXPECT_EQ(m.report.symbol_nodes, std::uint64_t{3 * kFiles});
  for (int i = 0; i < kFiles; ++i) {
    const std::string p = path_of(i);
    const std::vector<std::string> want{"file:" + p, "function:" + p + ":f", "function:" + p + ":f~2", "class:" + p + ":C"};
    for (std::size_t j = 0; j < want.size(); ++j) EXPECT_EQ(m.nodes[4 * i + j].id, want[j]) << i;
    EXPECT_EQ(ids_of(m, p), std::vector<std::string>(want.begin() + 1, want.end())) << i;
    // f calls f within its own file, which a call never joins to itself, so
    // the call goes to the next file's exported f.
    EXPECT_TRUE(has_edge_assemble(m, "function:" + p + ":f", "function:" + path_of((i + 1) % kFiles) + ":f", "calls")) << i;
  }
}

// The symbol ids are views into the map's own text: they stay good when the
// map is moved and its input is gone, short ids and paths included.
TEST(BuildMap, SymbolIdsOutliveTheInputAndAMove) {
  AssembledMap moved;
  {
    Input in;
    in.files = {{"b.go", "b.go", "go", "code", 0}, {"a.go", "a.go", "go", "code", 0}};
    structure::FileStructure st;
    st.lang = "go";
    st.lines = 3;
    st.symbols = {fn_assemble("R", 1, 1), fn_assemble("S", 2, 3)};
    in.structures = {{"a.go", st}, {"b.go", st}};
    AssembledMap m = build_map(in);
    moved = std::move(m);
  }
  std::vector<std::string> seen;
  for (const auto& f : moved.symbols.files())
    for (const auto id : f.ids) seen.push_back(std::string(f.path) + " " + std::string(id));
  EXPECT_EQ(seen, (std::vector<std::string>{"a.go function:a.go:R", "a.go function:a.go:S", "b.go function:b.go:R",
                                            "b.go function:b.go:S"}));
  EXPECT_EQ(moved.symbols.id_count(), 4u);
}

TEST(BuildMap, ParsedItemsAndLinks) {
  Input in;
  in.files = {{"docker-compose.yml", "docker-compose.yml", std::nullopt, "infra", 0},
              {"Dockerfile", "Dockerfile", std::nullopt, "infra", 1}};
  in.sources = {std::nullopt, std::string("web")};
  Parsed p;
  p.summary = "Compose with 2 services.";
  p.title = "stack";
  p.node_type = "service";
  p.format = "compose";
  p.items = {{"web", "web", "container", "the web", {}, std::pair<std::uint64_t, std::uint64_t>{2, 4}},
             {"db", "db", "container", "the db", {}, std::nullopt}};
  p.refs = {{"db", std::string("web"), "depends_on"}, {"nope", std::nullopt, "depends_on"}};
  p.links = {"Dockerfile", "docker-compose.yml"};
  in.parsed["docker-compose.yml"] = p;
  const auto m = build_map(in);
  ASSERT_EQ(m.nodes.size(), 4u);
  EXPECT_EQ(m.nodes[0].name, "docker-compose.yml (stack)");
  EXPECT_EQ(m.nodes[0].tags, (std::vector<std::string>{"infra", "container"}));
  EXPECT_EQ(m.nodes[1].id, "container:docker-compose.yml:web");
  EXPECT_EQ(m.nodes[3].source_project, std::optional<std::string>("web"));
  EXPECT_TRUE(has_edge_assemble(m, "container:docker-compose.yml:web", "container:docker-compose.yml:db", "depends_on"));
  EXPECT_TRUE(has_edge_assemble(m, "service:docker-compose.yml", "service:Dockerfile", "deploys"));
  EXPECT_EQ(m.report.sub_nodes, 2u);
  EXPECT_EQ(m.report.edges, 4u);
}

}  // namespace
}  // namespace rez::assemble
