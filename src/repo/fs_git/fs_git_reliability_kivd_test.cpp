// The Files view's git routes under eight clients for a minute on two
// repositories, with kivd killed once and started again: every answer is one
// the routes mean to give, the repositories stay sound, and no git started
// for a request is left running after the service that started it is gone.
#include <csignal>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

// A served kivd of the home, its port once it answers.
struct Running {
  kf::Child child;
  std::uint16_t port = 0;
  Running(const kf::Home& home, const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
      : child(home, args, env) {
    if (auto info = kf::wait_info(home.data())) {
      port = kf::port_of(*info);
      if (!kf::wait_healthy(port)) port = 0;
    }
  }
};

// A git the logging wrapper started: its pid and the start time the kernel
// gave it (the 22nd field of /proc/<pid>/stat), so a pid the machine has
// handed to another process since is not taken for it.
struct Started {
  std::string pid, start;
};

std::vector<Started> logged_gits(const fs::path& log) {
  std::vector<Started> out;
  for (const auto& line : rez::testing::read_lines(log)) {
    std::istringstream in(line);
    Started s;
    if (in >> s.pid >> s.start) out.push_back(s);
  }
  return out;
}

// The start time of the process holding the pid now, empty when none does.
std::string start_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return "";
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // After the name: state is field 3, the start time field 22.
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) return field;
  return "";
}

bool still_running(const Started& s) { return start_of(s.pid) == s.start; }

TEST(FsGitReliability, EightClientsAMinuteAndAKilledService) {
  kf::Home home;
  const fs::path w = home.dir / "w";
  const fs::path repos[] = {kf::new_repo(w / "r1"), kf::new_repo(w / "r2")};
  for (const auto& r : repos) {
    rez::testing::write_file(r / "base.txt", "base\n");
    kf::git_at(r, {"add", "base.txt"});
    kf::git_at(r, {"commit", "-qm", "base"});
  }
  fs::create_directories(home.config() / "rez-zevireru");
  rez::testing::write_file(home.config() / "rez-zevireru/files.json", R"({"root":")" + w.string() + R"("})");

  // Every git the service starts is logged with its pid, then is the real one.
  const fs::path bin = home.dir / "bin";
  const fs::path log = home.dir / "git-pids";
  rez::testing::write_file(bin / "git", "#!/bin/sh\necho \"$$ $(cut -d' ' -f22 /proc/$$/stat)\" >> '" + log.string() +
                                            "'\nexec /usr/bin/git \"$@\"\n");
  ::chmod((bin / "git").c_str(), 0755);
  const std::map<std::string, std::string> env{{"MACHINE_TOKEN", kf::kToken},
                                               {"DOZ_IRODAZ", "off"},
                                               {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                               {"GIT_CONFIG_NOSYSTEM", "1"},
                                               {"PATH", bin.string() + ":" + std::string(std::getenv("PATH"))}};
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(), "--port",
                                         "0"};

  std::mutex mu;
  std::set<unsigned> statuses;
  std::vector<std::string> unexpected;
  std::atomic<int> answered{0};
  // Eight clients, four on each repository, each going round the operations
  // with files of its own, until `until` or the service goes away.
  auto clients = [&](std::uint16_t port, Clock::time_point until) {
    std::vector<std::thread> ts;
    for (int c = 0; c < 8; ++c)
      ts.emplace_back([&, c, port, until] {
        const std::string repo = c % 2 ? "r2" : "r1";
        const fs::path folder = w / repo;
        for (int round = 0; Clock::now() < until; ++round) {
          const std::string file = "c" + std::to_string(c) + ".txt";
          rez::testing::write_file(folder / file, std::to_string(round) + "\n");
          const std::string paths = R"({"repo":")" + repo + R"(","paths":[")" + file + R"("]})";
          const std::pair<std::string, std::string> steps[] = {
              {"POST /stage", paths},
              {"GET /status?repo=" + repo, ""},
              {"POST /unstage", paths},
              {"GET /stamp?repo=" + repo, ""},
              {"POST /stage", paths},
              {"POST /commit", R"({"repo":")" + repo + R"(","message":"client )" + std::to_string(c) + " round " +
                                   std::to_string(round) + R"("})"},
              {"GET /log?repo=" + repo + "&limit=5", ""},
              {"POST /branch", R"({"repo":")" + repo + R"(","action":"create","name":"b)" + std::to_string(c) + "-" +
                                   std::to_string(round) + R"("})"},
          };
          for (const auto& [what, body] : steps) {
            const auto space = what.find(' ');
            auto got = kf::call(port, what.substr(0, space), "/api/fs/git" + what.substr(space + 1), body);
            if (!got) return;  // the service is gone
            ++answered;
            std::lock_guard held(mu);
            statuses.insert(got->status);
            const unsigned s = got->status;
            if (s != 200 && s != 400 && s != 403 && s != 409 && unexpected.size() < 20)
              unexpected.push_back(what + " " + std::to_string(s) + " " + got->body);
          }
        }
      });
    return ts;
  };

  {
    Running first(home, args, env);
    ASSERT_NE(first.port, 0) << first.child.err();
    auto ts = clients(first.port, Clock::now() + std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::seconds(30));
    first.child.signal(SIGKILL);
    EXPECT_EQ(first.child.wait(), 128 + SIGKILL);
    const auto killed = Clock::now();
    for (auto& t : ts) t.join();
    // No git the killed service started is running 5 s after it went.
    const auto gits = logged_gits(log);
    EXPECT_FALSE(gits.empty());
    for (const Started& g : gits) {
      while (still_running(g) && Clock::now() - killed < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(still_running(g)) << g.pid;
    }
  }
  fs::remove(home.data() / "kivd.json");
  {
    Running again(home, args, env);
    ASSERT_NE(again.port, 0) << again.child.err();
    auto ts = clients(again.port, Clock::now() + std::chrono::seconds(30));
    for (auto& t : ts) t.join();
    kf::settle();
    again.child.signal(SIGINT);
    EXPECT_EQ(again.child.wait(), 0) << again.child.err();
  }
  EXPECT_GT(answered.load(), 200);
  EXPECT_TRUE(statuses.count(200));
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  for (const auto& r : repos) {
    const std::string fsck = kf::git_at(r, {"fsck", "--no-progress"});
    EXPECT_EQ(fsck.find("error"), std::string::npos) << fsck;
    EXPECT_EQ(fsck.find("corrupt"), std::string::npos) << fsck;
  }
}

}  // namespace
