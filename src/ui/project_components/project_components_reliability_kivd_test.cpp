// Adds by copy in many projects while kivd is killed: after a restart no
// lock file or package.json is half written, and every project lists.
#include <csignal>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;

// The number of projects is also the number of add calls each writer makes at most, one per
// project.
constexpr int kProjects = 12;

TEST(ProjectComponentsReliability, AKilledAddLeavesWholeFiles) {
  kf::Home home;
  testing::TempDir lib_home;
  // Both kivd processes get this environment and the same args, so the second one opens what the
  // first left behind. The GIT_CONFIG entries keep the machine's own git settings out of the run.
  const std::map<std::string, std::string> env{{"MACHINE_TOKEN", kf::kToken},
                                               {"REZ_COMPONENTS", (lib_home / "library").string()},
                                               {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                               {"GIT_CONFIG_NOSYSTEM", "1"}};
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(), "--port",
                                         "0"};
  {
    kf::Child k(home, args, env);
    auto info = kf::wait_info(home.data());
    ASSERT_TRUE(info);
    const std::uint16_t port = kf::port_of(*info);
    ASSERT_TRUE(kf::wait_healthy(port));
    for (int p = 0; p < kProjects; ++p) {
      const std::string id = "p" + std::to_string(p);
      auto made = kf::call(port, "POST", "/api/projects", R"({"id":")" + id + R"(","title":"P"})");
      ASSERT_TRUE(made && made->status == 200);
      fs::create_directories(home.root() / id / "repo");
    }
    std::atomic<bool> go{true};
    std::atomic<int> added{0};
    std::vector<std::thread> writers;
    const char* bodies[] = {R"({"mode":"copy","components":["web/Card"]})", R"({"mode":"copy","components":["web/Input"]})",
                            R"({"mode":"copy","components":["ios/Button"]})"};
    // The three writers walk the same projects in the same order, so adds to one project can
    // overlap. They have 3 × 12 = 36 adds to make, and the kill comes once 8 have answered 200.
    for (int w = 0; w < 3; ++w)
      writers.emplace_back([&, w] {
        for (int p = 0; go && p < kProjects; ++p) {
          auto a = kf::call(port, "POST", "/api/projects/p" + std::to_string(p) + "/components/add", bodies[w]);
          // No answer ends the writer, which is how the threads stop once the process is gone. Any
          // other status is just not counted.
          if (!a) return;
          if (a->status == 200) ++added;
        }
      });
    while (added.load() < 8) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    k.signal(SIGKILL);
    // A death by signal is expected as 128 plus its number, here 128 + 9 = 137, so an ordinary
    // exit before the kill fails the test.
    EXPECT_EQ(k.wait(), 128 + SIGKILL);
    go = false;
    // Destroying a joinable std::thread calls std::terminate, so each one is joined before the
    // vector goes.
    for (auto& t : writers) t.join();
  }
  for (int p = 0; p < kProjects; ++p) {
    const fs::path code = home.root() / ("p" + std::to_string(p)) / "repo";
    // A file may be missing, since the kill can come before its add. Only a file that exists has
    // to parse.
    for (const char* f : {".rez/components.lock.json", "package.json"})
      if (fs::exists(code / f)) EXPECT_TRUE(json::parse(testing::read_file(code / f)).has_value()) << code / f;
  }
  // The killed process's record goes first, so the one read next is the
  // new process's.
  fs::remove(home.data() / "kivd.json");
  kf::Child again(home, args, env);
  auto info = kf::wait_info_of(home.data(), again.pid());
  ASSERT_TRUE(info) << again.err();
  const std::uint16_t port = kf::port_of(*info);
  ASSERT_TRUE(kf::wait_healthy(port));
  for (int p = 0; p < kProjects; ++p) {
    auto listed = kf::call(port, "GET", "/api/projects/p" + std::to_string(p) + "/components");
    ASSERT_TRUE(listed && listed->status == 200) << (listed ? listed->body : "no answer");
    // The result of find is dereferenced, so the listing has to carry lockProblem even when it is
    // null.
    EXPECT_TRUE(listed->json().find("lockProblem")->is_null()) << listed->body;
  }
  kf::settle();
  again.signal(SIGINT);
  EXPECT_EQ(again.wait(), 0) << again.err();
}

}  // namespace
}  // namespace rez
