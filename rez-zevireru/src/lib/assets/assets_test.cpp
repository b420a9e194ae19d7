// The asset set packed from real folders, looked up, served, and the set
// compiled into the program, also through rezdev as a child process.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "lib/assets/assets.hpp"
#include "lib/assets/embedded.hpp"
#include "lib/assets/pack.hpp"
#include "lib/desktop/config.hpp"
#include "store/digest/digest.hpp"

namespace {

using namespace rez::assets;
using rez::testing::TempDir;
using rez::testing::write_file;

// sha256 of "a\nb\n" and of "run()\n", in Base64, worked out with openssl.
constexpr const char* kHashAB = "'sha256-kRFp3arxRq/1OfWMJsSJrzuJLf8P4oPBwmTGWuWqWaI='";
constexpr const char* kHashRun = "'sha256-0epfjBPzlDrX7xRqxzOf/AhKAtl6BuELJuJHS+ZI4Ps='";

// The smallest folder that reaches the packer's cases: two scripts of equal content, CR LF line
// ends, a page with an inline script, a page without one, and a name without an extension. Passing
// false leaves out the root page, and with it the fallback that serve relies on.
struct Fixture {
  TempDir dir;
  explicit Fixture(bool with_index = true) {
    if (with_index)
      write_file(dir / "index.html", "<!doctype html><html lang=en><head><script>run()\r\n</script>"
                                     "<script src=\"/a/b.js\"></script></head><body hidden></body></html>");
    write_file(dir / "a/b.js", "a\r\nb\r\n");
    write_file(dir / "a/c.js", "a\r\nb\r\n");
    write_file(dir / "sub/index.html", "<p>sub</p>");
    write_file(dir / "NOEXT", "raw");
  }
};

// A failed pack is recorded here but does not stop the test, so each caller must check the
// returned pointer before using it.
std::unique_ptr<PackedSet> packed(const std::filesystem::path& dir) {
  auto p = pack(dir);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
  return p ? std::move(*p) : nullptr;
}

TEST(AssetPack, SharesStreamsHashesScriptsAndRewritesPages) {
  Fixture f;
  auto p = packed(f.dir.path());
  ASSERT_TRUE(p);
  const Set& set = p->set();
  ASSERT_EQ(set.entries.size(), 5u);
  // Five files but four streams, because b.js and c.js hold the same bytes.
  EXPECT_EQ(p->streams, 4u);
  const Entry* b = find(set, "/a/b.js");
  const Entry* c = find(set, "/a/c.js");
  ASSERT_TRUE(b && c);
  EXPECT_EQ(b->stream, c->stream);
  EXPECT_EQ(b->offset, c->offset);
  // The stored bytes keep their CR LF; only the hash sees LF.
  EXPECT_EQ(lookup(set, "/a/c.js"), "a\r\nb\r\n");
  // The script list has one item per script file, not per stream, so equal files put the same hash
  // in twice.
  ASSERT_EQ(set.scripts.size(), 2u);
  for (const auto& h : set.scripts) EXPECT_EQ(h.text, kHashAB);
  for (const auto& e : set.entries) {
    // The declared window is 22 for each file, however short its content.
    EXPECT_EQ(window_bits(stream(set, e)), 22) << e.key;
    // Compares addresses: find must return the table's own element, not merely an equal one.
    EXPECT_EQ(find(set, e.key), &e);
  }
  const Page* page = find_page(set, "/index.html");
  ASSERT_TRUE(page);
  // The page has two script elements, but only the one without src counts as inline. Its
  // "run()\r\n" is hashed as "run()\n".
  ASSERT_EQ(page->hashes.size(), 1u);
  EXPECT_EQ(page->hashes[0].text, kHashRun);
  ASSERT_TRUE(find_page(set, "/sub/index.html"));
  // A page without inline scripts still has a record with an empty list, unlike the script file
  // below, which has no page record at all.
  EXPECT_TRUE(find_page(set, "/sub/index.html")->hashes.empty());
  EXPECT_EQ(find_page(set, "/a/b.js"), nullptr);
  // Pages, unlike scripts, are stored as the parser writes them back: the doctype in capitals,
  // attribute values quoted, a bare attribute given an empty value, and CR LF turned into LF.
  EXPECT_EQ(lookup(set, "/index.html"),
            "<!DOCTYPE html><html lang=\"en\"><head><script>run()\n</script><script src=\"/a/b.js\"></script>"
            "</head><body hidden=\"\"></body></html>");
  // Two script files plus one inline script make 3; a key that is no page keeps just the 2.
  EXPECT_EQ(hashes_for_page(set, "/index.html").size(), 3u);
  EXPECT_EQ(hashes_for_page(set, "/nope").size(), 2u);
}

// Each input is a fragment, so the missing html, head and body elements appear in the output. Void
// elements get no end tag, style text is not escaped, and tag names are lowered except for SVG
// names such as foreignObject, which keep their capitals.
TEST(AssetPack, PagesAreWrittenBackByTheSerialisation) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<p title='a\"b&c'>x &lt; y &amp; z&nbsp;</p>",
       "<html><head></head><body><p title=\"a&quot;b&amp;c\">x &lt; y &amp; z&nbsp;</p></body></html>"},
      {"<br><img src=x><input disabled>",
       "<html><head></head><body><br><img src=\"x\"><input disabled=\"\"></body></html>"},
      {"<style>a > b { }</style><!-- note --><My-Tag>t</My-Tag>",
       "<html><head><style>a > b { }</style><!-- note --></head><body><my-tag>t</my-tag></body></html>"},
      {"<svg viewBox='0 0 1 1'><foreignObject></foreignObject></svg>",
       "<html><head></head><body><svg viewBox=\"0 0 1 1\"><foreignObject></foreignObject></svg></body></html>"},
      {"<template><b>t</b></template>", "<html><head><template><b>t</b></template></head><body></body></html>"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_page(c.in).html, c.out) << c.in;
  // An empty inline script yields nothing to hash, and text inside a script with src is not
  // counted as inline.
  EXPECT_TRUE(parse_page("<script></script><script src=a.js>ignored</script>").inline_scripts.empty());
}

// Each row names the key that finally answers. "/sub" misses as itself and as "/sub.html" before
// "/sub/index.html" hits. "/INDEX.HTML" and "/nope" match no key of their own and reach the root
// page only through the last candidate.
TEST(AssetServe, FollowsTheCandidates) {
  Fixture f;
  auto p = packed(f.dir.path());
  ASSERT_TRUE(p);
  const std::string policy = rez::desktop::content_security_policy();
  struct Case {
    const char* path;
    const char* key;
    const char* type;
  } cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/sub/", "/sub/index.html", "text/html"},
      {"/sub", "/sub/index.html", "text/html"},
      {"/a/b.js/", "/a/b.js", "text/javascript"},
      {"/a%2Fb.js", "/a/b.js", "text/javascript"},
      {"/INDEX.HTML", "/index.html", "text/html"},
      {"/nope", "/index.html", "text/html"},
      {"/NOEXT", "/NOEXT", "application/octet-stream"},
      {"/%ff", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto s = serve(p->set(), c.path, policy);
    ASSERT_TRUE(s.has_value()) << c.path;
    EXPECT_EQ(s->key, c.key) << c.path;
    EXPECT_EQ(s->content_type, c.type) << c.path;
    EXPECT_EQ(s->csp.has_value(), std::string_view(c.type) == "text/html") << c.path;
  }
  auto page = serve(p->set(), "/", policy);
  ASSERT_TRUE(page && page->csp);
  // The policy already has 'self', so it is not added twice. The file hashes come first, twice the
  // same for b.js and c.js, then the inline one; the closing semicolon proves that nothing follows
  // it in the directive.
  const std::string want_scripts =
      std::string("script-src 'self' 'wasm-unsafe-eval' ") + kHashAB + " " + kHashAB + " " + kHashRun + ";";
  EXPECT_NE(page->csp->find(want_scripts), std::string::npos) << *page->csp;
  // The sub page carries the script list and no inline hash.
  auto sub = serve(p->set(), "/sub/", policy);
  ASSERT_TRUE(sub && sub->csp);
  EXPECT_EQ(sub->csp->find(kHashRun), std::string::npos);

  // Without a root page the last candidate misses as well, which is the way to reach the error.
  Fixture bare(false);
  auto q = packed(bare.dir.path());
  ASSERT_TRUE(q);
  auto missing = serve(q->set(), "/nope", policy);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "asset not found: nope");
  // The path in the message is already decoded and has lost its slashes at both ends: %C3%A9
  // becomes the two bytes of one UTF-8 character.
  EXPECT_EQ(serve(q->set(), "/%C3%A9/", policy).error(), "asset not found: \xc3\xa9");
}

// script-src lacks 'self' and gains it ahead of its hash, style-src has it and gains the hash
// alone, and default-src is left as it was. A policy with neither directive comes back unchanged,
// as none is created.
TEST(AssetServe, PolicyGainsSelfAndHashesOnlyWhereTheyBelong) {
  const HashEntry hashes[] = {{HashKind::script, "'sha256-s'"}, {HashKind::style, "'sha256-t'"}};
  EXPECT_EQ(extend_policy("default-src 'self'; script-src 'wasm-unsafe-eval'; style-src 'self'", hashes),
            "default-src 'self'; script-src 'wasm-unsafe-eval' 'self' 'sha256-s'; style-src 'self' 'sha256-t'");
  EXPECT_EQ(extend_policy("object-src 'none'", hashes), "object-src 'none'");
}

TEST(AssetLookup, DecodesLargeFilesAndTreatsDamageAsMissing) {
  TempDir dir;
  // The fixed seed gives the same bytes on every run. Four random letters carry two bits each, so
  // the stream can shrink to about a quarter of the file, and decode, which starts with a buffer
  // of the stream's size, has to grow it.
  std::mt19937 rng(7);
  std::string big;
  for (int i = 0; i < 1'000'000; ++i) big.push_back(static_cast<char>('a' + rng() % 4));
  write_file(dir / "big.bin", big);
  write_file(dir / "empty.txt", "");
  auto p = packed(dir.path());
  ASSERT_TRUE(p);
  EXPECT_TRUE(lookup(p->set(), "/big.bin") == big);
  // An empty file is found and has empty content, which must stay distinct from the missing key
  // below.
  EXPECT_EQ(lookup(p->set(), "/empty.txt"), "");
  EXPECT_EQ(lookup(p->set(), "/big.bi"), std::nullopt);

  // Cut short or followed by other bytes, a stream is no file (a changed
  // byte may still decode: brotli carries no checksum).
  const Entry* e = find(p->set(), "/big.bin");
  ASSERT_TRUE(e);
  // A copy, because the stream is a view into the set and the cases below need altered bytes.
  const std::string whole(stream(p->set(), *e));
  for (const std::string& bad : {whole.substr(0, whole.size() / 2), whole + "x", std::string(), std::string("\xff")})
    EXPECT_FALSE(decode(bad).has_value());
}

TEST(AssetIndex, EveryKeyHasItsOwnSlot) {
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back("/assets/chunk-" + std::to_string(i) + ".js");
  // The empty key and a single slash join the regular names as the shortest inputs to the hash.
  keys.push_back("");
  keys.push_back("/");
  const auto idx = build_index(keys);
  ASSERT_EQ(idx.order.size(), keys.size());
  std::set<std::size_t> seen(idx.order.begin(), idx.order.end());
  // As many distinct values as keys means that no two slots name the same key and none was
  // dropped.
  EXPECT_EQ(seen.size(), keys.size());
  EXPECT_TRUE(build_index({}).order.empty());
}

// The filter in front of the perfect hash keeps every key it holds, for a
// small set (few bits set) and one of hundreds of files (the filter full),
// and turns away look-alikes: the same length, the same last bytes, a case
// changed, a prefix, the empty key.
TEST(AssetIndex, TheFilterKeepsEveryKeyAndTurnsAwayLookAlikes) {
  // The explicit length of 8 keeps the zero byte in the key; built from the literal alone it would
  // end there and equal the real "/a/b.js".
  const std::vector<std::string> missing = {"",          "/",          "/a/b.j",      "/a/b.jsx",    "/a/B.js",
                                            "/a/x.js",   "/A/b.js",    "/index.htm",  "/INDEX.HTML", "/sub/index.html/",
                                            "/sub2.html", "/noext",     std::string("/a/b.js\0", 8),   "/z/b.js"};
  // 3 means just the fixed files written below; 400 adds chunk-3 to chunk-399, which is 397 more.
  for (const int files : {3, 400}) {
    TempDir dir;
    write_file(dir / "a/b.js", "b");
    write_file(dir / "index.html", "<p>i</p>");
    write_file(dir / "NOEXT", "n");
    for (int i = 3; i < files; ++i) write_file(dir / ("chunk-" + std::to_string(i) + ".js"), std::to_string(i));
    auto p = packed(dir.path());
    ASSERT_TRUE(p);
    const Set& set = p->set();
    ASSERT_EQ(set.entries.size(), static_cast<std::size_t>(files));
    for (const auto& e : set.entries) EXPECT_EQ(find(set, e.key), &e) << e.key;
    for (const auto& pg : set.pages) EXPECT_EQ(find_page(set, pg.key), &pg) << pg.key;
    // Holds even when the filter lets a look-alike pass, since the key comparison behind it still
    // refuses it.
    for (const auto& key : missing) EXPECT_EQ(find(set, key), nullptr) << files << " files: " << key;
    // This key is in the entry table but not among the pages, which have an index of their own.
    EXPECT_EQ(find_page(set, "/a/b.js"), nullptr);
  }
}

TEST(EmbeddedSet, HoldsTheConsolePage) {
  const Set& set = embedded();
  // The compiled tables find every key they hold.
  for (const auto& e : set.entries) EXPECT_EQ(find(set, e.key), &e) << e.key;
  auto page = lookup(set, "/index.html");
  ASSERT_TRUE(page);
  for (const char* part : {"lang=\"en\"", "data-theme=\"pcb\"", "data-mode=\"dark\"", "<div id=\"root\"></div>",
                           "<title>Rez Zevireru</title>", "type=\"module\""})
    EXPECT_NE(page->find(part), std::string::npos) << part;
  ASSERT_TRUE(find_page(set, "/index.html"));
  // The console page has no inline script, so its policy needs only the hashes of the script
  // files.
  EXPECT_TRUE(find_page(set, "/index.html")->hashes.empty());
  // Walks both tables in step: the script list must follow the order of the script entries, so the
  // counter pairs each file with its hash, worked out again from the decoded content.
  std::size_t scripts = 0;
  for (const auto& e : set.entries) {
    const std::string_view key = e.key;
    if (key.ends_with(".js") || key.ends_with(".mjs")) {
      auto content = lookup(set, key);
      ASSERT_TRUE(content) << key;
      // Must stop the test here, as the next line would read past the end of the list.
      ASSERT_LT(scripts, set.scripts.size());
      EXPECT_EQ(set.scripts[scripts++].text, script_hash(*content)) << key;
    }
  }
  EXPECT_EQ(scripts, set.scripts.size());
  // Without this, a set with no scripts at all would pass the loop unchecked.
  EXPECT_GT(scripts, 0u);
}

TEST(EmbeddedSet, RezdevListsServesAndPacks) {
  auto list = rez::testing::rezdev("assets list");
  ASSERT_EQ(list.code, 0) << list.err;
  auto v = rez::json::parse(list.out);
  ASSERT_TRUE(v && v->is_array());
  bool page = false;
  for (const auto& e : v->as_array()) {
    // The list has no promised order here, so the root page may turn up at any position.
    page = page || e.find("key")->as_string() == "/index.html";
    EXPECT_EQ(*e.find("windowBits"), rez::json::Value(22));
  }
  EXPECT_TRUE(page);

  auto served = rez::testing::rezdev("assets serve /");
  ASSERT_EQ(served.code, 0) << served.err;
  auto s = rez::json::parse(served.out);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->find("status"), rez::json::Value(200));
  EXPECT_EQ(s->find("contentType")->as_string(), "text/html");
  // SHA-256 has 32 bytes, so 64 characters fit hexadecimal, unlike the Base64 form used in the
  // policy.
  EXPECT_EQ(s->find("sha256")->as_string().size(), 64u);
  EXPECT_NE(s->find("csp")->as_string().find("script-src 'self' 'wasm-unsafe-eval' 'sha256-"), std::string::npos);

  Fixture bare(false);
  // With --dist the answer comes from the given folder; the compiled set has a root page and would
  // have answered "/nope" with it.
  auto missing = rez::testing::rezdev("assets serve /nope --dist " + bare.dir.path().string());
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "asset not found: nope\n");
  auto got = rez::testing::rezdev("assets get /a/b.js --dist " + bare.dir.path().string());
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.out, "a\r\nb\r\n");
  auto packed_now = rez::testing::rezdev("assets pack " + bare.dir.path().string());
  ASSERT_EQ(packed_now.code, 0) << packed_now.err;
  auto pk = rez::json::parse(packed_now.out);
  ASSERT_TRUE(pk);
  // Two scripts, the sub page and NOEXT make 4 entries; the scripts share a stream, which leaves
  // 3.
  EXPECT_EQ(*pk->find("entries"), rez::json::Value(4));
  EXPECT_EQ(*pk->find("streams"), rez::json::Value(3));
}

}  // namespace
