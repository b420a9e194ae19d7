#include "local/zuzaro/probe.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <string>

#include "base/testing/loopback_listener.hpp"
#include "base/testing/testing.hpp"

namespace rez::zuzaro {
namespace {

// An agents root with the daemon's folder.
struct ProbeRoot {
  rez::testing::TempDir root;
  std::string P() const { return (root / ".zuzaro/daemon.json").string(); }
  std::string T() const { return (root / ".zuzaro/token").string(); }
  void daemon(const std::string& json) { rez::testing::write_file(root / ".zuzaro/daemon.json", json); }
  void token(const std::string& t) { rez::testing::write_file(root / ".zuzaro/token", t); }
  std::string error() {
    auto r = probe_zuzaro(root.path());
    return r ? "(probed " + r->url + ")" : r.error().message;
  }
};

// A listener that reads the request and answers `reply` (nothing when
// empty), then closes; the bytes it received are kept.
struct HealthStub {
  std::string reply;
  std::string received;
  std::atomic<int> connections{0};
  rez::testing::LoopbackListener listener{8, [this](int fd) {
    ++connections;
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) received.assign(buf, static_cast<std::size_t>(n));
    if (reply.empty()) {
      // Silent: hold the connection past the probe's read limit.
      ::usleep(600 * 1000);
    } else {
      (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }};
  explicit HealthStub(std::string r) : reply(std::move(r)) {}
  std::string port() const { return std::to_string(listener.port()); }
};

std::string http_ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// A loopback port where nothing listens.
std::uint16_t closed_port() {
  std::uint16_t port = 0;
  {
    rez::testing::LoopbackListener l(1, [](int fd) { ::close(fd); });
    port = l.port();
  }
  return port;
}

TEST(ZuzaroProbe, TheDaemonFileIsCheckedBeforeAnyConnection) {
  ProbeRoot r;
  EXPECT_EQ(r.error(), "rez-zuzaro is not running: there is no " + r.P() + ". Start it with `rez-zuzaro`.");
  r.daemon("{nope");
  EXPECT_EQ(r.error(), r.P() + " is not JSON");
  for (const char* host : {"0.0.0.0", "example.com", "127.0.0.2", "LOCALHOST"}) {
    r.daemon(std::string(R"({"host":")") + host + R"(","port":7480})");
    EXPECT_EQ(r.error(), r.P() + " names the host \"" + host +
                             "\", which is not a loopback address: the owner's token is not sent there");
  }
  for (const char* port : {"0", "70000", "-1", "\"7480\"", "7480.0", "null"}) {
    r.daemon(std::string(R"({"port":)") + port + "}");
    EXPECT_EQ(r.error(), r.P() + " has no usable port") << port;
  }
  r.daemon(R"({"port":7480,"pid":4294967296})");
  EXPECT_EQ(r.error(), "rez-zuzaro is not running: " + r.P() +
                           " names process 4294967296, which has gone. Start it with `rez-zuzaro`.");
  EXPECT_TRUE(process_alive(static_cast<std::uint64_t>(::getpid())));
  EXPECT_TRUE(process_alive(1));  // another user's process: EPERM is alive
  EXPECT_FALSE(process_alive(0));
}

TEST(ZuzaroProbe, TheHealthAnswerDecides) {
  ProbeRoot r;
  r.token("  tok-123\n");
  const std::uint16_t closed = closed_port();
  // A pid that is not a number is not looked at; nothing listens.
  r.daemon(R"({"port":)" + std::to_string(closed) + R"(,"pid":"x"})");
  EXPECT_EQ(r.error(), "rez-zuzaro is not running: nothing answers on port " + std::to_string(closed) + ", which " +
                           r.P() + " names (a file left by a daemon that stopped). Start it with `rez-zuzaro`.");
  {
    HealthStub other(http_ok(R"({"service":"something"})"));
    r.daemon(R"({"port":)" + other.port() + "}");
    EXPECT_EQ(r.error(), "rez-zuzaro is not running: something else answers on port " + other.port() + ", which " +
                             r.P() + " names (a file left by a daemon that stopped). Start it with `rez-zuzaro`.");
  }
  {
    HealthStub html("HTTP/1.1 200 OK\r\n\r\n<html></html>");
    r.daemon(R"({"port":)" + html.port() + "}");
    EXPECT_TRUE(r.error().find("something else answers") != std::string::npos) << r.error();
  }
  HealthStub daemon(http_ok(R"({"service":"rez-zuzaro","version":"1"})"));
  r.daemon(R"({"host":"localhost","port":)" + daemon.port() + R"(,"pid":)" + std::to_string(::getpid()) + "}");
  auto found = probe_zuzaro(r.root.path());
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->url, "ws://localhost:" + daemon.port() + "/ws");
  EXPECT_EQ(found->token, "tok-123");
  EXPECT_EQ(daemon.received, std::string(kHealthRequest));
  EXPECT_EQ(kHealthRequest.size(), 60u);
}

TEST(ZuzaroProbe, ASilentDaemonCountsAsRunningAndItsTokenIsChecked) {
  ProbeRoot r;
  HealthStub silent("");
  r.daemon(R"({"port":)" + silent.port() + "}");
  EXPECT_EQ(r.error(), "cannot read the rez-zuzaro token at " + r.T());
  r.token(" \n\t ");
  EXPECT_EQ(r.error(), r.T() + " does not hold a token");
  r.token(std::string(501, 'k'));
  EXPECT_EQ(r.error(), r.T() + " does not hold a token");
  r.token(std::string(500, 'k'));
  auto found = probe_zuzaro(r.root.path());
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->url, "ws://127.0.0.1:" + silent.port() + "/ws");
  EXPECT_EQ(found->token.size(), 500u);
  EXPECT_GE(silent.connections.load(), 1);
}

TEST(ZuzaroProbe, AnIPv6HostIsBracketedAndAskedAtTheIPv6Loopback) {
  ProbeRoot r;
  r.token("t");
  const std::uint16_t port = closed_port();
  for (const char* host : {"::1", "[::1]"}) {
    r.daemon(std::string(R"({"host":")") + host + R"(","port":)" + std::to_string(port) + "}");
    // Nothing listens on the IPv6 loopback at that port (or IPv6 is off).
    EXPECT_TRUE(r.error().find("nothing answers on port " + std::to_string(port)) != std::string::npos) << r.error();
  }
  // A daemon on the IPv6 loopback: the address is written in brackets.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string p6 = std::to_string(ntohs(a.sin6_port));
  std::thread server([fd] {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[256];
    (void)::recv(c, buf, sizeof buf, 0);
    const std::string reply = http_ok(R"({"service":"rez-zuzaro"})");
    (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  r.daemon(R"({"host":"::1","port":)" + p6 + "}");
  auto found = probe_zuzaro(r.root.path());
  server.join();
  ::close(fd);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->url, "ws://[::1]:" + p6 + "/ws");
}

}  // namespace
}  // namespace rez::zuzaro
