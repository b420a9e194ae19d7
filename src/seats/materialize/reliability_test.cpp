// Many seats of one project materialized at once while its skills are
// switched, and runs killed at random points: the record always parses and
// every file holds what one run or the next wrote.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "seats/materialize/parts.hpp"
#include "seats/materialize/run.hpp"
#include "base/json/parse.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "app/control_plane/in_process.hpp"

extern char** environ;

namespace rez::materialize {
namespace {

namespace fs = std::filesystem;

// Threads that a failed assertion leaves running are joined all the same.
struct Joined {
  std::vector<std::thread> threads;
  ~Joined() {
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
};

void make_project_materialize_reliability(const fs::path& p1) {
  rez::testing::write_file(p1 / "project.json",
                           R"({"meta":{"id":"p1","title":"P1"},"ai":{"skills":["code-review"],"mcp":["rez"]}})");
  ASSERT_EQ(std::system(("git init -q '" + p1.string() + "'").c_str()), 0);
}

TEST(MaterializeReliability, TenSeatsAtOnceDuringSkillSwitches) {
  control_plane::InProcess plane;
  const fs::path p1 = plane.root() / "p1";
  make_project_materialize_reliability(p1);
  std::atomic<int> failed{0};
  std::atomic<bool> done{false};
  {
    Joined j;
    j.threads.emplace_back([&] {
      bool on = true;
      while (!done) {
        const std::string body = std::string(R"({"slug":"verify","enabled":)") + (on ? "true" : "false") + "}";
        if (plane.call("POST", "/api/projects/p1/ai/skills", body).status != 200) ++failed;
        on = !on;
      }
    });
    std::vector<std::thread> seats;
    for (int i = 0; i < 10; ++i)
      seats.emplace_back([&, i] {
        MaterializeRequest req;
        req.root = plane.root();
        req.project_id = "p1";
        req.workdir = p1;
        req.agent = "w" + std::to_string(i);
        if (!materialize_seat(req)) ++failed;
      });
    for (auto& t : seats) t.join();
    done = true;
  }
  EXPECT_EQ(failed.load(), 0);
  auto record = json::parse(rez::testing::read_file(p1 / ".rez" / "materialized.json"));
  ASSERT_TRUE(record && record->is_object());
  const auto lines = rez::testing::read_lines(p1 / ".git" / "info" / "exclude");
  for (int i = 0; i < 10; ++i) {
    const fs::path md = p1 / ".rez" / "agents" / ("w" + std::to_string(i) + ".md");
    EXPECT_TRUE(record->find(md.string())) << md;
    const std::string line = "/.rez/agents/w" + std::to_string(i) + ".md";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
  }
  for (const char* line : {"/.mcp.json", "/.claude/settings.json", "/.claude/skills/code-review/"})
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
}

// rezdev materialize run as a child process, killed after `after`.
void run_killed(const fs::path& root, const std::string& instructions, std::chrono::microseconds after) {
  const std::string rezdev = (rez::testing::bin_dir() / "rezdev").string();
  // Input from a file, so the shell becomes rezdev itself and the kill hits it.
  const fs::path input = root / "input.json";
  rez::testing::write_file(input, "{\"instructions\":\"" + instructions + "\"}");
  const std::string script = "exec '" + rezdev + "' materialize run '" + root.string() +
                             "' p1 --agent w1 --launching <'" + input.string() + "' >/dev/null 2>&1";
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  std::this_thread::sleep_for(after);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST(MaterializeReliability, AKilledRunLeavesOldOrNewBytesAndTheNextStartAdoptsThem) {
  // This process and the rezdev it kills name one tools folder, so REZ's own
  // server entry reads the same from both (each would find the tools carried
  // beside its own program otherwise).
  rez::testing::ScopedEnv tools("REZ_TOOLS_DIR", (rez::testing::source_dir() / "tools").string());
  rez::testing::TempDir dir;
  const fs::path root = dir.path();
  const fs::path p1 = root / "p1";
  make_project_materialize_reliability(p1);
  MaterializeRequest req;
  req.root = root;
  req.project_id = "p1";
  req.workdir = p1;
  req.agent = "w1";
  req.instructions = "old words";
  auto first = materialize_seat(req);
  ASSERT_TRUE(first) << first.error();
  const fs::path md = p1 / ".rez" / "agents" / "w1.md";
  const std::string old_md = rez::testing::read_file(md);

  std::mt19937 rng(7);
  std::uniform_int_distribution<int> delay_us(0, 150'000 * rez::testing::kTimeScale);
  for (int round = 0; round < 8; ++round) {
    req.instructions = "old words";
    ASSERT_TRUE(materialize_seat(req));
    ASSERT_EQ(rez::testing::read_file(md), old_md);
    run_killed(root, "new words", std::chrono::microseconds(delay_us(rng)));
    const std::string now = rez::testing::read_file(md);
    EXPECT_TRUE(now == old_md || now.find("\nnew words\n") != std::string::npos) << now;
    auto record = json::parse(rez::testing::read_file(p1 / ".rez" / "materialized.json"));
    EXPECT_TRUE(record && record->is_object());
    // The next start, whatever the killed run left, adopts or replaces its
    // own files and warns about nothing.
    req.instructions = "new words";
    auto next = materialize_seat(req);
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(next->warnings.empty()) << next->warnings.front();
    EXPECT_NE(rez::testing::read_file(md).find("\nnew words\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace rez::materialize
