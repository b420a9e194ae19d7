/*
 * Checks conflict records in two groups. The ConflictRecord tests build a record from a conflict,
 * parse the content again and compare ids, stamps, slugs, reading rules and descriptions without
 * touching the disk. The ConflictFolder tests run the same code through FolderFiles in a temporary
 * folder, for writing once, list order and refused paths. Most start from field_conflict and
 * change only the parts they are about.
 */
#include "sync/conflicts/records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "base/testing/testing.hpp"
#include "store/text/record.hpp"

namespace rez::sync::conflict {
namespace {

namespace fs = std::filesystem;
using merge::Side;
using testing::TempDir;

// One second newer than kOurs, so a record with both stamps takes its own stamp from this one.
constexpr const char* kTheirs = "1735787045000-0009-bbbbbbbb";
constexpr const char* kOurs = "1735787044000-0002-aaaaaaaa";

Conflict field_conflict() {
  Conflict c;
  c.kind = ConflictKind::Field;
  c.path = "tasks/T-1.md";
  c.field = "title";
  c.kept = Side::Theirs;
  c.ours_hlc = kOurs;
  c.theirs_hlc = kTheirs;
  // A field's discarded value is kept as JSON, so the quotes are part of the text.
  c.discarded = "\"Old title\"";
  return c;
}

// Uses EXPECT and not ASSERT, because ASSERT can only return from a void function; content that
// does not parse gives an empty list.
std::vector<std::string> keys_of(std::string_view content) {
  auto rec = store::record::parse(content);
  EXPECT_TRUE(rec.has_value());
  std::vector<std::string> keys;
  if (rec)
    for (const auto& [k, v] : rec->fields) keys.push_back(k);
  return keys;
}

TEST(ConflictRecord, FieldConflictNamesItsFileAfterItsStampsAndContent) {
  // The time 42 must show up nowhere in the result, since both sides have stamps.
  const auto built = build_record(field_conflict(), 42);
  // The id is the first 50 bits of the SHA-256 of the six pieces, in the
  // record id alphabet (worked out apart from this code).
  EXPECT_EQ(built.id, "cf_azy5y9g6mb");
  // The record stamp follows the newer stamp; the counter counts in hex.
  EXPECT_EQ(built.path, "conflicts/1735787045000-000a-bbbbbbbb-field-t-1-title-azy5y9.md");
  // There is no "absent" key here, because the conflict has a discarded text.
  EXPECT_EQ(keys_of(built.content),
            (std::vector<std::string>{"id", "kind", "path", "field", "liveHlc", "lostHlc", "status", "createdAt",
                                      "updatedAt", "hlc"}));
  const auto r = parse_record(built.path, built.content);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, built.id);
  EXPECT_EQ(r->file, built.path);
  EXPECT_EQ(r->live_hlc, kTheirs);
  EXPECT_EQ(r->lost_hlc, kOurs);
  EXPECT_EQ(r->status, Status::Open);
  EXPECT_EQ(r->created_at, "2025-01-02T03:04:05.000Z");  // dated by the stamps, not the time given
  EXPECT_EQ(r->updated_at, r->created_at);
  EXPECT_EQ(r->hlc, "1735787045000-000a-bbbbbbbb");
  EXPECT_EQ(r->discarded, "\"Old title\"");
  EXPECT_FALSE(r->absent);

  // Kept on our side: the stamps change places and so does the id.
  auto ours = field_conflict();
  ours.kept = Side::Ours;
  const auto other = parse_record("f", build_record(ours, 42).content);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->live_hlc, kOurs);
  EXPECT_NE(other->id, built.id);
}

TEST(ConflictRecord, StampsAndTimesOfTheRecord) {
  struct Case {
    std::optional<std::string> ours, theirs;
    std::string hlc, time;
  } cases[] = {
      // Neither side stamped: the given time, and the times follow it.
      {std::nullopt, std::nullopt, "0000000086400-0000-00000000", "1970-01-01T00:01:26.400Z"},
      // A stamp that does not read counts as none.
      {"garbage", std::nullopt, "0000000086400-0000-00000000", "1970-01-01T00:01:26.400Z"},
      // One side only.
      {std::nullopt, "1735787045000-0009-bbbbbbbb", "1735787045000-000a-bbbbbbbb", "2025-01-02T03:04:05.000Z"},
      // The last counter wraps into the next millisecond.
      {"1735787045000-ffff-aaaaaaaa", "1735787044000-0001-bbbbbbbb", "1735787045001-0000-aaaaaaaa",
       "2025-01-02T03:04:05.001Z"},
  };
  for (const auto& c : cases) {
    Conflict k = field_conflict();
    k.ours_hlc = c.ours;
    k.theirs_hlc = c.theirs;
    // 86400 milliseconds are 86.4 seconds, hence 00:01:26.400 in the cases without a readable
    // stamp.
    const auto r = parse_record("f", build_record(k, 86400).content);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->hlc, c.hlc);
    EXPECT_EQ(r->created_at, c.time);
  }
  // Time plays no part in the id.
  Conflict k = field_conflict();
  k.ours_hlc.reset();
  k.theirs_hlc.reset();
  // The stamps and file names differ here, as they come from the given time; the ids must not.
  EXPECT_EQ(build_record(k, 1).id, build_record(k, 2).id);
}

TEST(ConflictRecord, SlugsOfPathsAndFields) {
  struct Case {
    std::string path;
    std::optional<std::string> field;
    std::string middle;  // between the kind and the id part
  } cases[] = {
      {"tasks/\xc3\x9c" "ber.md", std::nullopt, "ber"},
      {"notes/\xe6\x97\xa5\xe6\x9c\xac!.md", std::nullopt, ""},  // nothing left: two "-" in a row
      {"a/b.md.md", std::nullopt, "b"},
      {"data.json", std::nullopt, "data"},
      {"x/State.JSON", std::nullopt, "state-json"},
      {"tasks/t1.md", "items.t_2.Title", "t1-items-t-2-title"},
      {"docs/" + std::string(60, 'a') + ".md", std::nullopt, std::string(40, 'a')},
  };
  for (const auto& c : cases) {
    Conflict k = field_conflict();
    // The field may be set or unset whatever the kind is, since the slug looks only at the path
    // and the field.
    k.kind = ConflictKind::Body;
    k.path = c.path;
    k.field = c.field;
    const auto built = build_record(k, 0);
    const std::string head = "conflicts/1735787045000-000a-bbbbbbbb-body-";
    // Must stop the test on failure: substr below throws when the path is shorter than the head.
    ASSERT_TRUE(built.path.starts_with(head)) << built.path;
    const std::string rest = built.path.substr(head.size());
    // The expected id part is taken from the built record, so this checks the slug and the layout
    // of the name, not the digest.
    EXPECT_EQ(rest, c.middle + "-" + built.id.substr(3, 6) + ".md") << c.path;
  }
}

TEST(ConflictRecord, AbsentDiscardedAndReadingRules) {
  Conflict k = field_conflict();
  k.discarded.reset();
  const auto built = build_record(k, 0);
  // Index 7 is the place right after id, kind, path, field, liveHlc, lostHlc and status.
  EXPECT_EQ(keys_of(built.content)[7], "absent");
  const auto r = parse_record("f", built.content);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->absent);
  EXPECT_EQ(r->discarded, "");

  struct Case {
    std::string text;
    bool reads;
    Status status;
    bool absent;
  } cases[] = {
      {"---\nid: cf_1\nkind: body\npath: a.md\nstatus: resolved\n---\nx\n\n\n", true, Status::Resolved, false},
      {"---\nid: cf_1\nkind: body\npath: a.md\nstatus: Resolved\nabsent: 'true'\n---\n", true, Status::Open, false},
      {"---\nid: cf_1\nkind: body\npath: a.md\nabsent: true\n---\n", true, Status::Open, true},
      {"---\nid: cf_1\nkind: Body\npath: a.md\n---\n", false, Status::Open, false},
      {"---\nkind: body\npath: a.md\n---\n", false, Status::Open, false},
      {"---\nid: cf_1\nkind: body\npath: 3\n---\n", false, Status::Open, false},
      {"just text\n", false, Status::Open, false},
  };
  for (const auto& c : cases) {
    const auto got = parse_record("conflicts/x.md", c.text);
    ASSERT_EQ(got.has_value(), c.reads) << c.text;
    // For texts that must not read, the status and absent values in the table are only fillers.
    if (!got) continue;
    EXPECT_EQ(got->status, c.status) << c.text;
    EXPECT_EQ(got->absent, c.absent) << c.text;
  }
  // The body "x\n\n\n" loses all its line feeds, and a record without an hlc reads with an empty
  // one.
  const auto trimmed = parse_record("f", cases[0].text);
  EXPECT_EQ(trimmed->discarded, "x");
  EXPECT_EQ(trimmed->hlc, "");
}

TEST(ConflictRecord, Descriptions) {
  ConflictRecord r;
  r.path = "tasks/t1.md";
  const std::pair<ConflictKind, std::string> cases[] = {
      {ConflictKind::Body,
       "tasks/t1.md was edited in the same place on two machines; one version is live, the other is kept here"},
      {ConflictKind::Field,
       "tasks/t1.md: a field was changed to different values on two machines; one is live, the other is kept here"},
      {ConflictKind::DeleteEdit, "tasks/t1.md was deleted on one machine and edited on another; the edited file is kept"},
      {ConflictKind::IdCollision,
       "two different items were made with the id of tasks/t1.md; both are kept, one under a new id"},
      {ConflictKind::Parse,
       "tasks/t1.md could not be read on one machine; the readable version is live and the other is kept here"},
  };
  // The field is still unset in this loop, so the Field text falls back to "a field".
  for (const auto& [kind, text] : cases) {
    r.kind = kind;
    EXPECT_EQ(describe(r), text);
  }
  r.kind = ConflictKind::Field;
  r.field = "title";
  // Twenty characters reach just past the field's name: 11 for the path, 2 for ": ", 5 for "title"
  // and 2 for " w".
  EXPECT_EQ(describe(r).substr(0, 20), "tasks/t1.md: title w");
}

TEST(ConflictRecord, MillisecondTimes) {
  EXPECT_EQ(sync_time::rfc3339_ms(0), "1970-01-01T00:00:00.000Z");
  // One day has 86,400,000 milliseconds, so this is one millisecond into the second day.
  EXPECT_EQ(sync_time::rfc3339_ms(86'400'001), "1970-01-02T00:00:00.001Z");
  // A leap day in a year divisible by 400, with the largest millisecond part.
  EXPECT_EQ(sync_time::rfc3339_ms(951'782'400'999), "2000-02-29T00:00:00.999Z");
}

TEST(ConflictFolder, WritesOnceAndListsNewestFirst) {
  TempDir dir;
  FolderFiles files(dir.path());
  EXPECT_TRUE(list_records(files).empty());  // no folder yet

  std::vector<Conflict> batch;
  for (int i = 0; i < 25; ++i) {
    Conflict c = field_conflict();
    // Each path is different, so all 25 conflicts get their own id and file even where their
    // stamps are equal.
    c.path = "tasks/t" + std::to_string(i) + ".md";
    // Some share a stamp, so the id decides among them.
    c.theirs_hlc = "17357870" + std::to_string(40000 + i % 7) + "-0001-bbbbbbbb";
    batch.push_back(c);
  }
  const auto ids = write_records(files, batch, 0);
  ASSERT_EQ(ids.size(), 25u);
  // Every file is there by now, so the second run writes nothing and returns no ids.
  EXPECT_TRUE(write_records(files, batch, 0).empty());

  // A resolved record is never written over by the same conflict.
  const auto first = build_record(batch[0], 0);
  // Put at the very path the conflict leads to. It has no hlc, so it reads with an empty one and
  // sorts after the stamped records.
  testing::write_file(dir / first.path, "---\nid: " + first.id + "\nkind: field\npath: x.md\nstatus: resolved\n---\n");
  EXPECT_TRUE(write_records(files, {batch[0]}, 0).empty());
  // The 25 records less the one just resolved.
  EXPECT_EQ(count_open(files), 24u);

  // Other entries are not records.
  testing::write_file(dir / "conflicts/notes.txt", "x");
  // This file and the folder "sub.md" have names that are listed but give no record; "notes.txt"
  // fails on its name already.
  testing::write_file(dir / "conflicts/broken.md", "no front matter");
  fs::create_directories(dir / "conflicts/sub.md");

  const auto all = list_records(files);
  ASSERT_EQ(all.size(), 25u);
  for (std::size_t i = 1; i < all.size(); ++i) {
    const auto& a = all[i - 1];
    const auto& b = all[i];
    // The comparison is strict in both parts, so a record listed twice would fail here as well as
    // one out of order.
    EXPECT_TRUE(a.hlc > b.hlc || (a.hlc == b.hlc && a.id < b.id)) << i;
  }
  // Any subset lists in the same relative order.
  std::mt19937 rng(7);
  // The fixed seed makes a failing run repeatable.
  std::vector<std::string> order;
  for (const auto& r : all) order.push_back(r.id);
  std::vector<std::size_t> pick(all.size());
  for (std::size_t i = 0; i < pick.size(); ++i) pick[i] = i;
  std::shuffle(pick.begin(), pick.end(), rng);
  // Takes away 12 of the 25 files at random, which leaves 13.
  for (std::size_t i = 0; i < 12; ++i) fs::remove(dir / all[pick[i]].file);
  std::vector<std::string> rest;
  for (const auto& r : list_records(files)) rest.push_back(r.id);
  // The earlier order with the removed ids left out, to be compared with a fresh listing.
  std::vector<std::string> expected;
  for (const auto& id : order)
    if (std::find(rest.begin(), rest.end(), id) != rest.end()) expected.push_back(id);
  EXPECT_EQ(rest, expected);
}

TEST(ConflictFolder, FileAccessRules) {
  TempDir dir;
  FolderFiles files(dir.path());
  EXPECT_EQ(files.write("notes/a.md", "one"), std::nullopt);
  EXPECT_EQ(files.read("notes/a.md"), "one");
  EXPECT_EQ(testing::read_file(dir / "notes/a.md"), "one");
  EXPECT_EQ(files.remove("notes/a.md"), std::nullopt);
  EXPECT_EQ(files.remove("notes/a.md"), std::nullopt);  // already gone
  EXPECT_EQ(files.read("notes/a.md"), std::nullopt);

  testing::write_file(dir / "notes/bad.md", "\xff\xfe");
  EXPECT_EQ(files.read("notes/bad.md"), std::nullopt);

  testing::write_file(dir / ".local/secret", "s");
  // Covers a step out of the folder, an absolute path, two dot folders, a backslash and an empty
  // path. Reading answers with none, while writing and removing name the path in their error.
  for (const std::string bad : {"../outside.md", "/etc/passwd", ".local/secret", ".git/config", "a\\b.md", ""}) {
    EXPECT_EQ(files.read(bad), std::nullopt) << bad;
    EXPECT_EQ(files.write(bad, "x"), bad + " is not a path REZ will touch");
    EXPECT_EQ(files.remove(bad), bad + " is not a path REZ will touch");
  }
  // The file in the dot folder is really there, so its unchanged text shows that the refused write
  // and remove did not reach it.
  EXPECT_EQ(testing::read_file(dir / ".local/secret"), "s");
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "outside.md"));

  // Written in falling order so that the ascending list cannot come from the order of writing.
  // "a.MD" fails the exact suffix, and "deep/c.md" is not directly in the folder.
  testing::write_file(dir / "conflicts/b.md", "");
  testing::write_file(dir / "conflicts/a.md", "");
  testing::write_file(dir / "conflicts/a.MD", "");
  testing::write_file(dir / "conflicts/deep/c.md", "");
  EXPECT_EQ(files.list(), (std::vector<std::string>{"a.md", "b.md"}));
}

}  // namespace
}  // namespace rez::sync::conflict
