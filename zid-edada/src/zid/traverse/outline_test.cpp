// A file's outline and the folder map, from the graph and from Razud.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "zid/traverse/test_graph.hpp"

namespace {

using namespace rez;
using traverse_test::edge;
using traverse_test::file;
using traverse_test::sym;

traverse_test::Project outline_project() {
  return traverse_test::Project(
      {file("src/a.rs", "rust"), file("src/b.py", "python"), file("lib/c.go", "go"), file("top.md", "markdown"),
       sym("src/a.rs", "main", 30, 40, R"x(,"symbolKind":"function","signature":"fn main()")x"),
       sym("src/a.rs", "run", 10, 20, R"(,"symbolKind":"function")"),
       sym("src/a.rs", "LIMIT", 2, 2, R"(,"symbolKind":"constant")"),
       sym("src/a.rs", "odd", 50, 51, R"(,"symbolKind":3,"kind":"function")"), sym("src/b.py", "f", 1, 2),
       sym("lib/c.go", "g", 1, 2), sym("nofile/d.rs", "h", 1, 2)},
      {edge("file:src/a.rs", "contains", "symbol:src/a.rs#main"), edge("file:src/a.rs", "contains", "symbol:src/a.rs#run"),
       edge("file:src/a.rs", "contains", "symbol:src/a.rs#LIMIT"), edge("file:src/a.rs", "contains", "symbol:src/a.rs#odd"),
       edge("symbol:src/a.rs#main", "calls", "symbol:src/a.rs#run"),
       edge("symbol:src/b.py#f", "calls", "symbol:src/a.rs#run"),
       edge("symbol:src/b.py#f", "calls", "symbol:src/a.rs#main"),
       edge("symbol:src/b.py#f", "imports", "symbol:lib/c.go#g")});
}

std::string names(const traverse::SkeletonOut& s) {
  std::string out;
  for (const auto& e : s.entries) out += e.name + "(" + e.kind + " " + e.span + ") ";
  return out;
}

TEST(TraverseSkeleton, GraphOutlineByLineAndRazudOutlineWithTheGraphsConstants) {
  auto p = outline_project();
  auto got = traverse::skeleton("p1", p.host, "src/a.rs");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->file, "src/a.rs");
  EXPECT_EQ(names(*got), "LIMIT(constant L2-L2) run(function L10-L20) main(function L30-L40) odd(symbol L50-L51) ");
  EXPECT_EQ(got->entries[2].signature, "fn main()");
  EXPECT_TRUE(p.host.razud_calls.empty());  // no repository: Razud is not asked

  p.host.repo = p.dir.path();
  p.host.razud = json::parse(
                     R"({"file":"src/a.rs","entries":[{"name":"main","kind":"function","span":"L30-L40","signature":""},)"
                     R"({"name":"run","kind":"function","span":"L12-L20","signature":""}],"extra":1})")
                     .value();
  got = traverse::skeleton("p1", p.host, "src/a.rs");
  ASSERT_TRUE(got);
  ASSERT_EQ(p.host.razud_calls.size(), 1u);
  EXPECT_EQ(p.host.razud_calls[0], (std::vector<std::string>{"skeleton", "src/a.rs"}));
  EXPECT_EQ(names(*got), "LIMIT(constant L2-L2) run(function L12-L20) main(function L30-L40) ");

  p.host.razud = json::parse(R"({"file":"src/a.rs","entries":[{"name":"main","kind":"function","span":"L30-L40",)"
                             R"("signature":""},{"name":"LIMIT","kind":"constant","span":"Lx","signature":""}]})")
                     .value();
  got = traverse::skeleton("p1", p.host, "src/a.rs");
  ASSERT_TRUE(got);
  EXPECT_EQ(names(*got), "main(function L30-L40) LIMIT(constant Lx) ");  // nothing added: Razud's order

  p.host.razud = json::parse(R"({"nope":true})").value();  // not an outline: the graph answers
  got = traverse::skeleton("p1", p.host, "src/a.rs");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->entries.size(), 4u);

  auto empty = traverse::skeleton("p1", p.host, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "that value is empty");
}

TEST(TraverseMap, FoldersBySymbolsWithHubsAndRazudsOwnMap) {
  auto p = outline_project();
  auto got = traverse::map("p1", p.host, 40);
  ASSERT_TRUE(got) << got.error().message;
  auto text = json::write(json::to_value(*got));
  EXPECT_EQ(text.substr(0, text.find(",\"dirs\"")),
            R"({"totals":{"files":4,"symbols":7,"edges":8,"languages":["go","markdown","python","rust"]})");
  ASSERT_EQ(got->dirs.size(), 3u);
  EXPECT_EQ(got->dirs[0].path, "src");
  EXPECT_EQ(got->dirs[0].files, 2u);
  EXPECT_EQ(got->dirs[0].symbols, 5u);
  EXPECT_EQ(got->dirs[0].languages, (std::vector<std::string>{"python", "rust"}));
  ASSERT_EQ(got->dirs[0].hubs.size(), 5u);
  EXPECT_EQ(json::write(json::to_value(got->dirs[0].hubs[0])),
            R"({"name":"run","kind":"function","path":"src/a.rs","span":"L10-L20","inDegree":2})");
  EXPECT_EQ(got->dirs[0].hubs[1].name, "main");
  EXPECT_EQ(got->dirs[0].hubs[2].name, "LIMIT");  // equal in-degree: by id
  EXPECT_EQ(got->dirs[1].path, "lib");
  EXPECT_EQ(got->dirs[2].path, ".");  // top.md: a folder with a file and no symbols
  EXPECT_TRUE(got->scopes.empty());

  got = traverse::map("p1", p.host, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dirs.size(), 1u);

  p.host.repo = p.dir.path();
  p.host.razud = json::parse(R"({"totals":{"files":1,"symbols":2,"edges":3,"languages":["ts"]},)"
                             R"("dirs":[{"path":"src","files":1,"symbols":2,"languages":["ts"],"hubs":[]}],)"
                             R"("scopes":[{"scope":"web","dropped":4,"dirs":[{"path":"web/src","files":1,)"
                             R"("symbols":1,"languages":[],"hubs":[]}]}]})")
                     .value();
  got = traverse::map("p1", p.host, 500);
  ASSERT_TRUE(got);
  EXPECT_EQ(p.host.razud_calls.back(), (std::vector<std::string>{"map", "--max-dirs", "500"}));
  ASSERT_EQ(got->dirs.size(), 2u);
  EXPECT_EQ(got->dirs[1].path, "web/src");
  EXPECT_EQ(json::write(json::Value(json::Array(got->scopes.begin(), got->scopes.end()))),
            R"([{"scope":"web","dropped":4}])");
}

}  // namespace
