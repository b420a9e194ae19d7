// Two writer processes save task lists and set needs on one project in a
// loop while a third lists; writers are SIGKILLed at random points and
// started again. Afterwards every task file parses, no staging file outlives
// the next write, the index matches the files, and no task a writer reported
// saved is lost.
//
// The children are this test program run again with REZ_TASKS_CHILD set
// (writer or lister), so each is a real process with its own store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "store/handle/handle.hpp"
#include "v2/tasks/task_file.hpp"
#include "v2/tasks/tasks.hpp"

namespace fs = std::filesystem;
namespace vt = rez::v2_tasks;

namespace {

const char* env_reliability(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Appends one line with a single write, so lines of killed writers are whole or absent.
void log_line(const fs::path& log, const std::string& line) {
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  const std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
  ::close(fd);
}

pid_t start_child(const std::string& role, const fs::path& root, const fs::path& log) {
  pid_t pid = fork();
  if (pid == 0) {
    rez::env::set_process("REZ_TASKS_CHILD", role.c_str());
    rez::env::set_process("REZ_TASKS_ROOT", root.c_str());
    rez::env::set_process("REZ_TASKS_LOG", log.c_str());
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl("/proc/self/exe", "reliability", "--gtest_filter=TaskStoreReliability.Child", nullptr);
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

}  // namespace

// Runs only as a child of the test below.
TEST(TaskStoreReliability, Child) {
  const std::string role = env_reliability("REZ_TASKS_CHILD");
  if (role.empty()) GTEST_SKIP() << "run by TaskStoreReliability.KilledWritersLoseNoSavedTask";
  auto h = *rez::store::projects::open_store(env_reliability("REZ_TASKS_ROOT"), "p");
  auto s = vt::store_of(*h);
  const fs::path log = env_reliability("REZ_TASKS_LOG");
  if (role == "lister") {
    for (;;) (void)vt::list(*s);
  }
  const std::string me = role + "_" + std::to_string(::getpid());
  for (int round = 0;; ++round) {
    const std::string id = me + "_" + std::to_string(round);
    {
      // As a task transaction does: the folder lock from the read to the save.
      auto lock = rez::store::store_handle::lock_folder(*h);
      if (!lock) continue;
      auto list = vt::list(*s);
      if (!list) continue;
      std::vector<vt::Task> tasks;
      for (auto& r : *list) tasks.push_back(r.task);
      vt::Task t;
      t.id = id;
      t.title = "from " + me;
      t.body = std::string(4000 + round % 7 * 500, 'x');
      tasks.insert(tasks.begin() + static_cast<std::ptrdiff_t>(round % (tasks.size() + 1)), t);
      if (!vt::save_all(*s, tasks, {})) continue;
    }
    log_line(log, id);
    if (round > 0)
      (void)vt::set_needs(*s, {{id, {me + "_" + std::to_string(round - 1) + " (SS+1d)"}}}, true);
  }
}

TEST(TaskStoreReliability, KilledWritersLoseNoSavedTask) {
  rez::testing::TempDir t;
  rez::testing::write_file(t / "p/rez.json", R"({"format":2,"id":"p"})");
  fs::create_directories(t / "p/tasks");
  const fs::path log = t / "saved.log";
  std::mt19937 rng(20261219);
  pid_t writers[2] = {start_child("w0", t.path(), log), start_child("w1", t.path(), log)};
  pid_t lister = start_child("lister", t.path(), log);
  // Forty kills at least; on a loaded machine a fresh writer may be killed
  // before it saves anything, so the rounds go on (up to 400) until the
  // writers have saved enough to tell.
  auto saved_lines = [&] {
    const std::string text = rez::testing::read_file(log);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  for (int kill = 0; kill < 40 || (kill < 400 && saved_lines() <= 10); ++kill) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 80));
    const int w = static_cast<int>(rng() % 2);
    stop(writers[w]);
    writers[w] = start_child(w == 0 ? "w0" : "w1", t.path(), log);
  }
  for (pid_t p : writers) stop(p);
  stop(lister);

  std::set<std::string> saved;
  {
    std::istringstream in(rez::testing::read_file(log));
    for (std::string line; std::getline(in, line);) saved.insert(line);
  }
  ASSERT_GT(saved.size(), 10u) << "the writers saved too little to tell";

  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(t / "p/tasks")) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp.") != std::string::npos) continue;
    ASSERT_TRUE(name.ends_with(".md")) << name;
    const std::string id = name.substr(0, name.size() - 3);
    auto parsed = rez::task_file::parse(id, rez::testing::read_file(e.path()), "x");
    EXPECT_TRUE(parsed) << name << ": " << (parsed ? "" : parsed.error().reason);
    files.insert(id);
  }
  for (const auto& id : saved) EXPECT_TRUE(files.contains(id)) << id << " was reported saved and is gone";

  // The next write leaves no staging file behind, and the index follows the files.
  auto h = *rez::store::projects::open_store(t.path(), "p");
  auto s = vt::store_of(*h);
  auto list = vt::list(*s);
  ASSERT_TRUE(list) << list.error();
  std::vector<vt::Task> tasks;
  for (auto& r : *list) tasks.push_back(r.task);
  tasks.front().title = "written once more";
  ASSERT_TRUE(vt::save_all(*s, tasks, {"done"}));
  for (const auto& e : fs::directory_iterator(t / "p/tasks"))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
  auto ids = vt::ordered_ids(*s);
  ASSERT_TRUE(ids);
  EXPECT_EQ(std::set<std::string>(ids->begin(), ids->end()), files);
  EXPECT_EQ(list->size(), files.size());
}
