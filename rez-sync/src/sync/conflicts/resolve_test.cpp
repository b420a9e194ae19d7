/*
 * Checks path edits in JSON values, the settling of conflict records, and file access through an
 * open store. The resolve tests work on real files in a temporary folder: a live file and a record
 * are written, resolve runs with numbered stamps, and both files are read back. Because the stamps
 * count up, a stamp in a file also tells which write asked for it first. Refusals are compared by
 * their text, and several tests go on with the same folder, so the order of steps inside a test
 * matters.
 */
#include "sync/conflicts/resolve.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "store/handle/handle.hpp"
#include "store/text/record.hpp"
#include "sync/conflicts/store_files.hpp"

namespace rez::sync::conflict {
namespace {

namespace fs = std::filesystem;
using json::Value;
using merge::Side;
using testing::TempDir;

// Dereferences the parse result unchecked, so the text passed in must be valid JSON.
Value J(std::string_view text) { return *json::parse(text); }
std::string W(const Value& v) { return json::write(v); }

// Lookup goes through maps by key and through lists by element id, and steps over list elements
// that are no maps, such as the 5 here. The path "." splits into two empty segments, so it goes
// through the empty key twice and finds 2.
TEST(FieldPath, LookupAndSet) {
  const Value doc = J(R"({"a":{"b":1},"items":[{"id":"t1","title":"x"},5,{"id":"t2"}],"":{"":2}})");
  struct Look {
    std::string path;
    std::optional<std::string> found;
  } looks[] = {
      {"a.b", "1"},          {"items.t1.title", "\"x\""}, {"items.t2", R"({"id":"t2"})"},
      {"items.t3", {}},      {"a.b.c", {}},               {"a", R"({"b":1})"},
      {".", "2"},            {"missing", {}},
  };
  for (const auto& l : looks) {
    const Value* v = field_path::lookup(doc, field_path::segments(l.path));
    // Both sides must agree on presence before the comparison below dereferences them.
    ASSERT_EQ(v != nullptr, l.found.has_value()) << l.path;
    if (v) {
      EXPECT_EQ(W(*v), *l.found) << l.path;
    }
  }

  // Setting adds missing maps on the way (x.y.z) and appends an object to a list under a new id
  // (items.t9). It does not invent a list element to hold a title (items.t9.title), nor replace
  // the number at a.b with a map (a.b.c). Removing something absent returns false and leaves no
  // empty x behind.
  struct Set {
    std::string path;
    std::optional<std::string> value;  // none removes
    bool changed;
    std::string after;
  } sets[] = {
      {"items.t1.title", "\"y\"", true, R"({"a":{"b":1},"items":[{"id":"t1","title":"y"},{"id":"t2"}]})"},
      {"items.t9", R"({"id":"t9"})", true, R"({"a":{"b":1},"items":[{"id":"t1","title":"x"},{"id":"t2"},{"id":"t9"}]})"},
      {"items.t1", {}, true, R"({"a":{"b":1},"items":[{"id":"t2"}]})"},
      {"items.t9.title", "1", false, R"({"a":{"b":1},"items":[{"id":"t1","title":"x"},{"id":"t2"}]})"},
      {"x.y.z", "true", true, R"({"a":{"b":1},"items":[{"id":"t1","title":"x"},{"id":"t2"}],"x":{"y":{"z":true}}})"},
      {"x.y", {}, false, R"({"a":{"b":1},"items":[{"id":"t1","title":"x"},{"id":"t2"}]})"},
      {"a", {}, true, R"({"items":[{"id":"t1","title":"x"},{"id":"t2"}]})"},
      {"a.b.c", "1", false, R"({"a":{"b":1},"items":[{"id":"t1","title":"x"},{"id":"t2"}]})"},
  };
  for (const auto& s : sets) {
    // Parsed anew for each row, so no row sees the change of the one before.
    Value v = J(R"({"a":{"b":1},"items":[{"id":"t1","title":"x"},{"id":"t2"}]})");
    std::optional<Value> nv;
    if (s.value) nv = J(*s.value);
    EXPECT_EQ(field_path::set(v, field_path::segments(s.path), nv), s.changed) << s.path;
    EXPECT_EQ(W(v), s.after) << s.path;
  }
}

// A project folder with one live file and the record of one conflict on it.
struct Fixture {
  // Declared before files, which is built from its path; members are initialised in this order.
  TempDir dir;
  FolderFiles files{dir.path()};
  int stamps = 0;
  // Captures this, so a Fixture must stay where it was made. The first call gives
  // 1800000000000-0001-cccccccc, the second ends in 0002-cccccccc.
  StampSource next = [this] { return "1800000000000-000" + std::to_string(++stamps) + "-cccccccc"; };

  // Writes the live file only when a text is given; with none, whatever an earlier step left at
  // that path stays in use. The record is written to disk and parsed from the same content, so a
  // test holds what a reader of the file would get.
  ConflictRecord record(Conflict c, const std::string& live_path, std::optional<std::string> live) {
    c.path = live_path;
    if (live) testing::write_file(dir / live_path, *live);
    const auto built = build_record(c, 0);
    EXPECT_EQ(files.write(built.path, built.content), std::nullopt);
    return *parse_record(built.path, built.content);
  }
  std::string read(const std::string& rel) { return testing::read_file(dir / rel); }
  // Reads the record from disk again, since resolve takes it as const and the caller's copy keeps
  // its old status.
  ConflictRecord again(const ConflictRecord& r) { return *parse_record(r.file, read(r.file)); }
};

// The discarded text is what take puts in place. Both stamps are fixed, so a test that wants a
// second record for the same field has to change one of them.
Conflict conflict(ConflictKind kind, std::optional<std::string> field, std::optional<std::string> discarded) {
  Conflict c;
  c.kind = kind;
  c.field = std::move(field);
  c.kept = Side::Theirs;
  c.ours_hlc = "1735787044000-0002-aaaaaaaa";
  c.theirs_hlc = "1735787045000-0009-bbbbbbbb";
  c.discarded = std::move(discarded);
  return c;
}

// Its hlc equals the theirs_hlc set in conflict(), which fits a live file holding the kept side.
constexpr const char* kTask =
    "---\nid: t1\nkind: task\ntitle: Live title\nstatus: open\nupdatedAt: '2025-01-01T00:00:00.000Z'\n"
    "hlc: 1735787045000-0009-bbbbbbbb\n---\nThe body.\n";

TEST(ConflictResolve, TakeAFieldIntoARecord) {
  Fixture f;
  const auto r = f.record(conflict(ConflictKind::Field, "title", "\"Old title\""), "tasks/t1.md", kTask);
  const auto view = show_live(f.files, r);
  EXPECT_TRUE(view.exists);
  // The view gives the body without its final newline, while the file itself keeps it, as the
  // check on live->body shows.
  EXPECT_EQ(view.body, "The body.");
  ASSERT_TRUE(view.value);
  EXPECT_EQ(W(*view.value), "\"Live title\"");

  // 1,800,000,000 seconds after 1970 is 2027-01-15T08:00:00 UTC, and the remaining 123 ms give the
  // .123Z expected in both files.
  const std::uint64_t at = 1'800'000'000'123;
  ASSERT_EQ(resolve(f.files, r, ResolveAction::take(), f.next, at), std::nullopt);
  const auto live = store::record::parse(f.read("tasks/t1.md"));
  ASSERT_TRUE(live);
  EXPECT_EQ(W(*live->fields.find("title")), "\"Old title\"");
  // Stamp 0001 is in the live file and 0002 in the record, which pins the order: live file first,
  // then the mark.
  EXPECT_EQ(W(*live->fields.find("hlc")), "\"1800000000000-0001-cccccccc\"");
  EXPECT_EQ(W(*live->fields.find("updatedAt")), "\"2027-01-15T08:00:00.123Z\"");
  EXPECT_EQ(live->body, "The body.\n");

  const auto marked = f.again(r);
  EXPECT_EQ(marked.status, Status::Resolved);
  EXPECT_EQ(marked.hlc, "1800000000000-0002-cccccccc");
  EXPECT_EQ(marked.updated_at, "2027-01-15T08:00:00.123Z");
  // Taking the value does not use it up; the record still carries it after being resolved.
  EXPECT_EQ(marked.discarded, "\"Old title\"");
  EXPECT_EQ(resolve(f.files, marked, ResolveAction::keep(), f.next, at), "this conflict is already resolved");
}

TEST(ConflictResolve, FieldRefusals) {
  Fixture f;
  // The other side had no value: take removes the field, and a second
  // record of the same gone field has nothing to change.
  const auto gone = f.record(conflict(ConflictKind::Field, "status", std::nullopt), "tasks/t1.md", kTask);
  ASSERT_EQ(resolve(f.files, gone, ResolveAction::take(), f.next, 0), std::nullopt);
  EXPECT_EQ(store::record::parse(f.read("tasks/t1.md"))->fields.find("status"), nullptr);
  auto c = conflict(ConflictKind::Field, "status", std::nullopt);
  // With the same stamps as the first conflict this would not count as a separate record.
  c.ours_hlc = "1735787000000-0001-aaaaaaaa";  // another record
  const auto twice = f.record(c, "tasks/t1.md", std::nullopt);
  EXPECT_EQ(resolve(f.files, twice, ResolveAction::take(), f.next, 0), "tasks/t1.md has no status to change");
  // A refused take must leave the record open, or the conflict would vanish from the open ones
  // without being settled.
  EXPECT_EQ(f.again(twice).status, Status::Open);

  // The kept value of a field is JSON text, so a bare phrase without quotes cannot be put in
  // place.
  const auto unreadable = f.record(conflict(ConflictKind::Field, "title", "not json"), "tasks/t1.md", std::nullopt);
  EXPECT_EQ(resolve(f.files, unreadable, ResolveAction::take(), f.next, 0), "the kept value is not readable");
  EXPECT_EQ(resolve(f.files, unreadable, ResolveAction::merged("x"), f.next, 0),
            "a field has one value: keep the live one or take the other");

  // No live file was written at this path, so there is nothing to put the field into.
  const auto missing = f.record(conflict(ConflictKind::Field, "title", "1"), "tasks/none.md", std::nullopt);
  EXPECT_EQ(resolve(f.files, missing, ResolveAction::take(), f.next, 0),
            "tasks/none.md is not there any more, so the other value cannot be put in it");
  const auto nofield = f.record(conflict(ConflictKind::Field, std::nullopt, "1"), "tasks/t1.md", std::nullopt);
  EXPECT_EQ(resolve(f.files, nofield, ResolveAction::take(), f.next, 0), "the record names no field");

  const auto broken = f.record(conflict(ConflictKind::Field, "a", "1"), "data/x.json", "{not json");
  const auto err = resolve(f.files, broken, ResolveAction::take(), f.next, 0);
  ASSERT_TRUE(err);
  // Only the start is compared, because the rest is the parser's own message.
  EXPECT_TRUE(err->starts_with("data/x.json does not parse: ")) << *err;
}

TEST(ConflictResolve, TakeAFieldIntoJson) {
  Fixture f;
  // An hlc at the top of the file is replaced with a fresh stamp, while updatedAt keeps its "u".
  // The file is rewritten whole with two-space indents and a final newline.
  const auto stamped = f.record(conflict(ConflictKind::Field, "items.t1.done", "true"), "state.json",
                                R"({"hlc":"old","updatedAt":"u","items":[{"id":"t1","done":false}]})");
  ASSERT_EQ(resolve(f.files, stamped, ResolveAction::take(), f.next, 0), std::nullopt);
  EXPECT_EQ(f.read("state.json"),
            "{\n  \"hlc\": \"1800000000000-0001-cccccccc\",\n  \"updatedAt\": \"u\",\n  \"items\": [\n    {\n"
            "      \"id\": \"t1\",\n      \"done\": true\n    }\n  ]\n}\n");

  // A file without an hlc does not gain one from the change.
  const auto plain = f.record(conflict(ConflictKind::Field, "n", "2"), "plain.json", R"({"n":1})");
  ASSERT_EQ(resolve(f.files, plain, ResolveAction::take(), f.next, 0), std::nullopt);
  EXPECT_EQ(f.read("plain.json"), "{\n  \"n\": 2\n}\n");
}

TEST(ConflictResolve, BodiesDeletionsAndWholeFiles) {
  Fixture f;
  // A body taken into a record: the front matter stays, restamped.
  const auto body = f.record(conflict(ConflictKind::Body, std::nullopt, "Their body.\n"), "tasks/t1.md", kTask);
  ASSERT_EQ(resolve(f.files, body, ResolveAction::take(), f.next, 0), std::nullopt);
  const auto live = store::record::parse(f.read("tasks/t1.md"));
  EXPECT_EQ(live->body, "Their body.\n");
  // Only the body was taken, so the title must still be the live one.
  EXPECT_EQ(W(*live->fields.find("title")), "\"Live title\"");
  EXPECT_EQ(W(*live->fields.find("hlc")), "\"1800000000000-0001-cccccccc\"");

  // A merged text over a file that no longer reads as a record is the whole file.
  const auto plain = f.record(conflict(ConflictKind::Body, std::nullopt, "old"), "notes/n.md", "no front matter\n");
  ASSERT_EQ(resolve(f.files, plain, ResolveAction::merged("merged text\n"), f.next, 0), std::nullopt);
  EXPECT_EQ(f.read("notes/n.md"), "merged text\n");

  // A live file that is not UTF-8 is not there for a body write.
  const auto binary = f.record(conflict(ConflictKind::Body, std::nullopt, "old"), "notes/b.md", "\xff\xfe\n");
  EXPECT_FALSE(show_live(f.files, binary).exists);
  EXPECT_EQ(resolve(f.files, binary, ResolveAction::take(), f.next, 0), "notes/b.md is not there any more");
  // The binary file from the step above is still at this path, so the answer also shows that a
  // missing kept text is reported ahead of the unusable live file.
  const auto nottext = f.record(conflict(ConflictKind::Body, std::nullopt, std::nullopt), "notes/b.md", std::nullopt);
  EXPECT_TRUE(resolve(f.files, nottext, ResolveAction::take(), f.next, 0)->starts_with("the other version is not kept"));

  // Delete-edit: take deletes, merged has nothing to merge.
  const auto de = f.record(conflict(ConflictKind::DeleteEdit, std::nullopt, std::nullopt), "notes/d.md", "edited\n");
  // The refusal changes nothing, so the take that follows can still settle the same record.
  EXPECT_EQ(resolve(f.files, de, ResolveAction::merged("x"), f.next, 0),
            "a deleted-and-edited file is kept or deleted; there is nothing to merge");
  ASSERT_EQ(resolve(f.files, de, ResolveAction::take(), f.next, 0), std::nullopt);
  EXPECT_FALSE(fs::exists(f.dir / "notes/d.md"));
  EXPECT_EQ(f.again(de).status, Status::Resolved);

  // Parse: take writes the kept text whole; id collisions only keep.
  const auto parse = f.record(conflict(ConflictKind::Parse, std::nullopt, "{\"a\":1}"), "conf.json", "{broken");
  ASSERT_EQ(resolve(f.files, parse, ResolveAction::take(), f.next, 0), std::nullopt);
  // The kept text goes in byte for byte, with no reformatting and no added newline, unlike a field
  // taken into JSON.
  EXPECT_EQ(f.read("conf.json"), "{\"a\":1}");
  // The live file here is the task left by the first step of this test. Take is refused, and keep
  // then closes the record.
  const auto idc = f.record(conflict(ConflictKind::IdCollision, std::nullopt, "x"), "tasks/t1.md", std::nullopt);
  EXPECT_TRUE(resolve(f.files, idc, ResolveAction::take(), f.next, 0)->starts_with("both items are kept"));
  ASSERT_EQ(resolve(f.files, idc, ResolveAction::keep(), f.next, 0), std::nullopt);
  EXPECT_EQ(resolve(f.files, f.again(idc), ResolveAction::keep(), f.next, 0), "this conflict is already resolved");
}

TEST(ConflictResolve, RefusesRecordsOutsideTheirFolderAndGoneRecords) {
  Fixture f;
  auto r = f.record(conflict(ConflictKind::Body, std::nullopt, "x"), "notes/a.md", "live\n");
  auto moved = r;
  // Only the record's own location is wrong here, yet the message names the live path.
  moved.file = "notes/record.md";
  EXPECT_EQ(resolve(f.files, moved, ResolveAction::keep(), f.next, 0), "notes/a.md is not a path REZ will change");
  auto outside = r;
  // Here the record is in its proper place, but the live path points into .local, which even keep
  // refuses.
  outside.path = ".local/sync.lock";
  EXPECT_EQ(resolve(f.files, outside, ResolveAction::keep(), f.next, 0),
            ".local/sync.lock is not a path REZ will change");
  // The copy in memory still says open, so the refusal has to come from looking at the disk.
  fs::remove(f.dir / r.file);
  EXPECT_EQ(resolve(f.files, r, ResolveAction::keep(), f.next, 0), "the conflict record is gone");
}

TEST(ConflictStoreFiles, WritesUnderTheStoreAndNamesTheChange) {
  TempDir root;
  const auto project = root / "p";
  // The folder p under the root becomes a project through this file, and its id is the name
  // with_project is asked for.
  testing::write_file(project / "rez.json", "{\"id\":\"p\"}");
  auto reg = store::open_cached(root.path());
  ASSERT_TRUE(reg) << reg.error();
  auto handle = store::with_project(*reg, "p");
  std::vector<std::string> changed;
  // Collects each reported path in order, so the checks below can count the changes.
  StoreFiles files(*handle, [&](const std::string& rel) { changed.push_back(rel); });

  const auto ids = write_records(files, {conflict(ConflictKind::Body, std::nullopt, "old")}, 0);
  ASSERT_EQ(ids.size(), 1u);
  const auto all = list_records(files);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(changed, std::vector<std::string>{all[0].file});
  // Refused before anything is written, so it adds no entry to changed.
  EXPECT_EQ(files.write(".local/x", "y"), ".local/x is not a path REZ will touch");
  // Removing a file that isn't there succeeds and is still reported as a change.
  EXPECT_EQ(files.remove("notes/none.md"), std::nullopt);
  EXPECT_EQ(files.remove(all[0].file), std::nullopt);
  EXPECT_TRUE(list_records(files).empty());
  // One record written, one removal of a missing file and one of the record make three; the
  // refused write is not among them.
  EXPECT_EQ(changed.size(), 3u);
}

}  // namespace
}  // namespace rez::sync::conflict
