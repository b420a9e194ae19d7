/*
 * Checks the item records and their files through the public read, render and to_value functions,
 * on texts held in memory. The first tests cover which field values are accepted, the written key
 * order and the manual criteria. The later ones cover what a file keeps across reading and
 * writing: extra keys, key order and the body.
 */
#include "v2/item_files/item_files.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"

using namespace rez::item_file;
namespace json = rez::json;

namespace {

// The parse result is not checked, so the text must be a valid JSON object.
json::Object obj(std::string_view text) { return std::move(*json::parse(text)->get_object()); }

// Whether a reader accepted the text, and the failure sentence when not.
template <class T>
std::string outcome(std::string_view id, std::string_view text) {
  // The path is built from the id, which is why the wrongly named folder below is reported as
  // p/designs.
  auto r = read<T>(id, text, "p/" + std::string(id));
  return r ? "ok" : r.error();
}

}  // namespace

TEST(ItemRecords, FieldRulesOfTheEightRecords) {
  // The reads run while the table is being built; the loop afterwards only compares strings.
  struct Case {
    const char* what;
    std::string got;
    std::string want;  // "ok", or a fragment of the sentence
  };
  const Case cases[] = {
      {"folder with three keys", outcome<Folder>("f", R"({"id":"f","name":"N","createdAt":"t"})"), "ok"},
      {"parentId null", outcome<Folder>("f", R"({"parentId":null,"name":"N","createdAt":"t"})"), "ok"},
      {"bytes -1", outcome<FileMeta>("x", R"({"name":"n","key":"k","mime":"m","bytes":-1,"createdAt":"t"})"),
       "not the right shape: invalid"},
      {"bytes 1.5", outcome<FileMeta>("x", R"({"name":"n","key":"k","mime":"m","bytes":1.5,"createdAt":"t"})"),
       "not the right shape: invalid type: "},
      {"bytes 0", outcome<FileMeta>("x", R"({"name":"n","key":"k","mime":"m","bytes":0,"createdAt":"t"})"), "ok"},
      {"kind repo-path",
       outcome<Attachment>("a", R"({"kind":"repo-path","ref":"r","target":"t","addedBy":"u","at":"t"})"), "ok"},
      {"kind Repo-path",
       outcome<Attachment>("a", R"({"kind":"Repo-path","ref":"r","target":"t","addedBy":"u","at":"t"})"),
       "repo-path"},
      {"kind repo_path",
       outcome<Attachment>("a", R"({"kind":"repo_path","ref":"r","target":"t","addedBy":"u","at":"t"})"),
       "canvas"},
      {"level 256", outcome<PrdSection>("s", "---\nid: s\ntitle: T\nlevel: 256\nstatus: d\ncreatedAt: t\n---\n"),
       "not the right shape"},
      {"level as text", outcome<PrdSection>("s", "---\ntitle: T\nlevel: '2'\nstatus: d\ncreatedAt: t\n---\n"),
       "invalid type: "},
      {"round a number", outcome<BrainstormQuestion>("q", "---\ntitle: T\nround: 2\nstatus: s\ncreatedAt: t\n---\n"),
       "invalid type: "},
      {"round a text", outcome<BrainstormQuestion>("q", "---\ntitle: T\nround: '2'\nstatus: s\ncreatedAt: t\n---\n"),
       "ok"},
      {"comment without body", outcome<Comment>("c", "---\ntarget: x\nauthor: a\nat: t\n---\n"), "`body`"},
      {"unknown key", outcome<Handoff>("h", R"({"from":"a","to":"b","summary":"s","status":"s","at":"t","zz":1})"),
       "ok"},
      {"handoff array", outcome<Handoff>("h", "[1]"), "(line 1: not a JSON object)"},
      {"handoff brace", outcome<Handoff>("h", "{"), "does not parse (line 1: "},
      {"named wrong", outcome<Folder>("designs", R"({"id":"drafts","name":"D","createdAt":"t"})"),
       "p/designs is named designs but says id: drafts"},
      {"id a number", outcome<Folder>("designs", R"({"id":7,"name":"D","createdAt":"t"})"), "ok"},
      {"front matter open", outcome<PrdSection>("s1", "---\nid: s1\ntitle: x\n"),
       "(line 4: the front matter is not closed by a `---` line) — fix the file"},
  };
  for (const auto& c : cases) {
    // Success is compared whole, because the two letters could also turn up inside a failure
    // sentence; the other cases need only contain their fragment.
    if (std::string(c.want) == "ok")
      EXPECT_EQ(c.got, "ok") << c.what;
    else
      EXPECT_NE(c.got.find(c.want), std::string::npos) << c.what << ": " << c.got;
  }
}

// Both inputs leave out the id and the folder's keys are out of order, so the expected text shows
// the id taken from the caller and the keys put in table order.
TEST(ItemRecords, OptionalFieldsAreLeftOutAndTheOrderIsTheTables) {
  auto f = read<Folder>("f", R"({"createdAt":"t","parentId":null,"name":"N"})", "f.json");
  ASSERT_TRUE(f) << f.error();
  EXPECT_FALSE(f->record.parent_id);
  EXPECT_EQ(json::write(to_value(f->record)), R"({"id":"f","name":"N","createdAt":"t"})");
  auto p = read<PrdSection>("s", "---\ntitle: T\nlevel: 2\nstatus: d\ncreatedAt: t\n---\n", "s.md");
  ASSERT_TRUE(p) << p.error();
  // The acceptance list is written as [] although the file has none: unlike the optional fields,
  // it has no skip rule.
  EXPECT_EQ(json::write(to_value(p->record)), R"({"id":"s","title":"T","level":2,"status":"d","createdAt":"t","acceptance":[]})");
}

TEST(ItemRecords, ManualStepsAreTheEndToEndAndManualCriteria) {
  // The match is exact: another case or a trailing space makes a criterion not manual.
  const std::pair<const char*, bool> cases[] = {{"e2e", true},   {"manual", true},   {"E2E", false}, {"Manual", false},
                                                {"unit", false}, {"component", false}, {"", false},  {"e2e ", false}};
  for (const auto& [kind, manual] : cases) {
    Acceptance a;
    a.kind = kind;
    EXPECT_EQ(is_manual_step(a), manual) << kind;
  }
}

TEST(ItemFiles, JsonFilesKeepExtraKeysAfterTheRecordAndTheRecordWins) {
  // The input starts with rank and ends with id, so the order of the extra keys comes from the
  // file and not from the record.
  auto h = read<Handoff>("h1", R"({"rank":"a1","from":"a","to":"b","summary":"s","status":"new","at":"t","owner":{"x":1},"id":"h1"})",
                         "h1.json");
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(json::write(json::Value(h->extra)), R"({"rank":"a1","owner":{"x":1}})");
  json::Object extra = h->extra;
  extra.push_back("status", "stale");  // a stale copy of a field never overrides the record
  // The text ends with a line feed, and the extra keys follow the last record field in the order
  // they were read.
  EXPECT_EQ(render(h->record, extra),
            "{\n  \"id\": \"h1\",\n  \"from\": \"a\",\n  \"to\": \"b\",\n  \"summary\": \"s\",\n  \"status\": \"new\",\n"
            "  \"at\": \"t\",\n  \"rank\": \"a1\",\n  \"owner\": {\n    \"x\": 1\n  }\n}\n");
}

TEST(ItemFiles, MarkdownBodiesKeyOrderAndRoundTrips) {
  // Hand-written order comes back in the writer's order; the body is the text below.
  auto p = read<PrdSection>("s", "---\nstatus: d\ntitle: T\nid: s\nhlc: h\nzz: 1\nrank: a0\nlevel: 1\ncreatedAt: c\n---\nBody\n\n\n",
                            "s.md");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->record.body, "Body");
  // The keys in the section's list come first, in list order and without priority, which has no
  // value. The unlisted zz follows rank, and createdAt and hlc close the front matter. The three
  // line feeds after Body become one.
  EXPECT_EQ(render(p->record, p->extra),
            "---\nid: s\ntitle: T\nlevel: 1\nstatus: d\nacceptance: []\nrank: a0\nzz: 1\ncreatedAt: c\nhlc: h\n---\nBody\n");

  // The body below the closing line wins over a body key.
  auto q = read<BrainstormQuestion>("q", "---\ntitle: T\nbody: old\nround: '2'\nstatus: s\ncreatedAt: c\n---\nnew\n",
                                    "q.md");
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(q->record.body, "new");
  EXPECT_EQ(q->record.round, "2");
  const std::string text = render(q->record, q->extra);
  // The quotes matter: a bare 2 would read back as a number, which round refuses.
  EXPECT_NE(text.find("round: \"2\""), std::string::npos) << text;
  EXPECT_EQ(read<BrainstormQuestion>("q", text, "q.md")->record, q->record);

  // Written and read again: the same record and extra keys.
  ScopeCard card{"c1", "Title", "word\n\n\n", "f", "s", "2026-01-01T00:00:00Z", std::nullopt};
  json::Object extra = obj(R"({"rank":"a0","hlc":"1700000000000-0000-aaaaaaaa","owner":"me"})");
  const std::string written = render(card, extra);
  // The body went in with three trailing line feeds and is written with one.
  EXPECT_TRUE(written.ends_with("---\nword\n")) << written;
  auto back = read<ScopeCard>("c1", written, "c1.md");
  ASSERT_TRUE(back) << back.error();
  // Reading drops the trailing line feeds, so the original is brought to the trimmed form before
  // the two are compared.
  card.body = "word";
  EXPECT_EQ(back->record, card);
  EXPECT_EQ(back->extra, extra);

  // An empty body writes nothing after the closing line and reads as none.
  BrainstormQuestion empty{"e", "T", "", "1", "open", std::nullopt, std::nullopt, std::nullopt, "c", std::nullopt};
  const std::string e = render(empty, {});
  EXPECT_TRUE(e.ends_with("---\n")) << e;
  // The empty string does not survive the round trip: it comes back as an optional with no value.
  EXPECT_FALSE(read<BrainstormQuestion>("e", e, "e.md")->record.body);
}
