#pragma once
// A loopback stand-in for Cloudflare's and GitHub's APIs for the deployments
// benchmarks: every request is answered after 20 ms, one thread per
// connection, with a Worker deployment and its version, or a GitHub run.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/testing/loopback_listener.hpp"

namespace rez::bench {

constexpr auto kDelay = std::chrono::milliseconds(20);

inline std::string answer_for(const std::string& target) {
  const auto ok = [](const std::string& result) { return R"({"success":true,"errors":[],"result":)" + result + "}"; };
  if (target.find("/deployments") != std::string::npos)
    return ok(R"({"deployments":[{"id":"d1","created_on":"2027-01-01T00:00:00Z","source":"wrangler",)"
              R"("versions":[{"version_id":"v1","percentage":100}]}]})");
  if (target.find("/versions/") != std::string::npos) return ok(R"({"id":"v1","number":4})");
  return R"({"workflow_runs":[{"id":9,"name":"CI","status":"completed","conclusion":"success"}]})";
}

// Answers each request after the delay, one thread per connection.
class SlowStub {
 public:
  SlowStub() : listener_(128, [](int c) { std::thread([c] { serve(c); }).detach(); }) {}
  std::string base() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

 private:
  static void serve(int c) {
    std::string in;
    char buf[8192];
    while (in.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    const auto sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
    const std::string target = sp1 == std::string::npos ? "" : in.substr(sp1 + 1, sp2 - sp1 - 1);
    std::this_thread::sleep_for(kDelay);
    const std::string body = answer_for(target);
    const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  rez::testing::LoopbackListener listener_;
};

}  // namespace rez::bench
