// The MDX check's routes on the real kivd: the issue's answers of POST
// /api/mdx/check and GET /api/mdx/components, the route's own body limit,
// the catalogue's rows, and hostile texts from eight clients at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "base/json/write.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;
using namespace std::chrono_literals;

// The raw answer to a POST whose body is sent whole before the answer is
// read, however early the service answers.
std::string post_whole(std::uint16_t port, const std::string& target, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // `content-length` is the exact body size, and `connection: close` asks the service to end the
    // connection after its answer, which is what lets the read loop below finish.
    const std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-rez-token: " + kToken +
                            "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
                            "\r\nconnection: close\r\n\r\n" + body;
    // One send may take only part of a large request, so the loop goes on from the offset reached.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would kill the test
    // process. The break then still leads to the reading, since an early refusal may already be
    // waiting.
    for (std::size_t sent = 0; sent < req.size();) {
      const ssize_t k = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (k <= 0) break;
      sent += static_cast<std::size_t>(k);
    }
    // Ten seconds is the longest wait of a single recv. When it runs out recv returns -1, the loop
    // ends, and the caller gets whatever had arrived.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The source goes through the JSON writer, so quotes, newlines and control bytes arrive escaped.
// For a text that needs no escaping the wrapper adds exactly 13 bytes: 10 for `{"source":`, two
// quotes and the closing brace. The limit tests below count on that number.
std::string source_body(std::string_view source) {
  return "{\"source\":" + json::write(json::Value(std::string(source))) + "}";
}

TEST(MdxCheckKivd, CheckAndComponentsAnswerAsTheIssueSays) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  // Status and body are joined into one string, so one comparison pins both; `substr(0, 3)` keeps
  // the status alone where the body does not matter.
  const auto check = [&](std::string_view body) {
    Answer a = svc.call("POST", "/api/mdx/check", std::string(body));
    return std::to_string(a.status) + " " + a.body;
  };
  EXPECT_EQ(check(source_body("<Calout />\n")),
            R"(200 {"ok":false,"problems":[{"line":1,"col":1,"rule":"unknown-component","message":"unknown component `Calout`, did you mean `Callout`?","fix":"write `Callout`"}]})");
  EXPECT_EQ(check(source_body("# Fine\n\n<Callout type=\"tip\">ok</Callout>\n")), R"(200 {"ok":true,"problems":[]})");
  EXPECT_EQ(check(R"({"source":""})"), R"(200 {"ok":true,"problems":[]})");
  // A source past the check's 2 MiB is the one size problem; a body past
  // the route's 4 MiB is refused before any check.
  EXPECT_EQ(check(source_body(std::string(2097153, 'a'))),
            R"(200 {"ok":false,"problems":[{"line":1,"col":1,"rule":"size","message":"the file is 2097153 bytes; the limit is 2097152 bytes","fix":"split it into smaller files"}]})");
  // 3 MiB lies between the two limits: too long for the check, short enough for the route. It must
  // therefore still answer 200, with the size reported as a problem and not as an HTTP error.
  EXPECT_EQ(check(source_body(std::string(3 * 1048576, 'a'))).substr(0, 3), "200");
  // 4194292 letters plus the 13 wrapper bytes make 4194305, one byte over the route's limit. The
  // assertion after it stops the test if the wrapper ever changes length.
  const std::string over = source_body(std::string(4194305 - 13, 'a'));
  ASSERT_EQ(over.size(), 4194305u);
  const std::string refused = post_whole(svc.port, "/api/mdx/check", over);
  // `refused` is the raw answer with its headers, so the status is looked for at its start and the
  // message at its end.
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 413")) << refused.substr(0, 200);
  EXPECT_TRUE(refused.ends_with("Failed to buffer the request body: length limit exceeded")) << refused.substr(0, 300);
  // Exactly the limit is read and checked.
  const std::string at_limit = source_body(std::string(4194304 - 13, 'a'));
  EXPECT_EQ(check(at_limit).substr(0, 3), "200");
  // The body reader's refusals: no source, a story row without its names.
  EXPECT_EQ(check("{}").substr(0, 3), "422");
  // A row with only an `id` is refused, while the next one, which has `importPath` and
  // `exportName` but no `id`, is accepted: those two are the names a row needs.
  EXPECT_EQ(check(R"({"source":"x","stories":[{"id":"a"}]})").substr(0, 3), "422");
  EXPECT_EQ(check(R"({"source":"x","stories":[{"importPath":"./B.stories.tsx","exportName":"Primary"}]})"),
            R"(200 {"ok":true,"problems":[]})");

  Answer brief = svc.call("GET", "/api/mdx/components?name=tab&view=brief");
  ASSERT_EQ(brief.status, 200u) << brief.body;
  const json::Value v = brief.json();
  std::vector<std::string> keys, names;
  for (const auto& [k, val] : v.as_object()) keys.push_back(k);
  // Comparing vectors pins the order of the keys as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"components", "tags", "imports", "limits", "traps"}));
  for (const auto& c : member(v, "components").as_array()) {
    names.push_back(str(c, "name"));
    std::vector<std::string> members;
    for (const auto& [k, val] : c.as_object()) members.push_back(k);
    EXPECT_EQ(members, (std::vector<std::string>{"name", "group", "kind", "children", "host", "short", "props"}));
  }
  // The filter `tab` in lower case finds names written `Tab...`, so it ignores case, and it also
  // finds the dotted sub-component `Tabs.Tab`.
  EXPECT_EQ(names, (std::vector<std::string>{"Tabs", "Tabs.Tab", "Table"}));
  EXPECT_EQ(json::write(member(v, "limits")),
            R"({"bytes":2097152,"depth":32,"dataRows":5000,"components":200,"literalDepth":16,"literalNodes":100000,"angles":20000,"problems":100})");
  EXPECT_EQ(json::write(member(v, "imports")), R"(["@rez/mdx"])");
  EXPECT_EQ(member(v, "traps").as_array().size(), 4u);
  Answer all = svc.call("GET", "/api/mdx/components");
  ASSERT_EQ(all.status, 200u);
  EXPECT_EQ(member(all.json(), "components").as_array().size(), 51u);

  // Both routes are in the catalogue with their contracts.
  Answer schema = svc.call("GET", "/api/schema");
  ASSERT_EQ(schema.status, 200u);
  EXPECT_NE(schema.body.find("/api/mdx/check"), std::string::npos);
  EXPECT_NE(schema.body.find("/api/mdx/components"), std::string::npos);
}

// Hostile texts from eight clients for a minute, to the check and to the
// converter in turn: every answer is 200 or 422 within 2 s, kivd stays up
// and its health answers throughout.
TEST(MdxCheckKivd, HostileTextsFromEightClients) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Each text repeats one opening construct far past normal use: quotes, list items, unclosed
  // tags, brackets, braces and emphasis marks. With the noise added below there are seven texts.
  std::vector<std::string> bodies = {
      source_body(repeat(">", 5000) + " x\n"),
      source_body(repeat("- ", 5000) + "x\n"),
      source_body(repeat("<A>", 10000)),
      source_body(repeat("[", 30000)),
      source_body(repeat("{", 100000)),
      source_body(repeat("*", 3000) + "x" + repeat("_", 3000) + "\n"),
  };
  // The seed is fixed, so the same 20000 bytes are sent on each run and a failure can be repeated.
  std::mt19937 rng(108);
  std::string noise(20000, '\0');
  for (char& ch : noise) ch = static_cast<char>(rng() & 0xFF);
  bodies.push_back(source_body(noise));  // written as JSON: invalid UTF-8 becomes U+FFFD

  // Only the limit for one answer is stretched by the time scale; the minute of load stays 60 s.
  const auto limit = 2000ms * rez::testing::kTimeScale;
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::atomic<int> answered{0}, late{0};
  std::mutex mu;
  std::vector<std::string> odd;
  std::vector<std::thread> clients;
  // `t` is captured by value because the loop goes on changing it while the threads run. The rest
  // is shared by reference: the counters are atomic, and `odd` is written only under `mu`.
  for (int t = 0; t < 8; ++t)
    clients.emplace_back([&, t] {
      // Client t begins at text t, so the clients start spread over the texts. The end time is
      // looked at only between calls, so a call already running may finish after it.
      for (std::size_t i = static_cast<std::size_t>(t); std::chrono::steady_clock::now() < until; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        // The route changes after each full round of the seven texts: i from 0 to 6 goes to the
        // check, 7 to 13 to the converter, 14 to 20 to the check again.
        const char* route = (i / bodies.size()) % 2 == 0 ? "/api/mdx/check" : "/api/mdx/convert";
        auto a = call_within(limit, svc.port, "POST", route, bodies[i % bodies.size()]);
        const auto took = std::chrono::steady_clock::now() - t0;
        // A call that brought no answer counts as late, just like one that came after the limit.
        if (!a || took > limit) {
          ++late;
          std::lock_guard lk(mu);
          odd.push_back(std::string("late: ") + route + " text " + std::to_string(i % bodies.size()));
        }
        else if (a->status != 200 && a->status != 422) {
          std::lock_guard lk(mu);
          odd.push_back(std::to_string(a->status) + " " + a->body.substr(0, 200));
        } else {
          ++answered;
        }
      }
    });
  std::atomic<int> health_fail{0};
  // Health is asked for on a thread of its own while the load runs, so a service that is up but
  // starved by the texts is noticed too.
  std::thread health([&] {
    while (std::chrono::steady_clock::now() < until) {
      auto h = call_within(limit, svc.port, "GET", "/api/health");
      if (!h || h->status != 200) ++health_fail;
      std::this_thread::sleep_for(200ms);
    }
  });
  // All threads are joined before `odd` is read without the lock and before the locals they refer
  // to go away.
  for (auto& c : clients) c.join();
  health.join();
  EXPECT_EQ(late.load(), 0);
  // The message is evaluated only when the expectation fails, so `front()` is not called on an
  // empty list.
  EXPECT_TRUE(odd.empty()) << odd.front();
  // Without this the test could pass with hardly a request answered; more than eight means more
  // than one per client on average.
  EXPECT_GT(answered.load(), 8);
  EXPECT_EQ(health_fail.load(), 0);
  EXPECT_EQ(svc.call("GET", "/api/health").status, 200u);
}

}  // namespace
}  // namespace rez
