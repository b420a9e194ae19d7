/*
 * Runs the install and record functions against temporary folders, with stacks taken from the real
 * catalogue. Each test installs or records once, changes the bank or the record file by hand, then
 * calls again and checks where each skill lands or what the file holds. The record file carries
 * the state between calls: the hash stored there decides whether an altered skill is updated or
 * kept. Skill ids, their order and a stack version are pinned here, so a change to these catalogue
 * entries needs a matching change in the tests.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/skills/skills.hpp"
#include "project/stack_sets/install.hpp"

namespace rez::stack_sets {
namespace {

namespace fs = std::filesystem;

std::string outcome(const InstallOutcome& o) { return json::write(outcome_json(o)); }

// Directory order is unspecified, so a caller checks the count before it takes an element. The
// prefix has to match the name write_record gives a file it sets aside.
std::vector<fs::path> set_aside(const fs::path& record) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(record.parent_path()))
    if (e.path().filename().string().starts_with(".stacks.json.bad-")) out.push_back(e.path());
  return out;
}

TEST(StackInstall, InstallsOnceThenKeepsWhatThePersonEdited) {
  testing::TempDir root;
  const StackSet convex = *get("convex");
  const fs::path record = record_path(root.path());

  auto first = install_skills(root.path(), convex);
  ASSERT_TRUE(first) << first.error().message;
  // The whole JSON text is compared, which fixes the order inside each list as well as the key
  // names. Skills that cannot be carried are listed and do not make the install fail.
  EXPECT_EQ(outcome(*first),
            R"({"installed":["convex-selfhosted","convex-auth"],"updated":[],"already":[],"kept":[],"notCarried":["convex-expert","convex-deploy-guard","convex-migrate"],"failed":[]})");
  const std::string written = testing::read_file(record);
  EXPECT_TRUE(written.starts_with("{\n  \"skills\": {\n")) << written;
  // Installing stores skill hashes only; a workspace entry appears only through record_applied.
  EXPECT_NE(written.find("\"spaces\": {}"), std::string::npos) << written;

  // Again: every carried skill already there, the record not rewritten.
  const auto stamp = fs::last_write_time(record);
  auto second = install_skills(root.path(), convex);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->already, (std::vector<std::string>{"convex-selfhosted", "convex-auth"}));
  EXPECT_TRUE(second->installed.empty());
  // The time catches a rewrite with identical text, which the comparison of contents below could
  // not see.
  EXPECT_EQ(fs::last_write_time(record), stamp);
  EXPECT_EQ(testing::read_file(record), written);

  // The person edits one: kept and untouched; reverted: already again.
  const skills::Bank bank = skills::shared_bank(root.path());
  auto mine = skills::load(bank, "convex-auth");
  ASSERT_TRUE(mine);
  // Copied before the body changes, because the later revert must restore the exact text for the
  // skill to count as already there.
  const skills::Skill original = *mine;
  mine->body += "\nMy own line.\n";
  ASSERT_TRUE(skills::write_skill(bank, *mine));
  auto third = install_skills(root.path(), convex);
  ASSERT_TRUE(third);
  // The recorded hash is still the one from the first install, and the edited text no longer
  // matches it, so the skill is kept.
  EXPECT_EQ(third->kept, (std::vector<std::string>{"convex-auth"}));
  EXPECT_NE(skills::load(bank, "convex-auth")->body.find("My own line."), std::string::npos);
  ASSERT_TRUE(skills::write_skill(bank, original));
  auto fourth = install_skills(root.path(), convex);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->already, (std::vector<std::string>{"convex-selfhosted", "convex-auth"}));
}

TEST(StackInstall, AnUntouchedOlderCopyIsUpdated) {
  testing::TempDir root;
  const StackSet supabase = *get("supabase");
  ASSERT_TRUE(install_skills(root.path(), supabase));
  // An older copy this system wrote: its hash is the one recorded.
  const skills::Bank bank = skills::shared_bank(root.path());
  skills::Skill old = *skills::load(bank, "rez-supabase");
  old.body = "An older text.\n";
  ASSERT_TRUE(skills::write_skill(bank, old));
  AppliedStacks rec = read_record(record_path(root.path()));
  std::vector<std::pair<std::string, std::string>> files;
  // The hash must cover what the bank copy now holds: this body, not verbatim, no tags, no extra
  // files. Bank and record then agree while both differ from the carried text, which makes the
  // copy an update. Without this line the copy would look like a person's edit and be kept.
  rec.skills["rez-supabase"] = skill_hash(old.description, old.body, false, {}, files);
  ASSERT_TRUE(write_record(rec, record_path(root.path())));
  auto again = install_skills(root.path(), supabase);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->updated, (std::vector<std::string>{"rez-supabase"}));
  EXPECT_TRUE(skills::load(bank, "rez-supabase")->body.starts_with("# Supabase inside Rez"));
}

// A damaged record reads as empty; the rewrite first sets the damaged file
// aside, so the applied records it held are never silently lost.
TEST(StackInstall, ADamagedRecordIsSetAsideBeforeTheRewrite) {
  testing::TempDir root;
  const StackSet flutter = *get("flutter");
  ASSERT_TRUE(install_skills(root.path(), flutter));
  const fs::path record = record_path(root.path());
  // The text breaks off after a key, so it cannot be parsed as JSON.
  testing::write_file(record, "{\"skills\": {\"rez-flutter\": ");
  EXPECT_TRUE(read_record(record).skills.empty());
  // Skills in the bank that differ from the carried text are kept, not
  // updated, when no hash is known.
  const skills::Bank bank = skills::shared_bank(root.path());
  skills::Skill edited = *skills::load(bank, "rez-flutter");
  edited.body += "\nmine\n";
  ASSERT_TRUE(skills::write_skill(bank, edited));
  auto r = install_skills(root.path(), flutter);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->kept, (std::vector<std::string>{"rez-flutter"}));
  // This skill still equals the carried text, so it counts as already there even though no hash is
  // known for it.
  EXPECT_EQ(r->already, (std::vector<std::string>{"flutter-dart-mcp"}));
  const auto aside = set_aside(record);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testing::read_file(aside[0]), "{\"skills\": {\"rez-flutter\": ");
  EXPECT_FALSE(read_record(record).skills.empty());
  // A sound record is replaced in place, with nothing set aside.
  ASSERT_TRUE(record_applied(root.path(), "sp_a", flutter));
  EXPECT_EQ(set_aside(record).size(), 1u);
}

TEST(StackRecord, AppliedEntriesAreWrittenOnceAndForgotten) {
  testing::TempDir root;
  const StackSet flutter = *get("flutter");
  const fs::path record = record_path(root.path());
  EXPECT_EQ(read_record(record), AppliedStacks{});
  auto first = record_applied(root.path(), "sp_b", flutter);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Recorded::Written);
  // Recorded after sp_b on purpose, so the ascending order checked below cannot come from the
  // order of the calls.
  ASSERT_TRUE(record_applied(root.path(), "sp_a", flutter));
  auto again = record_applied(root.path(), "sp_b", flutter);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Recorded::Unchanged);
  const std::string text = testing::read_file(record);
  EXPECT_LT(text.find("\"sp_a\""), text.find("\"sp_b\""));  // ascending ids
  const AppliedStacks rec = read_record(record);
  ASSERT_EQ(rec.spaces.size(), 2u);
  const Applied& a = rec.spaces.at("sp_b");
  EXPECT_EQ(a.stack, "flutter");
  EXPECT_EQ(a.version, 1u);
  EXPECT_EQ(a.items, item_ids(flutter));
  forget_space(root.path(), "sp_b");
  // Forgetting an id that was never recorded must leave the other entries alone, so sp_a remains.
  forget_space(root.path(), "sp_none");
  EXPECT_EQ(read_record(record).spaces.size(), 1u);
  // Forms of the record file.
  EXPECT_EQ(json::write(applied_json(Applied{"convex", 3, {"skill:x"}, std::nullopt})),
            R"({"stack":"convex","version":3,"items":["skill:x"]})");
  // A null in place of a map, an array at the top and a repeated key each make the whole file read
  // as empty.
  for (const std::string bad : {"{\"skills\": null}", "[1]", "{\"skills\": {}, \"skills\": {}}"}) {
    testing::write_file(record, bad);
    EXPECT_EQ(read_record(record), AppliedStacks{}) << bad;
  }
  testing::write_file(record, "{}");
  EXPECT_EQ(read_record(record), AppliedStacks{});
  EXPECT_EQ(json::to_json_pretty(AppliedStacks{}), "{\n  \"skills\": {},\n  \"spaces\": {}\n}");
}

}  // namespace
}  // namespace rez::stack_sets
