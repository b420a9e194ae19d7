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

// Three rows are there for edge cases: "odd" has a number as its symbolKind beside a text kind,
// "h" lies in a folder with no file node, and top.md has no symbols. The symbols of src/a.rs are
// listed out of line order so that an unsorted outline shows.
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

// One text per outline, so a single comparison checks the order, kinds and spans together.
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
  // Line order, not the order of the fixture. "odd" is a plain symbol because its symbolKind is
  // present but no text, and its "kind" is then not consulted.
  EXPECT_EQ(names(*got), "LIMIT(constant L2-L2) run(function L10-L20) main(function L30-L40) odd(symbol L50-L51) ");
  EXPECT_EQ(got->entries[2].signature, "fn main()");
  EXPECT_TRUE(p.host.razud_calls.empty());  // no repository: Razud is not asked

  p.host.repo = p.dir.path();
  // Differs from the graph on purpose: run starts at 12 instead of 10, LIMIT and odd are missing,
  // and an unknown key is present.
  p.host.razud = json::parse(
                     R"({"file":"src/a.rs","entries":[{"name":"main","kind":"function","span":"L30-L40","signature":""},)"
                     R"({"name":"run","kind":"function","span":"L12-L20","signature":""}],"extra":1})")
                     .value();
  got = traverse::skeleton("p1", p.host, "src/a.rs");
  ASSERT_TRUE(got);
  ASSERT_EQ(p.host.razud_calls.size(), 1u);
  EXPECT_EQ(p.host.razud_calls[0], (std::vector<std::string>{"skeleton", "src/a.rs"}));
  // Razud's L12 wins over the graph's L10. LIMIT is added because it is a constant; odd is not, as
  // "symbol" is none of the kinds taken over.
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

  // The empty path is refused while being normalised, although a repository is still set and the
  // graph could answer.
  auto empty = traverse::skeleton("p1", p.host, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "that value is empty");
}

TEST(TraverseMap, FoldersBySymbolsWithHubsAndRazudsOwnMap) {
  auto p = outline_project();
  auto got = traverse::map("p1", p.host, 40);
  ASSERT_TRUE(got) << got.error().message;
  auto text = json::write(json::to_value(*got));
  // Compares only the text before the folders. The 7 symbols include the one in nofile, and the 8
  // edges are four contains, three calls and one imports.
  EXPECT_EQ(text.substr(0, text.find(",\"dirs\"")),
            R"({"totals":{"files":4,"symbols":7,"edges":8,"languages":["go","markdown","python","rust"]})");
  // nofile is absent: a symbol alone makes no folder.
  ASSERT_EQ(got->dirs.size(), 3u);
  EXPECT_EQ(got->dirs[0].path, "src");
  EXPECT_EQ(got->dirs[0].files, 2u);
  // Four symbols from a.rs and one from b.py.
  EXPECT_EQ(got->dirs[0].symbols, 5u);
  EXPECT_EQ(got->dirs[0].languages, (std::vector<std::string>{"python", "rust"}));
  ASSERT_EQ(got->dirs[0].hubs.size(), 5u);
  // Two calls reach run, from main and from f; the contains link from its file is not counted.
  EXPECT_EQ(json::write(json::to_value(got->dirs[0].hubs[0])),
            R"({"name":"run","kind":"function","path":"src/a.rs","span":"L10-L20","inDegree":2})");
  EXPECT_EQ(got->dirs[0].hubs[1].name, "main");
  EXPECT_EQ(got->dirs[0].hubs[2].name, "LIMIT");  // equal in-degree: by id
  EXPECT_EQ(got->dirs[1].path, "lib");
  EXPECT_EQ(got->dirs[2].path, ".");  // top.md: a folder with a file and no symbols
  EXPECT_TRUE(got->scopes.empty());

  // A limit of 0 is raised to 1, so the busiest folder remains.
  got = traverse::map("p1", p.host, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dirs.size(), 1u);

  p.host.repo = p.dir.path();
  p.host.razud = json::parse(R"({"totals":{"files":1,"symbols":2,"edges":3,"languages":["ts"]},)"
                             R"("dirs":[{"path":"src","files":1,"symbols":2,"languages":["ts"],"hubs":[]}],)"
                             R"("scopes":[{"scope":"web","dropped":4,"dirs":[{"path":"web/src","files":1,)"
                             R"("symbols":1,"languages":[],"hubs":[]}]}]})")
                     .value();
  // 500 is above the graph map's limit of 200, yet it must reach Razud unchanged.
  got = traverse::map("p1", p.host, 500);
  ASSERT_TRUE(got);
  EXPECT_EQ(p.host.razud_calls.back(), (std::vector<std::string>{"map", "--max-dirs", "500"}));
  // The top-level folder comes first and the scope's folder after it; the scope itself keeps only
  // its name and dropped count.
  ASSERT_EQ(got->dirs.size(), 2u);
  EXPECT_EQ(got->dirs[1].path, "web/src");
  EXPECT_EQ(json::write(json::Value(json::Array(got->scopes.begin(), got->scopes.end()))),
            R"([{"scope":"web","dropped":4}])");
}


// Razud's map and outline answers as read: what a missing key takes, what
// refuses the record, the keys it skips.
TEST(TraverseCodeMapRecords, ReadingRazudsMapAndOutline) {
  // "read" has three forms: text starting with "{" is the expected map written back, "refused"
  // asks for a failure with no set wording, and anything else is the exact error message.
  struct Case {
    const char* what;
    const char* json;
    const char* read;  // the record written back, or the refusal
  } maps[] = {
      {"totals only", R"({"totals":{"files":3,"symbols":10,"edges":4}})",
       R"({"totals":{"files":3,"symbols":10,"edges":4,"languages":[]},"dirs":[],"scopes":[]})"},
      {"a folder without hubs or languages",
       R"({"totals":{"files":1,"symbols":1,"edges":0},"dirs":[{"path":"src","files":1,"symbols":1}]})",
       R"({"totals":{"files":1,"symbols":1,"edges":0,"languages":[]},"dirs":[{"path":"src","files":1,"symbols":1,)"
       R"("languages":[],"hubs":[]}],"scopes":[]})"},
      {"a scope without dropped, one with -2, extra keys at every level",
       R"({"version":2,"totals":{"files":0,"symbols":0,"edges":0,"x":[1]},"scopes":[{"scope":"web","y":{}},)"
       R"({"scope":"api","dropped":-2,"dirs":[{"path":"api","files":2,"symbols":0,"z":null,"hubs":[{"name":"h",)"
       R"("kind":"function","path":"api/h.go","span":"L1-L2","inDegree":7,"w":true}]}]}]})",
       R"({"totals":{"files":0,"symbols":0,"edges":0,"languages":[]},"dirs":[{"path":"api","files":2,"symbols":0,)"
       R"("languages":[],"hubs":[{"name":"h","kind":"function","path":"api/h.go","span":"L1-L2","inDegree":7}]}],)"
       R"("scopes":[{"scope":"web","dropped":0},{"scope":"api","dropped":-2}]})"},
      {"no totals", R"({"dirs":[]})", "missing field `totals`"},
      {"totals without edges", R"({"totals":{"files":3,"symbols":10}})", "missing field `edges`"},
      {"a folder without files", R"({"totals":{"files":1,"symbols":1,"edges":0},"dirs":[{"path":"src","symbols":1}]})",
       "missing field `files`"},
      {"files of -1", R"({"totals":{"files":-1,"symbols":1,"edges":0}})", "refused"},
      {"files of 2.5", R"({"totals":{"files":2.5,"symbols":1,"edges":0}})", "refused"},
      {"files as text", R"({"totals":{"files":"3","symbols":1,"edges":0}})", "refused"},
      {"a hub without inDegree",
       R"({"totals":{"files":1,"symbols":1,"edges":0},"dirs":[{"path":"s","files":1,"symbols":1,)"
       R"("hubs":[{"name":"h","kind":"k","path":"s/h","span":"L1-L1"}]}]})",
       "missing field `inDegree`"},
      {"a scope without its name", R"({"totals":{"files":1,"symbols":1,"edges":0},"scopes":[{"dropped":1}]})",
       "missing field `scope`"},
      {"dropped of 1.5", R"({"totals":{"files":1,"symbols":1,"edges":0},"scopes":[{"scope":"a","dropped":1.5}]})",
       "refused"},
      {"not an object", R"([{"files":1}])", "refused"},
  };
  for (const auto& c : maps) {
    auto v = json::parse(c.json);
    ASSERT_TRUE(v) << c.what;
    auto got = json::from_value<traverse::RazudMapShape>(*v);
    // Written back through razud_map, so the expected texts show the answer's shape: missing lists
    // appear as [], and a scope's folders stand under "dirs".
    if (got) {
      // The scopes as the map answers them, with their folders after the
      // top-level ones.
      EXPECT_EQ(json::write(json::to_value(traverse::razud_map(std::move(*got)))), c.read) << c.what;
    } else if (std::string_view(c.read) != "refused") {
      EXPECT_EQ(got.error().message, c.read) << c.what;
    }
    // Reads the value again because got may have been moved from above. This is the check that
    // catches a case expected to fail but read, and the only one for the "refused" rows.
    EXPECT_EQ(bool(json::from_value<traverse::RazudMapShape>(*v)), std::string_view(c.read).starts_with("{")) << c.what;
  }

  // A key given twice in the value refuses it, at the top and inside.
  json::Object totals{{"files", 1u}, {"symbols", 1u}, {"edges", 0u}};
  // Built by hand with push_back, which keeps both members of the same name, so the duplicate
  // reaches the record reader whatever a parser would do with it.
  json::Object twice;
  twice.push_back("totals", json::Value(totals));
  twice.push_back("totals", json::Value(totals));
  auto dup = json::from_value<traverse::RazudMapShape>(json::Value(twice));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `totals`");
  // The copy already holds files as 1, and the second one says 2: a repeated key is refused inside
  // a nested record too.
  json::Object inner = totals;
  inner.push_back("files", json::Value(2u));
  auto dup_inner = json::from_value<traverse::RazudMapShape>(json::Value(json::Object{{"totals", json::Value(inner)}}));
  ASSERT_FALSE(dup_inner);
  EXPECT_EQ(dup_inner.error().message, "duplicate field `files`");

  // An empty error means the outline must read; "refused" means it must fail, with the wording
  // left open.
  struct Outline {
    const char* what;
    const char* json;
    const char* error;  // empty: read
  } outlines[] = {
      {"whole", R"x({"file":"a.rs","entries":[{"name":"f","kind":"function","span":"L1-L2","signature":"fn f()","v":1}]})x",
       ""},
      {"no entries", R"({"file":"a.rs"})", "missing field `entries`"},
      {"no file", R"({"entries":[]})", "missing field `file`"},
      {"an entry without its signature", R"({"file":"a.rs","entries":[{"name":"f","kind":"function","span":"L1"}]})",
       "missing field `signature`"},
      {"an entry without its span", R"({"file":"a.rs","entries":[{"name":"f","kind":"function","signature":""}]})",
       "missing field `span`"},
      {"a name that is no text", R"({"file":"a.rs","entries":[{"name":1,"kind":"k","span":"L1","signature":""}]})",
       "refused"},
  };
  for (const auto& c : outlines) {
    auto got = json::from_value<traverse::SkeletonOut>(json::parse(c.json).value());
    EXPECT_EQ(bool(got), std::string_view(c.error).empty()) << c.what;
    if (!got && std::string_view(c.error) != "refused") {
      EXPECT_EQ(got.error().message, c.error) << c.what;
    }
  }
}

// Covers each step of the span reader: repeated L's are stripped, a missing L is fine, one plus is
// dropped, and stray letters, spaces or dots give 0. The last two numbers around the 64-bit limit
// show the largest value read and the next one refused as 0.
TEST(TraverseCodeMapRecords, SpanStartLinesAndTheOrderOfEntries) {
  struct Case {
    const char* span;
    std::int64_t line;
  } cases[] = {
      {"L12-L40", 12}, {"L7", 7},       {"LL9-L10", 9},     {"12-30", 12},  {"L+5-L6", 5},
      {"x", 0},        {"", 0},         {"L", 0},           {"L-3", 0},     {"L+", 0},
      {"L12x-L40", 0}, {"L 12-L13", 0}, {"L1.5-L2", 0},     {"L++1", 0},    {"L9223372036854775807", 9223372036854775807},
      {"L9223372036854775808", 0},      {"L007-L8", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(traverse::span_start_line(c.span), c.line) << c.span;

  std::vector<traverse::SkeletonEntry> entries{
      {"a", "function", "L30-L31", ""}, {"b", "function", "L4-L9", ""}, {"c", "function", "x", ""},
      {"d", "function", "L4-L5", ""}};
  traverse::sort_entries(entries);
  std::string order;
  for (const auto& e : entries) order += e.span + " ";
  EXPECT_EQ(order, "x L4-L9 L4-L5 L30-L31 ");
}

}  // namespace
