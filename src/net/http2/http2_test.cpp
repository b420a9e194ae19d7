#include "net/http2/http2.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "net/http2/test_client.hpp"
#include "service/runtime/runtime.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace rez;
using namespace std::chrono_literals;

namespace {

// A gate a test opens once; waiters block until then.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds t = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, t, [&] { return open; });
  }
};

// /refuse answers in begin(); /small takes 16 body bytes, /len 8 MiB and
// answers the body's length; /barrier?n=N holds its answer until N such
// requests are in; /slow waits for the test; /stream sends two chunks,
// the second once the test has seen the first; /big?n=N answers N bytes.
// Everything else is echoed.
struct TestService : http::Service {
  std::mutex mu;
  std::vector<std::pair<std::string, http::Respond>> held;
  std::size_t peak = 0;  // most /barrier requests held at once
  std::vector<http::Respond> holds;  // /hold answers, given by release_holds()

  std::size_t held_count() {
    std::lock_guard lk(mu);
    return holds.size();
  }
  void release_holds() {
    std::vector<http::Respond> all;
    {
      std::lock_guard lk(mu);
      all.swap(holds);
    }
    for (auto& r : all) r(http::Response::text(200, "held"));
  }
  Latch slow_release, second_chunk;
  std::atomic<int> slow_started{0};

  Begin begin(const http::Request& head) override {
    Begin b;
    if (head.path == "/refuse") b.answer = http::Response::text(403, "no");
    if (head.path == "/small") b.body_limit = 16;
    if (head.path == "/len") b.body_limit = 8 << 20;
    if (head.path == "/state") b.state = std::make_shared<std::string>("carried");
    return b;
  }

  void finish(http::Request req, std::shared_ptr<void> state, http::Respond respond) override {
    if (req.path == "/barrier") {
      std::size_t n = std::stoul(req.query.substr(2));
      std::vector<std::pair<std::string, http::Respond>> all;
      {
        std::lock_guard lk(mu);
        held.emplace_back(req.query, respond);
        peak = std::max(peak, held.size());
        if (held.size() < n) return;
        all.swap(held);
      }
      std::thread([all] {
        for (auto& [q, r] : all) r(http::Response::text(200, q));
      }).detach();
      return;
    }
    if (req.path == "/hold") {
      std::lock_guard lk(mu);
      holds.push_back(respond);
      return;
    }
    if (req.path == "/slow") {
      ++slow_started;
      std::thread([this, respond] {
        slow_release.wait();
        respond(http::Response::text(200, "slow done"));
      }).detach();
      return;
    }
    if (req.path == "/stream") {
      http::Response r;
      r.headers.set("content-type", "text/event-stream");
      r.stream = [this](std::function<void(std::string_view, bool)> sink) {
        std::thread([this, sink] {
          sink("first;", false);
          second_chunk.wait();
          sink("second", true);
        }).detach();
      };
      respond(std::move(r));
      return;
    }
    if (req.path == "/many") {
      // 2,000 numbered chunks of 1,000 bytes, as fast as they come.
      http::Response r;
      r.stream = [](std::function<void(std::string_view, bool)> sink) {
        std::thread([sink] {
          for (int i = 0; i < 2000; ++i) {
            std::string c = std::to_string(i);
            c.resize(1000, '.');
            sink(c, i == 1999);
          }
        }).detach();
      };
      respond(std::move(r));
      return;
    }
    if (req.path == "/big") {
      std::size_t n = std::stoul(req.query.substr(2));
      std::string body(n, '\0');
      for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 26);
      respond(http::Response::text(200, std::move(body)));
      return;
    }
    if (req.path == "/len") {
      respond(http::Response::text(200, std::to_string(req.body.size())));
      return;
    }
    if (req.path == "/state") {
      respond(http::Response::text(200, *std::static_pointer_cast<std::string>(state)));
      return;
    }
    std::string out = req.method + " " + req.path + " ?" + req.query;
    out += " host=" + std::string(req.headers.get("host").value_or("-"));
    out += " x=" + std::string(req.headers.get("x-test").value_or("-"));
    out += " cookie=" + std::string(req.headers.get("cookie").value_or("-"));
    out += " peer=" + req.peer_ip + " v=" + std::to_string(req.http_version);
    out += " body=" + req.body;
    auto r = http::Response::text(200, out);
    r.headers.add("X-Answer", "yes");
    r.headers.add("Connection", "keep-alive");  // has no place in HTTP/2
    respond(std::move(r));
  }
};

// Accepts on port 0 and serves every connection as HTTP/2; `preread`
// bytes are taken off each socket first and handed over, as a listener
// that sniffed the preface would.
struct Server {
  runtime::Runtime rt{2};
  std::shared_ptr<TestService> svc = std::make_shared<TestService>();
  std::shared_ptr<http2::ShutdownSignal> shutdown = std::make_shared<http2::ShutdownSignal>();
  tcp::acceptor acc{rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  unsigned short port = acc.local_endpoint().port();
  std::atomic<int> ended{0};
  std::size_t preread;
  http2::Settings settings;

  explicit Server(std::size_t pre = 0, http2::Settings s = {}) : preread(pre), settings(s) {
    asio::co_spawn(acc.get_executor(), accept_loop(), asio::detached);
  }
  ~Server() { rt.shutdown(); }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket s(asio::make_strand(rt.io()));
      boost::system::error_code ec;
      co_await acc.async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto ex = s.get_executor();
      asio::co_spawn(ex, one(std::move(s)), asio::detached);
    }
  }

  asio::awaitable<void> one(tcp::socket s) {
    std::string pre(preread, '\0');
    if (preread) co_await asio::async_read(s, asio::buffer(pre), asio::use_awaitable);
    auto serving = http2::serve(std::move(s), pre, svc, http::Listener::Loopback, shutdown, settings);
    co_await std::move(serving);
    ++ended;
  }

  bool wait_ended(int n, std::chrono::milliseconds t = 5s) {
    auto until = std::chrono::steady_clock::now() + t;
    while (ended < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    return ended >= n;
  }
};

using http2::testing::Client;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

}  // namespace

TEST(Http2, PrefaceMatching) {
  EXPECT_EQ(http2::match_preface(""), http2::PrefaceMatch::Partial);
  EXPECT_EQ(http2::match_preface("PRI * HT"), http2::PrefaceMatch::Partial);
  EXPECT_EQ(http2::match_preface(std::string(http2::kPreface) + "\x00\x00"), http2::PrefaceMatch::Full);
  EXPECT_EQ(http2::match_preface("GET / HTTP/1.1\r\n"), http2::PrefaceMatch::No);
  EXPECT_EQ(http2::match_preface("PRI * HTTP/1.1\r\n"), http2::PrefaceMatch::No);
}

// Requests become the service's requests, answers come back with their
// headers and whole bodies larger than the client's window; the preface
// may have been read already, whole or in part, by the caller.
TEST(Http2, ServesRequestsWithHeadersBodiesAndFlowControl) {
  for (std::size_t pre : {std::size_t{0}, std::size_t{10}, http2::kPreface.size()}) {
    SCOPED_TRACE(pre);
    Server srv(pre);
    Client c(srv.port);
    auto get = c.request("GET", "/a%20b?x=1", {{"x-test", "t1"}, {"cookie", "a=1"}, {"cookie", "b=2"}});
    auto post = c.request("POST", "/p", {}, "hello body");
    auto big = c.request("GET", "/big?n=1000000");
    auto state = c.request("GET", "/state");
    c.ping();
    ASSERT_TRUE(c.run_until([&] {
      return c.answers[get].closed && c.answers[post].closed && c.answers[big].closed && c.answers[state].closed &&
             c.ping_ack;
    }));
    auto& g = c.answers[get];
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.body, "GET /a b ?x=1 host=127.0.0.1:1 x=t1 cookie=a=1; b=2 peer=127.0.0.1 v=20 body=");
    EXPECT_EQ(g.headers["x-answer"], "yes");
    EXPECT_EQ(g.headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(g.headers.count("connection"), 0u);
    EXPECT_EQ(g.error, 0u);
    EXPECT_EQ(c.answers[post].body, "POST /p ? host=127.0.0.1:1 x=- cookie=- peer=127.0.0.1 v=20 body=hello body");
    EXPECT_EQ(c.answers[big].body.size(), 1000000u);
    EXPECT_TRUE(c.answers[big].body == pattern(1000000));
    EXPECT_EQ(c.answers[big].headers["content-length"], "1000000");
    EXPECT_EQ(c.answers[state].body, "carried");

    // HEAD: headers only.
    auto head = c.request("HEAD", "/big?n=500");
    ASSERT_TRUE(c.wait_closed(head));
    EXPECT_EQ(c.answers[head].status, 200);
    EXPECT_EQ(c.answers[head].body, "");
  }
}

TEST(Http2, ManyStreamsOfOneConnectionRunConcurrently) {
  Server srv;
  Client c(srv.port);
  // Each answer waits until all 60 requests are in the service at once.
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(c.request("GET", "/barrier?n=60"));
  ASSERT_TRUE(c.run_until([&] {
    for (auto id : ids)
      if (!c.answers[id].closed) return false;
    return true;
  }, 10s));
  for (auto id : ids) {
    EXPECT_EQ(c.answers[id].status, 200);
    EXPECT_EQ(c.answers[id].body, "n=60");
  }
}

// The bound on concurrent streams holds: with room for 3, nine requests
// sent at once (before the client has seen the server's settings) that
// stay open: three are taken, six refused (a client may retry those).
TEST(Http2, ConcurrentStreamsAreBounded) {
  http2::Settings st;
  st.max_concurrent_streams = 3;
  Server srv(0, st);
  Client c(srv.port);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(c.request("GET", "/hold"));
  ASSERT_TRUE(c.run_until([&] {
    int closed = 0;
    for (auto id : ids) closed += c.answers[id].closed;
    return closed == 6 && srv.svc->held_count() == 3;
  }));
  srv.svc->release_holds();
  ASSERT_TRUE(c.run_until([&] {
    for (auto id : ids)
      if (!c.answers[id].closed) return false;
    return true;
  }));
  EXPECT_EQ(srv.svc->held_count(), 0u);
  int answered = 0, refused = 0;
  for (auto id : ids) {
    if (c.answers[id].status == 200) ++answered;
    if (c.answers[id].status == 0 && c.answers[id].error == NGHTTP2_REFUSED_STREAM) ++refused;
  }
  EXPECT_EQ(answered, 3);
  EXPECT_EQ(refused, 6);
  // Once the settings are known the client keeps to them itself.
  std::vector<std::int32_t> more;
  for (int i = 0; i < 6; ++i) more.push_back(c.request("GET", "/barrier?n=3"));
  ASSERT_TRUE(c.run_until([&] {
    for (auto id : more)
      if (!c.answers[id].closed) return false;
    return true;
  }));
  for (auto id : more) EXPECT_EQ(c.answers[id].status, 200);
  EXPECT_EQ(srv.svc->peak, 3u);
}

// A body over the route's limit is answered 413, whether the length is
// announced or only found while reading; the connection goes on.
TEST(Http2, BodyLimitsAndEarlyAnswers) {
  Server srv;
  Client c(srv.port);
  struct Case {
    std::string path;
    std::string body;
    bool announce_length;
    int status;
    std::string answer;
  };
  std::vector<Case> cases = {
      {"/small", std::string(16, 'x'), true, 200, ""},
      {"/small", std::string(17, 'x'), true, 413, std::string(http2::kBodyTooLarge)},
      {"/small", std::string(17, 'x'), false, 413, std::string(http2::kBodyTooLarge)},
      {"/small", std::string(200000, 'x'), false, 413, std::string(http2::kBodyTooLarge)},
      {"/refuse", std::string(100000, 'x'), false, 403, "no"},
      // The default limit of 2 MiB, and a route's larger one.
      {"/p", std::string(3 << 20, 'x'), false, 413, std::string(http2::kBodyTooLarge)},
      {"/len", std::string(3 << 20, 'x'), false, 200, std::to_string(3 << 20)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path + " " + std::to_string(k.body.size()));
    std::vector<std::pair<std::string, std::string>> h;
    if (k.announce_length) h.emplace_back("content-length", std::to_string(k.body.size()));
    auto id = c.request("POST", k.path, h, k.body);
    ASSERT_TRUE(c.wait_closed(id));
    EXPECT_EQ(c.answers[id].status, k.status);
    if (!k.answer.empty()) {
      EXPECT_EQ(c.answers[id].body, k.answer);
    }
  }
  // A client that waits for leave to send gets 100 first, then the answer.
  auto waits = c.request("POST", "/len", {{"expect", "100-continue"}}, "twelve bytes");
  ASSERT_TRUE(c.wait_closed(waits));
  EXPECT_EQ(c.answers[waits].informational, 1);
  EXPECT_EQ(c.answers[waits].status, 200);
  EXPECT_EQ(c.answers[waits].body, "12");

  auto after = c.request("GET", "/still");
  ASSERT_TRUE(c.wait_closed(after));
  EXPECT_EQ(c.answers[after].status, 200);
}

TEST(Http2, OversizedHeaderListIsAnswered431) {
  Server srv;
  Client c(srv.port);
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 7; ++i) many.emplace_back("x-big-" + std::to_string(i), std::string(10 * 1024, 'h'));
  auto id = c.request("GET", "/h", many);
  ASSERT_TRUE(c.wait_closed(id));
  EXPECT_EQ(c.answers[id].status, 431);
  auto ok = c.request("GET", "/h", {{"x-test", std::string(1000, 'h')}});
  ASSERT_TRUE(c.wait_closed(ok));
  EXPECT_EQ(c.answers[ok].status, 200);
}

TEST(Http2, StreamedAnswerIsSentAsChunksComeIn) {
  Server srv;
  Client c(srv.port);
  c.on_chunk = [&](std::int32_t, std::string_view chunk) {
    if (chunk.find("first;") != std::string_view::npos) srv.svc->second_chunk.release();
  };
  auto id = c.request("GET", "/stream");
  // The second chunk is only produced after the client has seen the first.
  ASSERT_TRUE(c.wait_closed(id));
  EXPECT_EQ(c.answers[id].status, 200);
  EXPECT_EQ(c.answers[id].body, "first;second");
  EXPECT_EQ(c.answers[id].headers["content-type"], "text/event-stream");
  EXPECT_EQ(c.answers[id].headers.count("content-length"), 0u);

  // Far more than the client's window, in many small pieces.
  auto many = c.request("GET", "/many");
  ASSERT_TRUE(c.wait_closed(many));
  std::string want;
  for (int i = 0; i < 2000; ++i) {
    std::string k = std::to_string(i);
    k.resize(1000, '.');
    want += k;
  }
  EXPECT_EQ(c.answers[many].body.size(), want.size());
  EXPECT_TRUE(c.answers[many].body == want);
}

TEST(Http2, ShutdownSendsGoawayAndLetsOpenStreamsFinish) {
  Server srv;
  Client idle(srv.port);
  auto first = idle.request("GET", "/x");
  ASSERT_TRUE(idle.wait_closed(first));

  Client busy(srv.port);
  auto slow = busy.request("GET", "/slow");
  ASSERT_TRUE(busy.run_until([&] { return srv.svc->slow_started == 1; }));

  srv.shutdown->fire();
  // The idle connection is told and closed.
  ASSERT_TRUE(idle.run_until([&] { return idle.goaway && idle.eof; }));
  EXPECT_TRUE(srv.wait_ended(1));

  // The busy one is told too, takes no new stream, and still answers.
  ASSERT_TRUE(busy.run_until([&] { return busy.goaway; }));
  EXPECT_EQ(busy.goaway_last, slow);
  EXPECT_FALSE(busy.answers[slow].closed);
  auto late = busy.request("GET", "/x");
  busy.run_until([&] { return busy.answers[late].closed; }, 300ms);
  EXPECT_NE(busy.answers[late].status, 200);
  EXPECT_EQ(srv.ended, 1);

  srv.svc->slow_release.release();
  ASSERT_TRUE(busy.wait_closed(slow));
  EXPECT_EQ(busy.answers[slow].status, 200);
  EXPECT_EQ(busy.answers[slow].body, "slow done");
  EXPECT_TRUE(busy.run_until([&] { return busy.eof; }));
  EXPECT_TRUE(srv.wait_ended(2));

  // A connection that arrives after shutdown gets GOAWAY at once.
  Client after(srv.port);
  EXPECT_TRUE(after.run_until([&] { return after.goaway && after.eof; }));
}

TEST(Http2, CurlWithPriorKnowledge) {
  Server srv;
  std::string cmd = "curl -s --max-time 10 --http2-prior-knowledge -w ' %{http_code} %{http_version}' -d 'from curl' "
                    "'http://127.0.0.1:" + std::to_string(srv.port) + "/api/health?q=1'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out, "POST /api/health ?q=1 host=127.0.0.1:" + std::to_string(srv.port) +
                     " x=- cookie=- peer=127.0.0.1 v=20 body=from curl 200 2");
}
