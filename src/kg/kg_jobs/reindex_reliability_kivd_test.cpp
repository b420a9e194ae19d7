// A reindex killed at random moments on the real program: after every
// restart the project's kg folder holds no temporary and every line of its
// files parses, and in the end a full reindex leaves the ids a clean one
// gives.
#include <csignal>

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
using namespace std::chrono_literals;

kf::Answer reliability_call(std::uint16_t port, const std::string& method, const std::string& target,
                            const std::string& body = "") {
  auto a = kf::call(port, method, target, body);
  return a ? *a : kf::Answer{};
}

// The node ids of a project's kg folder; every line of its three files
// must parse and no temporary may be left.
std::set<std::string> reliability_check(const fs::path& kg) {
  std::set<std::string> ids;
  std::error_code ec;
  if (!fs::is_directory(kg, ec)) return ids;
  for (const auto& e : fs::recursive_directory_iterator(kg))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  for (const char* name : {"nodes.jsonl", "edges.jsonl", "chunks.jsonl"}) {
    std::istringstream in(rez::testing::read_file(kg / name));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto v = rez::json::parse(line);
      EXPECT_TRUE(v.has_value()) << name << ": " << line.substr(0, 200);
      if (v && std::string(name) == "nodes.jsonl") ids.insert(kf::str(*v, "id"));
    }
  }
  return ids;
}

// Polls the project's job until it ends; its status.
std::string reliability_wait(std::uint16_t port, const std::string& project, const std::string& id) {
  for (int i = 0; i < 1200; ++i) {
    auto st = kf::str(reliability_call(port, "GET", "/api/projects/" + project + "/kg/jobs/" + id).json(), "status");
    if (st != "queued" && st != "running") return st;
    std::this_thread::sleep_for(50ms);
  }
  return "never ended";
}

TEST(ReindexReliability, KilledReindexesLeaveWholeFilesAndTheCleanIds) {
  kf::Home home;
  const fs::path repo = home.dir / "repo";
  for (int i = 0; i < 1500; ++i) {
    const std::string n = std::to_string(i);
    rez::testing::write_file(repo / ("src/m" + std::to_string(i % 30)) / ("f" + n + ".ts"),
                             "import {g} from './g';\nexport function f" + n + "(x: number) {\n  return g(x) + " + n +
                                 ";\n}\nexport class C" + n + " {}\n");
  }
  rez::testing::write_file(repo / "README.md", "# Generated\n\nMany small files.\n");
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(), "--port",
                                         "0"};
  const std::map<std::string, std::string> env = {{"MACHINE_TOKEN", kf::kToken}, {"DOZ_IRODAZ", "off"}};
  std::mt19937 rng(20261228);
  std::uniform_int_distribution<int> moment(30, 2500);
  constexpr int kKills = 8;
  for (int round = 0; round <= kKills; ++round) {
    fs::remove(home.data() / "kivd.json");
    kf::Child k(home, args, env);
    auto info = kf::wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    const std::uint16_t port = kf::port_of(*info);
    ASSERT_TRUE(kf::wait_healthy(port)) << k.err();
    if (round == 0) {
      ASSERT_EQ(reliability_call(port, "PUT", "/api/kg/settings", R"({"autoIndex":false,"watch":false})").status, 200u);
      for (const char* p : {"p1", "p2"}) {
        ASSERT_EQ(reliability_call(port, "POST", "/api/projects",
                                   std::string(R"({"id":")") + p + R"(","title":"P","repo":false})")
                      .status,
                  200u);
        ASSERT_EQ(reliability_call(port, "POST", std::string("/api/projects/") + p + "/meta",
                                   R"({"repo":")" + repo.string() + R"("})")
                      .status,
                  200u);
      }
    }
    // The graph's open sweeps what the last kill left; then it reads whole.
    ASSERT_EQ(reliability_call(port, "GET", "/api/projects/p1/kg/status").status, 200u);
    reliability_check(home.root() / "p1/kg");
    auto started = reliability_call(port, "POST", "/api/projects/p1/kg/reindex", "{}");
    ASSERT_EQ(started.status, 202u) << started.body;
    if (round == kKills) {
      ASSERT_EQ(reliability_wait(port, "p1", kf::str(started.json(), "id")), "done");
      auto clean = reliability_call(port, "POST", "/api/projects/p2/kg/reindex", "{}");
      ASSERT_EQ(clean.status, 202u) << clean.body;
      ASSERT_EQ(reliability_wait(port, "p2", kf::str(clean.json(), "id")), "done");
      // The same repository gives the same ids but for each one's project node.
      auto ids = reliability_check(home.root() / "p1/kg");
      auto clean_ids = reliability_check(home.root() / "p2/kg");
      EXPECT_EQ(ids.erase("project:p1"), 1u);
      EXPECT_EQ(clean_ids.erase("project:p2"), 1u);
      EXPECT_GT(ids.size(), 3000u);
      EXPECT_EQ(ids, clean_ids);
      k.signal(SIGINT);
      EXPECT_EQ(k.wait(60s), 0) << k.err();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(rng)));
    k.signal(SIGKILL);
    EXPECT_EQ(k.wait(), 128 + SIGKILL);
  }
}

}  // namespace
