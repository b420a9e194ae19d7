/*
 * Exercises the change store through its public functions and checks the results on disk: day
 * logs, session indexes and blobs. The fixture gives each store test its own temporary project and
 * an empty index cache, so a test chooses whether an append meets a cached index or reads the file
 * again. Most tests append, alter or remove files as a crashed writer would leave them, then
 * append again and compare bytes. The durability test swaps in a recording file system, and the
 * kill test forks real writers. The last two tests need no store and cover text redaction and
 * secret paths.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <random>
#include <set>

#include "seats/agent_changes/store.hpp"
#include "base/filesys/faulty.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/json/record.hpp"
#include "base/testing/testing.hpp"

namespace ac = rez::agent_changes;
namespace fs = std::filesystem;
namespace json = rez::json;

namespace {

constexpr std::int64_t kDay = 1767225600000;  // 2026-01-01T00:00:00Z

// Leaves content, ts_ms and turn unset, so a plain input carries no patch text and gets its time
// from the now_ms of the append. Tests set only the fields they are about.
ac::ChangeInput input(std::string session, std::string key, std::string path = "a.txt") {
  ac::ChangeInput in;
  in.session = std::move(session);
  in.key = std::move(key);
  in.path = std::move(path);
  in.cli = "claude";
  in.agent = "a1";
  in.tool = "Write";
  return in;
}

class ChangeStore : public ::testing::Test {
 protected:
  rez::testing::TempDir dir;
  fs::path store() const { return ac::store_root(dir / "p1"); }
  // The index cache belongs to the process, not to a store object, so what an earlier test cached
  // has to be dropped before the next one starts.
  void SetUp() override { ac::forget_cached_indexes(); }
};

TEST_F(ChangeStore, AppendNumbersStoresOnceAndIsIdempotent) {
  auto in = input("s1", "k1");
  in.content = "x\n";
  auto e = ac::append_event(store(), in, kDay);
  // Two layers are checked here and below: the Result says whether the append failed, the optional
  // inside it whether an event was written. A recorded key is a success holding nothing, so
  // EXPECT_FALSE(*append) means "already recorded" and EXPECT_FALSE(append) means an error.
  ASSERT_TRUE(e && *e) << (e ? "" : e.error().message);
  EXPECT_EQ((*e)->seq, 1u);
  EXPECT_EQ((*e)->patch_state, ac::PatchState::Stored);
  // The input's ts_ms is 0, so the event takes now_ms, and that time also picks the day log
  // 2026/01/01.jsonl.
  EXPECT_EQ((*e)->ts, "2026-01-01T00:00:00Z");
  const fs::path day = store() / "2026/01/01.jsonl";
  const std::string line = rez::testing::read_file(day);
  EXPECT_EQ(line, json::write(json::to_value(**e)) + "\n");
  // Pins the member order and the derived work name, which joins the agent "a1" and the session
  // "s1" into "work-a1-s1".
  EXPECT_NE(line.find(R"("v":1,"session":"s1","seq":1,"ts":"2026-01-01T00:00:00Z","ts_ms":1767225600000,"cli":"claude","agent":"a1","work":"work-a1-s1","tool":"Write","path":"a.txt","op":"edit","adds":0,"dels":0,"patch_ref":")"),
            std::string::npos)
      << line;
  EXPECT_TRUE(fs::exists(*ac::blob_path(store(), *(*e)->patch_ref)));
  // Again: nothing new, from the cache and from the file.
  auto again = ac::append_event(store(), in, kDay);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // The append before this was answered with the index cached; with the cache dropped, the next
  // one has to find k1 in the index file.
  ac::forget_cached_indexes();
  EXPECT_FALSE(*ac::append_event(store(), in, kDay));
  EXPECT_EQ(rez::testing::read_file(day), line);
  // Same text, other key: one blob for both.
  auto in2 = input("s1", "k2\tx");
  in2.content = "x\n";
  auto e2 = ac::append_event(store(), in2, kDay);
  EXPECT_EQ((*e2)->seq, 2u);
  // Index fields are separated by tabs, so a tab inside a key is turned into a space. The cleaned
  // key is the one that counts: appending "k2 x" afterwards is a repeat.
  EXPECT_EQ((*e2)->key, "k2 x");
  EXPECT_EQ((*e2)->patch_ref, (*e)->patch_ref);
  EXPECT_FALSE(*ac::append_event(store(), input("s1", "k2 x"), kDay));
  // One input for each outcome: k1 is recorded already, k3 is new, and the empty key is refused
  // without stopping the batch.
  auto batch = ac::append_batch(store(), {input("s1", "k1"), input("s1", "k3"), input("s1", "")}, kDay);
  EXPECT_EQ(batch.written.size(), 1u);
  EXPECT_EQ(batch.already, 1u);
  EXPECT_EQ(batch.errors, (std::vector<std::string>{"a.txt: a change event needs a session, a key and a path"}));
}

// A blob is on disk, and named in its folder, before the line that names
// it: its bytes are flushed, renamed into place and the folder flushed (the
// folder's parent too when the folder is new). A blob that cannot be
// flushed appends nothing and leaves no temporary file.
TEST_F(ChangeStore, ANewBlobAndItsFolderAreFlushedBeforeTheLineNamingIt) {
  namespace filesys = rez::filesys;
  const std::string day_log = (store() / "2026/01/01.jsonl").string();
  auto in = input("s1", "k1");
  in.content = "x\n";
  auto first = ac::append_event(store(), in, kDay);
  ASSERT_TRUE(first && *first);
  const fs::path blob = *ac::blob_path(store(), *(*first)->patch_ref);
  // Removing the blob and its folder makes the next append of the same text create both again,
  // although an earlier event already names that hash.
  fs::remove(blob);
  fs::remove(blob.parent_path());
  ac::forget_cached_indexes();

  // The order of the passes matters: the first recreates the folder, which the second then finds
  // in place with only the blob removed.
  for (const bool folder_there : {false, true}) {
    SCOPED_TRACE(folder_there ? "the folder was there" : "a new folder");
    filesys::FaultyFileSystem faulty;
    filesys::Installed installed(faulty);
    // Each pass needs a key of its own, since a recorded key would end the append before any blob
    // is written.
    auto again = input("s1", folder_there ? "k3" : "k2");
    again.content = "x\n";
    if (folder_there) fs::remove(blob);
    ASSERT_TRUE(*ac::append_event(store(), again, kDay));
    const std::vector<std::string> log = faulty.log();
    // The temporary file's name isn't known here, so the rename is found by its target.
    const auto renamed = std::find_if(log.begin(), log.end(), [&](const std::string& l) {
      return l.starts_with("rename ") && l.ends_with(" -> " + blob.string());
    });
    ASSERT_NE(renamed, log.end()) << ::testing::PrintToString(log);
    // What is logged after the rename must be exactly the folder opens: the blob's folder, then
    // its parent if the folder is new.
    std::vector<std::string> after(renamed + 1, log.end());
    std::vector<std::string> want{"open " + blob.parent_path().string()};
    if (!folder_there) want.push_back("open " + blob.parent_path().parent_path().string());
    EXPECT_EQ(after, want);
    // A new folder gives 2 + 1 = 3 flushes, an existing one 1 + 1 = 2.
    EXPECT_EQ(faulty.calls(filesys::Op::Fsync), want.size() + 1) << "the blob's bytes, then each folder";
  }

  const std::string before = rez::testing::read_file(day_log);
  {
    filesys::FaultyFileSystem faulty;
    filesys::Installed installed(faulty);
    faulty.fail(filesys::Op::Fsync, 1, EIO);
    auto broken = input("s1", "k4");
    // The text has to be new to the store: "x\n" has its blob already, so it would not show what a
    // failed flush of a new blob does.
    broken.content = "w\n";
    auto e = ac::append_event(store(), broken, kDay);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().message.starts_with("write ")) << e.error().message;
    EXPECT_NE(e.error().message.find("Input/output error"), std::string::npos) << e.error().message;
  }
  EXPECT_EQ(rez::testing::read_file(day_log), before) << "nothing appended";
  for (const auto& f : fs::recursive_directory_iterator(store() / "blobs"))
    EXPECT_FALSE(f.path().filename().string().ends_with(".tmp")) << f.path();
}

TEST_F(ChangeStore, PatchStatesTurnsAndRefusals) {
  struct Case {
    std::string content;
    ac::PatchState state;
  };
  // The scan for a zero byte covers the first 8192 bytes (kBinaryScan). Index 8191 is the last
  // byte inside it, index 8192 the first one past it.
  std::string zero_at_8191(8192, 'a');
  zero_at_8191[8191] = '\0';
  std::string zero_at_8192(9000, 'a');
  zero_at_8192[8192] = '\0';
  // The last two cases sit on either side of kPatchCap: 262144 bytes are still stored, one more is
  // too large.
  const Case cases[] = {{zero_at_8191, ac::PatchState::Binary},
                        {zero_at_8192, ac::PatchState::Stored},
                        {std::string(262144, 'b'), ac::PatchState::Stored},
                        {std::string(262145, 'b'), ac::PatchState::TooLarge}};
  int n = 0;
  for (const auto& c : cases) {
    auto in = input("s2", "k" + std::to_string(++n));
    in.content = c.content;
    auto e = ac::append_event(store(), in, kDay);
    ASSERT_TRUE(e && *e);
    EXPECT_EQ((*e)->patch_state, c.state) << n;
    // Binary and oversized changes are still logged as events, but without a reference to a blob.
    EXPECT_EQ((*e)->patch_ref.has_value(), c.state == ac::PatchState::Stored) << n;
  }
  // Turns from prompt ids; an explicit turn writes no prompt line.
  std::vector<std::uint32_t> turns;
  for (const char* p : {"pa", "pb", "pa"}) {
    // The count in the key keeps the two "pa" inputs apart ("tpa0" and "tpa2"), so the second is
    // written and shows that a known prompt gets its old turn back.
    auto in = input("s3", std::string("t") + p + std::to_string(turns.size()));
    in.prompt_id = p;
    turns.push_back(*(*ac::append_event(store(), in, kDay))->turn);
  }
  EXPECT_EQ(turns, (std::vector<std::uint32_t>{1, 2, 1}));
  auto explicit_turn = input("s3", "tx");
  explicit_turn.turn = 9;
  explicit_turn.prompt_id = "pc";
  EXPECT_EQ(*(*ac::append_event(store(), explicit_turn, kDay))->turn, 9u);
  const std::string idx = rez::testing::read_file(ac::index_path(store(), "s3"));
  EXPECT_EQ(idx.find("p\tpc"), std::string::npos);

  EXPECT_EQ(ac::append_event(store(), input("", "k"), kDay).error().message,
            "a change event needs a session, a key and a path");
  auto huge = input("s4", "k");
  // The model alone is longer than kLineCap (16384), so the event's line cannot fit and the append
  // is refused.
  huge.model = std::string(17000, 'm');
  EXPECT_TRUE(ac::append_event(store(), huge, kDay).error().message.starts_with("change event for a.txt is "));
  // A hash is accepted in lowercase hex only, so one blob cannot be named by two spellings.
  EXPECT_FALSE(ac::blob_path(store(), std::string(64, 'A')));
  EXPECT_TRUE(ac::blob_path(store(), std::string(64, 'a')));
}

TEST_F(ChangeStore, RefusesLinksAndWritesNothingThroughThem) {
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(store().parent_path());
  fs::create_directory_symlink(dir / "elsewhere", store());
  auto e = ac::append_event(store(), input("s1", "k1"), kDay);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, store().string() + " is a symbolic link: the change store is not written through one");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  fs::remove(store());
  fs::create_directories(store());
  // This time the store is a real folder and the link sits one level down. The input has no
  // content, so the link is refused even when no blob would be written.
  fs::create_directory_symlink(dir / "elsewhere", store() / "blobs");
  EXPECT_FALSE(ac::append_event(store(), input("s1", "k1"), kDay));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// Hand-written index lines show which ones count. "+4" is read as 4, while "-1", "5x", the "kk"
// line and the unfinished last line are passed over.
TEST_F(ChangeStore, IndexLinesDaysAndTornTails) {
  rez::testing::write_file(ac::index_path(store(), "s5"),
                           "k\tk1\t+4\nk\tk2\t-1\nk\tk3\t5x\nkk\tk4\t9\np\tpa\t3\nk\tk5\t7");  // the last is torn
  auto in = input("s5", "k1");
  EXPECT_FALSE(*ac::append_event(store(), in, kDay));
  auto fresh = input("s5", "k5");
  fresh.prompt_id = "pb";
  auto e = ac::append_event(store(), fresh, kDay);
  // The highest number that counts is 4, so the next is 5. The unfinished line's 7 is not used,
  // and its key k5 is still free.
  EXPECT_EQ((*e)->seq, 5u);
  // "pb" is a new prompt and the highest known turn is 3, from "pa".
  EXPECT_EQ(*(*e)->turn, 4u);
  // The torn line was ended before the new ones.
  const auto lines = rez::testing::read_lines(ac::index_path(store(), "s5"));
  EXPECT_EQ(lines[5], "k\tk5\t7");
  // Day files: only well-named ones count.
  for (const char* p : {"2026/01/02.jsonl", "2026/1/03.jsonl", "2026/02/4.jsonl", "2026/02/05.json", "2025/12/31.jsonl"})
    rez::testing::write_file(store() / p, "");
  std::filesystem::create_directories(store() / "2026/02/07.jsonl");  // a folder is no day log
  // The days come back oldest first, whatever order the files were made in. 2026/01/01 is there
  // from the append above.
  EXPECT_EQ(ac::list_days(store()), (std::vector<std::string>{"2025/12/31", "2026/01/01", "2026/01/02"}));
  for (const auto& [name, day] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"07.jsonl", "07"}, {"7.jsonl", std::nullopt}, {"07.json", std::nullopt}, {"007.jsonl", std::nullopt},
           {"0a.jsonl", std::nullopt}, {"07.jsonlx", std::nullopt}, {".jsonl", std::nullopt}})
    EXPECT_EQ(ac::day_of_log(name), day) << name;
  // A torn day-log line is ended before the next event's.
  rez::testing::write_file(store() / "2026/01/01.jsonl",
                           rez::testing::read_file(store() / "2026/01/01.jsonl") + "{\"v\":1,\"sess");
  ASSERT_TRUE(*ac::append_event(store(), input("s5", "k6"), kDay));
  // Had the new event been joined to the unfinished text, the last line would not parse.
  const auto day = rez::testing::read_lines(store() / "2026/01/01.jsonl");
  EXPECT_TRUE(json::parse(day.back()).has_value());
}

TEST_F(ChangeStore, PastTheCachedKeysTheIndexIsReadAgain) {
  std::string idx;
  idx.reserve(4u << 20);
  // Fills the index with exactly kCachedKeys keys, k0 with number 1 up to k199999 with number
  // 200000. "late" then lies one past what is cached.
  for (std::size_t i = 0; i < ac::kCachedKeys; ++i) idx += "k\tk" + std::to_string(i) + "\t" + std::to_string(i + 1) + "\n";
  idx += "k\tlate\t" + std::to_string(ac::kCachedKeys + 1) + "\n";
  rez::testing::write_file(ac::index_path(store(), "big"), idx);
  EXPECT_FALSE(*ac::append_event(store(), input("big", "late"), kDay));
  EXPECT_FALSE(*ac::append_event(store(), input("big", "k7"), kDay));
  auto fresh = ac::append_event(store(), input("big", "new"), kDay);
  ASSERT_TRUE(fresh && *fresh);
  // Numbering goes on from the whole file, not from the cached part: "late" holds 200001, so "new"
  // gets 200002.
  EXPECT_EQ((*fresh)->seq, ac::kCachedKeys + 2);
  // A key appended past the cache limit must be found again as well.
  EXPECT_FALSE(*ac::append_event(store(), input("big", "new"), kDay));
}

// A writer killed at random points, then the same input replayed: every
// whole line reads and each key is in the log once.
// A writer that ended after the day line and before its index entry left
// only its intent line: the next process finds the event in the day log
// whatever characters the key holds, and does not write it twice.
TEST_F(ChangeStore, AnEventWithoutItsIndexEntryIsFoundByItsIntent) {
  // Apart from the first, these keys hold characters that JSON may write escaped, so searching the
  // day log for the raw key could miss them.
  const std::string keys[] = {"plain-key", "say \"hi\"", "back\\slash", "caf\u00e9 \u2603", "ctl\x01key"};
  for (const std::string& key : keys) {
    // The loop variable is a reference into the array, so the subtraction gives the key's index
    // and each key has its own session.
    const std::string session = "intent-" + std::to_string(&key - keys);
    ASSERT_TRUE(ac::append_event(store(), input(session, key), kDay).value().has_value()) << key;
    const fs::path idx = ac::index_path(store(), session);
    std::string kept;
    // Dropping just the "k" lines leaves the index as a writer would that stopped between the day
    // line and its key entry.
    for (const auto& line : rez::testing::read_lines(idx))
      if (!line.starts_with("k\t")) kept += line + "\n";
    rez::testing::write_file(idx, kept);
    ac::forget_cached_indexes();
    const std::string day = rez::testing::read_file(store() / "2026/01/01.jsonl");
    auto again = ac::append_event(store(), input(session, key), kDay);
    ASSERT_TRUE(again) << key;
    EXPECT_FALSE(again->has_value()) << key;
    EXPECT_EQ(rez::testing::read_file(store() / "2026/01/01.jsonl"), day) << key;
  }
}

// Six writers in turn are killed at a random moment, then one full replay has to fill the gaps
// without repeating a key or a number.
TEST_F(ChangeStore, WriterKilledAtRandomThenReplayedKeepsEachKeyOnce) {
  constexpr int kKeys = 300;
  auto write_all = [&] {
    for (int i = 0; i < kKeys; ++i) {
      auto in = input("sk", "key-" + std::to_string(i), "f" + std::to_string(i % 7) + ".txt");
      // 300 keys share 11 texts, so most appends name a blob that may already be there, perhaps
      // from a killed writer.
      in.content = "content " + std::to_string(i % 11) + "\n";
      (void)ac::append_event(store(), in, kDay);
    }
  };
  // The fixed seed repeats the same delays on each run; where a kill lands still depends on the
  // machine.
  std::mt19937 rng(7);
  for (int round = 0; round < 6; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it runs neither the fixture's cleanup nor the test
    // runner's exit code, which belong to the parent.
    if (pid == 0) {
      write_all();
      ::_exit(0);
    }
    ::usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, 40000)(rng)));
    ::kill(pid, SIGKILL);
    // Waiting for the child before the next round keeps it to one writer at a time.
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ac::forget_cached_indexes();
  write_all();
  std::map<std::string, int> seen;
  std::set<std::uint64_t> seqs;
  for (const auto& line : rez::testing::read_lines(store() / "2026/01/01.jsonl")) {
    auto v = json::parse(line);
    if (!v) continue;  // a torn line, ended by the next writer
    auto e = json::from_value<ac::AgentChange>(*v);
    ASSERT_TRUE(e) << line;
    ++seen[e->key];
    // Numbers must be unique within the session; gaps are not checked for.
    EXPECT_TRUE(seqs.insert(e->seq).second) << line;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kKeys));
  for (const auto& [k, n] : seen) EXPECT_EQ(n, 1) << k;
}

}  // namespace

namespace {

// A diff is cleared whole and line by line: a token on a "+" line is masked
// with the marker kept, also in a diff too long to be scanned whole, and the
// lines stay as they were (CR inside its line, the final empty line).
TEST(AgentChangeRedaction, EachDiffLineIsClearedOnItsOwnAndKeepsItsMarker) {
  namespace ac = rez::agent_changes;
  const std::string token = "ghp_" + std::string("aB3dE5gH7jK9mN1pQ3sT5vW7yZ9bC1dE3f");
  EXPECT_EQ(ac::redact_change_text("--- a/x\n+++ b/x\n@@ -1 +1 @@\n-old\n+key " + token + "\r\n \n"),
            "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-old\n+key [redacted by REZ]\r\n \n");
  EXPECT_EQ(ac::redact_change_text("+" + token), "+[redacted by REZ]");
  // The filler line has to come back unchanged, and the token after it must still be masked by the
  // line-by-line pass.
  const std::string filler(450'000, 'a');
  const std::string big = "+" + filler + "\n+" + token + "\n";
  const std::string out = ac::redact_change_text(big);
  EXPECT_EQ(out.find(token), std::string::npos);
  EXPECT_EQ(out, "+" + filler + "\n+[redacted by REZ]\n");
  EXPECT_EQ(ac::redact_change_text(""), "");
}

TEST(AgentChangeRedaction, SecretPathsWithEitherSeparator) {
  namespace ac = rez::agent_changes;
  // Backslash paths need their own cases: on POSIX a backslash is an ordinary character in a file
  // name, so std::filesystem would not split them.
  const std::pair<const char*, bool> cases[] = {
      {"C:\\Users\\ann\\.ssh\\id_ed25519", true}, {"/home/ann/.ssh/id_ed25519", true}, {"app\\.env", true},
      {"src\\main.cpp", false},                   {"README.md", false},
  };
  for (const auto& [path, secret] : cases) EXPECT_EQ(ac::is_secret_path(path), secret) << path;
}

}  // namespace
