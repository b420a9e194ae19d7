// The state document on real files: both layouts, this machine's part, the
// trust warning, the one road of changes and the blocks forgotten.
#include "project/project_state/state_doc.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/locks/locks.hpp"
#include "service/logs/logs.hpp"

namespace rez::project_state {
namespace {

namespace fs = std::filesystem;

// A default state still writes these eight members, while the unset lane, trust, upload, publish,
// stages, verify and markers are left out. The tests compare whole texts, so a change in member
// order or in what is left out shows up here.
constexpr const char* kDefault =
    R"({"currentStep":0,"checks":{},"verdicts":{},"acceptance":{},"purchased":{},"feedback":[],"prompts":[],"updatedAt":""})";

std::string text_state_doc(const ProjectState& s) { return json::to_json(s); }

// A layout v2 project folder: it holds rez.json.
void make_v2(const testing::TempDir& t, const std::string& id) { testing::write_file(t / id / "rez.json", "{}"); }

// Keeps only warnings of the "state" scope, in ring order, so other log traffic in the same
// process cannot disturb a comparison of the list.
std::vector<std::string> state_warnings() {
  std::vector<std::string> out;
  for (const auto& e : logs::ring_snapshot())
    if (e.scope == "state" && e.level == logs::Level::Warn) out.push_back(e.message);
  return out;
}

// Tells whether a file was written between two looks: a replacement by rename shows in the inode
// number, a write in place in the modification time. Equal values mean the file was left alone.
struct Inode {
  ino_t ino = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Inode&) const = default;
};
// A file that cannot be looked at gives the zero pair, so two looks at a missing file compare
// equal. The LL factor keeps the sum in 64 bits: 2 s and 5 ns become 2000000005.
Inode inode_of(const fs::path& p) {
  struct stat sb {};
  if (::stat(p.c_str(), &sb) != 0) return {};
  return {sb.st_ino, sb.st_mtim.tv_sec * 1'000'000'000LL + sb.st_mtim.tv_nsec};
}

TEST(ProjectState, WhatCannotBeReadLoadsAsTheDefault) {
  testing::TempDir t;
  EXPECT_EQ(text_state_doc(load(t.path(), "p1")), kDefault) << "no file yet";
  // The array form is read by position, so [5] sets the first member, currentStep, and leaves the
  // rest at their defaults. A null a11y reads as not set, and a space after the document is
  // accepted. A repeated key is refused rather than the last one winning, and a feedback entry
  // with only an id lacks required members.
  struct Case {
    const char* text;
    const char* loaded;
  } cases[] = {
      {"not json", kDefault},
      {"{", kDefault},
      {"7", kDefault},
      {R"({"lane":"slow","currentStep":3})", kDefault},  // one bad member spoils the whole document
      {R"({"currentStep":3,"currentStep":4})", kDefault},
      {R"({"feedback":[{"id":"f"}]})", kDefault},
      {"[5]", R"({"currentStep":5,"checks":{},"verdicts":{},"acceptance":{},"purchased":{},"feedback":[],"prompts":[],"updatedAt":""})"},
      {R"({"currentStep":2,"verify":{"a11y":null}} )",
       R"({"currentStep":2,"checks":{},"verdicts":{},"acceptance":{},"purchased":{},"feedback":[],"prompts":[],"updatedAt":""})"},
  };
  for (const auto& c : cases) {
    // The folder has no rez.json, so the state file is read as layout v1. Each case overwrites the
    // same file, so load has to read it afresh to give the expected text.
    testing::write_file(t / "p1/state.json", c.text);
    EXPECT_EQ(text_state_doc(load(t.path(), "p1")), c.loaded) << c.text;
  }
}

TEST(ProjectState, AnInvalidIdLoadsTheDefaultAndSavesNothing) {
  testing::TempDir t;
  // These two files are what a careless path join would reach: an empty id leads to the root's own
  // state.json, and "p1/" leads to the one in p1. If either id got through, load would give step
  // 9.
  testing::write_file(t / "state.json", R"({"currentStep":9})");
  testing::write_file(t / "p1/state.json", R"({"currentStep":9})");
  for (const char* bad : {"", "..", "../p1", "P1", "a/b", "p1/"}) {
    EXPECT_EQ(text_state_doc(load(t.path(), bad)), kDefault) << bad;
    auto saved = save(t.path(), bad, ProjectState{});
    ASSERT_FALSE(saved) << bad;
    // The error must equal the one state_path gives, so callers see the same sentence for a bad id
    // whichever function they called.
    EXPECT_EQ(saved.error(), project_state::state_path(t.path(), bad).error()) << bad;
    // The change claims to have changed something, so the failure has to come from the id and not
    // from an idle update.
    EXPECT_FALSE(update(t.path(), bad, [](ProjectState&) { return true; })) << bad;
  }
  EXPECT_EQ(testing::read_file(t / "state.json"), R"({"currentStep":9})");
  EXPECT_EQ(testing::read_file(t / "p1/state.json"), R"({"currentStep":9})");
  // 65 is one past the limit of 64, and the letters themselves are allowed, so only the length
  // rule can refuse it.
  auto too_long = save(t.path(), std::string(65, 'a'), ProjectState{});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "project id must be 1-64 characters, got 65");
}

// Layout v1: the whole record in state.json, pretty, no final line feed,
// stamped with the time of the save.
TEST(ProjectState, LayoutOneKeepsTheWholeRecordInStateJson) {
  testing::TempDir t;
  // The stamp drops the 678 ms and does not round, which would give second 06. Both saves in this
  // test expect this same stamp.
  clock::ManualClock clock(1767323045678);  // 2026-01-02T03:04:05Z
  testing::write_file(t / "old/project.json", "{}");
  ProjectState s;
  s.current_step = 2;
  s.trust_commands = true;
  s.last_upload = UploadRecord{"sketch", "arduino:avr:uno", "/dev/ttyACM0", "t", 1024, std::nullopt};
  // Given out of order on purpose: the set sorts its entries, so the text does not depend on the
  // order in which stages were ticked.
  s.stages_done = {"b", "a"};
  ASSERT_TRUE(save(t.path(), "old", s));
  const std::string text = testing::read_file(t / "old/state.json");
  EXPECT_EQ(text.back(), '}') << "no final line feed";
  EXPECT_TRUE(text.starts_with("{\n  \"currentStep\": 2,\n  \"checks\": {},\n")) << text;
  EXPECT_FALSE(fs::exists(t / "old/.local/machine.json"));
  ProjectState back = load(t.path(), "old");
  EXPECT_EQ(back.updated_at, "2026-01-02T03:04:05Z");
  // save takes the state by value, so `s` still has an empty updated_at. Copying the stamp over
  // lets one comparison cover the whole record.
  s.updated_at = back.updated_at;
  EXPECT_EQ(back, s) << "trust and the upload stay in state.json";
  // In layout v1, state.json is the proper place for trust, so loading it from there must not
  // warn.
  EXPECT_TRUE(state_warnings().empty());

  // A project folder that is not there yet is made.
  ASSERT_TRUE(save(t.path(), "fresh", ProjectState{}));
  // The new folder has no rez.json and so is layout v1. Even a default state gets its stamp on
  // saving.
  EXPECT_EQ(text_state_doc(load(t.path(), "fresh")),
            R"({"currentStep":0,"checks":{},"verdicts":{},"acceptance":{},"purchased":{},"feedback":[],"prompts":[],"updatedAt":"2026-01-02T03:04:05Z"})");
}

// Layout v2: this machine's part lives in .local/machine.json, written only
// when it changed and gone while empty; state.json never holds it.
TEST(ProjectState, LayoutTwoSplitsThisMachinesPartOff) {
  testing::TempDir t;
  make_v2(t, "p1");
  const fs::path machine = t / "p1/.local/machine.json", state = t / "p1/state.json";
  ProjectState s;
  s.trust_commands = true;
  s.stages_done = {"b", "a"};
  ASSERT_TRUE(save(t.path(), "p1", s));
  // The unset upload is left out rather than written as null.
  EXPECT_EQ(testing::read_file(machine), "{\n  \"trustCommands\": true\n}\n");
  const std::string text = testing::read_file(state);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("trustCommands"), std::string::npos) << text;
  EXPECT_NE(text.find("\"stagesDone\": [\n    \"a\",\n    \"b\"\n  ]"), std::string::npos) << text;
  EXPECT_TRUE(load(t.path(), "p1").trust_commands);

  // The same again: machine.json stays as it was, state.json is written.
  const Inode before = inode_of(machine), state_before = inode_of(state);
  // `s` has the same machine part as the file on disk, so that write is skipped. state.json has no
  // such check and is replaced even when the new stamp falls in the same second.
  ASSERT_TRUE(save(t.path(), "p1", s));
  EXPECT_EQ(inode_of(machine), before);
  EXPECT_NE(inode_of(state), state_before);

  // An upload too, then neither: the file goes; again, nothing to remove.
  s.last_upload = UploadRecord{"d", "b", "p", "t", std::nullopt, "h"};
  ASSERT_TRUE(save(t.path(), "p1", s));
  // The unset flash_bytes is left out, while trust from the earlier save stays beside the new
  // upload: the part is written whole, not merged.
  EXPECT_EQ(json::to_json(load_machine(t.path(), "p1")),
            R"({"trustCommands":true,"lastUpload":{"sketchDir":"d","fqbn":"b","port":"p","at":"t","sourceHash":"h"}})");
  EXPECT_EQ(testing::read_file(state).find("lastUpload"), std::string::npos);
  // A default state has neither trust nor an upload, so its machine part is empty and the file is
  // removed. The second save then has to accept that the file is already gone.
  ASSERT_TRUE(save(t.path(), "p1", ProjectState{}));
  EXPECT_FALSE(fs::exists(machine));
  ASSERT_TRUE(save(t.path(), "p1", ProjectState{}));
  EXPECT_FALSE(fs::exists(machine));
  EXPECT_FALSE(load(t.path(), "p1").trust_commands);
}

TEST(ProjectState, LayoutTwoReadsTrustFromThisMachineOnlyAndWarnsOnce) {
  testing::TempDir t;
  // The memory of warned projects and the log ring both outlive a single test. Without clearing
  // them, an earlier warning could silence the one expected here or add to the list.
  reset_trust_warnings();
  logs::clear_ring();
  make_v2(t, "p1");
  make_v2(t, "p2");
  // No state.json but a trusting machine part: the default with trust.
  testing::write_file(t / "p2/.local/machine.json", R"({"trustCommands":true})");
  ProjectState two = load(t.path(), "p2");
  EXPECT_TRUE(two.trust_commands);
  // Trust is taken out again so the rest can be compared with the default text: the machine part
  // brought in nothing else.
  two.trust_commands = false;
  EXPECT_EQ(text_state_doc(two), kDefault);

  // The upload is written by position with its four required members, so the document reads and
  // step 7 is kept. The missing trust and upload below are therefore dropped by the layout rule,
  // not lost to a failed read.
  testing::write_file(t / "p1/state.json", R"({"currentStep":7,"trustCommands":true,"lastUpload":["a","b","c","d"]})");
  // Three loads of the same file must lead to one warning, which the comparison of the whole list
  // below checks.
  for (int i = 0; i < 3; ++i) {
    const ProjectState s = load(t.path(), "p1");
    EXPECT_EQ(s.current_step, 7u);
    EXPECT_FALSE(s.trust_commands) << "no machine.json: not trusted";
    EXPECT_FALSE(s.last_upload) << "the upload is this machine's too";
  }
  ASSERT_TRUE(logs::flush(std::chrono::seconds(5)));
  // The list also shows that p2 caused no warning, since its trust came from machine.json.
  EXPECT_EQ(state_warnings(), std::vector<std::string>{
                                  "p1/state.json says trustCommands: true. Command trust is granted on this machine "
                                  "only (POST /api/projects/p1/lane), so a layout v2 project ignores that key"});
  // An unreadable machine part is the empty one.
  testing::write_file(t / "p2/.local/machine.json", R"({"trustCommands":"yes"})");
  // A string is not a boolean, so the whole part is refused and trust falls back to false,
  // although this project was trusted earlier in the test.
  EXPECT_FALSE(load(t.path(), "p2").trust_commands);
}

TEST(ProjectState, AFailedMachineWriteLeavesStateJsonAsItWas) {
  testing::TempDir t;
  make_v2(t, "p1");
  testing::write_file(t / "p1/state.json", "{\"currentStep\":1}\n");
  // A plain file in the folder's place makes the write fail for every user, root included, which
  // permission bits would not.
  testing::write_file(t / "p1/.local", "a file where the folder goes");
  ProjectState s;
  s.current_step = 5;
  s.trust_commands = true;
  auto saved = save(t.path(), "p1", s);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message.starts_with("write " + (t / "p1/.local/machine.json").string() + ": "))
      << saved.error().message;
  // machine.json is written first, so its failure leaves step 1 in place and step 5 is not stored
  // without the trust that belongs to it.
  EXPECT_EQ(testing::read_file(t / "p1/state.json"), "{\"currentStep\":1}\n");
  // Nothing to write to machine.json: state.json is written.
  s.trust_commands = false;
  // Without trust the machine part is empty, and nothing has to be made or removed under .local,
  // so the blocked folder no longer matters.
  ASSERT_TRUE(save(t.path(), "p1", s));
  EXPECT_EQ(load(t.path(), "p1").current_step, 5u);
}

// Changes go through the project's "state" write lock: a change that
// says it changed nothing writes nothing, and a lock held past the wait
// refuses the change.
TEST(ProjectState, UpdateLoadsChangesAndSavesUnderTheStateLock) {
  testing::TempDir t;
  testing::write_file(t / "p1/project.json", "{}");
  auto ticked = update(t.path(), "p1", [](ProjectState& s) {
    s.checks["b1"] = true;
    return true;
  });
  ASSERT_TRUE(ticked) << ticked.error().message;
  EXPECT_FALSE(ticked->updated_at.empty());
  // The returned state carries the stamp of the save, so it equals what a fresh load gives.
  EXPECT_EQ(load(t.path(), "p1"), *ticked);

  const Inode before = inode_of(t / "p1/state.json");
  // erase finds no such key and returns 0, so the change reports false. update still succeeds and
  // hands back the state, but the file is not touched.
  auto same = update(t.path(), "p1", [](ProjectState& s) { return s.checks.erase("nope") > 0; });
  ASSERT_TRUE(same);
  EXPECT_EQ(inode_of(t / "p1/state.json"), before);

  // The limit is shared by the whole process: it is shortened so the refusal comes quickly, and
  // the old value is put back below.
  const auto old = locks::set_wait_limit(std::chrono::milliseconds(50));
  std::atomic<bool> held{false}, done{false};
  // `held` is set only once the lock is taken, so the update below cannot get in first. The lock
  // is released when `done` ends the loop and the lambda returns.
  std::thread holder([&] {
    auto lock = locks::write_lock_waiting(t.path(), "p1", "state");
    held = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto refused = update(t.path(), "p1", [](ProjectState& s) {
    s.current_step = 9;
    return true;
  });
  done = true;
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  holder.join();
  locks::set_wait_limit(old);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(locks::is_refusal(refused.error().message)) << refused.error().message;
  EXPECT_EQ(load(t.path(), "p1").current_step, 0u);
}

// The checks and verdicts of removed blocks go; look-alike keys stay.
TEST(ProjectState, ForgetBlocksDropsTheirChecksAndVerdicts) {
  testing::TempDir t;
  testing::write_file(t / "p1/state.json",
                      R"({"currentStep":1,"checks":{"b1":true,"b2":true,"b1:item-3":true,"b10":true,"b1x:y":true},)"
                      R"("verdicts":{"b1":"pass","b2:z":"fail","b10":"pass"}})");
  // For checks, "b1:item-3" goes because ':' follows the id, while "b10" and "b1x:y" stay because
  // another character does. Verdicts need the exact id, so "b2:z" stays.
  const std::vector<std::string> gone = {"b1", "b2"};
  ASSERT_TRUE(forget_blocks(t.path(), "p1", gone));
  const ProjectState s = load(t.path(), "p1");
  EXPECT_EQ(json::write(json::to_value(s.checks)), R"({"b10":true,"b1x:y":true})");
  EXPECT_EQ(json::write(json::to_value(s.verdicts)), R"({"b10":"pass","b2:z":"fail"})");
  EXPECT_EQ(s.current_step, 1u);
  EXPECT_EQ(testing::read_file(t / "p1/state.json").back(), '}') << "written as every layout v1 save is";

  // Nothing to forget: no document is written.
  ASSERT_TRUE(forget_blocks(t.path(), "p2", gone));
  EXPECT_FALSE(fs::exists(t / "p2/state.json"));
  testing::write_file(t / "p3/state.json", "{");
  // The damaged file loads as the default, which has no entries to drop, so nothing is saved over
  // it.
  ASSERT_TRUE(forget_blocks(t.path(), "p3", gone));
  EXPECT_EQ(testing::read_file(t / "p3/state.json"), "{") << "a damaged document is not overwritten";
  // An invalid id is a failure, not a case of nothing to forget.
  EXPECT_FALSE(forget_blocks(t.path(), "../p1", gone));
}

}  // namespace
}  // namespace rez::project_state
