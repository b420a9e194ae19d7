// The one road of a change: lock, load, change, save, one changelog entry.
// Writers at once (threads, and processes on a folder store) lose nothing;
// a writer killed mid-stream leaves documents and changelog lines that parse.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "project/changelog/changelog.hpp"
#include "project/locks/locks.hpp"
#include "project/project_store/project.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;

// Selects the store format while the object lives, so it must be declared before the project is
// made. Child processes started meanwhile inherit the variable through the environment. The
// destructor unsets it and does not bring back an earlier value.
struct Format {
  explicit Format(const char* v) { rez::env::set_process("REZ_STORE_FORMAT", v); }
  ~Format() { rez::env::unset_process("REZ_STORE_FORMAT"); }
};

// Saves directly and not through edit, so the changelog still counts 0 entries when a test makes
// its first change.
void make_project_edit(const fs::path& root, const std::string& id) {
  project::Project p;
  p.meta.id = id;
  p.meta.title = "T";
  ASSERT_TRUE(project::save(root, p));
}

project::Step step(const std::string& id) {
  project::Step s;
  s.id = id;
  s.title = id;
  return s;
}

// Eight writers, each owning one meta key, each adding its own steps.
using Setter = void (*)(project::Meta&, const std::string&);
// Indexed by writer number, in the same order as `keys` in check_all_survived; a setter moved here
// must move there too, or the check compares the wrong field. The lambdas capture nothing, which
// lets them convert to plain function pointers.
const Setter kSetters[8] = {
    [](project::Meta& m, const std::string& v) { m.summary = v; },
    [](project::Meta& m, const std::string& v) { m.badge_color = v; },
    [](project::Meta& m, const std::string& v) { m.working_dir = v; },
    [](project::Meta& m, const std::string& v) { m.code_folder = v; },
    [](project::Meta& m, const std::string& v) { m.docs_folder = v; },
    [](project::Meta& m, const std::string& v) { m.preview_url = v; },
    [](project::Meta& m, const std::string& v) { m.memory_bank = v; },
    [](project::Meta& m, const std::string& v) { m.component_library = v; },
};

// Makes one change whose traces name their maker: writer 3 with i = 7 sets code_folder to "w3-7"
// and adds step "stp_w3-7". The writer must be 0 to 7, as it indexes kSetters unchecked.
Result<project::Project> one_edit(const fs::path& root, const std::string& id, int writer, int i) {
  const std::string value = "w" + std::to_string(writer) + "-" + std::to_string(i);
  return project::edit(root, id, "step_add", [&](project::Project& p) -> Result<json::Value> {
    kSetters[writer](p.meta, value);
    p.steps.push_back(step("stp_" + value));
    return json::Value(json::Object{{"stepId", "stp_" + value}});
  });
}

// Expects `each` edits from every writer numbered 0 to writers - 1, on a project that had no steps
// or entries before. Pass `plain` for format "1", whose entries are told apart by seq; otherwise
// they are told apart by id.
void check_all_survived(const fs::path& root, const std::string& id, int writers, int each, bool plain) {
  auto p = project::get(root, id);
  ASSERT_TRUE(p) << p.error().message;
  // A set counts distinct ids, so a step stored twice cannot make up for a lost one: 8 writers
  // with 12 edits must leave 96.
  std::set<std::string> steps;
  for (const auto& s : p->steps) steps.insert(s.id);
  EXPECT_EQ(steps.size(), static_cast<std::size_t>(writers * each));
  const project::Meta& m = p->meta;
  const std::optional<std::string> keys[8] = {m.summary,     m.badge_color, m.working_dir, m.code_folder,
                                              m.docs_folder, m.preview_url, m.memory_bank, m.component_library};
  // Each key has a single writer, so it must hold that writer's last value: with each = 12, writer
  // 2 leaves "w2-11" in working_dir. An older value would mean another writer saved over it from a
  // stale load. With 4 writers, keys 4 to 7 are not looked at.
  for (int w = 0; w < writers; ++w)
    EXPECT_EQ(keys[w], "w" + std::to_string(w) + "-" + std::to_string(each - 1)) << "key of writer " << w;
  auto entries = changelog::read_all(root, id);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), static_cast<std::size_t>(writers * each));
  std::set<std::string> distinct;
  for (const auto& e : *entries)
    distinct.insert(plain ? std::to_string(e.find("seq")->as_uint()) : e.find("id")->as_string());
  EXPECT_EQ(distinct.size(), entries->size()) << "one entry per change, each its own seq or id";
  // In the plain format the seq is also the entry's place, counted from 0, so a gap or a swapped
  // pair fails here.
  if (plain)
    for (std::size_t i = 0; i < entries->size(); ++i) EXPECT_EQ((*entries)[i].find("seq")->as_uint(), i);
}

TEST(ProjectEdit, EightWritersAtOnceLoseNothingInBothLayouts) {
  for (const char* format : {"1", "2"}) {
    SCOPED_TRACE(std::string("format ") + format);
    Format f(format);
    testing::TempDir t;
    make_project_edit(t.path(), "p");
    constexpr int kEach = 12;
    std::vector<std::thread> threads;
    // `w` is captured by value because the loop goes on changing it while the threads run; the
    // rest is shared by reference and outlives them, since they are joined below.
    for (int w = 0; w < 8; ++w)
      threads.emplace_back([&, w] {
        for (int i = 0; i < kEach; ++i) {
          auto r = one_edit(t.path(), "p", w, i);
          ASSERT_TRUE(r) << r.error().message;
        }
      });
    for (auto& th : threads) th.join();
    check_all_survived(t.path(), "p", 8, kEach, std::string(format) == "1");
  }
}

TEST(ProjectEdit, AFailedChangeOrATakenLockChangesNothing) {
  for (const char* format : {"1", "2"}) {
    SCOPED_TRACE(std::string("format ") + format);
    Format f(format);
    testing::TempDir t;
    make_project_edit(t.path(), "p");
    const std::string before = testing::read_file(t / "p/project.json");
    // The title is changed before the refusal on purpose: the file comparison below then shows
    // that the altered copy was dropped, and not merely that nothing was altered.
    auto refused = project::edit(t.path(), "p", "meta_update", [](project::Project& p) -> Result<json::Value> {
      p.meta.title = "changed";
      return fail("centerWidth '19' must be a percentage between 20 and 90");
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "centerWidth '19' must be a percentage between 20 and 90");

    // A short limit makes the blocked edit give up after about 50 ms; the former limit is put back
    // once the attempt is over.
    auto prev = locks::set_wait_limit(std::chrono::milliseconds(50));
    // Starts as a failure with another sentence, so the "nothing was changed" check below can only
    // pass if the thread really ran its edit.
    Result<project::Project> blocked = fail("not run");
    {
      // The lock is held by this thread while a second one tries to edit. The join stays inside
      // the block so that the lock outlasts the whole attempt.
      auto held = locks::write_lock_waiting(t.path(), "p", "project");
      ASSERT_FALSE(held.refused());
      std::thread other([&] { blocked = one_edit(t.path(), "p", 0, 0); });
      other.join();
    }
    locks::set_wait_limit(prev);
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().message.find("nothing was changed"), std::string::npos) << blocked.error().message;
    EXPECT_EQ(testing::read_file(t / "p/project.json"), before);
    // Neither the refused change nor the blocked one may leave an entry.
    EXPECT_EQ(*changelog::count(t.path(), "p"), 0u);

    // "ghost" is a valid id with no project behind it, so the edit fails at the load; trying must
    // not create its folder. "Bad" fails earlier, at the id check.
    EXPECT_FALSE(project::edit(t.path(), "ghost", "x", [](project::Project&) -> Result<json::Value> {
      return json::Value();
    }));
    EXPECT_FALSE(fs::exists(t / "ghost"));
    EXPECT_EQ(project::edit(t.path(), "Bad", "x", [](project::Project&) -> Result<json::Value> { return json::Value(); })
                  .error()
                  .message,
              "project id 'Bad' may only contain lowercase letters, digits, '-' and '_'");

    // Succeeds only if the failed attempts released their locks. Its seq of 0 below shows that
    // they used up no number either.
    auto ok = project::edit(t.path(), "p", "meta_update", [](project::Project& p) -> Result<json::Value> {
      p.meta.title = "Demo 2";
      return json::Value(json::Object{{"title", "Demo 2"}});
    });
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->meta.title, "Demo 2");
    auto last = changelog::tail(t.path(), "p", 1);
    ASSERT_EQ(last->size(), 1u);
    EXPECT_EQ((*last)[0].find("tool")->as_string(), "meta_update");
    EXPECT_EQ((*last)[0].find("seq")->as_uint(), 0u);
  }
}

// ---------------------------------------------------------------- processes

// The child side: this test binary run again with REZ_EDIT_CHILD set edits
// the project until it is told to stop (a count) or killed.
TEST(ProjectEditChild, Writer) {
  const char* root = std::getenv("REZ_EDIT_CHILD");
  if (!root) GTEST_SKIP() << "runs only as the child of the process tests";
  const int writer = std::atoi(std::getenv("REZ_EDIT_WRITER"));
  const int count = std::atoi(std::getenv("REZ_EDIT_COUNT"));
  // A count of 0 loops without end, for the test that kills the child; a positive count ends the
  // child normally.
  for (int i = 0; count == 0 || i < count; ++i) {
    auto r = one_edit(root, "p", writer, i);
    ASSERT_TRUE(r) << r.error().message;
  }
}

// Forks, then replaces the child with a fresh run of this same binary, filtered to the Writer
// test. The variables are set after the fork, so the parent's environment stays as it was and its
// own run skips that test. If exec fails, _exit(127) ends the child without running the parent's
// exit handlers, and a caller that checks the exit status sees it.
pid_t start_child(const fs::path& root, int writer, int count) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    rez::env::set_process("REZ_EDIT_CHILD", root.c_str());
    rez::env::set_process("REZ_EDIT_WRITER", std::to_string(writer).c_str());
    rez::env::set_process("REZ_EDIT_COUNT", std::to_string(count).c_str());
    ::execl("/proc/self/exe", "child", "--gtest_filter=ProjectEditChild.Writer", nullptr);
    ::_exit(127);
  }
  return pid;
}

// Threads share one process, so this covers what they can't: the lock has to hold between separate
// processes too. Four children with 10 edits each must leave 40 steps and 40 entries.
TEST(ProjectEdit, WriterProcessesOnOneFolderStoreLoseNothing) {
  Format f("2");
  testing::TempDir t;
  make_project_edit(t.path(), "p");
  constexpr int kEach = 10;
  std::vector<pid_t> kids;
  for (int w = 0; w < 4; ++w) kids.push_back(start_child(t.path(), w, kEach));
  for (pid_t k : kids) {
    int status = 0;
    ::waitpid(k, &status, 0);
    // A failed assertion in the child makes its test run exit non-zero, which is how it is
    // reported here.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  check_all_survived(t.path(), "p", 4, kEach, false);
}

// Every line of a changelog parses but perhaps the last, which has no newline.
void check_lines(const fs::path& file) {
  const std::string text = testing::read_file(file);
  std::size_t at = 0, bad = 0, lines = 0;
  // Walks the text line by line. For "{}\n" the newline is at 2, so `at` becomes 3, the text's
  // size, and the loop ends without counting an empty last line. A tail without a newline is taken
  // whole and ends the loop by the break.
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    const std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    ++lines;
    if (!json::parse(line)) {
      ++bad;
      EXPECT_EQ(nl, std::string::npos) << "only a torn last line may fail to parse: " << line;
    }
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  EXPECT_LE(bad, 1u);
  EXPECT_GT(lines, 0u);
}

TEST(ProjectEdit, AKilledWriterLeavesDocumentsAndLinesThatParse) {
  for (const char* format : {"1", "2"}) {
    SCOPED_TRACE(std::string("format ") + format);
    const bool plain = std::string(format) == "1";
    Format f(format);
    testing::TempDir t;
    make_project_edit(t.path(), "p");
    for (int round = 0; round < 6; ++round) {
      // Counted afresh each round because the log keeps growing; the wait below looks for three
      // entries beyond it, for at most 500 sleeps of 10 ms.
      const std::uint64_t before = *changelog::count(t.path(), "p");
      const pid_t kid = start_child(t.path(), round % 8, 0);
      // Killed once it is writing: after its first entries, at a varying moment.
      for (int wait = 0; wait < 500 && *changelog::count(t.path(), "p") < before + 3; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Moves the kill by 0, 7, 14 and up to 35 ms over the six rounds, so that it lands at
      // different points of an edit.
      std::this_thread::sleep_for(std::chrono::milliseconds(7 * round));
      ::kill(kid, SIGKILL);
      // Reaping the child makes sure it is gone before its files are read.
      int status = 0;
      ::waitpid(kid, &status, 0);
      ASSERT_TRUE(project::get(t.path(), "p")) << "the document parses after the kill";
      // The plain format keeps one changelog.jsonl; the other keeps its log in the log folder,
      // where the loop takes the path of the file it visits last.
      fs::path log = t / "p/changelog.jsonl";
      if (!plain)
        for (const auto& e : fs::directory_iterator(t / "p/log")) log = e.path();
      check_lines(log);
      // The next append starts a line of its own and parses.
      auto r = one_edit(t.path(), "p", 0, 1000 + round);
      ASSERT_TRUE(r) << r.error().message;
      const std::string text = testing::read_file(log);
      ASSERT_TRUE(text.ends_with("\n"));
      // Starting at size - 2 steps over the final newline, so the search finds the one before the
      // last line. In "a\nb\n", of size 4, it starts at 2, finds 1, and the last line begins at 2.
      // With a single line nothing is found and the text is taken from 0.
      const std::size_t start = text.rfind('\n', text.size() - 2);
      auto last = json::parse(text.substr(start == std::string::npos ? 0 : start + 1));
      ASSERT_TRUE(last) << "the entry after the kill is whole";
      EXPECT_EQ(last->find("tool")->as_string(), "step_add");
    }
    // Only format "2" must be free of .tmp files here; in format "1" one left by a killed writer
    // is tolerated.
    for (const auto& e : fs::directory_iterator(t / "p"))
      EXPECT_FALSE(e.path().string().ends_with(".tmp") && !plain) << e.path();
  }
}

}  // namespace
}  // namespace rez
