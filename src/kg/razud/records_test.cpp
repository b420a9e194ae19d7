// The wiring file, the cursor, the symbol node and the text helpers.
#include "kg/razud/records.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace {

using namespace rez;

TEST(RazudRecords, WiringCursorAndTheSymbolNode) {
  auto w = razud::read_wiring("/r/razud/.graph/wiring.json", R"J({
    "meta": {"scopes": [{"prefix": "src", "label": "App"}, {"prefix": "src/lib", "label": ""}], "extra": 1},
    "nodes": [
      {"id": "f1", "name": "a.ts", "kind": "file", "path": "src/a.ts", "body_hash": "h1"},
      {"id": "s1", "name": "run", "kind": "function", "path": "src/lib/a.ts", "span": "L10-L14",
       "exported": true, "owner": "mod", "summary": "Runs it", "crux": {"code": "go()", "span": "L11-L11"}, "body_hash": "bh"},
      {"id": "f2", "name": "a.ts", "kind": "file", "path": "src/a.ts", "body_hash": "h2"}],
    "edges": [{"source": "s1", "target": "f1", "relation": "defined_in"}]})J");
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(w->nodes.size(), 3u);
  EXPECT_EQ(w->edges.at(0).confidence, "");
  EXPECT_EQ(razud::file_hashes(*w), (std::map<std::string, std::string>{{"src/a.ts", "h2"}}));
  auto node = razud::symbol_node(w->nodes[1], "symbol:src/lib/a.ts#run", w->meta.scopes);
  EXPECT_EQ(node.title, "run (function)");
  EXPECT_EQ(node.source, "razud");
  EXPECT_EQ(json::write(json::Value(node.props)),
            R"({"name":"run","symbolKind":"function","path":"src/lib/a.ts","line":10,"endLine":14,"signature":"",)"
            R"J("exported":true,"owner":"mod","crux":{"code":"go()","span":"L11-L11"},"cruxRange":"L11-L11",)J"
            R"("confidence":"extracted","razudId":"s1","scope":"src/lib","hash":"bh"})");
  EXPECT_EQ(json::write(node.origin), R"({"path":"src/lib/a.ts","line":10,"endLine":14})");

  auto bad = razud::read_wiring("/r/w.json", R"({"nodes":[{"id":"x","name":"n","kind":"file"}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("/r/w.json is not valid wiring JSON: ", 0), 0u) << bad.error().message;

  EXPECT_EQ(razud::read_cursor(std::nullopt).pin, "");
  EXPECT_EQ(razud::read_cursor(json::parse("[1]").value()).files.size(), 0u);
  auto c = razud::read_cursor(json::parse(R"({"pin":"0.16.0","wiringDigest":"ab","files":{"a":"b"}})").value());
  EXPECT_EQ(c.pin, "0.16.0");
  EXPECT_EQ(c.wiringDigest, "ab");
  EXPECT_FALSE(c.deepAt);
  EXPECT_EQ(json::write(json::to_value(c)), R"({"pin":"0.16.0","wiringDigest":"ab","deepAt":null,"files":{"a":"b"}})");
}

TEST(RazudRecords, TextHelpers) {
  const std::vector<razud::WiringScope> scopes{{"src", "App"}, {"src", "Later"}, {"srcx", "X"}, {"", "none"}};
  EXPECT_EQ(razud::scope_label(scopes, "src/a.ts"), "Later");
  EXPECT_EQ(razud::scope_label(scopes, "src"), "Later");
  EXPECT_FALSE(razud::scope_label(scopes, "lib/a.ts"));
  struct Lang {
    const char* path;
    const char* lang;
  } langs[] = {{"a/B.TS", "typescript"}, {"x.mjs", "javascript"}, {"k.kts", "kotlin"}, {"m.hpp", "cpp"},
               {"z.Vue", "vue"},         {"Makefile", ""},         {"dir.d/file", ""}};
  for (const auto& l : langs) EXPECT_EQ(razud::language_for_path(l.path), l.lang) << l.path;
  EXPECT_EQ(razud::strip_quotes("  'a\"'  "), "a\"");
  EXPECT_EQ(razud::strip_quotes("\"x\""), "x");
  EXPECT_EQ(razud::strip_quotes("'"), "'");
  EXPECT_EQ(razud::markdown_section("# T\n## Intro\nskip\n  ## purpose  \n  line one\nline two\n## Next\nno", "Purpose"),
            "line one\nline two");
  EXPECT_EQ(razud::markdown_section("## Other\nx", "Purpose"), "");
  EXPECT_EQ(razud::truncate_chars("\u00e9\u00e9\u00e9", 2), std::make_pair(std::string("\u00e9\u00e9"), true));
  EXPECT_EQ(razud::truncate_chars("ab", 2), std::make_pair(std::string("ab"), false));
  EXPECT_EQ(razud::span_lines("L7-x"), (std::pair<std::uint32_t, std::uint32_t>(7, 7)));
  EXPECT_EQ(razud::last_build_path("/p/p1"), std::filesystem::path("/p/p1/kg/razud-last-build.json"));
  rez::testing::TempDir d;
  rez::testing::write_file(d / "w.json", "abc");
  EXPECT_EQ(razud::file_digest(d / "w.json"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(razud::file_digest(d / "none.json"));
}

}  // namespace
