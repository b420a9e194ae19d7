/*
 * Exercises the project parts against real folders in temporary directories: item files are
 * written by hand or through save_part, then read back through listings, documents and raw file
 * text. Listing also fills the process-wide caches, so several tests list a part first and then
 * check what a save, a restamp or a close does with the cached items. Comparing whole file texts
 * shows whether a file was rewritten, because a rewrite brings a new hlc. The later tests cover
 * new item ids, which depend on an environment variable, and the combined folder and file tree.
 */
#include "base/env/env.hpp"
#include "v2/layout/parts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "store/handle/handle.hpp"
#include "store/watch/watch.hpp"

using namespace rez::v2_project;
namespace it = rez::item_file;
namespace fs = std::filesystem;
using rez::testing::read_file;
using rez::testing::write_file;

namespace {

// Reduces a listing to its ids in order. A failed listing becomes a single "error: ..." entry, so
// a comparison with the expected ids fails and prints the reason.
template <class T>
std::vector<std::string> ids_parts(const rez::Result<PartList<T>, std::string>& l) {
  std::vector<std::string> out;
  if (!l) return {"error: " + l.error()};
  for (const auto& [id, item] : *l) out.push_back(id);
  return out;
}

// `rank` is pasted in as raw JSON, so the caller supplies the quotes: "\"a1\"" gives a text and
// "5" a number. An empty `rank` leaves the key out altogether.
std::string handoff_json(std::string_view id, std::string_view rank) {
  std::string r = rank.empty() ? "" : ",\"rank\":" + std::string(rank);
  return "{\"id\":\"" + std::string(id) + "\",\"from\":\"a\",\"to\":\"b\",\"summary\":\"s\",\"status\":\"new\",\"at\":\"t\"" +
         r + "}";
}

it::Comment comment(std::string id, std::string body) { return {std::move(id), "t", std::move(body), "me", "2026"}; }

// Finds the hlc in front matter, with or without an opening quote. It does not match the JSON
// form, where a quote stands between the key and the colon. A file without one gives an empty
// text.
std::string hlc_of(const fs::path& p) {
  return rez::testing::group(read_file(p), "hlc: \"?([^\"\n]+)").value_or("");
}

// A fresh project with its open store. `h` is declared after `t`, so the handle is released before
// the temporary directory object is destroyed.
struct Project {
  rez::testing::TempDir t;
  rez::store::HandlePtr h;
  Project() {
    // The project file has to be there before the store is opened on the next line.
    write_file(t.path() / "p/rez.json", "{\"format\":2,\"id\":\"p\"}\n");
    h = *rez::store::projects::open_store(t.path(), "p");
  }
  fs::path dir() const { return h->folder; }
};

}  // namespace

TEST(ProjectParts, ListedInRankThenIdOrder) {
  Project p;
  write_file(p.dir() / "handoffs/b.json", handoff_json("b", "\"a1\""));
  write_file(p.dir() / "handoffs/a.json", handoff_json("a", "\"a1\""));
  write_file(p.dir() / "handoffs/c.json", handoff_json("c", ""));
  write_file(p.dir() / "handoffs/d.json", handoff_json("d", "\"!x\""));  // not a rank: with the rank-less
  write_file(p.dir() / "handoffs/e.json", handoff_json("e", "5"));
  write_file(p.dir() / "handoffs/f.json", handoff_json("f", "\"a0\""));
  // c has no rank, d an unacceptable text and e a number, so these three come first, by id. Then f
  // at a0, and last a and b, which share a1 and are ordered by id although b was written first.
  EXPECT_EQ(ids_parts(list_part<it::Handoff>(*p.h)), (std::vector<std::string>{"c", "d", "e", "f", "a", "b"}));
  EXPECT_EQ(ids_parts(list_part<it::Comment>(*p.h)), std::vector<std::string>{});  // a missing folder

  auto doc = rez::layout::handoff_entries(p.dir());
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->items.size(), 6u);
  EXPECT_EQ(doc->next, 0u);
  EXPECT_TRUE(doc->from_folder);

  // A stray _doc.json in a JSON folder is offered as item _doc, refused, and listed unreadable.
  write_file(p.dir() / "handoffs/_doc.json", "{\"x\":1}");
  EXPECT_EQ(ids_parts(list_part<it::Handoff>(*p.h)).size(), 6u);
  EXPECT_TRUE(rez::store::watch::is_unreadable(p.dir() / "handoffs/_doc.json"));

  // The folder holds nothing but this file, so the document has no questions, and the `next` of 4
  // is not carried over: documents built from folders report 0.
  write_file(p.dir() / "docs/brainstorm/_doc.json", "{\"next\":4}");
  auto b = rez::layout::brainstorm_entries(p.dir());
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->questions.empty());
  EXPECT_EQ(b->next, 0u);
  write_file(p.dir() / "docs/scope/_doc.json", "{\"seeded\": true, \"other\": 1}");
  EXPECT_TRUE(read_scope_tasks(*p.h)->seeded);
  EXPECT_TRUE(read_scope_tasks(*p.h)->from_folder);
  write_file(p.dir() / "docs/prd/_doc.json", "{\"next\": 9}");
  EXPECT_EQ(read_prd(*p.h)->next, 0u);
  // The member is present but is a text, not a boolean, so the document counts as not seeded.
  write_file(p.dir() / "docs/scope/_doc.json", "{\"seeded\": \"yes\"}");
  EXPECT_FALSE(rez::layout::scope_entries(p.dir())->seeded);
}

TEST(ProjectParts, SavingWritesOnlyWhatChanged) {
  Project p;
  const fs::path c = p.dir() / "comments";
  ASSERT_TRUE(save_part<it::Comment>(*p.h, {comment("a", "A"), comment("b", "B"), comment("c", "C")}));
  EXPECT_EQ(ids_parts(list_part<it::Comment>(*p.h)), (std::vector<std::string>{"a", "b", "c"}));
  // The whole texts are kept, hlc included, so even a rewrite with the same record would show up
  // in the comparisons below.
  const std::string a0 = read_file(c / "a.md"), b0 = read_file(c / "b.md"), c0 = read_file(c / "c.md");
  EXPECT_NE(a0.find("rank: a0\n"), std::string::npos) << a0;

  // The same list again: nothing written.
  ASSERT_TRUE(save_part<it::Comment>(*p.h, {comment("a", "A"), comment("b", "B"), comment("c", "C")}));
  EXPECT_EQ(read_file(c / "a.md"), a0);
  EXPECT_EQ(read_file(c / "b.md"), b0);

  // Only b's body changed: only b is written, with its old rank and a new hlc.
  ASSERT_TRUE(save_part<it::Comment>(*p.h, {comment("a", "A"), comment("b", "B2"), comment("c", "C")}));
  EXPECT_EQ(read_file(c / "a.md"), a0);
  EXPECT_EQ(read_file(c / "c.md"), c0);
  const std::string b1 = read_file(c / "b.md");
  // b was second in the first save and got a1, after a's a0. A change of body alone must not move
  // it.
  EXPECT_NE(b1.find("rank: a1\n"), std::string::npos);
  EXPECT_NE(hlc_of(c / "b.md"), hlc_of(c / "a.md"));
  EXPECT_TRUE(b1.ends_with("---\nB2\n"));

  // The last one moved to the front: only it is rewritten.
  ASSERT_TRUE(save_part<it::Comment>(*p.h, {comment("c", "C"), comment("a", "A"), comment("b", "B2")}));
  EXPECT_EQ(read_file(c / "a.md"), a0);
  EXPECT_EQ(read_file(c / "b.md"), b1);
  EXPECT_EQ(ids_parts(list_part<it::Comment>(*p.h)), (std::vector<std::string>{"c", "a", "b"}));

  // A key another tool added survives; an invalid id writes nothing.
  write_file(c / "a.md", "---\nid: a\ntarget: t\nauthor: me\nat: \"2026\"\nrank: a0\nowner: sam\n---\nA\n");
  // Reads the hand-edited file into the cache before the saves that follow, so that `owner`, which
  // is not a field of the record, is known as an extra key.
  ASSERT_TRUE(list_part<it::Comment>(*p.h));
  // The valid change to a stands ahead of the invalid id, yet the whole save is refused: one bad
  // id fails the list.
  auto bad = save_part<it::Comment>(*p.h, {comment("a", "A!"), comment("Bad", "x")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "'Bad' is not an id");
  ASSERT_TRUE(save_part<it::Comment>(*p.h, {comment("c", "C"), comment("a", "A!"), comment("b", "B2")}));
  EXPECT_NE(read_file(c / "a.md").find("owner: sam\n"), std::string::npos);

  // An empty list removes every item file and leaves the folder.
  write_file(c / "b.mdx", "---\nid: b\n---\n");
  ASSERT_TRUE(save_part<it::Comment>(*p.h, {}));
  EXPECT_TRUE(fs::exists(c));
  EXPECT_FALSE(fs::exists(c / "a.md"));
  EXPECT_FALSE(fs::exists(c / "b.md"));
  EXPECT_FALSE(fs::exists(c / "b.mdx"));
}

TEST(ProjectParts, ScopeKeepsItsDocumentAndOtherPartsLoseAStrayOne) {
  Project p;
  it::ScopeCard card{"s1", "T", std::nullopt, "f", "open", "c", std::nullopt};
  ASSERT_TRUE(save_part<it::ScopeCard>(*p.h, {card}, true));
  EXPECT_EQ(read_file(p.dir() / "docs/scope/_doc.json"), "{\n  \"seeded\": true\n}\n");
  // Clearing the mark removes the file rather than writing "seeded": false, since a missing file
  // already reads as not seeded.
  ASSERT_TRUE(save_part<it::ScopeCard>(*p.h, {card}, false));
  EXPECT_FALSE(fs::exists(p.dir() / "docs/scope/_doc.json"));

  // Folders have no document of their own, so a save drops a stray one that has content, even when
  // the list of items is empty.
  write_file(p.dir() / "folders/_doc.json", "{\"x\":1}");
  ASSERT_TRUE(save_part<it::Folder>(*p.h, {}));
  EXPECT_FALSE(fs::exists(p.dir() / "folders/_doc.json"));
  write_file(p.dir() / "folders/_doc.json", "{}");
  ASSERT_TRUE(save_part<it::Folder>(*p.h, {}));
  EXPECT_TRUE(fs::exists(p.dir() / "folders/_doc.json"));  // an empty object is left alone
}

// The scope document's mark and its `_doc.json`: written only when set,
// read only from a boolean member.
TEST(ProjectParts, ScopeDocumentMarkBothWays) {
  rez::layout::ScopeDoc doc;
  EXPECT_EQ(rez::json::write(rez::json::Value(scope_doc_json(doc))), "{}");
  doc.seeded = true;
  // The card is there to show that cards do not leak into `_doc.json`: the output is still the
  // mark alone.
  doc.cards.push_back(it::ScopeCard{"s1", "T", std::nullopt, "f", "open", "c", std::nullopt});
  EXPECT_EQ(rez::json::write(rez::json::Value(scope_doc_json(doc))), R"({"seeded":true})");

  struct Case {
    const char* doc;
    bool seeded;
  } cases[] = {
      {R"({})", false},
      {R"({"seeded":true})", true},
      {R"({"seeded":false})", false},
      {R"({"seeded":"true"})", false},
      {R"({"seeded":1})", false},
      {R"({"seeded":null})", false},
      {R"({"other":1,"seeded":true})", true},
  };
  for (const auto& c : cases) {
    const auto o = rez::json::parse(c.doc);
    ASSERT_TRUE(o && o->is_object()) << c.doc;
    // Only the cards of `doc` are passed on, not its mark, which is true at this point. The
    // result's mark therefore has to come from the parsed object.
    const auto v = scope_doc_view(doc.cards, o->as_object());
    EXPECT_EQ(v.seeded, c.seeded) << c.doc;
    EXPECT_EQ(v.cards, doc.cards);
    EXPECT_EQ(v.next, 0u);
    EXPECT_TRUE(v.from_folder);
  }
}

TEST(ProjectParts, RestampKeepsHandWrittenCommentsAndLosesToALaterEdit) {
  Project p;
  const fs::path s = p.dir() / "docs/prd/s.mdx";
  // The file has \r\n line ends, a hand-written comment line and an old hlc. The restamp has to
  // replace the hlc and updatedAt while keeping the comment line.
  write_file(s, "---\r\nid: s\r\n# keep me\r\ntitle: T\r\nlevel: 1\r\nstatus: d\r\ncreatedAt: c\r\nupdatedAt: u\r\n"
                "hlc: 1700000000000-0000-aaaaaaaa\r\n---\r\nBody\r\n");
  EXPECT_EQ(restamp_item<it::PrdSection>(*p.h, "s"), false);  // not cached yet
  ASSERT_TRUE(list_part<it::PrdSection>(*p.h));
  auto r = restamp_item<it::PrdSection>(*p.h, "s");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  const std::string text = read_file(s);
  // The text went in with \r\n; this check and the one on the ending expect plain \n, so a restamp
  // also normalises line ends.
  EXPECT_NE(text.find("# keep me\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("1700000000000-0000-aaaaaaaa"), std::string::npos);
  EXPECT_EQ(text.find("updatedAt: u\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("---\nBody\n"));

  // A handoff has no updatedAt: only its hlc changes; a later edit is not overwritten.
  write_file(p.dir() / "handoffs/h.json", handoff_json("h", ""));
  ASSERT_TRUE(list_part<it::Handoff>(*p.h));
  ASSERT_EQ(restamp_item<it::Handoff>(*p.h, "h"), true);
  const std::string h = read_file(p.dir() / "handoffs/h.json");
  EXPECT_NE(h.find("\"hlc\": "), std::string::npos);
  EXPECT_EQ(h.find("updatedAt"), std::string::npos);
  // No listing runs between this edit and the restamp, so the cache does not yet know the new
  // text. The restamp must notice that the file differs, return false and leave the bytes as they
  // are, trailing blank lines included.
  write_file(p.dir() / "handoffs/h.json", handoff_json("h", "\"a5\"") + "\n\n");
  EXPECT_EQ(restamp_item<it::Handoff>(*p.h, "h"), false);
  EXPECT_EQ(read_file(p.dir() / "handoffs/h.json"), handoff_json("h", "\"a5\"") + "\n\n");
}

// Listings on other threads while a part is saved over and over see every
// item in its old or its new version, never a broken one.
TEST(ProjectParts, ListingsDuringSavesSeeWholeItems) {
  Project p;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, lists{0};
  // Runs on two threads. Problems are only counted here and checked after the joins. Before the
  // first save the folder is missing, which lists as empty and not as an error.
  auto lister = [&] {
    while (!stop) {
      auto l = list_part<it::Comment>(*p.h);
      if (!l) ++bad;
      else
        for (const auto& [id, item] : *l)
          if (item->record.body.rfind("round ", 0) != 0) ++bad;
      ++lists;
    }
  };
  std::thread a(lister), b(lister);
  for (int round = 0; round < 60; ++round) {
    std::vector<it::Comment> list;
    // A window of eight out of ten ids that slides by one each round: round 0 saves c0 to c7,
    // round 1 saves c1 to c8. Each step thus removes one item, adds another and changes the body
    // of the rest.
    for (int i = 0; i < 8; ++i) list.push_back(comment("c" + std::to_string((i + round) % 10), "round " + std::to_string(round)));
    // Odd rounds reverse the order, so ranks have to change along with the bodies.
    if (round % 2) std::reverse(list.begin(), list.end());
    auto saved = save_part<it::Comment>(*p.h, list);
    ASSERT_TRUE(saved) << saved.error();
  }
  stop = true;
  a.join();
  b.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(lists.load(), 0);
  // The last round, 59, leaves c9 and c0 to c6, which makes eight items; c7 and c8 are gone.
  EXPECT_EQ(ids_parts(list_part<it::Comment>(*p.h)).size(), 8u);
  // Leftover temporary files would mean that a batch did not finish replacing or cleaning up what
  // it wrote.
  for (const auto& e : fs::directory_iterator(p.dir() / "comments"))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos);
}

namespace {

// Restores REZ_STORE_IDS when the test ends.
struct IdsEnv {
  // Empty when the variable was not set, so that the destructor can unset it again instead of
  // leaving it as an empty text.
  std::optional<std::string> was;
  explicit IdsEnv(const char* v) {
    // Copied into a string before the change below, because the pointer from getenv may not
    // outlive a change to the environment. A null `v` means that the test runs with the variable
    // unset.
    if (const char* old = std::getenv("REZ_STORE_IDS")) was = old;
    if (v) rez::env::set_process("REZ_STORE_IDS", v);
    else rez::env::unset_process("REZ_STORE_IDS");
  }
  ~IdsEnv() {
    if (was) rez::env::set_process("REZ_STORE_IDS", was->c_str());
    else rez::env::unset_process("REZ_STORE_IDS");
  }
};

// The smallest type the next_item_id template accepts: it needs nothing but an `id`.
struct Item_parts {
  std::string id;
};

}  // namespace

TEST(ItemIds, CountOnFromTheLargestNumber) {
  IdsEnv env("counter");
  using rez::v2_project::next_item_id;
  // The largest number behind "bq_" is 7, so the next id is 8, padded to bq_008. "bq_x" has no
  // number and "other_9" has another prefix, so neither counts.
  EXPECT_EQ(next_item_id("bq", std::vector<Item_parts>{{"bq_001"}, {"bq_007"}, {"bq_x"}, {"other_9"}}), "bq_008");
  EXPECT_EQ(next_item_id("bq", std::vector<Item_parts>{}), "bq_001");
  // "+5" is read as 5, which gives 006. The empty rest, the negative number and the 21-digit
  // number, which does not fit in 64 bits, are passed over without an error.
  EXPECT_EQ(next_item_id("bq", std::vector<Item_parts>{{"bq_+5"}, {"bq_"}, {"bq_-3"}, {"bq_123456789012345678901"}}), "bq_006");
  // Three digits are a minimum, not a limit: 999 goes on to 1000.
  EXPECT_EQ(next_item_id("prd", std::vector<Item_parts>{{"prd_999"}}), "prd_1000");
  // The prefix is compared together with its underscore, so hx_5 is not an item of "h" and 2 is
  // the largest number.
  EXPECT_EQ(next_item_id("h", std::vector<Item_parts>{{"hx_5"}, {"h_2"}}), "h_003");
}

TEST(ItemIds, RandomUnlessExactlyCounter) {
  // Another letter case or a trailing space does not switch counting on. The cast gives the null
  // the same type as the literals, which the braced list needs.
  for (const char* v : {static_cast<const char*>(nullptr), "Counter", "counter "}) {
    IdsEnv env(v);
    const std::string id = rez::v2_project::next_item_id("h", std::vector<Item_parts>{{"h_001"}});
    // Ten characters from the digits and the lower-case letters without i, l, o and u. The
    // existing h_001 has no influence here.
    EXPECT_TRUE(rez::testing::matches(id, "h_[0-9a-hjkmnp-tv-z]{10}")) << (v ? v : "(unset)") << ": " << id;
  }
}

// Closing a store drops the entries of its eight item folders from their
// kinds' caches, and only its own; forgetting a store never read changes
// nothing.
TEST(ProjectParts, ClosingAStoreForgetsItsItemFoldersOnly) {
  rez::testing::TempDir t;
  std::map<std::string, rez::store::HandlePtr> h;
  for (const char* id : {"p", "q", "r"}) {
    write_file(t.path() / id / "rez.json", std::string("{\"format\":2,\"id\":\"") + id + "\"}\n");
    h[id] = *rez::store::projects::open_store(t.path(), id);
  }
  for (const char* id : {"p", "q"}) {
    ASSERT_TRUE(save_part<it::Folder>(*h[id], {{"d1", std::nullopt, "Designs", "2026"}}));
    ASSERT_TRUE(save_part<it::FileMeta>(*h[id], {{"f1", "d1", "a.png", "k", "image/png", 3, "2026", std::nullopt}}));
    ASSERT_TRUE(save_part<it::Comment>(*h[id], {comment("c1", "hello")}));
    ASSERT_TRUE(save_part<it::ScopeCard>(*h[id], {{"s1", "T", std::nullopt, "f", "open", "c", std::nullopt}}));
    write_file(h[id]->folder / "handoffs/h1.json", handoff_json("h1", ""));
    // No items are saved for brainstorm, attachments or prd. Their folders are made empty, and an
    // empty folder that has been read still counts as cached.
    for (const auto& part : part_kinds()) fs::create_directories(h[id]->folder / std::string(part.folder));
    read_all_parts(h[id]->folder);
  }
  // Names the part folders of one store that their caches hold, in the order of part_kinds(),
  // which is why `all` below follows that order and not the one in which forget_store works.
  auto cached = [&](const char* id) {
    std::vector<std::string> out;
    for (const auto& part : part_kinds())
      if (rez::items::cached_items(cache_of(part.kind), h[id]->folder / std::string(part.folder)))
        out.emplace_back(part.folder);
    return out;
  };
  const std::vector<std::string> all{"folders",  "files",    "docs/brainstorm", "handoffs",
                                     "attachments", "comments", "docs/prd",        "docs/scope"};
  ASSERT_EQ(cached("p"), all);
  ASSERT_EQ(cached("q"), all);
  // r was opened but none of its parts was read. It shares the process-wide caches with p and q,
  // whose entries must survive.
  forget_store(*h["r"]);
  EXPECT_EQ(cached("q"), all);
  rez::store::store_handle::close(*h["p"]);
  EXPECT_EQ(cached("p"), std::vector<std::string>{});
  EXPECT_EQ(cached("q"), all);
  forget_store(*h["p"]);  // twice is as once
  EXPECT_EQ(cached("q"), all);
}

// The Files tab of a store: its folders, then its files, counters zero and
// marked as read from item folders; a load that fails is the error.
TEST(ProjectParts, FileTreeFromTheFoldersThenTheFilesItems) {
  Project p;
  const it::Folder d1{"d1", std::nullopt, "Designs", "2026-01-01T00:00:00Z"};
  const it::Folder d2{"d2", "d1", "Logos", "2026-01-02T00:00:00Z"};
  const it::FileMeta f1{"f1", "d2", "a.png", "k1", "image/png", 3, "2026-01-03T00:00:00Z", "first"};
  ASSERT_TRUE(save_part<it::Folder>(*p.h, {d1, d2}));
  ASSERT_TRUE(save_part<it::FileMeta>(*p.h, {f1}));
  auto tree = load_file_tree(*p.h);
  ASSERT_TRUE(tree) << tree.error().message;
  // The nested folder d2 follows its parent d1 because they were saved in that order; the tree is
  // a flat list in part order.
  EXPECT_EQ(tree->folders, (std::vector<it::Folder>{d1, d2}));
  EXPECT_EQ(tree->files, (std::vector<it::FileMeta>{f1}));
  EXPECT_EQ(tree->next_folder, 0u);
  EXPECT_EQ(tree->next_file, 0u);
  EXPECT_TRUE(tree->from_folder);
  // The exact ending shows that the counters are written even when zero and that `from_folder`
  // stays out of the JSON.
  const std::string written = rez::json::write(rez::json::to_value(*tree));
  EXPECT_TRUE(written.starts_with(R"({"folders":[{"id":"d1",)")) << written;
  EXPECT_TRUE(written.ends_with(R"(],"nextFolder":0,"nextFile":0})")) << written;

  // Neither part folder exists here, which gives an empty tree and not an error.
  Project empty;
  auto none = load_file_tree(*empty.h);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->folders.empty() && none->files.empty() && none->from_folder);

  // A folder that cannot be listed fails the load with its own sentence.
  for (const char* part : {"folders", "files"}) {
    Project broken;
    // A plain file where the part's folder should be makes the listing fail. In the "files" round
    // the folders part is simply missing and loads as empty, so the error reported is the one from
    // files.
    write_file(broken.dir() / part, "not a folder");
    auto failed = load_file_tree(*broken.h);
    ASSERT_FALSE(failed) << part;
    // Asks the loader of the broken part directly, so the test compares the two messages without
    // fixing their wording.
    const auto direct = std::string_view(part) == "folders" ? rez::layout::folder_entries(broken.dir()).error()
                                                             : rez::layout::file_entries(broken.dir()).error();
    EXPECT_EQ(failed.error().message, direct) << part;
  }
}
