#include "net/http_server/http_server.hpp"

#include <unistd.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/http/stream_end.hpp"
#include "net/http2/test_client.hpp"
#include "service/runtime/runtime.hpp"
#include "service/runtime_threads/threads.hpp"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace rez;

namespace {

// Answers GET /slow after a wait, POST /small with a 16-byte limit and
// echoes everything else; the echo names path, query and peer.
struct TestService_http_server : http::Service {
  std::atomic<int> slow_started{0};
  // GET /hold answers once release() is called.
  std::mutex mu;
  std::vector<http::Respond> held;
  std::vector<std::shared_ptr<std::atomic<bool>>> held_gone;  // each held request's client_gone
  std::atomic<int> holding{0};
  void release() {
    std::vector<http::Respond> all;
    {
      std::lock_guard lk(mu);
      all.swap(held);
    }
    for (auto& r : all) r(http::Response::text(200, "released"));
  }
  Begin begin(const http::Request& head) override {
    Begin b;
    if (head.path == "/refuse") b.answer = http::Response::text(403, "no");
    if (head.path == "/small") b.body_limit = 16;
    return b;
  }
  void finish(http::Request req, std::shared_ptr<void>, http::Respond respond) override {
    if (req.path == "/hold") {
      std::lock_guard lk(mu);
      held.push_back(std::move(respond));
      held_gone.push_back(req.client_gone);
      ++holding;
      return;
    }
    if (req.path == "/takeover") {
      // The taker owns the descriptor: it says what it was handed and closes it.
      http::Response r = http::Response::empty(101);
      r.takeover = [](int fd, std::string already) {
        const std::string said = "taken:" + already;
        (void)!::write(fd, said.data(), said.size());
        ::close(fd);
      };
      respond(std::move(r));
      return;
    }
    if (req.path == "/large") {
      respond(http::Response::text(200, std::string(32 << 20, 'L')));
      return;
    }
    if (req.path == "/slow") {
      ++slow_started;
      runtime_threads::start_thread("test-job", [respond] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        respond(http::Response::text(200, "slow done"));
      });
      return;
    }
    respond(http::Response::text(200, req.method + " " + req.path + " ?" + req.query + " " + req.body));
  }
};

// A server for `svc` on a loopback port of its own, running on rt.
struct Listening {
  std::shared_ptr<http_server::Server> server;
  std::future<std::string> done;
  unsigned short port = 0;
};
Listening listen_on(runtime::Runtime& rt, std::shared_ptr<http::Service> svc, http_server::Limits limits = {}) {
  tcp::acceptor a(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Listening l;
  l.port = a.local_endpoint().port();
  l.server = http_server::Server::create(std::move(a), std::move(svc), http::Listener::Loopback, limits);
  l.done = asio::co_spawn(rt.io(), l.server->run(), asio::use_future);
  return l;
}

struct Fixture {
  runtime::Runtime rt{2};
  std::shared_ptr<TestService_http_server> svc = std::make_shared<TestService_http_server>();
  std::shared_ptr<http_server::Server> server;
  std::future<std::string> done;
  unsigned short port = 0;

  explicit Fixture(http_server::Limits limits = {}) {
    auto l = listen_on(rt, svc, limits);
    server = std::move(l.server);
    done = std::move(l.done);
    port = l.port;
  }
  ~Fixture() {
    svc->release();
    if (server) server->shutdown();
    if (done.valid()) done.wait_for(std::chrono::seconds(5));
  }
};

struct Client_http_server {
  asio::io_context io;
  tcp::socket sock{io};
  boost::beast::flat_buffer buf;
  explicit Client_http_server(unsigned short port) { sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }
  bhttp::response<bhttp::string_body> call(bhttp::verb v, std::string target, std::string body = "") {
    bhttp::request<bhttp::string_body> req(v, target, 11);
    req.set(bhttp::field::host, "127.0.0.1");
    req.body() = body;
    req.prepare_payload();
    bhttp::write(sock, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(sock, buf, res);
    return res;
  }
};

}  // namespace

TEST(HttpServer, KeepAliveBodyLimitsAndEarlyAnswers) {
  Fixture f;
  Client_http_server c(f.port);
  auto r1 = c.call(bhttp::verb::get, "/a%20b?x=1");
  EXPECT_EQ(r1.result_int(), 200);
  EXPECT_EQ(r1.body(), "GET /a b ?x=1 ");
  EXPECT_TRUE(r1.keep_alive());
  // Same connection: a body within the limit, then one over it.
  auto r2 = c.call(bhttp::verb::post, "/small", "0123456789abcdef");
  EXPECT_EQ(r2.body(), "POST /small ? 0123456789abcdef");
  auto r3 = c.call(bhttp::verb::post, "/small", "0123456789abcdefg");
  EXPECT_EQ(r3.result_int(), 413);
  EXPECT_EQ(r3.body(), http_server::kBodyTooLarge);
  EXPECT_FALSE(r3.keep_alive());

  Client_http_server d(f.port);
  auto r4 = d.call(bhttp::verb::get, "/refuse");
  EXPECT_EQ(r4.result_int(), 403);
  EXPECT_EQ(r4.body(), "no");
  // The default limit lets a larger body through elsewhere.
  auto r5 = d.call(bhttp::verb::put, "/big", std::string(100000, 'x'));
  EXPECT_EQ(r5.result_int(), 200);
  // HEAD: the GET answer's length and no body; the connection goes on.
  {
    bhttp::request<bhttp::empty_body> req(bhttp::verb::head, "/h", 11);
    req.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(d.sock, req);
    bhttp::response_parser<bhttp::empty_body> p;
    p.skip(true);
    bhttp::read(d.sock, d.buf, p);
    EXPECT_EQ(p.get()[bhttp::field::content_length], "10");  // the echo "HEAD /h ? "
  }
  EXPECT_EQ(d.call(bhttp::verb::get, "/after").body(), "GET /after ? ");

  f.server->shutdown();
  EXPECT_EQ(f.done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// While an answer is awaited the connection is watched: a client that
// closes it is marked gone, one that stays is not and gets its answer. An
// answer given at once (the echo before) leaves the connection as it was.
TEST(HttpServer, AClientThatLeavesWhileItsAnswerIsAwaitedIsMarkedGone) {
  for (bool leaves : {true, false}) {
    Fixture f;
    Client_http_server c(f.port);
    EXPECT_EQ(c.call(bhttp::verb::get, "/first").body(), "GET /first ? ");
    bhttp::request<bhttp::string_body> req(bhttp::verb::get, "/hold", 11);
    req.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(c.sock, req);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (f.svc->holding.load() < 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(f.svc->holding.load(), 1) << leaves;
    std::shared_ptr<std::atomic<bool>> gone;
    {
      std::lock_guard lk(f.svc->mu);
      gone = f.svc->held_gone.at(0);
    }
    ASSERT_TRUE(gone) << leaves;
    if (leaves) {
      c.sock.close();
      while (!gone->load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      EXPECT_TRUE(gone->load());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(gone->load());
      f.svc->release();
      bhttp::response<bhttp::string_body> res;
      bhttp::read(c.sock, c.buf, res);
      EXPECT_EQ(res.body(), "released");
      EXPECT_EQ(c.call(bhttp::verb::get, "/after").body(), "GET /after ? ");
    }
  }
}

TEST(HttpServer, ShutdownClosesIdleConnectionsAndLetsARunningRequestFinish) {
  Fixture f;
  Client_http_server idle(f.port);
  EXPECT_EQ(idle.call(bhttp::verb::get, "/x").result_int(), 200);

  Client_http_server busy(f.port);
  bhttp::request<bhttp::string_body> req(bhttp::verb::get, "/slow", 11);
  req.set(bhttp::field::host, "127.0.0.1");
  bhttp::write(busy.sock, req);
  for (int i = 0; i < 200 && f.svc->slow_started == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(f.svc->slow_started, 1);

  f.server->shutdown();
  // New connections are refused once the socket is closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), f.port), ec);
    EXPECT_TRUE(ec) << "a connection was accepted after shutdown";
  }
  // The idle connection is closed without an answer.
  {
    bhttp::response<bhttp::string_body> res;
    boost::system::error_code ec;
    bhttp::read(idle.sock, idle.buf, res, ec);
    EXPECT_TRUE(ec);
  }
  EXPECT_NE(f.done.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
  bhttp::response<bhttp::string_body> res;
  bhttp::read(busy.sock, busy.buf, res);
  EXPECT_EQ(res.body(), "slow done");
  EXPECT_FALSE(res.keep_alive());
  EXPECT_EQ(f.done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(HttpServer, StreamedAnswersGoOutInChunksFromAnyThread) {
  struct Streamer : http::Service {
    Begin begin(const http::Request&) override { return {}; }
    void finish(http::Request req, std::shared_ptr<void>, http::Respond respond) override {
      http::Response r;
      r.headers.set("content-type", "text/event-stream");
      if (req.path == "/burst") {
        // Bursts while the writer writes, gaps while it waits: no chunk is
        // left behind whichever it is doing when one comes.
        r.stream = [](std::function<void(std::string_view, bool)> sink) {
          runtime_threads::start_thread("test-job", [sink] {
            for (int i = 0; i < 400; ++i) {
              sink("data: " + std::to_string(i) + "\n\n", false);
              if (i % 37 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
              if (i % 5 == 0) std::this_thread::yield();
            }
            sink("", true);
          });
        };
        respond(std::move(r));
        return;
      }
      r.stream = [](std::function<void(std::string_view, bool)> sink) {
        sink("data: one\n\n", false);
        runtime_threads::start_thread("test-job", [sink] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          sink("data: two\n\n", false);
          sink("", true);
        });
      };
      respond(std::move(r));
    }
  };
  runtime::Runtime rt{2};
  auto [server, done, port] = listen_on(rt, std::make_shared<Streamer>());
  Client_http_server c(port);
  auto r = c.call(bhttp::verb::get, "/events");
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_TRUE(r.chunked());
  EXPECT_EQ(r.body(), "data: one\n\ndata: two\n\n");
  // The connection stays usable after the stream.
  auto again = c.call(bhttp::verb::get, "/events");
  EXPECT_EQ(again.body(), "data: one\n\ndata: two\n\n");
  std::string burst;
  for (int i = 0; i < 400; ++i) burst += "data: " + std::to_string(i) + "\n\n";
  for (int round = 0; round < 5; ++round) EXPECT_EQ(c.call(bhttp::verb::get, "/burst").body(), burst);
  server->shutdown();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// The producer writes to the socket itself while the writer waits; a
// client that does not read for a while fills the socket, so chunks are
// written in part, left to the writer and queued behind: what it reads
// later is every chunk, whole and in order, however the sizes fell. A
// producer that breaks off ends the connection without the body's end.
TEST(HttpServer, AStreamReadLateArrivesWholeAndInOrder) {
  // Chunk sizes from 1 byte to past the socket's buffer, each chunk's bytes
  // its own (its number, then a filler letter of its own).
  auto chunk = [](int i) {
    static constexpr std::size_t kSizes[] = {1, 2, 7, 100, 1000, 1023, 4096, 8191, 65536, 300000};
    std::string c = std::to_string(i) + ":";
    c.resize(std::max(c.size(), kSizes[static_cast<std::size_t>(i) % std::size(kSizes)]),
             static_cast<char>('a' + i % 26));
    return c;
  };
  constexpr int kChunks = 400;
  struct Streamer : http::Service {
    std::function<std::string(int)> chunk;
    Begin begin(const http::Request&) override { return {}; }
    void finish(http::Request req, std::shared_ptr<void>, http::Respond respond) override {
      http::Response r;
      r.headers.set("content-type", "text/event-stream");
      const bool broken = req.path == "/broken";
      r.stream = [broken, chunk = chunk](std::function<void(std::string_view, bool)> sink) {
        runtime_threads::start_thread("test-job", [sink, broken, chunk] {
          for (int i = 0; i < kChunks; ++i) {
            sink(chunk(i), false);
            // Pauses let the writer go back to waiting, so the next chunks
            // are the producer's own writes.
            if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
          }
          if (broken)
            sink(http::stream_broken_chunk(), true);
          else
            sink("", true);
        });
      };
      respond(std::move(r));
    }
  };
  auto svc = std::make_shared<Streamer>();
  svc->chunk = chunk;
  runtime::Runtime rt{2};
  auto [server, done, port] = listen_on(rt, svc);
  std::string whole;
  for (int i = 0; i < kChunks; ++i) whole += chunk(i);
  for (const char* path : {"/late", "/broken"}) {
    SCOPED_TRACE(path);
    Client_http_server c(port);
    bhttp::request<bhttp::string_body> req(bhttp::verb::get, path, 11);
    req.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(c.sock, req);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(boost::none);
    boost::system::error_code ec;
    bhttp::read(c.sock, c.buf, p, ec);
    if (std::string_view(path) == "/late") {
      ASSERT_FALSE(ec) << ec.message();
      ASSERT_EQ(p.get().body().size(), whole.size());
      EXPECT_TRUE(p.get().body() == whole) << "the body's bytes differ";
    } else {
      EXPECT_TRUE(ec) << "a broken stream read as whole";
      EXPECT_FALSE(p.is_done());
    }
  }
  server->shutdown();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// A stream that waits on a silent producer: a client that hangs up is let
// go at once (the answer's producer is released, so it learns it), not at
// the producer's next write; a client that sends its next request meanwhile
// keeps its stream, and that request is answered after the stream's end.
TEST(HttpServer, AClientThatHangsUpDuringASilentStreamIsLetGoAtOnce) {
  struct Silent : http::Service {
    std::mutex mu;
    std::function<void(std::string_view, bool)> sink;  // the latest stream's
    std::shared_ptr<int> held = std::make_shared<int>(0);  // the producer's hold, one per stream
    Begin begin(const http::Request&) override { return {}; }
    http::Respond late;                          // a held answer's, sent by the test
    std::shared_ptr<std::atomic<bool>> late_gone;  // what the transport says of its client
    void finish(http::Request req, std::shared_ptr<void>, http::Respond respond) override {
      if (req.path == "/late") {
        std::lock_guard lk(mu);
        late = std::move(respond);
        late_gone = req.client_gone;
        return;
      }
      if (req.path != "/stream") {
        respond(http::Response::text(200, "next " + req.path));
        return;
      }
      http::Response r;
      r.headers.set("content-type", "text/event-stream");
      r.stream = [this, hold = held](std::function<void(std::string_view, bool)> s) {
        s("data: first\n\n", false);
        std::lock_guard lk(mu);
        sink = std::move(s);
      };
      respond(std::move(r));
    }
    void end_stream() {
      std::function<void(std::string_view, bool)> s;
      {
        std::lock_guard lk(mu);
        s = std::move(sink);
      }
      if (s) s("", true);
    }
  };
  auto svc = std::make_shared<Silent>();
  runtime::Runtime rt{2};
  auto [server, done, port] = listen_on(rt, svc);
  const std::string get = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto read_until = [](tcp::socket& sock, std::string& seen, std::string_view what) {
    char buf[4096];
    boost::system::error_code ec;
    while (seen.find(what) == std::string::npos) {
      const std::size_t n = sock.read_some(asio::buffer(buf), ec);
      if (ec) return false;
      seen.append(buf, n);
    }
    return true;
  };
  auto released = [](const std::weak_ptr<int>& hold) {
    for (int i = 0; i < 200 && !hold.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return hold.expired();
  };
  {
    // The client reads the first event and hangs up: the answer, and the
    // producer's hold with it, is let go while the producer stays silent.
    const std::weak_ptr<int> hold = svc->held;
    std::string seen;
    Client_http_server c(port);
    asio::write(c.sock, asio::buffer(get));
    ASSERT_TRUE(read_until(c.sock, seen, "data: first")) << seen;
    svc->held.reset();
    ASSERT_FALSE(hold.expired());
    c.sock.close();
    EXPECT_TRUE(released(hold)) << "the stream was held after its client hung up";
  }
  {
    // The client ends its input while its answer is still awaited, and the
    // server has seen it before the stream's head goes: nothing new comes
    // from the client after the head, yet the stream is let go.
    svc->held = std::make_shared<int>(0);
    const std::weak_ptr<int> hold = svc->held;
    Client_http_server c(port);
    asio::write(c.sock, asio::buffer(std::string("GET /late HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    c.sock.shutdown(tcp::socket::shutdown_send);
    std::shared_ptr<std::atomic<bool>> gone;
    for (int i = 0; i < 500 && !(gone && gone->load()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard lk(svc->mu);
      gone = svc->late_gone;
    }
    ASSERT_TRUE(gone && gone->load()) << "the transport did not see its client end its input";
    http::Respond respond;
    {
      std::lock_guard lk(svc->mu);
      respond = std::move(svc->late);
    }
    http::Response r;
    r.headers.set("content-type", "text/event-stream");
    r.stream = [svc, hold = svc->held](std::function<void(std::string_view, bool)> s) {
      s("data: first\n\n", false);
      std::lock_guard lk(svc->mu);
      svc->sink = std::move(s);
    };
    svc->held.reset();
    respond(std::move(r));
    std::string seen;
    ASSERT_TRUE(read_until(c.sock, seen, "data: first")) << seen;
    EXPECT_TRUE(released(hold)) << "the stream was held after its client had ended its input";
    char b = 0;
    boost::system::error_code ec;
    c.sock.read_some(asio::buffer(&b, 1), ec);
    EXPECT_TRUE(ec) << "the connection stayed open";
  }
  {
    // The next request, sent while the stream waits, is no hang-up: the
    // stream goes on to its end, then the request is answered.
    auto again = std::make_shared<int>(0);
    std::weak_ptr<int> held_again = again;
    svc->held = std::move(again);
    std::string seen;
    Client_http_server c(port);
    asio::write(c.sock, asio::buffer(get));
    ASSERT_TRUE(read_until(c.sock, seen, "data: first")) << seen;
    svc->held.reset();
    asio::write(c.sock, asio::buffer(std::string("GET /after HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(held_again.expired()) << "a request sent during the stream ended it";
    svc->end_stream();
    ASSERT_TRUE(read_until(c.sock, seen, "next /after")) << seen;
    EXPECT_NE(seen.find("0\r\n\r\n"), std::string::npos) << "the stream did not end whole";
  }
  server->shutdown();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// An answer given on another thread once its request waits leaves from
// that thread. A whole answer reaches the client while the connection's
// I/O thread is busy elsewhere, and so do a streamed answer's head, what
// its producer has by then and the chunks it hands over after, up to the
// end; what the socket does not take at once (and what the producer hands
// over later) follows whole and in order, and the connection serves its
// next request; a producer that breaks off ends the connection; an answer
// to a client that left is dropped, and the server serves the next one.
TEST(HttpServer, AnAnswerGivenOnAnotherThreadLeavesFromThere) {
  struct Held : http::Service {
    std::mutex mu;
    std::condition_variable given;
    std::vector<std::pair<http::Respond, std::shared_ptr<std::atomic<bool>>>> waiting;
    Begin begin(const http::Request&) override { return {}; }
    void finish(http::Request req, std::shared_ptr<void>, http::Respond respond) override {
      std::lock_guard lk(mu);
      waiting.emplace_back(std::move(respond), req.client_gone);
      given.notify_all();
    }
    // The next request waiting for its answer (none within 10 s).
    std::optional<std::pair<http::Respond, std::shared_ptr<std::atomic<bool>>>> next() {
      std::unique_lock lk(mu);
      if (!given.wait_for(lk, std::chrono::seconds(10), [&] { return !waiting.empty(); })) return std::nullopt;
      auto r = std::move(waiting.front());
      waiting.erase(waiting.begin());
      return r;
    }
  };
  // What the producer has when it is attached, what it hands over after
  // (on a thread of its own), and whether it then breaks off.
  struct Case {
    const char* name;
    std::string ready;
    std::vector<std::string> later;
    bool broken = false;
    bool io_busy = false;  // the I/O thread is held while the answer is read
    int pause_ms = 0;  // before the producer hands over the later chunks
    int whole = 0;  // not a stream: the status of a whole answer whose body is `ready`
  };
  const Case cases[] = {
      {"whole at once", "data: all\n\n", {}, false, true},
      {"more after the head", "data: a\n\n", {"data: b\n\n", "data: c\n\n"}, false, true, 50},
      {"more than the socket takes", std::string(4 << 20, 'b'), {"data: one\n\n", "data: two\n\n"}},
      {"breaks off", "data: x\n\n", {"data: y\n\n"}, true},
      {"a whole answer", "{\"node\":1}", {}, false, true, 0, 200},
      {"a whole answer with no body", "", {}, false, true, 0, 204},
      {"a whole answer more than the socket takes", std::string(6 << 20, 'w'), {}, false, false, 0, 200},
  };
  auto svc = std::make_shared<Held>();
  runtime::Runtime rt{1};
  auto [server, done, port] = listen_on(rt, svc);
  // The producers' threads still running: each lets go of its sink (and the
  // connection it holds) before it counts itself out, and the test waits for
  // them before the runtime its connections live on goes.
  auto producing = std::make_shared<std::atomic<int>>(0);
  auto answer = [producing](const Case& k) {
    if (k.whole) {
      http::Response r = http::Response::text(static_cast<std::uint16_t>(k.whole), k.ready);
      if (k.ready.empty()) r.headers.remove("content-type");
      return r;
    }
    http::Response r;
    r.headers.set("content-type", "text/event-stream");
    r.stream = [ready = k.ready, later = k.later, broken = k.broken, pause = std::chrono::milliseconds(k.pause_ms),
                producing](std::function<void(std::string_view, bool)> sink) {
      sink(ready, false);
      if (later.empty() && !broken) return sink("", true);
      ++*producing;
      runtime_threads::start_thread("test-job", [sink, later, broken, pause, producing]() mutable {
        std::this_thread::sleep_for(pause);
        for (const auto& c : later) sink(c, false);
        sink(broken ? http::stream_broken_chunk() : std::string_view(), true);
        sink = nullptr;
        --*producing;
      });
    };
    return r;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client_http_server c(port);
    for (int round = 0; round < 2; ++round) {
      bhttp::request<bhttp::string_body> req(bhttp::verb::get, "/held", 11);
      req.set(bhttp::field::host, "127.0.0.1");
      bhttp::write(c.sock, req);
      auto waiting = svc->next();
      ASSERT_TRUE(waiting);
      // The only I/O thread is held until the client has read its answer
      // (or 10 s have passed): an answer that needs it arrives only after.
      struct Hold {
        std::atomic<bool> read{false}, to_the_end{false};
        std::promise<void> holding, ended;
      };
      auto hold = std::make_shared<Hold>();
      if (k.io_busy) {
        asio::post(rt.io(), [hold] {
          hold->holding.set_value();
          for (int i = 0; i < 1000 && !hold->read.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          hold->to_the_end = !hold->read.load();
          hold->ended.set_value();
        });
        hold->holding.get_future().wait();
      }
      waiting->first(answer(k));
      bhttp::response_parser<bhttp::string_body> p;
      p.body_limit(boost::none);
      boost::system::error_code ec;
      // The socket fills.
      if (k.later.size() > 0 || k.ready.size() > (1u << 20)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      bhttp::read(c.sock, c.buf, p, ec);
      if (k.io_busy) {
        const bool while_busy = !hold->to_the_end.load();
        hold->read = true;
        hold->ended.get_future().wait();
        EXPECT_TRUE(while_busy) << "the answer waited for the I/O thread";
      }
      if (k.broken) {
        EXPECT_TRUE(ec) << "a broken stream read as whole";
        break;
      }
      ASSERT_FALSE(ec) << ec.message();
      std::string whole = k.ready;
      for (const auto& l : k.later) whole += l;
      EXPECT_EQ(p.get().body().size(), whole.size());
      EXPECT_TRUE(p.get().body() == whole) << "the body's bytes differ";
      EXPECT_TRUE(p.get().keep_alive());
      if (k.whole) {
        EXPECT_EQ(p.get().result_int(), k.whole);
        EXPECT_FALSE(p.get().chunked());
      }
    }
  }
  {
    // A client that left before its answer: the answer goes nowhere, and
    // the next client is served.
    Client_http_server gone(port);
    bhttp::request<bhttp::string_body> req(bhttp::verb::get, "/held", 11);
    req.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(gone.sock, req);
    auto waiting = svc->next();
    ASSERT_TRUE(waiting);
    gone.sock.close();
    for (int i = 0; i < 1000 && !waiting->second->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(waiting->second->load());
    waiting->first(answer(cases[1]));
    // So is a whole one.
    Client_http_server gone_too(port);
    bhttp::write(gone_too.sock, req);
    auto whole_waiting = svc->next();
    ASSERT_TRUE(whole_waiting);
    gone_too.sock.close();
    for (int i = 0; i < 1000 && !whole_waiting->second->load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(whole_waiting->second->load());
    whole_waiting->first(answer(cases[4]));
    Client_http_server next(port);
    bhttp::request<bhttp::string_body> again(bhttp::verb::get, "/held", 11);
    again.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(next.sock, again);
    auto second = svc->next();
    ASSERT_TRUE(second);
    second->first(answer(cases[0]));
    bhttp::response<bhttp::string_body> res;
    bhttp::read(next.sock, next.buf, res);
    EXPECT_EQ(res.body(), "data: all\n\n");
  }
  for (int i = 0; i < 1000 && producing->load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(producing->load(), 0);
  server->shutdown();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(HttpServer, AnAnswerThatTakesTheConnectionOverGetsItsSocketAndWhatFollowed) {
  Fixture f;
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), f.port));
  // The request and bytes after it in one write: the bytes are the taker's.
  const std::string sent = "GET /takeover HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nfirst-frame";
  asio::write(sock, asio::buffer(sent));
  std::string got;
  boost::system::error_code ec;
  asio::read(sock, asio::dynamic_buffer(got), ec);  // to the taker's close
  EXPECT_EQ(got, "taken:first-frame");
  // The server let the connection go: it no longer counts it, and its stop
  // does not wait for it.
  for (int i = 0; i < 100 && f.server->open_connections() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(f.server->open_connections(), 0u);
  // A keep-alive client beside it is served as before.
  Client_http_server c(f.port);
  EXPECT_EQ(c.call(bhttp::verb::get, "/x").body(), "GET /x ? ");
}

TEST(HttpServer, AFarTooLargeBodyStillGetsIts413) {
  Fixture f;
  // The client sends its whole oversized body before it reads: the answer
  // must not be lost to a reset.
  for (int i = 0; i < 5; ++i) {
    Client_http_server c(f.port);
    std::string req = "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200000\r\n\r\n" +
                      std::string(200000, 'x');
    asio::write(c.sock, asio::buffer(req));
    bhttp::response<bhttp::string_body> res;
    boost::system::error_code ec;
    bhttp::read(c.sock, c.buf, res, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 413);
  }
  f.server->shutdown();
}

TEST(HttpServer, AClientWaitingForContinueGetsIt) {
  Fixture f;
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), f.port));
  std::string head = "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n";
  asio::write(s, asio::buffer(head));
  std::string got(25, '\0');
  asio::read(s, asio::buffer(got));
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(s, asio::buffer(std::string("body")));
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buf, res);
  EXPECT_EQ(res.body(), "POST /x ? body");
  f.server->shutdown();
}

// Both protocols on one port: a client with prior knowledge of HTTP/2 is
// handed over to the HTTP/2 session by its preface; HTTP/1.1 clients,
// even ones whose first bytes trickle in and start like the preface, are
// served as before; shutdown tells an open HTTP/2 connection to go.
TEST(HttpServer, Http2WithPriorKnowledgeBesideHttp11) {
  Fixture f;
  std::string cmd = "curl -s --max-time 10 --http2-prior-knowledge -w ' %{http_code} %{http_version}' "
                    "'http://127.0.0.1:" + std::to_string(f.port) + "/h2?x=1'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char cbuf[4096];
  while (std::size_t n = std::fread(cbuf, 1, sizeof cbuf, p)) out.append(cbuf, n);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out, "GET /h2 ?x=1  200 2");

  Client_http_server plain(f.port);
  EXPECT_EQ(plain.call(bhttp::verb::get, "/a").body(), "GET /a ? ");
  {
    Client_http_server slow(f.port);
    asio::write(slow.sock, asio::buffer(std::string_view("P")));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    asio::write(slow.sock, asio::buffer(std::string_view("UT /t HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nok")));
    bhttp::response<bhttp::string_body> res;
    bhttp::read(slow.sock, slow.buf, res);
    EXPECT_EQ(res.body(), "PUT /t ? ok");
  }

  Client_http_server h2(f.port);
  // The preface, in two pieces, then an empty SETTINGS frame.
  std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  asio::write(h2.sock, asio::buffer(preface.substr(0, 5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  asio::write(h2.sock, asio::buffer(preface.substr(5)));
  const unsigned char settings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  asio::write(h2.sock, asio::buffer(settings));
  std::string got(9, '\0');
  asio::read(h2.sock, asio::buffer(got));
  EXPECT_EQ(got[3], 4) << "the server's first frame is its SETTINGS";

  f.server->shutdown();
  boost::system::error_code ec;
  std::array<char, 4096> rb;
  for (;;) {
    std::size_t n = h2.sock.read_some(asio::buffer(rb), ec);
    if (ec) break;
    got.append(rb.data(), n);
  }
  bool goaway = false;
  for (std::size_t at = 0; at + 9 <= got.size();) {
    std::size_t len = (static_cast<unsigned char>(got[at]) << 16) | (static_cast<unsigned char>(got[at + 1]) << 8) |
                      static_cast<unsigned char>(got[at + 2]);
    if (got[at + 3] == 7) goaway = true;
    at += 9 + len;
  }
  EXPECT_TRUE(goaway);
  EXPECT_EQ(f.done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

namespace {

using Clock = std::chrono::steady_clock;

// Everything the server sends on the connection until it closes it (or
// the limit passes), and how long that took.
struct Heard {
  std::string bytes;
  bool closed = false;
  Clock::duration after{};
};
Heard hear(tcp::socket& s, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  Heard h;
  auto start = Clock::now();
  s.non_blocking(true);
  std::array<char, 4096> b;
  while (Clock::now() - start < limit) {
    boost::system::error_code ec;
    std::size_t n = s.read_some(asio::buffer(b), ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (ec) {
      h.closed = true;
      break;
    }
    h.bytes.append(b.data(), n);
  }
  h.after = Clock::now() - start;
  s.non_blocking(false);
  return h;
}

std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

// A request that cannot be read safely gets one short answer and the
// connection closes: nothing after it is read as a request.
TEST(HttpServer, MalformedRequestsGetOneAnswerAndAClose) {
  Fixture f;
  const std::string inner = "GET /second HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    std::string bytes;
    std::string status_line;
    std::string text;
  } cases[] = {
      {"POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n" + inner, "HTTP/1.1 400 Bad Request",
       "the last transfer coding is not chunked"},
      {"POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: " +
           std::string(65534, 'v') + "\r\n\r\n" + inner,
       "HTTP/1.1 431 Request Header Fields Too Large", "trailer section too large"},
      {"GET /x HTTP/3.0\r\nHost: 127.0.0.1\r\n\r\n" + inner, "HTTP/1.1 505 HTTP Version Not Supported",
       "HTTP version not supported"},
      {"GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "request header fields too large"},
      {"GET /x HTTP/1.1\nHost: 127.0.0.1\n\n", "HTTP/1.1 400 Bad Request",
       "a line of the request head ends in a bare line feed"},
  };
  for (const auto& c : cases) {
    Client_http_server cl(f.port);
    asio::write(cl.sock, asio::buffer(c.bytes));
    auto h = hear(cl.sock);
    EXPECT_TRUE(h.closed) << c.text;
    EXPECT_TRUE(h.bytes.starts_with(c.status_line + "\r\n")) << h.bytes.substr(0, 200);
    EXPECT_TRUE(h.bytes.ends_with("\r\n\r\n" + c.text)) << h.bytes.substr(0, 200);
    EXPECT_NE(h.bytes.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(count(h.bytes, "HTTP/1.1 "), 1u) << "one answer only";
    EXPECT_LT(h.after, std::chrono::seconds(5)) << c.text << ": answered at once, not at the head deadline";
  }
  // The listener goes on serving.
  Client_http_server after(f.port);
  EXPECT_EQ(after.call(bhttp::verb::get, "/after").body(), "GET /after ? ");
}

// What a client can hold: a head sent a byte at a time, a body that stops,
// a keep-alive connection left idle and a connection that never speaks are
// all closed by their deadlines; a request the service takes its time
// over is not.
TEST(HttpServer, DeadlinesEndConnectionsThatHoldWithoutProgress) {
  http_server::Limits lim;
  lim.head_timeout = std::chrono::milliseconds(150);
  lim.body_timeout = std::chrono::milliseconds(150);
  lim.idle_timeout = std::chrono::milliseconds(150);
  Fixture f(lim);

  Client_http_server silent(f.port);

  Client_http_server trickle(f.port);
  std::thread dribble([&] {
    std::string head = "GET /never HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(100, 'p');
    for (char ch : head) {
      boost::system::error_code ec;
      asio::write(trickle.sock, asio::buffer(&ch, 1), ec);
      if (ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  Client_http_server stalled(f.port);
  asio::write(stalled.sock, asio::buffer(std::string("PUT /b HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc")));

  Client_http_server kept(f.port);
  EXPECT_EQ(kept.call(bhttp::verb::get, "/once").result_int(), 200);

  Client_http_server slow(f.port);
  bhttp::request<bhttp::string_body> req(bhttp::verb::get, "/slow", 11);
  req.set(bhttp::field::host, "127.0.0.1");
  bhttp::write(slow.sock, req);

  auto h_silent = hear(silent.sock);
  auto h_trickle = hear(trickle.sock);
  auto h_stalled = hear(stalled.sock);
  auto h_kept = hear(kept.sock);
  dribble.join();
  EXPECT_TRUE(h_silent.closed);
  EXPECT_EQ(h_silent.bytes, "") << "nothing was asked, nothing is answered";
  EXPECT_TRUE(h_trickle.closed) << "a head still arriving is bounded as a whole";
  EXPECT_TRUE(h_trickle.bytes.starts_with("HTTP/1.1 408 ")) << h_trickle.bytes;
  EXPECT_TRUE(h_stalled.closed);
  EXPECT_TRUE(h_stalled.bytes.starts_with("HTTP/1.1 408 ")) << h_stalled.bytes;
  EXPECT_TRUE(h_kept.closed);
  EXPECT_EQ(h_kept.bytes, "");
  EXPECT_LT(h_trickle.after, std::chrono::seconds(2));

  bhttp::response<bhttp::string_body> res;
  bhttp::read(slow.sock, slow.buf, res);
  EXPECT_EQ(res.body(), "slow done") << "the service's own wait has no deadline";
  EXPECT_LE(f.server->open_connections(), 1u);
}

// A deadline that moves later holds from where it moved, one that moves
// earlier from then: a kept connection waits out its idle limit (longer
// than the head's, which ran from the accept) and serves the request sent
// after the first head's deadline; a connection whose head then starts and
// stalls is closed by the head's limit, well before the idle one would
// have ended it.
TEST(HttpServer, ADeadlineMovedLaterOrEarlierHoldsFromWhereItMoved) {
  http_server::Limits lim;
  lim.head_timeout = std::chrono::milliseconds(150);
  lim.idle_timeout = std::chrono::milliseconds(1500);
  Fixture f(lim);
  Client_http_server kept(f.port);
  EXPECT_EQ(kept.call(bhttp::verb::get, "/one").body(), "GET /one ? ");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(kept.call(bhttp::verb::get, "/two").body(), "GET /two ? ") << "cut at the head's old deadline";
  // The next head's first bytes start its clock; the rest never comes.
  asio::write(kept.sock, asio::buffer(std::string("GET /three HTTP/1.1\r\n")));
  const auto h = hear(kept.sock);
  EXPECT_TRUE(h.closed);
  EXPECT_TRUE(h.bytes.starts_with("HTTP/1.1 408 ")) << h.bytes;
  EXPECT_LT(h.after, std::chrono::milliseconds(1000)) << "the idle limit, not the head's, ended it";
}

// At the cap a new client is still answered: the oldest idle connection
// (a half-sent head counts as idle) makes room. While every connection is
// busy, the new client waits its turn.
TEST(HttpServer, AtTheCapTheOldestIdleConnectionMakesRoom) {
  http_server::Limits lim;
  lim.max_connections = 3;
  Fixture f(lim);

  Client_http_server oldest(f.port);
  asio::write(oldest.sock, asio::buffer(std::string("GET /half HTTP/1.1\r\nHost: 12")));
  Client_http_server busy(f.port);
  bhttp::request<bhttp::string_body> hold(bhttp::verb::get, "/hold", 11);
  hold.set(bhttp::field::host, "127.0.0.1");
  bhttp::write(busy.sock, hold);
  for (int i = 0; i < 400 && f.svc->holding < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(f.svc->holding, 1);
  Client_http_server younger(f.port);
  EXPECT_EQ(younger.call(bhttp::verb::get, "/y").result_int(), 200);

  Client_http_server fresh(f.port);
  EXPECT_EQ(fresh.call(bhttp::verb::get, "/fresh").body(), "GET /fresh ? ");
  EXPECT_TRUE(hear(oldest.sock, std::chrono::seconds(2)).closed) << "the oldest idle connection went";
  EXPECT_EQ(younger.call(bhttp::verb::get, "/still").body(), "GET /still ? ") << "younger idle ones stay";

  // Now every connection is busy: a fourth client is not taken until one
  // of them is done.
  bhttp::write(younger.sock, hold);
  bhttp::write(fresh.sock, hold);
  for (int i = 0; i < 400 && f.svc->holding < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(f.svc->holding, 3);
  Client_http_server waiting(f.port);
  bhttp::request<bhttp::string_body> w(bhttp::verb::get, "/w", 11);
  w.set(bhttp::field::host, "127.0.0.1");
  bhttp::write(waiting.sock, w);
  EXPECT_EQ(hear(waiting.sock, std::chrono::milliseconds(200)).bytes, "");
  f.svc->release();
  bhttp::response<bhttp::string_body> res;
  bhttp::read(waiting.sock, waiting.buf, res);
  EXPECT_EQ(res.body(), "GET /w ? ");
  // The connection that made room is closed from its own strand, so it may
  // still be counted for a moment after the waiting client was answered.
  for (int i = 0; i < 400 && f.server->open_connections() > 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_LE(f.server->open_connections(), 3u);
}

// HTTP/2 connections take part in the cap like the others: one with no
// request in progress is idle and makes room (GOAWAY, then closed); one
// with a stream waiting on the service is busy and stays. Their head, body
// and idle limits are the listener's.
TEST(HttpServer, Http2ConnectionsAreIdleOrBusyForTheCap) {
  http_server::Limits lim;
  lim.max_connections = 2;
  Fixture f(lim);

  http2::testing::Client busy(f.port);
  auto held = busy.request("GET", "/hold");
  ASSERT_TRUE(busy.run_until([&] { return f.svc->holding == 1; }));
  http2::testing::Client idle(f.port);
  auto once = idle.request("GET", "/once");
  ASSERT_TRUE(idle.wait_closed(once));
  EXPECT_EQ(idle.answers[once].status, 200);

  Client_http_server fresh(f.port);
  EXPECT_EQ(fresh.call(bhttp::verb::get, "/fresh").body(), "GET /fresh ? ");
  ASSERT_TRUE(idle.wait_eof());
  EXPECT_TRUE(idle.goaway);
  EXPECT_FALSE(busy.run_until([&] { return busy.goaway || busy.eof; }, std::chrono::milliseconds(200)));
  f.svc->release();
  ASSERT_TRUE(busy.wait_closed(held));
  EXPECT_EQ(busy.answers[held].body, "released");

  // The listener's idle limit holds for HTTP/2 too.
  http_server::Limits quick;
  quick.idle_timeout = std::chrono::milliseconds(150);
  Fixture g(quick);
  http2::testing::Client lingering(g.port);
  auto first = lingering.request("GET", "/first");
  ASSERT_TRUE(lingering.wait_closed(first));
  EXPECT_TRUE(lingering.wait_eof(std::chrono::seconds(3)));
  EXPECT_TRUE(lingering.goaway);
}

// A client that asks for a large answer and stops reading it holds the
// connection busy only until the stall limit: it is closed then.
TEST(HttpServer, AClientThatStopsReadingIsLetGo) {
  http_server::Limits lim;
  lim.http2.stall_timeout = std::chrono::milliseconds(500);
  Fixture f(lim);
  Client_http_server c(f.port);
  bhttp::request<bhttp::string_body> req(bhttp::verb::get, "/large", 11);
  req.set(bhttp::field::host, "127.0.0.1");
  bhttp::write(c.sock, req);
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gone = f.server->open_connections() == 0;
  }
  EXPECT_TRUE(gone) << "the connection is still held";
  // Nothing is lost for a client that reads.
  Client_http_server reader(f.port);
  bhttp::write(reader.sock, req);
  bhttp::response_parser<bhttp::string_body> p;
  p.body_limit(boost::none);
  bhttp::read(reader.sock, reader.buf, p);
  EXPECT_EQ(p.get().body().size(), std::size_t{32} << 20);
}

// A body that drips in is ended once its grace is past and it runs under
// the floor rate, however often its bytes come; one sent at a fair pace is
// served. At the cap with no idle connection the client that made the least
// progress makes room, and one waiting on the service never does.
TEST(HttpServer, SlowBodiesAreHeldToAFloorRateAndTheSlowestMakesRoom) {
  using namespace std::chrono_literals;
  auto send_some = [](tcp::socket& s, const std::string& bytes) {
    return ::send(s.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };
  const std::string head = "POST /d HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n";
  {
    http_server::Limits lim;
    lim.body_grace = 300ms;
    lim.min_rate = 1024;
    Fixture f(lim);
    Client_http_server drip(f.port);
    ASSERT_TRUE(send_some(drip.sock, head));
    std::atomic<bool> stop{false};
    std::thread dripping([&] {
      while (!stop && send_some(drip.sock, "x")) std::this_thread::sleep_for(20ms);
    });
    auto h = hear(drip.sock);
    stop = true;
    dripping.join();
    EXPECT_TRUE(h.closed);
    EXPECT_TRUE(h.bytes.starts_with("HTTP/1.1 408 ")) << h.bytes;
    EXPECT_TRUE(h.bytes.ends_with("\r\n\r\nthe request body came in too slowly")) << h.bytes;

    // 8 KB in 200-byte pieces over about 800 ms stays above the floor.
    Client_http_server fair(f.port);
    ASSERT_TRUE(send_some(fair.sock, "POST /fair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 8000\r\n\r\n"));
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(send_some(fair.sock, std::string(200, 'f')));
      std::this_thread::sleep_for(20ms);
    }
    bhttp::response<bhttp::string_body> res;
    bhttp::read(fair.sock, fair.buf, res);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "POST /fair ? " + std::string(8000, 'f'));
  }
  {
    // An answer read at a trickle (here under a floor of 10 MB/s) is let
    // go too, though every write of it makes some progress.
    http_server::Limits lim;
    lim.body_grace = 300ms;
    lim.min_rate = 10 << 20;
    Fixture f(lim);
    Client_http_server reader(f.port);
    bhttp::request<bhttp::string_body> req(bhttp::verb::get, "/large", 11);
    req.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(reader.sock, req);
    std::size_t got = 0;
    bool closed = false;
    std::array<char, 65536> b;
    for (auto until = Clock::now() + 10s; !closed && Clock::now() < until;) {
      boost::system::error_code ec;
      got += reader.sock.read_some(asio::buffer(b), ec);
      closed = static_cast<bool>(ec);
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(got, std::size_t{32} << 20);
  }

  http_server::Limits lim;
  lim.max_connections = 3;
  Fixture f(lim);
  Client_http_server busy(f.port);
  bhttp::request<bhttp::string_body> hold(bhttp::verb::get, "/hold", 11);
  hold.set(bhttp::field::host, "127.0.0.1");
  bhttp::write(busy.sock, hold);
  for (int i = 0; i < 400 && f.svc->holding < 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(f.svc->holding, 1);
  Client_http_server slow(f.port);
  ASSERT_TRUE(send_some(slow.sock, head + "a"));
  std::this_thread::sleep_for(300ms);
  Client_http_server quicker(f.port);
  ASSERT_TRUE(send_some(quicker.sock, head + std::string(60000, 'q')));
  std::this_thread::sleep_for(50ms);

  Client_http_server fresh(f.port);
  EXPECT_EQ(fresh.call(bhttp::verb::get, "/fresh").body(), "GET /fresh ? ");
  auto h_slow = hear(slow.sock, 2s);
  EXPECT_TRUE(h_slow.closed) << "the slowest body made room";
  EXPECT_FALSE(hear(quicker.sock, 200ms).closed) << "a quicker one stays";
  f.svc->release();
  bhttp::response<bhttp::string_body> res;
  bhttp::read(busy.sock, busy.buf, res);
  EXPECT_EQ(res.body(), "released") << "a wait on the service is never cut to make room";

  // An HTTP/2 connection whose stream holds a body that stopped coming is
  // ranked the same way, and ended (not sent GOAWAY, which would let its
  // stream go on) to make room.
  http_server::Limits two;
  two.max_connections = 2;
  Fixture g(two);
  Client_http_server waiting(g.port);
  bhttp::write(waiting.sock, hold);
  for (int i = 0; i < 400 && g.svc->holding < 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(g.svc->holding, 1);
  http2::testing::Client h2(g.port);
  auto upload = h2.request_held_body("POST", "/d", "a first part");
  h2.run_until([] { return false; }, 200ms);
  Client_http_server newcomer(g.port);
  EXPECT_EQ(newcomer.call(bhttp::verb::get, "/new").body(), "GET /new ? ");
  ASSERT_TRUE(h2.wait_eof(2s));
  EXPECT_FALSE(h2.answers[upload].status == 200);
  g.svc->release();
  bhttp::response<bhttp::string_body> held_answer;
  bhttp::read(waiting.sock, waiting.buf, held_answer);
  EXPECT_EQ(held_answer.body(), "released");
}

namespace {

// Answers with one text it keeps: as a body it shares (GET /shared, at once;
// /shared-later, from another thread) or as a copy of its own (GET /owned).
struct SharedText : http::Service {
  std::shared_ptr<const std::string> text;
  explicit SharedText(std::string t) : text(std::make_shared<const std::string>(std::move(t))) {}
  Begin begin(const http::Request&) override { return {}; }
  void finish(http::Request req, std::shared_ptr<void>, http::Respond respond) override {
    http::Response r = http::Response::json_text(200, "");
    r.headers.add("x-kept", "yes");
    if (req.path == "/owned")
      r.body = *text;
    else
      r.shared_body = text;
    if (req.path == "/shared-later") {
      runtime_threads::start_thread("test-job", [respond, r = std::move(r)]() mutable { respond(std::move(r)); });
      return;
    }
    respond(std::move(r));
  }
};

// One answer read off `sock` as its bytes came: the head, then as many
// bytes as its Content-Length names (none for HEAD). Empty when the
// connection ends first.
std::string raw_answer(tcp::socket& sock, std::string_view method, std::string_view target) {
  const std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(sock, asio::buffer(req));
  std::string got;
  std::size_t want = std::string::npos;
  std::array<char, 65536> rb;
  while (want == std::string::npos || got.size() < want) {
    boost::system::error_code ec;
    const std::size_t n = sock.read_some(asio::buffer(rb), ec);
    if (ec) return {};
    got.append(rb.data(), n);
    if (want != std::string::npos) continue;
    const auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    std::string head = got.substr(0, end);
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto at = head.find("content-length: ");
    if (at == std::string::npos) return {};
    want = end + 4 + (method == "HEAD" ? 0 : std::stoull(head.substr(at + 16)));
  }
  EXPECT_EQ(got.size(), want) << "bytes past the answer";
  return got;
}

bool eventually(const std::function<bool()>& holds) {
  for (int i = 0; i < 500; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return holds();
}

}  // namespace

// A body shared by many answers goes out byte for byte as the same text
// owned would, head and all, given at once or from another thread, over
// HTTP/1.1 (GET and HEAD on one kept connection) and HTTP/2; the text is
// larger than the socket takes at once.
TEST(HttpServer, ASharedBodyGoesOutAsTheSameTextOwned) {
  std::string text;
  for (int i = 0; text.size() < (6u << 20); ++i) text += "{\"n\":" + std::to_string(i) + "},";
  auto svc = std::make_shared<SharedText>(text);
  runtime::Runtime rt{2};
  auto [server, done, port] = listen_on(rt, svc);
  asio::io_context io;
  auto connect = [&] {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return s;
  };
  tcp::socket owned_sock = connect();
  const std::string owned = raw_answer(owned_sock, "GET", "/owned");
  ASSERT_TRUE(owned.ends_with(text));
  const std::string owned_head = raw_answer(owned_sock, "HEAD", "/owned");
  EXPECT_EQ(owned_head, owned.substr(0, owned.size() - text.size()));
  EXPECT_NE(owned_head.find("Content-Length: " + std::to_string(text.size()) + "\r\n"), std::string::npos)
      << owned_head;

  tcp::socket kept = connect();
  for (std::string_view target : {"/shared", "/shared-later", "/shared"}) {
    SCOPED_TRACE(target);
    const std::string got = raw_answer(kept, "GET", target);
    EXPECT_EQ(got.size(), owned.size());
    EXPECT_TRUE(got == owned) << "the answer's bytes differ";
    EXPECT_EQ(raw_answer(kept, "HEAD", target), owned_head);
  }

  FILE* p = ::popen(("curl -s --max-time 20 --http2-prior-knowledge 'http://127.0.0.1:" + std::to_string(port) +
                     "/shared'")
                        .c_str(),
                    "r");
  ASSERT_NE(p, nullptr);
  std::string h2;
  char cbuf[65536];
  while (std::size_t n = std::fread(cbuf, 1, sizeof cbuf, p)) h2.append(cbuf, n);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(h2.size(), text.size());
  EXPECT_TRUE(h2 == text) << "the HTTP/2 body differs";

  owned_sock.close();
  kept.close();
  EXPECT_TRUE(eventually([&] { return server->open_connections() == 0 && svc->text.use_count() == 1; }))
      << "an answer still holds the text";
  server->shutdown();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// A shared body held by an answer the client is slow to read stays whole
// until the last byte; one whose client hangs up halfway is let go with
// its connection, and the next client gets all of it.
TEST(HttpServer, ASharedBodyOutlastsASlowReaderAndIsLetGoAtAHangUp) {
  std::string text;
  for (int i = 0; text.size() < (8u << 20); ++i) text += std::to_string(i) + ",";
  auto svc = std::make_shared<SharedText>(text);
  runtime::Runtime rt{2};
  auto [server, done, port] = listen_on(rt, svc);
  asio::io_context io;
  for (std::string_view target : {"/shared", "/shared-later"}) {
    SCOPED_TRACE(target);
    {
      // Slow: a small window, read in small pieces after a pause.
      tcp::socket slow(io);
      slow.open(tcp::v4());
      slow.set_option(asio::socket_base::receive_buffer_size(8192));
      slow.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      const std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      asio::write(slow, asio::buffer(req));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_GT(svc->text.use_count(), 1) << "the unsent rest is not held";
      std::string got;
      std::array<char, 1024> small;
      for (int i = 0; i < 50; ++i) {
        got.append(small.data(), slow.read_some(asio::buffer(small)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      std::array<char, 65536> rb;
      while (got.size() < text.size() || !got.ends_with(text)) {
        boost::system::error_code ec;
        const std::size_t n = slow.read_some(asio::buffer(rb), ec);
        if (ec) break;
        got.append(rb.data(), n);
      }
      EXPECT_TRUE(got.ends_with(text)) << "the slow reader's body differs";
    }
    {
      tcp::socket leaves(io);
      leaves.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      const std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      asio::write(leaves, asio::buffer(req));
      std::array<char, 4096> some;
      (void)leaves.read_some(asio::buffer(some));
      leaves.close();
    }
    EXPECT_TRUE(eventually([&] { return server->open_connections() == 0 && svc->text.use_count() == 1; }))
        << "a connection or its answer is still held";
    tcp::socket next(io);
    next.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    EXPECT_TRUE(raw_answer(next, "GET", target).ends_with(text));
  }
  server->shutdown();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}
