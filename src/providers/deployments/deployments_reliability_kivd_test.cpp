// A this-machine app under load on the real program, over the stand-in
// runtime program of testdata/: many clients deploying, controlling and
// reading one target at once, a runtime program killed in the middle of a
// deploy, and the service killed while a project's targets are replaced.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez::deployments {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path fake_program() { return testing::source_dir() / "src/providers/deployments/testdata/fake-rez-roror"; }

void shop_project(std::uint16_t port, const kf::Home& home) {
  const fs::path repo = home.dir / "home" / "shop";
  testing::write_file(repo / "README.md", "shop\n");
  const auto made = testing::run_shell("cd '" + repo.string() + "' && git init -q && git add . && git -c user.name=t " +
                                       "-c user.email=t@t commit -q -m one");
  ASSERT_EQ(made.code, 0) << made.err;
  auto created = kf::call(port, "POST", "/api/projects", R"({"id":"p1","title":"My Shop","repo":false})");
  ASSERT_TRUE(created && created->status == 200u) << (created ? created->body : "no answer");
  const std::string folder = json::write(json::Value(repo.string()));
  auto meta = kf::call(port, "POST", "/api/projects/p1/meta", R"({"repo":)" + folder + R"(,"workingDir":)" + folder + "}");
  ASSERT_TRUE(meta && meta->status == 200u) << (meta ? meta->body : "no answer");
}

bool settled(const json::Value& v) {
  const json::Value* job = v.find("job");
  return job && job->is_object() && job->find("status") && job->find("status")->as_string() != "running";
}

// Ten clients for ten seconds: deploys, restarts and reads of one target.
// The runtime never runs two deploys of the app at once, every refusal is a
// 409 with one of its sentences, and the last job ends.
TEST(DeploymentsReliabilityKivd, TenClientsOnOneTargetMeetOneJobAtATime) {
  testing::TempDir state;
  kf::Served s({{"REZ_ROROR_BIN", fake_program().string()},
                {"FAKE_ROROR_DIR", state.path().string()},
                {"FAKE_ROROR_DEPLOY_MS", "300"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  shop_project(s.port, s.home);
  const kf::Answer first = s.call("POST", "/api/projects/p1/deploy/machine", "{}");
  ASSERT_EQ(first.status, 200u) << first.body;
  const std::string at = "/api/projects/p1/deploy/targets/" + kf::str(kf::member(first.json(), "target"), "id");
  (void)s.poll(at + "/deploy", settled);

  const std::set<std::string> sentences{"a deploy of my-shop is running already", "a job of my-shop is running: wait for it"};
  std::mutex mu;
  std::vector<std::string> wrong;
  std::atomic<int> deployed{0}, refused{0};
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::vector<std::thread> clients;
  for (int c = 0; c < 10; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        kf::Answer a;
        switch ((c + i) % 4) {
          case 0: a = s.call("POST", at + "/deploy", ""); break;
          case 1: a = s.call("POST", at + "/control", R"({"action":"restart"})"); break;
          case 2: a = s.call("GET", at + "/deploy"); break;
          default: a = s.call("GET", at + "/logs?source=job"); break;
        }
        const bool posted_deploy = (c + i) % 4 == 0;
        if (a.status == 200u) {
          if (posted_deploy) ++deployed;
          continue;
        }
        if (a.status == 409u && sentences.contains(kf::str(a.json(), "error"))) {
          ++refused;
          continue;
        }
        std::lock_guard lock(mu);
        wrong.push_back(std::to_string(a.status) + " " + a.body);
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " answers neither 200 nor a 409 sentence, first: " << wrong.front();
  EXPECT_GT(deployed.load(), 1);
  EXPECT_GT(refused.load(), 0);
  const json::Value last = s.poll(at + "/deploy", settled, 10s);
  EXPECT_EQ(kf::str(kf::member(last, "job"), "status"), "done") << json::write(last);
  EXPECT_FALSE(fs::exists(state.path() / "overlaps.log")) << testing::read_file(state.path() / "overlaps.log");
}

// The runtime program killed in the middle of a deploy: the job fails with
// the runtime's sentence and the app takes the next deploy.
TEST(DeploymentsReliabilityKivd, ARuntimeKilledMidDeployFailsTheJobAndFreesTheApp) {
  testing::TempDir state;
  kf::Served s({{"REZ_ROROR_BIN", fake_program().string()},
                {"FAKE_ROROR_DIR", state.path().string()},
                {"FAKE_ROROR_DEPLOY_MS", "5000"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  shop_project(s.port, s.home);
  const kf::Answer made = s.call("POST", "/api/projects/p1/deploy/machine", "{}");
  ASSERT_EQ(made.status, 200u) << made.body;
  const std::string at = "/api/projects/p1/deploy/targets/" + kf::str(kf::member(made.json(), "target"), "id");
  const fs::path pid_file = state.path() / "deploy.pid";
  pid_t pid = 0;
  for (int i = 0; i < 200 && pid <= 0; ++i) {
    if (fs::exists(pid_file)) pid = static_cast<pid_t>(std::atoi(testing::read_file(pid_file).c_str()));
    if (pid <= 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(pid, 0) << "the deploy never started";
  // Some progress first, so the kill lands in the middle.
  (void)s.poll(at + "/deploy", [](const json::Value& v) {
    const json::Value* job = v.find("job");
    return job && job->is_object() && job->find("lines") && !job->find("lines")->as_array().empty();
  });
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const json::Value failed = s.poll(at + "/deploy", settled, 10s);
  const json::Value& job = kf::member(failed, "job");
  EXPECT_EQ(kf::str(job, "status"), "failed") << json::write(failed);
  EXPECT_NE(kf::str(job, "error").find("rez-roror app deploy was ended by signal 9"), std::string::npos) << json::write(job);

  fs::remove(pid_file);
  const kf::Answer next = s.call("POST", at + "/deploy", "");
  ASSERT_EQ(next.status, 200u) << next.body << " (the app is free again)";
  EXPECT_EQ(kf::str(kf::member(next.json(), "job"), "status"), "running");
}

// kivd killed while a client replaces p1's targets a hundred times: the
// project document still parses and holds one of the lists sent whole.
TEST(DeploymentsReliabilityKivd, KilledDuringReplacementsTheDocumentHoldsOneSentList) {
  kf::Home home;
  kf::Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
              {{"MACHINE_TOKEN", kf::kToken}});
  auto info = kf::wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  const std::uint16_t port = kf::port_of(*info);
  ASSERT_TRUE(kf::wait_healthy(port)) << k.err();
  shop_project(port, home);

  // List n: n+1 tauri targets named t<n>, so a list read back names its n.
  const auto list = [](int n) {
    std::string body = R"({"targets":[)";
    for (int i = 0; i <= n % 8; ++i) body += std::string(i ? "," : "") + R"({"kind":"tauri","name":"t)" + std::to_string(n) + "\"}";
    return body + "]}";
  };
  std::atomic<int> sent{0};
  std::thread writer([&] {
    for (int n = 0; n < 100; ++n) {
      auto a = kf::call(port, "PUT", "/api/projects/p1/deploy/targets", list(n));
      if (!a) break;
      sent = n + 1;
    }
  });
  while (sent.load() < 30) std::this_thread::sleep_for(5ms);
  k.signal(SIGKILL);
  k.wait();
  writer.join();

  fs::path doc;
  for (const auto& e : fs::recursive_directory_iterator(home.root()))
    if (e.path().filename() == "project.json" && e.path().parent_path().filename() == "p1") doc = e.path();
  ASSERT_FALSE(doc.empty()) << "no project.json of p1 under " << home.root();
  auto parsed = json::parse(testing::read_file(doc));
  ASSERT_TRUE(parsed) << testing::read_file(doc);
  const json::Value* deploy = parsed->find("deploy");
  if (!deploy) deploy = parsed->find("meta") ? parsed->find("meta")->find("deploy") : nullptr;
  ASSERT_TRUE(deploy && deploy->is_object()) << testing::read_file(doc);
  const auto& targets = kf::member(*deploy, "targets").as_array();
  ASSERT_FALSE(targets.empty());
  const std::string name = kf::str(targets[0], "name");
  ASSERT_TRUE(name.starts_with("t")) << name;
  const int n = std::atoi(name.c_str() + 1);
  EXPECT_EQ(targets.size(), static_cast<std::size_t>(n % 8 + 1)) << "the list of " << name << " came whole";
  for (const auto& t : targets) EXPECT_EQ(kf::str(t, "name"), name);
  EXPECT_GE(n, 29);
}

}  // namespace
}  // namespace rez::deployments
