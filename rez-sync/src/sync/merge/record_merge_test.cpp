/*
 * Checks merge_record and merge_stamp on whole record texts. task_record_merge writes a record,
 * run_record_merge merges two sides against an optional base, and lines_record_merge turns the
 * reported conflicts into JSON lines, so that both the merged text and the report are compared
 * byte for byte. Expected texts come from the same builder as the inputs, so a test spells out
 * just the fields that matter to it.
 */
#include <gtest/gtest.h>

#include "sync/merge/merge.hpp"

namespace rez::merge {
namespace {

// The stamps rise from base to ours to theirs in plain text order, so theirs wins a clash that
// stamps decide.
constexpr const char* kBaseStamp = "1700000000000-0000-aaaaaaaa";
constexpr const char* kOursStamp = "1700000001000-0000-aaaaaaaa";
// The middle part 0003 shows up again in the tests that expect a new stamp: the merge counts on
// from it to 0004.
constexpr const char* kTheirsStamp = "1700000002000-0003-bbbbbbbb";

// A task record; empty arguments leave the key out.
std::string task_record_merge(const std::string& title, const std::string& status, const std::string& updated,
                 const std::string& hlc, const std::string& body = "Body.\n",
                 const std::string& created = "2025-01-01T00:00:00Z", const std::string& id = "t1") {
  // The key order is fixed, and the tests compare whole texts, so this order has to agree with the
  // order in which the merge writes these keys.
  std::string s = "---\n";
  if (!id.empty()) s += "id: " + id + "\n";
  if (!title.empty()) s += "title: " + title + "\n";
  if (!status.empty()) s += "status: " + status + "\n";
  if (!created.empty()) s += "createdAt: " + created + "\n";
  if (!updated.empty()) s += "updatedAt: " + updated + "\n";
  if (!hlc.empty()) s += "hlc: " + hlc + "\n";
  return s + "---\n" + body;
}

std::vector<std::string> lines_record_merge(const MergeOutcome& out) {
  std::vector<std::string> v;
  for (const auto& c : out.conflicts) v.push_back(to_json_line(c));
  return v;
}

MergeOutcome run_record_merge(const std::optional<std::string>& base, const std::string& ours,
                 const std::string& theirs, const std::string& path = "tasks/t1.md") {
  MergeOptions options;
  options.path = path;
  std::optional<std::string_view> b;
  // The view points into base's own string, which lives until merge_record has returned.
  if (base) b = *base;
  return merge_record(b, ours, theirs, options);
}

// A side that keeps the builder's default body and createdAt counts as not having changed them,
// since this base uses the same defaults.
const std::string kBase = task_record_merge("Old", "open", "2025-01-01T00:00:00Z", kBaseStamp);

TEST(RecordMerge, FieldsFromBothSidesGetANewStamp) {
  const auto out = run_record_merge(kBase, task_record_merge("New", "open", "2025-01-02T00:00:00Z", kOursStamp),
                       task_record_merge("Old", "done", "2025-01-03T00:00:00Z", kTheirsStamp));
  // The title comes from ours, the status from theirs, and updatedAt is the later of the two. This
  // mix equals neither side, so it gets a stamp just above the greater one: 0003 becomes 0004.
  EXPECT_EQ(out.text, task_record_merge("New", "done", "2025-01-03T00:00:00Z", "1700000002000-0004-bbbbbbbb"));
  EXPECT_TRUE(out.conflicts.empty());
}

TEST(RecordMerge, BodyClashKeepsTheWinnersLines) {
  const auto out = run_record_merge(kBase, task_record_merge("New", "open", "2025-01-02T00:00:00Z", kOursStamp, "Ours.\nTail\n"),
                       task_record_merge("Old", "open", "2025-01-03T00:00:00Z", kTheirsStamp, "Theirs.\n"));
  // Winning the body clash does not decide the other fields: only ours changed the title, so "New"
  // stays beside theirs' body. Ours' "Tail" line is not mixed in and survives in the discarded
  // text alone.
  EXPECT_EQ(out.text, task_record_merge("New", "open", "2025-01-03T00:00:00Z", "1700000002000-0004-bbbbbbbb",
                           "Theirs.\n"));
  EXPECT_EQ(lines_record_merge(out),
            std::vector<std::string>{std::string(R"({"kind":"body","path":"tasks/t1.md","kept":"theirs","ours_hlc":")") +
                                     kOursStamp + R"(","theirs_hlc":")" + kTheirsStamp +
                                     R"(","discarded":"Ours.\nTail\n"})"});
}

TEST(RecordMerge, FieldClashIsReportedWithItsPath) {
  // Both sides leave updatedAt out while the base has it. That is an agreed deletion, so the key
  // is missing from the result as well.
  const auto out = run_record_merge(kBase, task_record_merge("Mine", "open", "", kOursStamp), task_record_merge("Yours", "open", "", kTheirsStamp));
  EXPECT_EQ(out.text, task_record_merge("Yours", "open", "", kTheirsStamp));  // exactly theirs' content
  // A field's value is reported as JSON text, so the string Mine brings its own quotes, which are
  // escaped once more inside the line.
  EXPECT_EQ(lines_record_merge(out), std::vector<std::string>{
                            std::string(R"({"kind":"field","path":"tasks/t1.md","field":"title","kept":"theirs","ours_hlc":")") +
                            kOursStamp + R"(","theirs_hlc":")" + kTheirsStamp +
                            R"(","discarded":"\"Mine\"","live":"\"Yours\""})"});
}

TEST(RecordMerge, WinnersContentKeepsItsStamp) {
  // Ours only touched its stamps; theirs changed the title. The result is
  // theirs' content with the later updatedAt, so theirs' stamp stays.
  const auto out = run_record_merge(kBase, task_record_merge("Old", "open", "2025-01-05T00:00:00Z", kOursStamp),
                       task_record_merge("New", "open", "2025-01-03T00:00:00Z", kTheirsStamp));
  EXPECT_EQ(out.text, task_record_merge("New", "open", "2025-01-05T00:00:00Z", kTheirsStamp));
}

TEST(RecordMerge, IdentityRules) {
  // No base, same id, different createdAt: two records that share an id.
  const auto ours = task_record_merge("A", "open", "", kOursStamp, "a\n", "2025-01-01T00:00:00Z");
  const auto theirs = task_record_merge("B", "open", "", kTheirsStamp, "b\n", "2025-02-02T00:00:00Z");
  auto out = run_record_merge(std::nullopt, ours, theirs);
  EXPECT_EQ(out.text, theirs);
  // A fatal check, because the lines after it index the first conflict.
  ASSERT_EQ(out.conflicts.size(), 1u);
  EXPECT_EQ(out.conflicts[0].kind, ConflictKind::IdCollision);
  // For an id collision the field member holds the shared id, not the name of a key.
  EXPECT_EQ(out.conflicts[0].field, "t1");
  // The losing record is reported whole, front matter and body, since none of it went into the
  // result.
  EXPECT_EQ(out.conflicts[0].discarded, ours);

  // Different ids without a base: one record with the smaller id.
  out = run_record_merge(std::nullopt, task_record_merge("A", "open", "", kOursStamp, "x\n", "", "a1"),
            task_record_merge("A", "done", "", kTheirsStamp, "x\n", "", "b1"));
  // The id goes by text order and not by the winning side: a1 comes from ours while the status
  // comes from theirs. The mix equals neither input, so a new stamp is made.
  EXPECT_EQ(out.text, task_record_merge("A", "done", "", "1700000002000-0004-bbbbbbbb", "x\n", "", "a1"));

  // Both changed createdAt: the base's value stays, without an entry.
  out = run_record_merge(kBase, task_record_merge("New", "open", "", kOursStamp, "Body.\n", "2030-01-01T00:00:00Z"),
            task_record_merge("Old", "done", "", kTheirsStamp, "Body.\n", "2031-01-01T00:00:00Z"));
  // The builder's default createdAt is the base's 2025 value, so this expects neither 2030 nor
  // 2031.
  EXPECT_EQ(out.text, task_record_merge("New", "done", "", "1700000002000-0004-bbbbbbbb"));
  EXPECT_TRUE(out.conflicts.empty());
}

TEST(RecordMerge, UnreadableAndPlainSides) {
  // Theirs lost its front matter: ours is kept, theirs reported whole.
  auto out = run_record_merge(kBase, task_record_merge("New", "open", "", kOursStamp), "just text\n");
  // Nothing was merged into ours, so it keeps its own stamp.
  EXPECT_EQ(out.text, task_record_merge("New", "open", "", kOursStamp));
  // The expected line has no ours_hlc, although ours carries a stamp.
  EXPECT_EQ(lines_record_merge(out), std::vector<std::string>{
                            R"({"kind":"parse","path":"tasks/t1.md","kept":"ours","discarded":"just text\n"})"});

  // Plain text files changed in different lines merge cleanly.
  out = run_record_merge("a\nb\nc\n", "A\nb\nc\n", "a\nb\nC\n", "notes.txt");
  // The unchanged line b lies between the two edits, so each edit is taken from the side that made
  // it.
  EXPECT_EQ(out.text, "A\nb\nC\n");
  EXPECT_TRUE(out.conflicts.empty());

  // ...and in the same line: the greater text wins, a body entry without stamps.
  out = run_record_merge("a\n", "x\n", "y\n", "notes.txt");
  EXPECT_EQ(out.text, "y\n");
  EXPECT_EQ(lines_record_merge(out), std::vector<std::string>{
                            R"({"kind":"body","path":"notes.txt","kept":"theirs","discarded":"x\n"})"});
}

TEST(RecordMerge, OursStaysAsWrittenWhenOnlyTrailingLineFeedsDiffer) {
  // The merged body is "x\ny\n" (theirs dropped the blank line) against
  // ours' "x\ny\n\n": the same record, so ours' file is left as it is
  // rather than rewritten.
  const std::string ours = "---\nid: t1\ntitle: B\n---\nx\ny\n\n";
  // Ours changed only the title and theirs only the trailing blank line, so each part has a single
  // changed side and nothing clashes.
  const auto out = run_record_merge("---\nid: t1\ntitle: A\n---\nx\ny\n\n", ours, "---\nid: t1\ntitle: A\n---\nx\ny\n");
  EXPECT_EQ(out.text, ours);
  EXPECT_TRUE(out.conflicts.empty());
}

TEST(RecordMerge, StampsThatDoNotReadGiveNoStamp) {
  const auto out = run_record_merge(kBase, task_record_merge("New", "open", "", "bad"), task_record_merge("Old", "done", "", "worse"));
  // The hlc key is left out altogether; neither "bad" nor "worse" is carried over into the merged
  // record.
  EXPECT_EQ(out.text, task_record_merge("New", "done", "", ""));
}

TEST(RecordMerge, MergeStampTable) {
  using S = std::optional<std::string>;
  // The greater readable stamp is taken and its middle part, four hex digits, goes up by one in
  // lower case, so 000A gives 000b. After ffff there is no room left, so the first part goes up by
  // one and the middle starts again at 0000. A side that does not read counts as absent, and two
  // such sides give none.
  const struct {
    S ours, theirs, want;
  } cases[] = {
      {"1700000000000-0009-aaaaaaaa", std::nullopt, "1700000000000-000a-aaaaaaaa"},
      {"1700000000000-ffff-aaaaaaaa", "bad", "1700000000001-0000-aaaaaaaa"},
      {std::nullopt, "1700000000000-000A-bbbbbbbb", "1700000000000-000b-bbbbbbbb"},
      {"1700000000005-0000-aaaaaaaa", "1700000000004-0009-bbbbbbbb", "1700000000005-0001-aaaaaaaa"},
      {"bad", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_stamp(c.ours, c.theirs), c.want) << c.ours.value_or("-");
}

}  // namespace
}  // namespace rez::merge
