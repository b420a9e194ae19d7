// The container helpers against the fake docker (Docker cannot run here)
// and against real children of their own.
#include "storedb/containers/containers.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <filesystem>

#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "storedb/provision/fake_docker.hpp"

namespace rez::containers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Containers, RunTimedJoinsTheStreamsAndEndsTheGroupAtTheLimit) {
  auto both = run_timed("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, std::nullopt, 5s);
  ASSERT_TRUE(both) << both.error().message;
  EXPECT_EQ(both->output, "out\n\nerr\n");
  EXPECT_FALSE(both->success);
  auto only_err = run_timed("/bin/sh", {"-c", "echo '  ' >&2; echo solo"}, std::nullopt, 5s);
  ASSERT_TRUE(only_err);
  EXPECT_EQ(only_err->output, "solo\n");  // blank standard error is dropped
  EXPECT_TRUE(only_err->success);

  testing::TempDir t;
  auto in_folder = run_timed("/bin/pwd", {}, t.path(), 5s);
  ASSERT_TRUE(in_folder);
  EXPECT_EQ(in_folder->output, fs::canonical(t.path()).string() + "\n");

  // A grandchild in the group goes with it at the limit.
  const auto began = std::chrono::steady_clock::now();
  // A sleep of its own length, so no other test's sleep is counted.
  auto slow = run_timed("/bin/sh", {"-c", "sleep 29.713 & sleep 29.713"}, std::nullopt, 1s);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "/bin/sh -c gave up after 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(testing::processes_running("sleep 29.713"), 0);

  auto missing = run_timed("/nonexistent/prog", {}, std::nullopt, 1s);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("could not run /nonexistent/prog: ")) << missing.error().message;
}

TEST(Containers, ChildrenDoNotSeeTheServiceCredentials) {
  rez::env::set_process("REZ_API_TOKEN", "tok-secret");
  auto out = run_timed("/bin/sh", {"-c", "echo \"[$REZ_API_TOKEN]\""}, std::nullopt, 5s);
  rez::env::unset_process("REZ_API_TOKEN");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output, "[]\n");
}

TEST(Containers, ComposeProjectsThroughTheEngine) {
  testing::FakeDocker docker;
  testing::TempDir t;
  const fs::path file = t / "compose.yaml";
  testing::write_file(file, "services: {}\n");
  EXPECT_FALSE(compose_running("demo"));  // ps answers []
  auto up = compose("demo", file, {"up", "-d"}, t.path(), 30s);
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_TRUE(up->success);
  EXPECT_TRUE(docker.called("compose -p demo -f " + file.string() + " up -d"));
  EXPECT_TRUE(compose_running("demo"));
  EXPECT_TRUE(docker.called("compose -p demo ps --format json --status running"));
  auto logs = compose_logs("demo", file, t.path(), 2);
  ASSERT_TRUE(logs);
  EXPECT_EQ(*logs, "demo | line 1\ndemo | line 2\n");
  docker.make_fail("compose_fails");
  auto refused = compose("demo", file, {"down"}, t.path(), 30s);
  ASSERT_TRUE(refused);  // a failing exit is not an error here
  EXPECT_FALSE(refused->success);
  EXPECT_EQ(refused->output, "compose down: the engine refused\n");
}

TEST(Containers, WithoutAnEngineComposeFailsAndNothingRuns) {
  testing::FakeDocker none(false);
  forget_docker_available();
  EXPECT_FALSE(find_runtime());
  auto up = compose("demo", "/x/compose.yaml", {"up", "-d"}, std::nullopt, 5s);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message, kNoRuntime);
  EXPECT_FALSE(compose_running("demo"));
  EXPECT_FALSE(docker_available());
}

// The engine's answer is one for the process: an engine started after a
// first "no" is seen from another thread once the kept answer is old.
TEST(Containers, TheEngineAnswerIsKeptForTheProcessNotPerThread) {
  testing::FakeDocker docker;
  forget_docker_available();
  docker.make_fail("info_fails");
  EXPECT_FALSE(docker_available());
  docker.stop_failing("info_fails");
  docker.clear_log();
  bool seen_on_other_thread = true;
  std::thread([&] { seen_on_other_thread = docker_available(); }).join();
  EXPECT_FALSE(seen_on_other_thread);  // within 10 s: the kept answer, no new child
  EXPECT_TRUE(docker.calls().empty());
  forget_docker_available();  // as 10 s later
  std::thread([&] { seen_on_other_thread = docker_available(); }).join();
  EXPECT_TRUE(seen_on_other_thread);
  EXPECT_TRUE(docker_available());
  EXPECT_EQ(docker.calls().size(), 1u);
}

TEST(Containers, NetworksTakeAnAlreadyAnswerAsDone) {
  testing::FakeDocker docker;
  const std::string program = docker.program().string();
  EXPECT_TRUE(ensure_network(program, "rez-net"));
  EXPECT_TRUE(ensure_network(program, "rez-net"));  // "Already Exists" in any case
  EXPECT_TRUE(connect_network(program, "rez-net", "pg", "db"));
  EXPECT_TRUE(docker.called("network connect --alias db rez-net pg"));
  docker.make_fail("network_fails");
  auto made = ensure_network(program, "other");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "could not create docker network 'other': network plugin missing");
  auto joined = connect_network(program, "rez-net", "pg", "db");
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message,
            "could not connect 'pg' to docker network 'rez-net' with alias 'db': network plugin missing");
}

TEST(Containers, TextHelpers) {
  EXPECT_TRUE(is_already_message("Error: endpoint ALREADY connected"));
  EXPECT_TRUE(is_already_message("network already exists"));
  EXPECT_FALSE(is_already_message("no such network"));
  EXPECT_EQ(first_nonempty_line("\n  \n  first one \nsecond"), "first one");
  EXPECT_EQ(first_nonempty_line(" \n\t"), "");
}

TEST(Containers, TcpReachableTriesTheAddressHostAndPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  EXPECT_TRUE(tcp_reachable("http://127.0.0.1:" + port + "/project/default?x=1", 3000ms));
  EXPECT_TRUE(tcp_reachable("http://localhost:" + port, 3000ms));
  EXPECT_FALSE(tcp_reachable("127.0.0.1:" + port, 3000ms));  // no scheme
  EXPECT_FALSE(tcp_reachable("http://127.0.0.1/", 3000ms));  // no port
  ::close(fd);
  EXPECT_FALSE(tcp_reachable("http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()), 3000ms));
}

}  // namespace
}  // namespace rez::containers
