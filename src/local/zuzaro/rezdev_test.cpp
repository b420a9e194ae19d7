// rezdev zuzaro probe on the built program: the address on stdout, never
// the token; the sentence on stderr and exit 1.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/testing/loopback_listener.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"

namespace {

TEST(ZuzaroRezdev, ProbePrintsTheAddressAndNeverTheToken) {
  rez::testing::TempDir t;
  const auto agents = t / "agents";
  rez::testing::ScopedEnv root("REZ_AGENTS_ROOT", agents.string());
  const std::string P = (agents / ".zuzaro/daemon.json").string();
  auto r = rez::testing::rezdev("zuzaro probe");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "rez-zuzaro is not running: there is no " + P + ". Start it with `rez-zuzaro`.\n");
  rez::testing::write_file(agents / ".zuzaro/daemon.json", R"({"host":"example.com","port":7480})");
  r = rez::testing::rezdev("zuzaro probe");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with(P + " names the host \"example.com\", which is not a loopback address")) << r.err;

  rez::testing::LoopbackListener daemon(4, [](int fd) {
    char buf[256];
    (void)::recv(fd, buf, sizeof buf, 0);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 24\r\n\r\n{\"service\":\"rez-zuzaro\"}";
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  rez::testing::write_file(agents / ".zuzaro/daemon.json", R"({"port":)" + std::to_string(daemon.port()) + "}");
  rez::testing::write_file(agents / ".zuzaro/token", "secret-token-42\n");
  r = rez::testing::rezdev("zuzaro probe");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"url":"ws://127.0.0.1:)" + std::to_string(daemon.port()) + "/ws\"}\n");
  EXPECT_EQ((r.out + r.err).find("secret-token-42"), std::string::npos);
}

}  // namespace
