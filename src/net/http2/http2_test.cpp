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
#include "service/runtime_threads/threads.hpp"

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
struct TestService_http2 : http::Service {
  std::mutex mu;
  std::vector<std::pair<std::string, http::Respond>> held;
  std::size_t peak = 0;  // most /barrier requests held at once
  std::vector<http::Respond> holds;  // /hold answers, given by release_holds()
  std::vector<std::shared_ptr<std::atomic<bool>>> gone;  // each /hold request's client_gone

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
  std::atomic<int> many_done{0};  // /many producers that have handed over their last chunk
  // Producer threads still holding a sink: a sink holds the connection's
  // strand, so the runtime must outlive them.
  std::atomic<int> producers{0};
  void wait_for_producers() {
    for (int i = 0; i < 1000 && producers.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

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
      runtime_threads::start_thread("test-job", [all] {
        for (auto& [q, r] : all) r(http::Response::text(200, q));
      });
      return;
    }
    if (req.path == "/hold") {
      std::lock_guard lk(mu);
      holds.push_back(respond);
      gone.push_back(req.client_gone);
      return;
    }
    if (req.path == "/slow") {
      ++slow_started;
      runtime_threads::start_thread("test-job", [this, respond] {
        slow_release.wait();
        respond(http::Response::text(200, "slow done"));
      });
      return;
    }
    if (req.path == "/stream") {
      http::Response r;
      r.headers.set("content-type", "text/event-stream");
      r.stream = [this](std::function<void(std::string_view, bool)> sink) {
        ++producers;
        runtime_threads::start_thread("test-job", [this, held = std::move(sink)]() mutable {
          auto sink = std::move(held);
          sink("first;", false);
          second_chunk.wait();
          sink("second", true);
          sink = nullptr;
          --producers;
        });
      };
      respond(std::move(r));
      return;
    }
    if (req.path == "/many") {
      // 2,000 numbered chunks of 1,000 bytes, as fast as they come.
      http::Response r;
      r.stream = [this](std::function<void(std::string_view, bool)> sink) {
        ++producers;
        runtime_threads::start_thread("test-job", [this, held = std::move(sink)]() mutable {
          auto sink = std::move(held);
          for (int i = 0; i < 2000; ++i) {
            std::string c = std::to_string(i);
            c.resize(1000, '.');
            sink(c, i == 1999);
          }
          ++many_done;
          sink = nullptr;
          --producers;
        });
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
  std::shared_ptr<TestService_http2> svc = std::make_shared<TestService_http2>();
  std::shared_ptr<http2::ShutdownSignal> shutdown = std::make_shared<http2::ShutdownSignal>();
  tcp::acceptor acc{rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  unsigned short port = acc.local_endpoint().port();
  std::atomic<int> ended{0};
  std::size_t preread;
  http2::Settings settings;
  std::mutex handles_mu;
  std::vector<std::shared_ptr<http2::Handle>> handles;  // one per connection, in order

  std::shared_ptr<http2::Handle> handle(std::size_t i) {
    std::lock_guard lk(handles_mu);
    return i < handles.size() ? handles[i] : nullptr;
  }

  explicit Server(std::size_t pre = 0, http2::Settings s = {}) : preread(pre), settings(s) {
    asio::co_spawn(acc.get_executor(), accept_loop(), asio::detached);
  }
  ~Server() {
    svc->second_chunk.release();  // a producer still waiting goes on and ends
    svc->wait_for_producers();
    rt.shutdown();
  }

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
    auto h = std::make_shared<http2::Handle>();
    {
      std::lock_guard lk(handles_mu);
      handles.push_back(h);
    }
    auto serving = http2::serve(std::move(s), pre, svc, http::Listener::Loopback, shutdown, settings, h);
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

// A request whose client lets go of it before its answer is marked gone:
// a stream the client cancels and one whose connection closes; an answered
// one is not.
TEST(Http2, AClientThatLetsGoOfARequestIsMarkedGone) {
  Server srv(0, http2::Settings{});
  {
    Client c(srv.port);
    const auto cancelled = c.request("GET", "/hold");
    c.request("GET", "/hold");
    ASSERT_TRUE(c.run_until([&] { return srv.svc->held_count() == 2; }));
    c.cancel(cancelled);
    ASSERT_TRUE(c.run_until([&] {
      std::lock_guard lk(srv.svc->mu);
      return srv.svc->gone[0] && srv.svc->gone[0]->load();
    }));
    std::lock_guard lk(srv.svc->mu);
    EXPECT_FALSE(srv.svc->gone[1]->load());
  }
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lk(srv.svc->mu);
      if (srv.svc->gone[1]->load()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lk(srv.svc->mu);
    EXPECT_TRUE(srv.svc->gone[1]->load()) << "the connection closed under it";
  }
  srv.svc->release_holds();
  Client c(srv.port);
  const auto answered = c.request("GET", "/hold");
  ASSERT_TRUE(c.run_until([&] { return srv.svc->held_count() == 1; }));
  srv.svc->release_holds();
  ASSERT_TRUE(c.run_until([&] { return c.answers[answered].closed; }));
  std::lock_guard lk(srv.svc->mu);
  EXPECT_FALSE(srv.svc->gone[2]->load());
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

namespace {

// One HTTP/2 frame as it goes on the wire.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  auto n = static_cast<std::uint32_t>(payload.size());
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
  f += payload;
  return f;
}

// Limits small enough for a test; every time limit far below a second.
http2::Settings quick() {
  http2::Settings s;
  s.head_timeout = 150ms;
  s.body_timeout = 150ms;
  s.idle_timeout = 150ms;
  s.stall_timeout = 150ms;
  return s;
}

}  // namespace

// What a client holds without asking anything of the server is taken back
// after the limit: an idle connection, a preface with nothing after it, a
// head cut short, a body that stops coming. The server's own waiting (a
// long-waiting route) is never cut.
TEST(Http2, TimeLimitsEndWhatTheClientHolds) {
  struct Case {
    std::string name;
    bool speak;                             // the client's session talks
    std::function<void(Client&)> act;       // what it does, then nothing
    std::uint32_t goaway_error;             // the reason the server gives
  } cases[] = {
      {"idle after an answer", true,
       [](Client& c) {
         auto id = c.request("GET", "/x");
         ASSERT_TRUE(c.wait_closed(id));
         EXPECT_EQ(c.answers[id].status, 200);
       },
       NGHTTP2_NO_ERROR},
      {"idle from the start", true, [](Client&) {}, NGHTTP2_NO_ERROR},
      {"a preface and no SETTINGS", false, [](Client& c) { c.send_raw(http2::kPreface); }, NGHTTP2_SETTINGS_TIMEOUT},
      {"a head that never ends", false,
       [](Client& c) {
         // HEADERS without END_HEADERS (:method GET, :scheme http, :path /),
         // and no CONTINUATION after it.
         c.send_raw(std::string(http2::kPreface) + frame(NGHTTP2_SETTINGS, 0, 0, "") +
                    frame(NGHTTP2_HEADERS, 0, 1, "\x82\x86\x84"));
       },
       NGHTTP2_ENHANCE_YOUR_CALM},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Server srv(0, quick());
    http2::testing::ClientOptions o;
    o.speak = k.speak;
    Client c(srv.port, o);
    k.act(c);
    ASSERT_TRUE(c.wait_eof(3s));
    EXPECT_TRUE(c.goaway);
    EXPECT_EQ(c.goaway_error, k.goaway_error);
    EXPECT_TRUE(srv.wait_ended(1));
  }

  // The body that stops coming: 408 on that stream; the connection serves
  // on, and the stream is not left open for the client to hold.
  Server srv(0, quick());
  Client c(srv.port);
  auto stalled = c.request_held_body("POST", "/p", "the first part");
  ASSERT_TRUE(c.wait_closed(stalled, 3s));
  EXPECT_EQ(c.answers[stalled].status, 408);
  EXPECT_EQ(c.answers[stalled].body, "the request body stalled");
  EXPECT_EQ(c.answers[stalled].error, 0u);

  // Waiting on the service is the server's wait: a held request outlives
  // every limit many times over, on a connection that is not idle.
  auto held = c.request("GET", "/hold");
  ASSERT_TRUE(c.run_until([&] { return srv.svc->held_count() == 1; }));
  EXPECT_FALSE(srv.handle(0)->idle());
  EXPECT_FALSE(c.run_until([&] { return c.eof || c.goaway || c.answers[held].closed; }, 1s));
  srv.svc->release_holds();
  ASSERT_TRUE(c.wait_closed(held));
  EXPECT_EQ(c.answers[held].status, 200);
  EXPECT_TRUE(srv.handle(0)->idle());
  // Then idle again, and closed after the limit.
  EXPECT_TRUE(c.wait_eof(3s));
}

// The listener's handle on a session: idle while no request is in
// progress, and closing it sends GOAWAY and ends the connection.
TEST(Http2, HandleFollowsTheSessionAndClosesIt) {
  Server srv;
  Client c(srv.port);
  auto first = c.request("GET", "/x");
  ASSERT_TRUE(c.wait_closed(first));
  auto h = srv.handle(0);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->idle());
  auto held = c.request("GET", "/hold");
  ASSERT_TRUE(c.run_until([&] { return srv.svc->held_count() == 1; }));
  EXPECT_FALSE(h->idle());
  // Closing a busy session is graceful: the request in progress answers.
  h->close();
  ASSERT_TRUE(c.run_until([&] { return c.goaway; }));
  EXPECT_EQ(c.goaway_error, 0u);
  srv.svc->release_holds();
  ASSERT_TRUE(c.wait_closed(held));
  EXPECT_EQ(c.answers[held].status, 200);
  EXPECT_TRUE(c.wait_eof());
  EXPECT_TRUE(srv.wait_ended(1));
  EXPECT_TRUE(h->idle());
  h->close();  // after the end: nothing happens
}

// Answers the peer will not take are not kept for it: a stream window held
// at zero resets that stream, a connection window held at zero or a socket
// left unread ends the connection. A streamed answer waiting on the server
// is the server's wait and stays.
TEST(Http2, AnswersHeldAtAZeroWindowAreLetGo) {
  struct Case {
    std::string name;
    http2::testing::ClientOptions options;
    std::string path;
    bool reads;  // the client reads its socket at all
    // What happens: the stream reset with CANCEL while the connection
    // serves on, or the connection ended (GOAWAY with this error, or
    // dropped without one when the socket is not read).
    bool connection_ends;
    std::uint32_t goaway_error;
  };
  http2::testing::ClientOptions zero_stream;
  zero_stream.initial_window = 0;
  http2::testing::ClientOptions zero_connection;  // room on the stream, none on the connection
  zero_connection.initial_window = 1 << 24;
  zero_connection.window_updates = false;
  http2::testing::ClientOptions unread;  // every window open, the socket never read
  unread.initial_window = (1u << 31) - 1;
  unread.connection_window = (1 << 30);
  Case cases[] = {
      {"stream window at zero", zero_stream, "/big?n=200000", true, false, 0},
      {"connection window at zero", zero_connection, "/big?n=200000", true, true, NGHTTP2_ENHANCE_YOUR_CALM},
      {"socket not read", unread, "/big?n=32000000", false, true, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Server srv(0, quick());
    Client c(srv.port, k.options);
    auto id = c.request("GET", k.path);
    if (!k.reads) {
      c.run_until([] { return true; });  // sends the request, reads nothing
      ASSERT_TRUE(srv.wait_ended(1, 5s));
      continue;
    }
    if (k.connection_ends) {
      ASSERT_TRUE(c.wait_eof(3s));
      EXPECT_TRUE(c.goaway);
      EXPECT_EQ(c.goaway_error, k.goaway_error);
      EXPECT_TRUE(srv.wait_ended(1));
      continue;
    }
    ASSERT_TRUE(c.wait_closed(id, 3s));
    EXPECT_EQ(c.answers[id].status, 200);
    EXPECT_EQ(c.answers[id].error, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
    EXPECT_EQ(c.answers[id].body, "");
    c.ping();
    EXPECT_TRUE(c.run_until([&] { return c.ping_ack; }));
    EXPECT_FALSE(c.eof);
  }

  // A slow reader that keeps taking: its windows are at zero most of the
  // time, but it keeps opening them, 4 kB at a time, so its answer is not
  // cut however long it takes.
  {
    Server slow_srv(0, quick());
    http2::testing::ClientOptions small;
    small.initial_window = 4096;
    small.window_updates = false;
    Client slow(slow_srv.port, small);
    auto id = slow.request("GET", "/big?n=131072");
    auto until = std::chrono::steady_clock::now() + 10s;
    auto started = std::chrono::steady_clock::now();
    while (!slow.answers[id].closed && std::chrono::steady_clock::now() < until) {
      std::size_t had = slow.answers[id].body.size();
      slow.run_until([&] { return slow.answers[id].body.size() >= had + 4096 || slow.answers[id].closed; }, 1s);
      std::this_thread::sleep_for(20ms);
      slow.open_window(id, 4096);
    }
    ASSERT_TRUE(slow.answers[id].closed);
    EXPECT_EQ(slow.answers[id].error, 0u);
    EXPECT_TRUE(slow.answers[id].body == pattern(131072));
    EXPECT_FALSE(slow.eof);
    // It did take longer than the limit.
    EXPECT_GT(std::chrono::steady_clock::now() - started, quick().stall_timeout * 2);
  }

  // One that opens its window a few bytes at a time, never letting it sit
  // at zero for long, is under the floor rate once the grace is past: its
  // stream is reset, and the connection serves on.
  {
    http2::Settings s = quick();
    s.stall_timeout = 10s;
    s.body_grace = 200ms;
    s.min_rate = 1024;
    Server trickle_srv(0, s);
    http2::testing::ClientOptions tiny;
    tiny.initial_window = 16;
    tiny.window_updates = false;
    Client trickle(trickle_srv.port, tiny);
    auto id = trickle.request("GET", "/big?n=131072");
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!trickle.answers[id].closed && std::chrono::steady_clock::now() < until) {
      trickle.run_until([&] { return trickle.answers[id].closed; }, 50ms);
      trickle.open_window(id, 16);
    }
    ASSERT_TRUE(trickle.answers[id].closed);
    EXPECT_EQ(trickle.answers[id].error, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
    EXPECT_LT(trickle.answers[id].body.size(), 131072u);
    trickle.ping();
    EXPECT_TRUE(trickle.run_until([&] { return trickle.ping_ack; }));
    EXPECT_FALSE(trickle.eof);
  }

  // A streamed answer whose producer takes its time: nothing is waiting on
  // the peer, so no limit applies.
  Server srv(0, quick());
  Client c(srv.port);
  bool first = false;
  c.on_chunk = [&](std::int32_t, std::string_view chunk) { first |= chunk.find("first;") != std::string_view::npos; };
  auto stream = c.request("GET", "/stream");
  ASSERT_TRUE(c.run_until([&] { return first; }));
  EXPECT_FALSE(c.run_until([&] { return c.answers[stream].closed || c.eof; }, 1s));
  srv.svc->second_chunk.release();
  ASSERT_TRUE(c.wait_closed(stream));
  EXPECT_EQ(c.answers[stream].body, "first;second");
  EXPECT_EQ(c.answers[stream].error, 0u);
}

// A streamed answer made faster than the peer takes it piles up only to
// the stream's buffer bound; past it the stream is reset.
TEST(Http2, StreamedAnswerBufferIsBounded) {
  http2::Settings st;
  st.max_stream_buffer = 64 * 1024;
  Server srv(0, st);
  http2::testing::ClientOptions o;
  o.initial_window = 0;  // nothing leaves the server
  Client c(srv.port, o);
  auto id = c.request("GET", "/many");  // 2,000,000 bytes as fast as they come
  ASSERT_TRUE(c.wait_closed(id));
  EXPECT_EQ(c.answers[id].error, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_TRUE(c.run_until([] { return http2::stats().buffered_output == 0; }));
  // The producer's later chunks find the stream gone; it ends before the server.
  EXPECT_TRUE(c.run_until([&] { return srv.svc->many_done == 1; }));
}

// What streams hold is counted, and let go when they end: answers held at
// a zero window, and request bodies half sent, come back to nothing once
// the streams are reset, and the sessions once the connections close.
TEST(Http2, BuffersAreLetGoWhenStreamsEnd) {
  Server srv;  // default limits: nothing here is cut by time
  auto base = http2::stats();
  EXPECT_EQ(base.buffered_output, 0u);
  EXPECT_EQ(base.buffered_input, 0u);
  {
    http2::testing::ClientOptions o;
    o.initial_window = 0;
    Client c(srv.port, o);
    std::vector<std::int32_t> answers, uploads;
    for (int i = 0; i < 20; ++i) answers.push_back(c.request("GET", "/big?n=200000"));
    for (int i = 0; i < 10; ++i) uploads.push_back(c.request_held_body("POST", "/p", std::string(50000, 'u')));
    ASSERT_TRUE(c.run_until([&] {
      auto s = http2::stats();
      return s.buffered_output >= 20u * 200000 && s.buffered_input >= 10u * 50000;
    }));
    auto busy = http2::stats();
    EXPECT_EQ(busy.sessions, 1u);
    EXPECT_EQ(busy.streams, 30u);
    for (auto id : answers) c.cancel(id);
    for (auto id : uploads) c.cancel(id);
    ASSERT_TRUE(c.run_until([&] {
      auto s = http2::stats();
      return s.streams == 0 && s.buffered_output == 0 && s.buffered_input == 0;
    }));
    // The connection itself serves on.
    auto after = c.request("GET", "/x");
    // Its window is zero too: the head comes, the body waits.
    ASSERT_TRUE(c.run_until([&] { return c.answers[after].status != 0; }));
    EXPECT_EQ(c.answers[after].status, 200);
  }
  EXPECT_TRUE(srv.wait_ended(1));
  EXPECT_EQ(http2::stats().sessions, 0u);
}

// A header block a little over the advertised list size is answered 431
// and the connection goes on; one far over it (an HPACK block whose
// repeated indexed fields decode to 64 MB) ends the connection at once.
TEST(Http2, HeaderBlockFarPastTheLimitEndsTheConnection) {
  struct Case {
    std::string name;
    std::size_t fields;  // copies of one 2,000-byte field
    bool connection_ends;
  } cases[] = {
      {"a little over", 3, false},           // 6 kB of a 4 kB limit
      {"three times over", 7, true},         // 14 kB
      {"64 MB of indexed copies", 32768, true},
  };
  http2::Settings st;
  st.max_header_list_size = 4096;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Server srv(0, st);
    http2::testing::ClientOptions o;
    o.max_send_header_block = std::size_t{128} << 20;
    Client c(srv.port, o);
    http2::testing::Fields f(k.fields, {"x-same", std::string(2000, 'v')});
    auto id = c.request("GET", "/h", f);
    if (!k.connection_ends) {
      ASSERT_TRUE(c.wait_closed(id));
      EXPECT_EQ(c.answers[id].status, 431);
      auto ok = c.request("GET", "/h");
      ASSERT_TRUE(c.wait_closed(ok));
      EXPECT_EQ(c.answers[ok].status, 200);
      EXPECT_FALSE(c.goaway);
      continue;
    }
    ASSERT_TRUE(c.wait_eof());
    EXPECT_TRUE(c.goaway);
    EXPECT_EQ(c.goaway_error, static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
    EXPECT_EQ(c.answers[id].status, 0);
    EXPECT_TRUE(srv.wait_ended(1));
  }
}

// The bodies of one connection's streams are bounded together as one
// HTTP/1.1 request's is: six uploads of 500 KB held open at the default
// 2 MiB limit leave at most 2 MiB read, the streams past it answered 413;
// the ones within it stay open for their senders.
TEST(Http2, RequestBodiesAreBoundedPerConnection) {
  Server srv;
  Client c(srv.port);
  std::vector<std::int32_t> uploads;
  for (int i = 0; i < 6; ++i) uploads.push_back(c.request_held_body("POST", "/p", std::string(500000, 'u')));
  auto refused = [&] {
    return std::count_if(uploads.begin(), uploads.end(), [&](auto id) { return c.answers[id].status == 413; });
  };
  ASSERT_TRUE(c.run_until([&] { return refused() >= 2; }));
  EXPECT_FALSE(c.run_until([&] { return refused() > 2; }, std::chrono::milliseconds(300)));
  for (auto id : uploads)
    if (c.answers[id].status == 413) EXPECT_EQ(c.answers[id].body, std::string(http2::kBodyTooLarge));
  EXPECT_LE(http2::stats().buffered_input, std::size_t{2} << 20);

  // A second connection has a budget of its own.
  Client other(srv.port);
  auto id = other.request("POST", "/p", {}, std::string(1 << 20, 'o'));
  ASSERT_TRUE(other.wait_closed(id));
  EXPECT_EQ(other.answers[id].status, 200);
}

// A body under the floor rate once its grace is past is answered 408 on
// its stream even while the gap between its pieces is within the limit.
TEST(Http2, ABodyUnderTheFloorRateIsEnded) {
  http2::Settings s;
  s.body_timeout = 10s;
  s.body_grace = 200ms;
  s.min_rate = 1024;
  Server srv(0, s);
  Client c(srv.port);
  auto slow = c.request_held_body("POST", "/p", "fourteen bytes");
  ASSERT_TRUE(c.wait_closed(slow, 3s));
  EXPECT_EQ(c.answers[slow].status, 408);
  EXPECT_EQ(c.answers[slow].body, "the request body came in too slowly");
  auto after = c.request("POST", "/p", {}, std::string(4096, 'b'));
  ASSERT_TRUE(c.wait_closed(after));
  EXPECT_EQ(c.answers[after].status, 200) << "the connection serves on";
}
