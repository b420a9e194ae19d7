// Callers, the diff ranges and impact over a real file store.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "zid/traverse/test_graph.hpp"

namespace {

using namespace rez;
using traverse_test::edge;
using traverse_test::file;
using traverse_test::sym;

// src/a.rs: run (10-20), a second run (40-50), main (60-70) calling both;
// src/b.rs: Run, called by helper through an inferred link, helper reached
// from top; an ambiguous call from other to main.
traverse_test::Project calls_project() {
  // The fifth argument "#40" gives the second run its own id, symbol:src/a.rs#run#40, which the
  // edges then use. The inferred confidence sits on the link from top to helper, so a walk from
  // Run meets it only at its second hop. The contains edge leads to run as well, and is there to
  // show that a walk to callers does not report the file.
  return traverse_test::Project(
      {file("src/a.rs", "rust"), file("src/b.rs", "rust"), sym("src/a.rs", "run", 10, 20),
       sym("src/a.rs", "run", 40, 50, R"(,"scope":"core")", "#40"), sym("src/a.rs", "main", 60, 70, R"(,"scope":"core")"),
       sym("src/b.rs", "Run", 1, 5), sym("src/b.rs", "helper", 7, 9), sym("src/b.rs", "top", 11, 12),
       sym("src/b.rs", "other", 14, 15)},
      {edge("symbol:src/a.rs#main", "calls", "symbol:src/a.rs#run"),
       edge("symbol:src/a.rs#main", "calls", "symbol:src/a.rs#run#40"),
       edge("symbol:src/b.rs#helper", "calls", "symbol:src/b.rs#Run"),
       edge("symbol:src/b.rs#top", "calls", "symbol:src/b.rs#helper", R"({"confidence":"inferred"})"),
       edge("symbol:src/b.rs#other", "calls", "symbol:src/a.rs#main", R"({"ambiguous":true})"),
       edge("file:src/a.rs", "contains", "symbol:src/a.rs#run")});
}

// Writes each hit as id@depth<via and a space, so one string comparison checks the hits, their
// order, their depth and the node they were reached from. No hits give an empty string.
std::string hits_text(const traverse::CallerMatch& m) {
  std::string s;
  for (const auto& h : m.hits) s += h.node->id + "@" + std::to_string(h.depth) + "<" + h.via + " ";
  return s;
}

// Covers the two passes of name lookup and the path filter on one graph. "run" has exact matches,
// so the Run of src/b.rs stays out; "RUN" has none, so the lookup that ignores case finds all
// three.
TEST(TraverseCallers, SymbolsResolvedExactlyThenIgnoringCaseEachWalkedToItsCallers) {
  auto p = calls_project();
  traverse::CallersRequest req;
  req.symbol = "run";
  auto got = traverse::callers("p1", p.host, req);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->matches.size(), 2u);  // the exact pass is never widened by case
  // The symbol of a match is a JSON value, not a node, so its line is compared as written text.
  // The two matches share a name and a path, and only the line tells them apart.
  EXPECT_EQ(json::write(*got->matches[0].symbol.find("line")), "10");
  EXPECT_EQ(json::write(*got->matches[1].symbol.find("line")), "40");
  EXPECT_EQ(traverse_test::str_of(*got->matches[1].symbol.find("path")), "src/a.rs");
  // main calls both runs, so it appears once under each match: hits belong to their match and are
  // not merged across matches.
  for (const auto& m : got->matches) {
    ASSERT_EQ(m.hits.size(), 1u);
    EXPECT_EQ(m.hits[0].node->id, "symbol:src/a.rs#main");
    EXPECT_EQ(m.hits[0].depth, 1u);
    EXPECT_EQ(m.hits[0].rel, "calls");
  }
  // Pins the JSON form, key order included, since the checks compare raw text. A link without a
  // confidence must be written as null, not left out.
  auto text = json::write(json::to_value(*got));
  EXPECT_TRUE(text.starts_with(R"({"query":"run","matches":[{"symbol":{"id":"symbol:src/a.rs#run","kind":"symbol")"))
      << text;
  EXPECT_NE(text.find(R"("path":"src/a.rs","line":10,"endLine":20},"hits":[{"node":{"id":"symbol:src/a.rs#main")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("rel":"calls","depth":1,"confidence":null,"via":"symbol:src/a.rs#run"})"), std::string::npos);

  req.symbol = "RUN";
  got = traverse::callers("p1", p.host, req);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->matches.size(), 3u);
  EXPECT_EQ(got->matches[0].symbol.find("id")->as_string(), "symbol:src/a.rs#run");
  EXPECT_EQ(got->matches[2].symbol.find("id")->as_string(), "symbol:src/b.rs#Run");

  // Part of a path is enough to narrow the matches: "src/b" leaves only the symbol of src/b.rs.
  // The query is still reported as it was typed.
  req.path = "src/b";
  got = traverse::callers("p1", p.host, req);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->matches.size(), 1u);
  EXPECT_EQ(got->query, "RUN");
}

// Each row is one request. A row with an error text must fail with exactly that message; the other
// rows must give one match whose hits equal the text in the form of hits_text, and the stated
// number of ambiguous links left out.
TEST(TraverseCallers, IdsBlanksDirectionsDepthsAndSkippedLinks) {
  auto p = calls_project();
  // The depth counts only when limited is true: the outgoing row passes limited false with depth 0
  // and still expects both callees.
  struct Case {
    const char* name;
    std::optional<std::string> symbol, id;
    bool outgoing;
    bool limited;
    int depth;
    bool inferred, ambiguous;
    std::string error, hits;
    std::uint64_t omitted;
  } cases[] = {
      {"blank symbol", "  ", std::nullopt, false, true, 1, true, false,
       "kg/callers needs a `symbol` name or a node `id`", "", 0},
      {"no symbol, no id", std::nullopt, std::nullopt, false, true, 1, true, false,
       "kg/callers needs a `symbol` name or a node `id`", "", 0},
      {"id of a file", std::nullopt, "file:src/a.rs", false, true, 1, true, false,
       "'file:src/a.rs' is not a symbol node", "", 0},
      {"id wins over symbol", "run", "symbol:src/b.rs#Run", false, true, 1, true, false, "",
       "symbol:src/b.rs#helper@1<symbol:src/b.rs#Run ", 0},
      {"inferred followed beyond the first hop", std::nullopt, "symbol:src/b.rs#Run", false, true, 3, true, false, "",
       "symbol:src/b.rs#helper@1<symbol:src/b.rs#Run symbol:src/b.rs#top@2<symbol:src/b.rs#helper ", 0},
      {"inferred left out beyond the first hop", std::nullopt, "symbol:src/b.rs#Run", false, true, 3, false, false,
       "", "symbol:src/b.rs#helper@1<symbol:src/b.rs#Run ", 0},
      {"ambiguous caller counted, not followed", std::nullopt, "symbol:src/a.rs#main", false, false, 0, true, false,
       "", "", 1},
      {"ambiguous caller followed on request", std::nullopt, "symbol:src/a.rs#main", false, true, 1, true, true, "",
       "symbol:src/b.rs#other@1<symbol:src/a.rs#main ", 0},
      {"outgoing from main", std::nullopt, "symbol:src/a.rs#main", true, false, 0, true, false, "",
       "symbol:src/a.rs#run@1<symbol:src/a.rs#main symbol:src/a.rs#run#40@1<symbol:src/a.rs#main ", 0},
  };
  for (const auto& c : cases) {
    traverse::CallersRequest req;
    req.symbol = c.symbol;
    req.id = c.id;
    req.outgoing = c.outgoing;
    req.depth_limited = c.limited;
    // The table holds plain ints for easy writing. Its depths are 0, 1 and 3, so the narrowing to
    // eight bits loses nothing; a row above 255 would wrap.
    req.depth = static_cast<std::uint8_t>(c.depth);
    req.include_inferred = c.inferred;
    req.include_ambiguous = c.ambiguous;
    auto got = traverse::callers("p1", p.host, req);
    // A failed result has no matches to read, so these rows stop here, before the checks that
    // dereference it.
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    ASSERT_EQ(got->matches.size(), 1u) << c.name;
    EXPECT_EQ(hits_text(got->matches[0]), c.hits) << c.name;
    // The link from other to main is the one ambiguous link. Left out, it gives no hits and a
    // count of 1; followed on request, it gives a hit and a count of 0.
    EXPECT_EQ(got->omitted.ambiguous, c.omitted) << c.name;
  }
  // An id that names no node is an empty answer, not an error, unlike the id of a file node in the
  // table above. With no symbol given, the query reports the id.
  traverse::CallersRequest missing;
  missing.id = "symbol:src/zz.rs#gone";
  auto none = traverse::callers("p1", p.host, missing);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->matches.empty());
  EXPECT_EQ(none->query, "symbol:src/zz.rs#gone");
}

TEST(TraverseDiff, HunkRangesOfTheNewFiles) {
  auto ranges = traverse::diff_ranges(
      "diff --git a/x b/x\r\n+++ b/src/a.rs\r\n@@ -1,2 +10,3 @@ fn\n@@ -5 +4 @@\n@@ -9 +10,0 @@\n"
      "@@ -1 +x,2 @@\n@@ -1 +7\n+++ /dev/null\n@@ -1 +1,5 @@\n+++ plain.txt\n@@ -0,0 ++2,2 @@\n");
  std::string s;
  for (const auto& [f, r] : ranges) s += f + ":" + std::to_string(r.first) + "-" + std::to_string(r.second) + " ";
  EXPECT_EQ(s, "src/a.rs:10-12 src/a.rs:4-4 plain.txt:2-3 ");
}

TEST(TraverseImpact, SeedsFromPathsAndDiffsWalkedBackWithOpenWork) {
  // The call chain is start to boot to parseConfigFile, so walking back from src/config.ts meets
  // boot at one hop and start at two. The tasks hang on files, not symbols, with links in both
  // directions: touched leads from a task to a file, mentions from a file to a task.
  auto p = traverse_test::Project(
      {file("src/config.ts", "typescript"), file("src/app/main.ts", "typescript"),
       sym("src/config.ts", "parseConfigFile", 3, 9), sym("src/config.ts", "nolines", 0, 0),
       sym("src/app/main.ts", "boot", 1, 4, R"(,"scope":"app")"), sym("src/app/main.ts", "start", 6, 8),
       R"({"id":"task:t1","kind":"task","title":"Fix config","status":"doing","source":"tasks","updatedAt":"2026-01-01T00:00:00Z"})",
       R"({"id":"task:t2","kind":"task","title":"Old","status":"Archived","source":"tasks","updatedAt":"2026-01-01T00:00:00Z"})",
       R"({"id":"task:t3","kind":"task","title":"Done one","status":"done","source":"tasks","updatedAt":"2026-01-01T00:00:00Z"})"},
      {edge("symbol:src/app/main.ts#boot", "calls", "symbol:src/config.ts#parseConfigFile"),
       edge("symbol:src/app/main.ts#start", "calls", "symbol:src/app/main.ts#boot"),
       edge("task:t1", "touched", "file:src/config.ts"), edge("task:t2", "touched", "file:src/config.ts"),
       edge("file:src/app/main.ts", "mentions", "task:t3")});
  traverse::ImpactRequest req;
  req.paths = {"src/config.ts"};
  req.depth = 1;
  // The host has a repository here, so a diff could be taken; this is what gives the check for an
  // empty diffs_asked its meaning.
  p.host.repo = p.dir.path();
  auto got = traverse::impact("p1", p.host, req);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(p.host.diffs_asked.empty());  // paths without a base take no diff
  ASSERT_EQ(got->seeds.size(), 2u);
  ASSERT_EQ(got->affected.size(), 1u);
  EXPECT_EQ(got->affected[0].node->id, "symbol:src/app/main.ts#boot");
  // The groups are built from the affected symbols, not the seeds: src/app is the directory of
  // boot, and app the scope it was given in the fixture.
  auto text = json::write(json::to_value(*got));
  EXPECT_NE(text.find(R"("byDir":[{"dir":"src/app","count":1}],"byScope":[{"scope":"app","count":1}])"),
            std::string::npos)
      << text;
  ASSERT_EQ(got->work.size(), 2u);  // the archived task is left out, the done one kept
  // This task is linked only to src/app/main.ts, which is not in the request. Work is therefore
  // gathered through the files of affected symbols too, and via_file tells which file led to it.
  EXPECT_EQ(got->work[0].node.id, "task:t3");
  EXPECT_EQ(got->work[0].via_file, "file:src/app/main.ts");
  EXPECT_EQ(got->work[1].node.id, "task:t1");
  EXPECT_EQ(got->work[1].rel, "touched");

  req.depth = 7;  // at most three levels
  got = traverse::impact("p1", p.host, req);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->affected.size(), 2u);

  traverse::ImpactRequest diff;  // no paths: the working tree's diff decides
  diff.include_work = false;
  p.host.diff = "+++ b/src/app/main.ts\n@@ -7 +7 @@\n";
  got = traverse::impact("p1", p.host, diff);
  ASSERT_TRUE(got);
  ASSERT_EQ(p.host.diffs_asked.size(), 1u);
  // The recorded entry is the base passed to the host; no value means the request named none.
  EXPECT_FALSE(p.host.diffs_asked[0].has_value());
  ASSERT_EQ(got->seeds.size(), 1u);
  EXPECT_EQ(got->seeds[0].id, "symbol:src/app/main.ts#start");
  EXPECT_TRUE(got->affected.empty());
  EXPECT_TRUE(got->work.empty());
  EXPECT_EQ(json::write(json::to_value(*got)).substr(0, 9), "{\"seeds\":");

  p.host.repo.reset();  // no repository, no paths: everything empty, no error
  got = traverse::impact("p1", p.host, diff);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->seeds.empty());
}

}  // namespace

namespace {

// Sets only the id and the kind, which is all that the walk tests below depend on.
graph::NodeLite walk_node(const std::string& id) {
  graph::NodeLite n;
  n.id = id;
  n.kind = "symbol";
  return n;
}

// The walk's order and its stops: level by level, followed links before
// inferred ones and each part by id; the next level walked in id order
// (so the first parent in id order names a node reached twice); a start
// that is no node reaches nothing; the limit truncates.
TEST(TraverseWalk, LevelsOrderAndLimit) {
  // The edges are listed out of the expected order on purpose: the inferred one comes first, c
  // before b, and the link from d to c before the one from d to b. An order taken from this list
  // would fail the checks.
  auto g = graph::Graph::build(
      {walk_node("symbol:s"), walk_node("symbol:b"), walk_node("symbol:a"),
       walk_node("symbol:c"), walk_node("symbol:d")},
      {*json::read<model::Edge>(edge("symbol:a", "calls", "symbol:s", R"({"confidence":"inferred"})")),
       *json::read<model::Edge>(edge("symbol:c", "calls", "symbol:s")),
       *json::read<model::Edge>(edge("symbol:b", "calls", "symbol:s")),
       *json::read<model::Edge>(edge("symbol:d", "calls", "symbol:c")),
       *json::read<model::Edge>(edge("symbol:d", "calls", "symbol:b"))});
  // Like hits_text, but for the raw result of a walk, with a last word that tells whether the
  // limit cut it.
  auto text = [](const traverse::WalkOut& w) {
    std::string s;
    for (const auto& h : w.hits) s += std::string(h.id) + "@" + std::to_string(h.depth) + "<" + std::string(h.via) + " ";
    return s + (w.truncated ? "truncated" : "whole");
  };
  const auto& rels = traverse::code_relations();
  // b and c come first by id, then a through its inferred link. d calls both b and c and is
  // reported once, through b, the first of them in id order.
  EXPECT_EQ(text(traverse::walk(*g, {"symbol:s", "symbol:gone"}, false, rels, true, 3, 10, true, false)),
            "symbol:b@1<symbol:s symbol:c@1<symbol:s symbol:a@1<symbol:s symbol:d@2<symbol:b whole");
  // Stopping at the depth is not truncation: d is left unvisited, yet the walk counts as whole.
  EXPECT_EQ(text(traverse::walk(*g, {"symbol:s"}, false, rels, true, 1, 10, true, false)),
            "symbol:b@1<symbol:s symbol:c@1<symbol:s symbol:a@1<symbol:s whole");
  // With a limit of 2 the result is c and a, not the first two of the full order, b and c. The cut
  // falls before the level is sorted, so a limited walk is not a prefix of the full one.
  EXPECT_EQ(text(traverse::walk(*g, {"symbol:s"}, false, rels, true, 3, 2, true, false)),
            "symbol:c@1<symbol:s symbol:a@1<symbol:s truncated");
  EXPECT_EQ(text(traverse::walk(*g, {"symbol:gone"}, false, rels, true, 3, 10, true, false)), "whole");
}

}  // namespace
