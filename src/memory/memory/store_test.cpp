// The notes store in file form: the file text, slugs and links, remember,
// supersede and forget, listing with unreadable files, and the read side.
#include "memory/memory/store.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace memory = rez::memory;
namespace fs = std::filesystem;

namespace {

// A note must survive rendering and parsing, and hand-edited headers must either read leniently or
// fail with an exact message.
TEST(MemoryStore, FileFormParsesAndRendersByItsRules) {
  memory::Note n;
  n.id = "n1";
  // The colon inside the title proves that only the first colon of a header line separates key
  // from value.
  n.title = "Title: with colon";
  n.kind = memory::NoteKind::Gotcha;
  n.scope = "p1";
  n.tags = {"a", "b"};
  n.confidence = memory::Confidence::Likely;
  n.created = "2026-01-01T00:00:00Z";
  n.updated = "2026-01-02T00:00:00Z";
  n.body = "see [[x]]";
  n.links = {"x"};
  const std::string text = memory::render_note(n);
  EXPECT_EQ(text,
            "---\nid: n1\ntitle: Title: with colon\nkind: gotcha\nscope: p1\ntags: [a, b]\nconfidence: likely\n"
            "created: 2026-01-01T00:00:00Z\nupdated: 2026-01-02T00:00:00Z\n---\n\nsee [[x]]\n");
  auto back = memory::parse_note("n1", text);
  ASSERT_TRUE(back) << back.error().message;
  n.body += "\n";  // the file's last line feed stays with the body
  // Comparing the JSON of both notes covers every recorded field at once, including the links,
  // which the file does not store and parse_note finds again in the body.
  EXPECT_EQ(rez::json::to_json(*back), rez::json::to_json(n));

  struct Case {
    const char* text;
    const char* error;
  } bad[] = {
      {"id: x\n", "note must start with a '---' frontmatter block"},
      {"---\n---\nbody", "frontmatter block is not closed with '---'"},
      {"---\ntitle: t\nno colon here\n---\nbody", "frontmatter line is not 'key: value': no colon here"},
  };
  // The second case has an empty header: once the opening marker is taken off, "---\nbody" has no
  // line feed before its dashes, so no closing marker is found. In the third the markers are fine
  // and the line without a colon fails.
  for (const auto& c : bad) {
    auto r = memory::parse_note("x", c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error);
  }
  // The file's name is the id; defaults and lenient words.
  auto lax = memory::parse_note("file-id", "---\nid: other\n# a comment\nkind: weird\nconfidence: Likely\n"
                                           "tags: \"q\", 'r' ,\nsources: [s1,s2]\nsuperseded_by: n9\n---\n\n\nbody");
  ASSERT_TRUE(lax) << lax.error().message;
  // The header says "other", yet the id handed to parse_note stands, and with no title line it
  // becomes the title as well.
  EXPECT_EQ(lax->id, "file-id");
  EXPECT_EQ(lax->title, "file-id");
  // "weird" is no kind, so the field keeps its default instead of failing the note.
  EXPECT_EQ(lax->kind, memory::NoteKind::Fact);
  EXPECT_EQ(lax->scope, "global");
  EXPECT_EQ(lax->confidence, memory::Confidence::Likely);
  // The tags have no brackets, mix both quote styles and end in a comma, and still read as two
  // items.
  EXPECT_EQ(lax->tags, (std::vector<std::string>{"q", "r"}));
  EXPECT_EQ(lax->sources, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(lax->superseded_by, "n9");
  // All the blank lines after the header are dropped, not just the one render_note writes.
  EXPECT_EQ(lax->body, "body");
}

// The note record's array form: the keys that may be none may end it.
TEST(MemoryStore, NoteRecordArrayForm) {
  // Nine values, up to sources, with the array left open so that each case can add its own ending.
  const std::string head = R"(["n1","T","fact","global",[],"likely","c","u",[])";
  auto eleven = rez::json::read<memory::Note>(head + R"(,null,"b"])");
  ASSERT_TRUE(eleven) << eleven.error().text();
  EXPECT_FALSE(eleven->superseded_by);
  EXPECT_TRUE(eleven->links.empty());
  EXPECT_FALSE(eleven->author);
  // The absent supersededBy and author vanish from the output, while the empty tags, sources and
  // links are written as [].
  EXPECT_EQ(rez::json::to_json(*eleven),
            R"({"id":"n1","title":"T","kind":"fact","scope":"global","tags":[],"confidence":"likely","created":"c","updated":"u","sources":[],"body":"b","links":[]})");
  auto twelve = rez::json::read<memory::Note>(head + R"(,"n2","b",["x"]])");
  ASSERT_TRUE(twelve) << twelve.error().text();
  EXPECT_EQ(twelve->superseded_by, "n2");
  // The reported length is the position at which a required field is missing. After four values
  // tags may default, so confidence is missed at 5; after nine, supersededBy may default, so body
  // is missed at 10.
  EXPECT_EQ(rez::json::read<memory::Note>(R"(["n1","T","fact","global"])").error().message,
            "invalid length 5, expected struct Note with 13 elements");
  EXPECT_EQ(rez::json::read<memory::Note>(head + "]").error().message, "invalid length 10, expected struct Note with 13 elements");
}

TEST(MemoryStore, SlugsLinksAndIds) {
  struct Case {
    const char* in;
    const char* out;
  } slugs[] = {{"Register the MCP server at user scope!", "register-the-mcp-server-at-user-scope"},
               {"Café au lait", "caf-au-lait"},
               {"--", "note"},
               {"  -- A  ", "a"}};
  // "--" has no usable character and falls back to "note"; "  -- A  " shows that no dash is put
  // before the first kept character or left after the last.
  for (const auto& c : slugs) EXPECT_EQ(memory::slugify(c.in), c.out) << c.in;
  EXPECT_EQ(memory::slugify(std::string(100, 'x')).size(), 72u);
  // The input covers a repeat, inner spaces, a blank name and an opening with no end; only the two
  // distinct names remain.
  EXPECT_EQ(memory::extract_links("[[a]] then [[ b ]] then [[a]] and [[ ]] and [[open"),
            (std::vector<std::string>{"a", "b"}));
  // The folder need not exist, because note_path only builds a path and touches no file.
  memory::MemoryStore store{"/m"};
  for (const char* id : {"", "a/b", "a\\b", "a:b", "..", "x..y"}) {
    auto p = memory::note_path(store, id);
    ASSERT_FALSE(p) << id;
    EXPECT_EQ(p.error().message, std::string("invalid memory id: ") + id);
  }
  EXPECT_EQ(*memory::note_path(store, "ok"), fs::path("/m/ok.md"));
  EXPECT_FALSE(memory::parse_kind("task"));
  EXPECT_EQ(memory::parse_kind("task").error().message,
            "unknown kind 'task'. Use one of: fact, decision, gotcha, preference, howto");
  // Spaces around the word and its case do not matter.
  EXPECT_EQ(*memory::parse_kind(" Decision "), memory::NoteKind::Decision);
}

// Walks two notes through their whole life in file form; the steps build on each other, so their
// order matters.
TEST(MemoryStore, RememberSupersedeForgetAndListing) {
  rez::testing::TempDir dir;
  memory::MemoryStore store{dir / "memory"};
  memory::RememberInput in;
  in.title = "First";
  in.body = "  about [[second]]  ";
  auto id = memory::remember(store, in);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, "first");
  in.title = "Second";
  in.body = "b";
  ASSERT_TRUE(memory::remember(store, in));
  auto first = memory::get_note(store, "first");
  ASSERT_TRUE(first);
  // remember trims the spaces around the body, and the line feed comes from render_note.
  EXPECT_EQ(first->body, "about [[second]]\n");  // the file's last line feed
  EXPECT_EQ(first->scope, "global");

  // The replacement is looked up before the self check, and "first" exists, so this reaches the
  // self check; "nope" stops at the lookup.
  EXPECT_EQ(memory::supersede(store, "first", "first").error().message, "a memory cannot supersede itself");
  EXPECT_EQ(memory::supersede(store, "first", "nope").error().message, "no such replacement memory: nope");
  ASSERT_TRUE(memory::supersede(store, "first", std::string("second")));
  ASSERT_TRUE(memory::supersede(store, "second", std::nullopt));
  EXPECT_EQ(memory::get_note(store, "second")->superseded_by, "(retired)");
  // Writing again revives the note and keeps its first time.
  in.id = "first";
  in.body = "about [[second]]";
  // The title is still "Second" from the earlier write, so landing on "first" shows that a given
  // id takes precedence over the title.
  ASSERT_TRUE(memory::remember(store, in));
  auto again = memory::get_note(store, "first");
  EXPECT_TRUE(again->live());
  EXPECT_EQ(again->created, first->created);

  // Unreadable, upper-case and staging files are not listed; nothing is
  // written over them.
  std::ofstream(store.dir / "broken.md") << "no header";
  std::ofstream(store.dir / "upper.MD") << memory::render_note(*again);
  std::ofstream(store.dir / "first.md.123-0.tmp") << "half";
  auto listed = memory::list_notes(store);
  // Of five files two are listed: broken.md fails to parse, and the other two do not have the
  // exact extension ".md".
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "first");
  EXPECT_EQ(listed[1].id, "second");
  EXPECT_EQ(rez::testing::read_file(store.dir / "broken.md"), "no header");

  // The body of first names second and the body of second names nothing, so the link is found from
  // the side it points at.
  auto rel = memory::related(store, "second");
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(rel[0].id, "first");
  ASSERT_TRUE(memory::forget(store, "first"));
  EXPECT_FALSE(fs::exists(store.dir / "first.md"));
  EXPECT_EQ(memory::forget(store, "first").error().message, "no such memory: first");
  // The colon is refused by note_path before any file is looked for, hence a different message
  // from that of a missing note.
  EXPECT_EQ(memory::get_note(store, "a:b").error().message, "invalid memory id: a:b");
}

TEST(MemoryStore, RecallBriefingStatsAndSeeds) {
  rez::testing::TempDir dir;
  memory::MemoryStore store{dir / "memory"};
  auto seeded = memory::write_seeds(store);
  ASSERT_TRUE(seeded) << seeded.error().message;
  EXPECT_EQ(seeded->written.size(), 7u);
  // Every seed is already stored by now, so the second and third runs write nothing and the third
  // reports all seven as skipped.
  EXPECT_TRUE(memory::write_seeds(store)->written.empty());
  EXPECT_EQ(memory::write_seeds(store)->skipped.size(), 7u);

  auto all = memory::recall(store, {.q = "a b", .limit = 100});  // one-letter words: no terms
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[0].first.id, "mcp-must-be-user-scope");
  EXPECT_EQ(all[1].first.id, "never-await-a-child-process-without-a-deadline");
  EXPECT_EQ(all[2].first.id, "router-cancels-handlers-on-disconnect");
  // With no words and no wanted scope the base score is 1, so the 1.4 comes from something other
  // than word matches.
  EXPECT_FLOAT_EQ(all[0].second, 1.4f);

  // One note scored by hand: title 3, tag 2, id 1.5, body three times ln 3 + 1.
  memory::RememberInput in;
  in.id = "zz-probe";
  in.title = "Probe note";
  in.tags = {"probe"};
  in.body = "probe probe probe";
  in.scope = "p1";
  ASSERT_TRUE(memory::remember(store, in));
  // The query is in capitals while the note's tag and body are in lower case, so recall has to
  // fold the case itself.
  auto hit = memory::recall(store, {.q = "PROBE", .scope = std::string("p1")});
  ASSERT_EQ(hit.size(), 1u);
  // The sum is 3 + 2 + 1.5 + 1.0986 + 1 = 8.5986; the matching scope makes it about 12.898, and
  // the other scope below makes it about 6.019.
  EXPECT_NEAR(hit[0].second, (3 + 2 + 1.5 + std::log(3.0) + 1) * 1.5, 1e-4);
  auto elsewhere = memory::recall(store, {.q = "probe", .scope = std::string("p2")});
  EXPECT_NEAR(elsewhere[0].second, (3 + 2 + 1.5 + std::log(3.0) + 1) * 0.7, 1e-4);

  // Even with room for every note, a briefing for p2 leaves out the probe note, which belongs to
  // p1.
  for (const auto& n : memory::briefing(store, std::string("p2"), 100)) EXPECT_NE(n.scope, "p1");
  EXPECT_EQ(memory::briefing(store, std::nullopt, 3).size(), 3u);
  // Seven seeds and the probe make eight. The probe never set a kind, so it counts among the
  // facts, and a kind with no notes, here howto, has no entry.
  EXPECT_EQ(rez::json::write(memory::stats(store)),
            R"({"total":8,"live":8,"superseded":0,"byKind":{"fact":2,"decision":2,"gotcha":3,"preference":1},)"
            R"("scopes":["global","p1","rez-platform"],"dir":")" + store.dir.string() + "\"}");
}

}  // namespace

namespace rez::memory {
namespace {

// Tests score_note on its own, without a store, so each weight can be seen apart from the rest.
TEST(MemoryNoteScore, WordsWeighByWhereTheyAreAndScopesScale) {
  auto note = [](std::string id, std::string title, std::string body, std::string scope,
                 std::vector<std::string> tags = {}) {
    Note n;
    n.id = std::move(id);
    n.title = std::move(title);
    n.body = std::move(body);
    n.scope = std::move(scope);
    n.tags = std::move(tags);
    return n;
  };
  auto score = [](const std::vector<std::string>& words, std::optional<std::string> scope, Note n) {
    auto s = score_note(words, scope, std::move(n));
    // No real score is negative here, so -1 can stand for "nothing scored" and share the table
    // with the numbers.
    return s ? s->second : -1.0f;
  };
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> scope;
    Note n;
    float want;  // -1: nothing
  };
  // The first five cases have no words and show the scope factor alone: "Global" gets 0.7 because
  // scopes compare with their case. "aa" occurs twice in "aaaa" without overlap, giving ln 2 + 1.
  // "note-LOGIN" earns nothing for its id, so only the title's 3 counts, while "note-login" adds
  // 1.5 to the tag's 2. An empty word scores nothing, unlike an empty list of words.
  const Case cases[] = {
      {{}, std::nullopt, note("n1", "T", "", "web"), 1.0f},
      {{}, "web", note("n1", "T", "", "web"), 1.5f},
      {{}, "web", note("n1", "T", "", "global"), 1.0f},
      {{}, "web", note("n1", "T", "", "api"), 0.7f},
      {{}, "web", note("n1", "T", "", "Global"), 0.7f},
      {{"deploy"}, std::nullopt, note("n1", "T", "we deploy on friday", "web"), 1.0f},
      {{"deploy"}, std::nullopt, note("n1", "T", "deploy deploy deploy", "web"), std::log(3.0f) + 1.0f},
      {{"aa"}, std::nullopt, note("n1", "T", "aaaa", "web"), std::log(2.0f) + 1.0f},
      {{"login"}, std::nullopt, note("note-LOGIN", "Login flow", "", "web"), 3.0f},
      {{"login"}, std::nullopt, note("note-login", "x", "", "web", {"Login"}), 2.0f + 1.5f},
      {{"nothing"}, std::nullopt, note("n1", "T", "body", "web"), -1.0f},
      {{""}, std::nullopt, note("n1", "T", "body", "web"), -1.0f},
  };
  // Most cases share the id n1, so the body is printed too, to tell which one failed.
  for (const auto& c : cases) EXPECT_NEAR(score(c.words, c.scope, c.n), c.want, 1e-5) << c.n.id << " " << c.n.body;
}

}  // namespace
}  // namespace rez::memory
