// kivd killed while clients import one archive under many ids and write a
// stack's flows into new repositories: every project folder that exists
// afterwards is whole (rez.json and project.json), and every flow file
// written is whole, whatever moment the kill hit.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;
namespace fs = std::filesystem;

TEST(ProjectZipKilled, NoProjectFolderIsLeftHalfImported) {
  Home home;
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(),
                                         "--port", "0"};
  const std::map<std::string, std::string> env = {{"MACHINE_TOKEN", kToken}};
  testing::TempDir out;
  const std::string zip = (out / "big.zip").string();
  std::mt19937 pick(std::random_device{}());
  int imported = 0;
  std::atomic<int> flows_written = 0;
  for (int round = 0; round < 3; ++round) {
    // A killed service leaves its kivd.json behind: the next one writes its own.
    std::error_code ec;
    fs::remove(home.data() / "kivd.json", ec);
    Child k(home, args, env);
    auto info = wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    const std::uint16_t port = port_of(*info);
    ASSERT_TRUE(wait_healthy(port, round == 0)) << k.err();
    const Fields token = {{"x-rez-token", kToken}};
    if (round == 0) {
      ASSERT_EQ(request(port, "POST", "/api/plans", "127.0.0.1", token, R"({"title":"Big"})")->status, 200u);
      // Enough files that an import takes a while to unpack.
      for (int i = 0; i < 600; ++i)
        testing::write_file(home.root() / "big/docs" / ("f" + std::to_string(i) + ".md"), std::string(2048, 'x'));
      auto made = request(port, "POST", "/api/projects/big/export-zip", "127.0.0.1", token, R"({"to":")" + zip + R"("})");
      ASSERT_TRUE(made);
      ASSERT_EQ(made->status, 200u) << made->body;
    }
    std::atomic<bool> stop = false;
    std::atomic<int> done = 0;
    std::mutex refusal_m;
    std::string refusal;
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c)
      clients.emplace_back([&, c] {
        for (int i = 0; !stop; ++i) {
          const std::string as = "r" + std::to_string(round) + "-c" + std::to_string(c) + "-" + std::to_string(i);
          auto a = request(port, "POST", "/api/projects/import-zip", "127.0.0.1", token,
                           R"({"from":")" + zip + R"(","as":")" + as + R"("})");
          if (!a) return;
          if (a->status == 200) {
            ++done;
          } else {
            std::lock_guard<std::mutex> g(refusal_m);
            if (refusal.empty()) refusal = a->body;
          }
        }
      });
    // Beside them, a stack's flows written into a new repository of one
    // project again and again: its meta and its repository files are
    // written while the kill may land.
    if (round == 0)
      ASSERT_EQ(request(port, "POST", "/api/projects", "127.0.0.1", token,
                        R"({"id":"flows","title":"Flows","typeId":"coding"})")
                    ->status,
                200u);
    clients.emplace_back([&, round] {
      for (int i = 0; !stop; ++i) {
        const fs::path repo = out / ("repo-" + std::to_string(round) + "-" + std::to_string(i));
        fs::create_directories(repo / ".git");
        auto set = request(port, "POST", "/api/projects/flows/meta", "127.0.0.1", token,
                           R"({"repo":")" + repo.string() + R"("})");
        if (!set) return;
        auto flows = request(port, "POST", "/api/projects/flows/stack-flow", "127.0.0.1", token,
                             R"({"stack":"supabase"})");
        if (!flows) return;
        if (flows->status == 200) ++flows_written;
      }
    });
    const int wait_ms = std::uniform_int_distribution<int>(300, 1200)(pick);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    k.signal(SIGKILL);
    EXPECT_EQ(k.wait(), 128 + SIGKILL);
    stop = true;
    for (auto& t : clients) t.join();
    imported += done;
    EXPECT_EQ(refusal, "");
    for (const auto& e : fs::directory_iterator(home.root())) {
      const std::string name = e.path().filename().string();
      if (!e.is_directory() || !(name.starts_with("r") || name == "flows")) continue;
      EXPECT_TRUE(fs::exists(e.path() / "rez.json") && fs::exists(e.path() / "project.json")) << name;
    }
    // Every flow file that is in a repository is whole.
    for (const auto& e : fs::recursive_directory_iterator(out.path())) {
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || !name.ends_with(".json") || e.path().string().find("/.rez/") == std::string::npos)
        continue;
      EXPECT_TRUE(json::parse(testing::read_file(e.path()))) << e.path();
    }
  }
  // The kills fell among imports that ran, not before the first.
  EXPECT_GT(imported, 0);
  EXPECT_GT(flows_written.load(), 0);
}

}  // namespace
}  // namespace rez
