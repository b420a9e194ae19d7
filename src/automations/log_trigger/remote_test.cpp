// A Worker's logs through a loopback stand-in for Cloudflare's telemetry
// query (behind ZER_IR_UDA_RAZA): the body sent, the events read once.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "automations/log_trigger/remote.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/loopback_listener.hpp"
#include "base/testing/scoped_env.hpp"

namespace rez::log_trigger {
namespace {

TEST(WorkerLogs, QueryBodyAndEvents) {
  EXPECT_EQ(json::write(build_query("api", LogLevel::Error, 1, 2)),
            R"({"queryId":"rez-automation-log-watch","view":"events","limit":500,"timeframe":{"from":1,"to":2},)"
            R"("parameters":{"datasets":["cloudflare-workers"],"filters":[{"key":"$metadata.service","operation":"eq",)"
            R"("type":"string","value":"api"},{"key":"$metadata.level","operation":"eq","type":"string","value":"error"}],)"
            R"("filterCombination":"and","orderBy":{"value":"timestamp","order":"desc"}}})");
  const json::Value info = build_query("api", LogLevel::Info, 1, 2);
  EXPECT_EQ(json::write(*info.find("parameters")->find("filters")->as_array()[1].find("value")), R"("^(error|warn|info|log)$")");
  EXPECT_EQ(json::write(*build_query("api", std::nullopt, 1, 2).find("parameters")->find("filters")->as_array()[1].find("value")),
            R"("^(error|warn)$")");

  struct Case {
    const char* event;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {R"({"source":{"message":"x"}})", std::nullopt},
      {R"({"$metadata":{"error":"boom","message":"m"}})", "boom"},
      {R"({"$metadata":{},"source":{"a":1}})", R"({"a":1})"},
      {R"({"$metadata":{},"source":"text"})", "text"},
      {R"({"$metadata":{"message":""}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto l = parse_event(*json::parse(c.event));
    EXPECT_EQ(l ? std::optional<std::string>(l->message) : std::nullopt, c.message) << c.event;
  }
  auto l = parse_event(*json::parse(R"({"$metadata":{"level":"WARNING","message":"m"},"timestamp":1.5e19})"));
  EXPECT_EQ(l->level, LogLevel::Warn);
  EXPECT_EQ(l->timestamp, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(parse_event(*json::parse(R"({"$metadata":{"level":"notice","message":"m"},"timestamp":-5})"))->timestamp, -5);
  EXPECT_EQ(parse_event(*json::parse(R"({"$metadata":{"message":"m"}})"))->id,
            parse_event(*json::parse(R"({"$metadata":{"message":"m"}})"))->id);
}

TEST(WorkerLogs, ReadThroughTheTelemetryStandIn) {
  std::mutex mu;
  std::vector<std::string> bodies, paths;
  const std::string answer =
      R"({"success":true,"errors":[],"result":{"events":{"events":[)"
      R"({"$metadata":{"id":"e2","level":"error","message":"ERROR db timeout 2"},"timestamp":2000},)"
      R"({"$metadata":{"id":"e1","level":"error","message":"ERROR db timeout 1"},"timestamp":1000}]}}})";
  testing::LoopbackListener stub(8, [&](int fd) {
    std::string req;
    char buf[4096];
    std::size_t want = std::string::npos;
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
      const auto end = req.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        const auto cl = req.find("ontent-Length: ");
        want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 15)));
      }
      if (want != std::string::npos && req.size() >= want) break;
    }
    {
      std::lock_guard lk(mu);
      paths.push_back(req.substr(0, req.find("\r\n")));
      bodies.push_back(req.substr(req.find("\r\n\r\n") + 4));
    }
    const std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
    (void)::send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  testing::ScopedEnv base("ZER_IR_UDA_RAZA", "http://127.0.0.1:" + std::to_string(stub.port()));
  testing::ScopedEnv token("CLOUDFLARE_API_TOKEN", "cf-test-token");
  testing::ScopedEnv account("CLOUDFLARE_ACCOUNT_ID", "acc1");
  WorkerReader r("api", LogLevel::Error);
  auto first = r.read(10'000);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->lines.size(), 2u);
  EXPECT_EQ(first->lines[0].text, "ERROR db timeout 1");  // oldest first
  EXPECT_EQ(first->lines[0].at, 1000);
  EXPECT_EQ(first->lines[1].level, LogLevel::Error);
  auto second = r.read(20'000);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->lines.empty()) << "an event seen once is not handed on again";
  std::lock_guard lk(mu);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], "POST /accounts/acc1/workers/observability/telemetry/query HTTP/1.1");
  // The second range starts two minutes before the newest line seen.
  EXPECT_EQ(json::write(*json::parse(bodies[1])->find("timeframe")), R"({"from":-118000,"to":20000})");
}

}  // namespace
}  // namespace rez::log_trigger
