#include "net/http_server/http_server.hpp"
#include "net/http/stream_backlog.hpp"
#include "net/http/stream_end.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <deque>
#include <functional>
#include <charconv>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "net/footprint/footprint.hpp"
#include "net/http2/http2.hpp"
#include "net/http_server/connections.hpp"
#include "service/logs/logs.hpp"
#include "base/env/env.hpp"
#include "base/fault/fault.hpp"

namespace rez::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

// Bytes a connection is credited with when its progress is ranked, so one
// that has only just begun is not taken for the slowest.
constexpr double kProgressCredit = 1024;

// When the bytes moved since `since` must have been moved by, at `rate`
// bytes a second after the grace; never with no rate.
Clock::time_point paced_until(Clock::time_point since, std::chrono::milliseconds grace, std::size_t rate,
                              std::uint64_t bytes) {
  if (rate == 0) return Clock::time_point::max();
  return since + grace + std::chrono::milliseconds(bytes * 1000 / rate);
}

// The chunks a streamed answer's producer has handed over, waiting to be
// written. The producer may run on any thread. While the writer waits for
// a wake with nothing left to write, the producer writes a chunk to the
// socket itself, without blocking (no thread hop, no copy): what the
// socket does not take at once stays in `tail` for the writer, which is
// woken for it, and every chunk after it queues behind it.
struct StreamQueue {
  std::mutex mu;
  std::deque<std::pair<std::string, bool>> chunks;
  std::string tail;  // the unsent end of what the producer began to write
  bool tail_ends = false;  // the producer wrote the answer's end (the tail, if any, holds it)
  int fd = -1;  // the connection's socket, for the producer's own writes
  bool gone = false;  // the connection ended: further chunks are dropped
  bool woken = false;  // a wake is on its way and the writer has not taken the chunks since
  bool waiting = false;  // the writer found nothing and waits for a wake
  std::atomic<bool> broken{false};  // the producer ended with the broken mark
  std::shared_ptr<asio::steady_timer> wake;
  // The bytes of `chunks` and `tail`, for the producer to hold back on
  // (changed under mu).
  http::StreamBacklog backlog = std::make_shared<std::atomic<std::size_t>>(0);
};

// One HTTP/1.1 connection. Everything but the two atomics is touched only
// on the connection's strand (the socket's executor).
struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)), deadline(sock.get_executor(), Clock::time_point::max()) {
    boost::system::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (!ec) {
      peer_ip = ep.address().to_string();
      peer_port = ep.port();
    }
  }
  tcp::socket sock;
  // When the connection's current wait for the client ends (`due`; never
  // when none runs); the watchdog cancels the socket's operations then. Its
  // timer is only ever moved earlier while the watchdog waits on it (a move
  // cancels that wait, a trip through the scheduler): a due moved later, or
  // none, is picked up when the timer fires.
  asio::steady_timer deadline;
  Clock::time_point due = Clock::time_point::max();
  std::string peer_ip;
  std::uint16_t peer_port = 0;
  std::atomic<bool> idle{true};  // no request in progress
  std::atomic<bool> closed{false};
  // The client's part of the request in hand (its body, then reading the
  // answer) is paced: since when, and the bytes it has moved since. While
  // the service works on the answer, the client is not ranked.
  std::atomic<bool> client_turn{false};
  std::atomic<Clock::rep> since{0};
  std::atomic<std::uint64_t> moved{0};
  std::chrono::milliseconds grace{0};
  std::size_t rate = 0;
  bool timed_out = false;
  bool ended = false;
  // The byte a wait for the client's next bytes reads into.
  char first_byte = 0;
  ConnectionRegistry::Ticket ticket;
  std::size_t counted = 0;  // of g_held
  std::shared_ptr<StreamQueue> streaming;  // while a streamed answer is written

  void set_due(Clock::time_point t) {
    due = t;
    if (t < deadline.expiry()) deadline.expires_at(t);
  }
  void arm(std::chrono::milliseconds d) { set_due(Clock::now() + d); }
  // The sooner of d from now and the pace of the client's part; true when
  // the pace is the sooner.
  bool arm_paced(std::chrono::milliseconds d) {
    auto gap = Clock::now() + d;
    auto paced = paced_until(Clock::time_point(Clock::duration(since.load())), grace, rate, moved.load());
    set_due(std::min(gap, paced));
    return paced < gap;
  }
  void client_part(std::uint64_t already = 0) {
    since = Clock::now().time_since_epoch().count();
    moved = already;
    client_turn = true;
  }
  std::optional<double> progress() const {
    if (idle.load() || !client_turn.load()) return std::nullopt;
    auto for_ = Clock::now() - Clock::time_point(Clock::duration(since.load()));
    double secs = std::max(1e-3, std::chrono::duration<double>(for_).count());
    return (static_cast<double>(moved.load()) + kProgressCredit) / secs;
  }
  void disarm() { due = Clock::time_point::max(); }
  // On the strand: ends every operation and frees the descriptor now.
  void close_now() {
    closed = true;
    // A producer writing to the socket from its own thread stops before
    // the descriptor goes (its number could be another file's next), and
    // the writer, which may be waiting for it, is woken to end.
    if (streaming) {
      {
        std::lock_guard lk(streaming->mu);
        streaming->gone = true;
        streaming->fd = -1;
        streaming->backlog->store(0);
      }
      if (streaming->wake) streaming->wake->expires_at(asio::steady_timer::time_point::min());
    }
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
};

// What the HTTP/1.1 connections hold: their readers' buffers and bodies,
// and a rough cost of each connection's own state.
std::atomic<std::size_t> g_held{0};
constexpr std::size_t kConnectionCost = 4096;

footprint::Footprint& held() {
  // Never destroyed: a trim may still be running when the process ends.
  static auto* f = new footprint::Footprint([] { return g_held.load(); });
  return *f;
}

// Cancels the connection's socket operations when its deadline passes.
asio::awaitable<void> watchdog(std::shared_ptr<Conn> c) {
  while (!c->ended) {
    boost::system::error_code ec;
    co_await c->deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (c->ended) break;
    const auto now = Clock::now();
    if (c->due <= now) {
      c->timed_out = true;
      c->disarm();
      boost::system::error_code ignore;
      c->sock.cancel(ignore);
    }
    // Fired for a due that moved later (or went): wait for the one now.
    if (c->deadline.expiry() <= now) c->deadline.expires_at(c->due);
  }
}

// While a request's answer is awaited: marks the client gone once its
// connection reads as closed or reset (a client that only half-closes
// reads the same). Bytes from the client (a pipelined request) end the
// watch without a verdict. A wake with nothing to read (a readiness left
// over from bytes the reader took already) keeps watching: otherwise a
// hang-up after it would go unseen until the answer's first write.
void watch_client(const std::shared_ptr<Conn>& c, std::shared_ptr<std::atomic<bool>> gone,
                  std::shared_ptr<std::atomic<bool>> awaited) {
  c->sock.async_wait(tcp::socket::wait_read, [c, gone = std::move(gone), awaited = std::move(awaited)](
                                                 const boost::system::error_code& ec) mutable {
    if (ec || !awaited->load()) return;
    char b = 0;
    const auto n = ::recv(c->sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      return watch_client(c, std::move(gone), std::move(awaited));
    gone->store(true);
  });
}

// While a streamed answer waits on its producer nothing is read from the
// socket, and a write after the client hung up still succeeds: the hang-up
// would show only at a later write, or never when the rest of the answer
// goes in one. A client's end of input (or a reset) seen meanwhile ends the
// connection now, as it ends a request whose answer is awaited; bytes it
// sends (its next request) are left for the reader after the stream.
void watch_stream_peer(const std::shared_ptr<Conn>& c, const std::shared_ptr<StreamQueue>& q) {
  c->sock.async_wait(tcp::socket::wait_read, [c, q](const boost::system::error_code& ec) {
    if (ec || c->streaming != q) return;
    char b = 0;
    const auto n = ::recv(c->sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return watch_stream_peer(c, q);
    c->close_now();
  });
}

std::optional<long long> env_number(const char* name) {
  const auto given = env::given(name);
  if (!given) return std::nullopt;
  long long n = 0;
  const char* v = given->c_str();
  auto end = v + given->size();
  auto r = std::from_chars(v, end, n);
  if (r.ec != std::errc() || r.ptr != end || n <= 0) return std::nullopt;
  return n;
}

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(tcp::acceptor a, std::shared_ptr<http::Service> svc, http::Listener kind, Limits limits)
      : acceptor_(std::move(a)),
        strand_(asio::make_strand(acceptor_.get_executor())),
        svc_(std::move(svc)),
        kind_(kind),
        limits_(limits),
        registry_(limits.max_connections ? limits.max_connections : default_connection_cap()) {}

  // The accept loop runs on its own strand, where shutdown() also closes
  // the acceptor, so the two never touch it at once.
  asio::awaitable<std::string> run() override {
    auto self = shared_from_this();
    auto loop = accept_loop(self);
    auto r = co_await asio::co_spawn(strand_, std::move(loop), asio::use_awaitable);
    co_return r;
  }

  static asio::awaitable<std::string> accept_loop(std::shared_ptr<ServerImpl> self) {
    auto all = self->accept_all();
    auto r = co_await std::move(all);
    co_return r;
  }

  asio::awaitable<std::string> accept_all() {
    auto self = shared_from_this();
    std::string failure;
    auto io_ex = acceptor_.get_executor();
    for (;;) {
      if (stopping_.load()) break;
      boost::system::error_code ec;
      tcp::socket sock(asio::make_strand(io_ex));
      co_await acceptor_.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
      if (stopping_.load()) break;
      if (ec) {
        if (ec == asio::error::operation_aborted) break;
        if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
            ec == asio::error::connection_refused)
          continue;
        // Anything else (out of descriptors, ...): pause, then try again.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(1));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      // At the cap the oldest idle connection makes room for this one;
      // while every one is busy, this client waits (and the next ones wait
      // in the socket's queue).
      while (!registry_.make_room() && !stopping_.load()) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (stopping_.load()) break;
      boost::system::error_code ignore;
      sock.set_option(tcp::no_delay(true), ignore);
      auto c = std::make_shared<Conn>(std::move(sock));
      std::weak_ptr<Conn> w = c;
      auto ex = c->sock.get_executor();
      c->grace = limits_.body_grace;
      c->rate = limits_.min_rate;
      c->ticket = registry_.add({[w] {
                                   auto c = w.lock();
                                   return !c || c->idle.load();
                                 },
                                 [w, ex] {
                                   asio::post(ex, [w] {
                                     if (auto c = w.lock()) c->close_now();
                                   });
                                 },
                                 [w]() -> std::optional<double> {
                                   auto c = w.lock();
                                   return c ? c->progress() : std::nullopt;
                                 }});
      {
        std::lock_guard lk(mu_);
        ++open_;
      }
      // The first head's deadline runs from here: its timer is set before
      // the watchdog waits on it, so arming it costs no wake.
      c->deadline.expires_after(limits_.head_timeout);
      asio::co_spawn(ex, watchdog(c), fault::report("http watchdog"));
      asio::co_spawn(ex, session(self, c), fault::report("http connection"));
    }
    boost::system::error_code ec;
    acceptor_.close(ec);
    // Wait for the last connection.
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (open_ == 0) break;
      }
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return failure;
  }

  void shutdown() override {
    if (stopping_.exchange(true)) return;
    h2_shutdown_->fire();
    auto self = shared_from_this();
    asio::post(strand_, [self] {
      boost::system::error_code ec;
      self->acceptor_.cancel(ec);
      self->acceptor_.close(ec);
    });
    // Idle connections close now; busy ones after their answer.
    registry_.for_each([](const ConnectionEntry& e) {
      if (e.idle()) e.close();
    });
  }

  std::size_t open_connections() const override {
    std::lock_guard lk(mu_);
    return open_;
  }

 private:
  // Hands the request to the service. A service that answers before
  // finish() returns is answered without a trip through the scheduler; a
  // later answer (from any thread) resumes the connection on its strand.
  // A later answer is written where it is given, without blocking, so the
  // client has it without waiting for the strand's thread: a whole answer
  // (all of it, often), or a stream's head and what its producer has by
  // then (all of a short answer, often); the strand writes the rest.
  struct Pending {
    std::mutex mu;
    bool answered = false;
    std::optional<http::Response> early;
    std::function<void(http::Response)> waiter;
  };

  // What watches the client while its answer is awaited (no connection:
  // nothing to watch).
  struct ClientWatch {
    std::shared_ptr<Conn> conn;
    std::shared_ptr<std::atomic<bool>> gone, awaited;
  };

  // Where a stream opened on the answering thread is taken up by the
  // strand: its queue, what of its first write the socket did not take,
  // how that write ended (as StreamWrite::end) and the head's keep-alive;
  // and the answer's producer, held until the stream ends (its release
  // tells the service the transport let go, as write_stream's does).
  struct OpenedStream {
    std::shared_ptr<StreamQueue> q;
    std::function<void(std::function<void(std::string_view, bool)>)> producer;
    std::string rest;
    std::size_t sent = 0;
    int end = 0;
    bool keep = false;
  };
  // A whole answer written where it was given: its head and body (its own
  // or one it shares), how many of their bytes the socket took then, and
  // the head's keep-alive.
  struct WrittenWhole {
    std::string head;
    std::string body;
    std::shared_ptr<const std::string> shared;
    std::size_t sent = 0;
    bool keep = false;
    std::string_view body_bytes() const { return shared ? std::string_view(*shared) : std::string_view(body); }
  };
  struct Answer {
    http::Response resp;
    std::optional<OpenedStream> opened;
    std::optional<WrittenWhole> whole;
  };

  // How a connection's answer goes out: its HTTP version, whether it may
  // keep the connection, and the server, whose stop ends that.
  struct AnswerForm {
    std::shared_ptr<Conn> conn;  // none: every answer is written on the strand
    unsigned version = 11;
    bool keep = false;
    bool head_only = false;  // a HEAD request: its answer is written on the strand
    std::shared_ptr<ServerImpl> server;
  };

  static asio::awaitable<Answer> finish(std::shared_ptr<http::Service> svc, http::Request req,
                                        std::shared_ptr<void> state, ClientWatch watch, AnswerForm form) {
    auto p = std::make_shared<Pending>();
    http::Respond respond = [p](http::Response r) {
      std::function<void(http::Response)> w;
      {
        std::lock_guard lk(p->mu);
        if (p->answered) return;
        p->answered = true;
        if (!p->waiter) {
          p->early = std::move(r);
          return;
        }
        w = std::move(p->waiter);
      }
      w(std::move(r));
    };
    try {
      svc->finish(std::move(req), std::move(state), respond);
    } catch (...) {
      respond(http::Response::text(500, fault::caught("http service")));
    }
    {
      std::lock_guard lk(p->mu);
      if (p->early) co_return Answer{std::move(*p->early), std::nullopt};
    }
    // Only an answer that is waited for needs the watch: one given at once
    // (a handler that runs where the request was read) costs no socket wait.
    if (watch.conn) watch_client(watch.conn, std::move(watch.gone), std::move(watch.awaited));
    auto ex = co_await asio::this_coro::executor;
    // The queue a stream given later opens on; the connection's close
    // stops the answering thread's write through it.
    std::shared_ptr<StreamQueue> q;
    if (form.conn) {
      q = stream_queue(*form.conn, ex);
      form.conn->streaming = q;
    }
    // The initiation is a named value: g++ 12 destroys some temporaries of a
    // co_await expression twice.
    auto initiate = [p, ex, q, form](auto handler) {
          using H = decltype(handler);
          auto h = std::make_shared<std::optional<H>>(std::move(handler));
          auto resume = [h, ex, q, form](http::Response r) {
            Answer a{std::move(r), std::nullopt, std::nullopt};
            const bool keep = form.keep && !(form.server && form.server->stopping_.load());
            if (q && a.resp.stream) {
              StreamWrite first = open_stream(q, ex, a.resp, form.version, keep);
              a.opened = write_opening(q, first, keep);
              a.opened->producer = std::move(a.resp.stream);
              a.resp.stream = nullptr;
            } else if (q && !form.head_only && !a.resp.takeover) {
              a.whole = write_whole_now(*q, a.resp, form.version, keep);
            }
            asio::post(ex, [h, a = std::move(a)]() mutable { std::move (**h)(std::move(a)); });
          };
          std::unique_lock lk(p->mu);
          if (p->early) {
            auto r = std::move(*p->early);
            lk.unlock();
            resume(std::move(r));
            return;
          }
          p->waiter = std::move(resume);
    };
    auto answer =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(Answer)>(initiate, asio::use_awaitable);
    co_return answer;
  }

  // A whole answer as it goes out, the body taken from resp, before its
  // length is set (prepare_payload, which throws on an answer that may
  // carry no body but has one).
  static bhttp::response<bhttp::string_body> whole_message(http::Response& resp, unsigned version, bool keep) {
    bhttp::response<bhttp::string_body> out;
    head_fields(out, resp, version, keep);
    out.body() = resp.take_body();
    return out;
  }

  // The head of an answer as it goes out, before its length is set.
  template <class Message>
  static void head_fields(Message& out, const http::Response& resp, unsigned version, bool keep) {
    out.version(version);
    out.result(resp.status);
    for (const auto& [k, v] : resp.headers.items()) out.insert(k, v);
    out.keep_alive(keep);
  }

  // Writes a whole answer on the thread that gave it, without blocking,
  // under the queue's lock (a connection closed before gets none of it):
  // none when the answer cannot be made (the strand then meets that
  // itself, on the answer left as it was).
  static std::optional<WrittenWhole> write_whole_now(StreamQueue& q, http::Response& resp, unsigned version,
                                                     bool keep) {
    auto w = whole_bytes(resp, version, keep);
    if (!w) return std::nullopt;
    std::lock_guard lk(q.mu);
    if (q.fd < 0 || q.gone) return w;
    w->sent = send_now(q.fd, *w);
    return w;
  }

  // A whole answer's head and body as they go out: none when the answer
  // cannot be made (resp is then left as it was).
  static std::optional<WrittenWhole> whole_bytes(http::Response& resp, unsigned version, bool keep) {
    WrittenWhole w;
    w.keep = keep;
    if (resp.shared_body) {
      // The same head as for the text owned, the body left where it lies.
      bhttp::response<bhttp::span_body<const char>> out;
      head_fields(out, resp, version, keep);
      out.body() = {resp.shared_body->data(), resp.shared_body->size()};
      try {
        out.prepare_payload();
        w.head = head_text(out);
      } catch (...) {
        return std::nullopt;
      }
      w.shared = std::move(resp.shared_body);
      return w;
    }
    auto out = whole_message(resp, version, keep);
    try {
      out.prepare_payload();
      w.head = head_text(out);
    } catch (...) {
      resp.body = std::move(out.body());
      return std::nullopt;
    }
    w.body = std::move(out.body());
    return w;
  }

  // A message's head as the serializer writes it, without its body.
  template <class Message>
  static std::string head_text(Message& m) {
    std::string text;
    bhttp::serializer<false, typename Message::body_type, typename Message::fields_type> sr(m);
    sr.split(true);
    boost::system::error_code ec;
    while (!sr.is_header_done()) {
      std::size_t n = 0;
      sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
        for (auto b : beast::buffers_range_ref(buffers)) {
          text.append(static_cast<const char*>(b.data()), b.size());
          n += b.size();
        }
      });
      if (ec) throw boost::system::system_error(ec);
      sr.consume(n);
    }
    return text;
  }

  // What of w the socket takes at once, without blocking (0 on a failure,
  // which the rest's write then meets itself).
  static std::size_t send_now(int fd, const WrittenWhole& w) {
    const std::string_view body = w.body_bytes();
    iovec iov[2] = {{const_cast<char*>(w.head.data()), w.head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = body.empty() ? 1 : 2;
    for (;;) {
      const auto sent = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent >= 0) return static_cast<std::size_t>(sent);
      if (errno != EINTR) return 0;
    }
  }

  // The rest of a whole answer written where it was given, at the pace an
  // answer keeps (as send's). False when the connection failed or stalled.
  static asio::awaitable<bool> write_whole_rest(Conn& c, const WrittenWhole& w, std::chrono::milliseconds stall) {
    c.client_part();
    c.moved += w.sent;
    boost::system::error_code ec;
    const std::string_view body = w.body_bytes();
    for (std::size_t at = w.sent, size = w.head.size() + body.size(); at < size;) {
      const std::size_t in_head = std::min(at, w.head.size()), in_body = at - in_head;
      const std::array<asio::const_buffer, 2> rest{
          asio::buffer(w.head.data() + in_head, w.head.size() - in_head),
          asio::buffer(body.data() + in_body, body.size() - in_body)};
      c.arm_paced(stall);
      const std::size_t moved =
          co_await c.sock.async_write_some(rest, asio::redirect_error(asio::use_awaitable, ec));
      c.disarm();
      c.moved += moved;
      at += moved;
      if (ec || c.timed_out) co_return false;
    }
    co_return true;
  }

  // Writes what the serializer holds (only its head, when head_only): each
  // piece must leave within the stall limit, and the whole at the
  // connection's floor rate, or the client is taken to have stopped
  // reading. False when the connection failed or stalled.
  template <class Serializer>
  static asio::awaitable<bool> send(Conn& c, Serializer& sr, std::chrono::milliseconds stall, bool head_only = false) {
    if (head_only) sr.split(true);
    c.client_part();
    boost::system::error_code ec;
    while (head_only ? !sr.is_header_done() : !sr.is_done()) {
      c.arm_paced(stall);
      std::size_t n = co_await bhttp::async_write_some(c.sock, sr, asio::redirect_error(asio::use_awaitable, ec));
      c.disarm();
      c.moved += n;
      if (ec || c.timed_out) co_return false;
    }
    co_return true;
  }

  // The same for the bytes of one chunk of a streamed answer.
  template <class Buffers>
  static asio::awaitable<bool> send_bytes(Conn& c, const Buffers& bytes, std::chrono::milliseconds stall) {
    boost::system::error_code ec;
    c.arm(stall);
    co_await asio::async_write(c.sock, bytes, asio::redirect_error(asio::use_awaitable, ec));
    c.disarm();
    co_return !ec && !c.timed_out;
  }

  // The line that opens a chunk of n bytes.
  static std::string chunk_frame(std::size_t n) {
    char hex[24];
    const auto r = std::to_chars(hex, hex + sizeof hex, n, 16);
    std::string f(hex, r.ptr);
    f += "\r\n";
    return f;
  }

  // One chunk as the connection frames it (nothing for an empty text) and,
  // when it `ends` the answer, the terminating chunk after it: the pieces of
  // one gathered write, which the producer makes itself, never blocking.
  struct ChunkBytes {
    static constexpr char kCrlf[] = "\r\n";
    static constexpr char kLast[] = "0\r\n\r\n";
    char frame[24];
    iovec iov[4];
    int n = 0;
    std::size_t size = 0;
    ChunkBytes(std::string_view text, bool ends) {
      auto add = [&](const char* p, std::size_t len) {
        iov[n++] = iovec{const_cast<char*>(p), len};
        size += len;
      };
      if (!text.empty()) {
        auto r = std::to_chars(frame, frame + sizeof frame - 2, text.size(), 16);
        *r.ptr++ = '\r';
        *r.ptr++ = '\n';
        add(frame, static_cast<std::size_t>(r.ptr - frame));
        add(text.data(), text.size());
        add(kCrlf, 2);
      }
      if (ends) add(kLast, 5);
    }
    // The bytes the socket took: 0 when it took none or failed (the writer
    // then meets the failure itself).
    std::size_t write_now(int fd) {
      if (size == 0) return 0;
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = static_cast<std::size_t>(n);
      for (;;) {
        const auto sent = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (errno != EINTR) return 0;
      }
    }
    // What is left from byte `from` on.
    std::string rest(std::size_t from) const {
      std::string out;
      out.reserve(size > from ? size - from : 0);
      for (int i = 0; i < n; ++i) {
        const std::size_t len = iov[i].iov_len;
        if (from >= len) {
          from -= len;
          continue;
        }
        out.append(static_cast<const char*>(iov[i].iov_base) + from, len - from);
        from = 0;
      }
      return out;
    }
  };

  // One write of what the producer handed over since the last (behind the
  // answer's head, the first time): its pieces of text joined into one
  // chunk, and the terminating chunk when the last came, as one gathered
  // write. `end` tells what the batch held: 0 more to come, 1 the end was
  // written, 2 the producer broke off (no terminating chunk).
  struct StreamWrite {
    std::string head;
    std::string tail;  // the rest of what the producer began to write
    std::string text;
    std::string frame;
    int end = 0;
    bool end_in_tail = false;  // the terminating chunk is the tail's end, or already sent
    bool empty() const { return head.empty() && tail.empty() && text.empty() && (end != 1 || end_in_tail); }
    std::array<asio::const_buffer, 6> parts() const {
      static constexpr std::string_view kCrlf = "\r\n", kLast = "0\r\n\r\n";
      std::array<asio::const_buffer, 6> b{};
      std::size_t n = 0;
      if (!head.empty()) b[n++] = asio::buffer(head);
      if (!tail.empty()) b[n++] = asio::buffer(tail);
      if (!text.empty()) {
        b[n++] = asio::buffer(frame);
        b[n++] = asio::buffer(text);
        b[n++] = asio::buffer(kCrlf.data(), kCrlf.size());
      }
      if (end == 1 && !end_in_tail) b[n++] = asio::buffer(kLast.data(), kLast.size());
      return b;
    }
  };

  // `waits`: when there is nothing, the writer goes on to wait for a wake
  // (marked under the same lock, so no chunk is missed).
  static StreamWrite take_stream_batch(StreamQueue& q, bool waits) {
    std::deque<std::pair<std::string, bool>> batch;
    StreamWrite w;
    {
      std::lock_guard lk(q.mu);
      batch.swap(q.chunks);
      w.tail.swap(q.tail);
      q.backlog->store(0);
      if (q.gone) {
        // The connection was closed under the answer: it ends here.
        w.tail.clear();
        batch.clear();
        w.end = 2;
      } else if (q.tail_ends) {
        w.end = 1;
        w.end_in_tail = true;
        batch.clear();  // nothing comes after the end
      }
      q.woken = false;
      q.waiting = waits && batch.empty() && w.tail.empty() && !q.tail_ends;
    }
    for (auto& [text, last] : batch) {
      if (w.text.empty())
        w.text = std::move(text);
      else
        w.text += text;
      if (last) {
        w.end = q.broken.load() ? 2 : 1;
        break;
      }
    }
    if (!w.text.empty()) w.frame = chunk_frame(w.text.size());
    return w;
  }

  // A streamed answer's queue on connection c (set as its `streaming` on
  // the strand, so that the connection's close stops every write through
  // the queue).
  static std::shared_ptr<StreamQueue> stream_queue(Conn& c, const asio::any_io_executor& ex) {
    auto q = std::make_shared<StreamQueue>();
    q->wake = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    q->fd = c.sock.native_handle();
    return q;
  }

  // Attaches a streamed answer's producer to q and gives the stream's
  // first write: the head (chunked, keeping the connection as `keep` says)
  // and what the producer handed over while it was attached. Touches
  // nothing of the connection but q, so it runs on any thread.
  static StreamWrite open_stream(const std::shared_ptr<StreamQueue>& q, const asio::any_io_executor& ex,
                                 http::Response& resp, unsigned version, bool keep) {
    bhttp::response<bhttp::empty_body> head;
    head.version(version);
    head.result(resp.status);
    for (const auto& [k, v] : resp.headers.items()) head.insert(k, v);
    head.keep_alive(keep);
    head.chunked(true);
    // The producer is attached before the head goes, so what it already
    // has (all of a short answer, often) leaves in the head's own write. A
    // wake is posted only when the writer waits for one and none is on its
    // way: while it writes, it takes what came next without one.
    auto sink = [q, ex](std::string_view chunk, bool last) {
      std::lock_guard lk(q->mu);
      if (q->gone || q->tail_ends) return;
      const bool broken = last && http::is_stream_broken_chunk(chunk);
      if (broken) q->broken.store(true);
      // While the writer waits with nothing in hand, the producer writes
      // itself; the end goes the same way (the writer is woken to finish).
      if (!broken && (last || !chunk.empty()) && q->waiting && !q->woken && q->fd >= 0 && q->chunks.empty() &&
          q->tail.empty()) {
        ChunkBytes bytes(chunk, last);
        const std::size_t sent = bytes.write_now(q->fd);
        if (sent == bytes.size && !last) return;  // all of it left: the writer sleeps on
        if (sent > 0 || last) {
          q->tail = bytes.rest(sent);
          q->tail_ends = last;
          q->backlog->fetch_add(q->tail.size());
        } else {
          q->chunks.emplace_back(std::string(chunk), false);
          q->backlog->fetch_add(chunk.size());
        }
      } else {
        q->chunks.emplace_back(std::string(chunk), last);
        q->backlog->fetch_add(chunk.size());
      }
      if (q->woken || !q->waiting) return;
      q->woken = true;
      q->waiting = false;
      auto w = q->wake;
      asio::post(ex, [w] { w->expires_at(asio::steady_timer::time_point::min()); });
    };
    // What the producer hands over while it is attached is taken right
    // after, by the opener itself: no wake is posted for it.
    {
      std::lock_guard lk(q->mu);
      q->woken = true;
    }
    try {
      http::AttachingStream attaching(q->backlog);
      resp.stream(sink);
    } catch (...) {
      fault::caught("http stream");  // the answer ends where the producer failed
      sink({}, true);
    }
    StreamWrite w = take_stream_batch(*q, false);
    w.head = head_text(head);
    return w;
  }

  // A stream's first write made on the answering thread, without
  // blocking, under the queue's lock: a connection closed before it gets
  // none of it. The strand takes the stream up from what it gives. When
  // all of it left and more is to come, the queue is left as the writer
  // leaves it when it waits: the producer's next chunks go out from its
  // own thread at once, not after the strand's thread has woken to take
  // the stream up.
  static OpenedStream write_opening(const std::shared_ptr<StreamQueue>& q, const StreamWrite& w, bool keep) {
    OpenedStream o;
    o.q = q;
    o.end = w.end;
    o.keep = keep;
    const auto parts = w.parts();
    iovec iov[std::tuple_size_v<std::decay_t<decltype(parts)>>];
    int n = 0;
    for (const auto& b : parts)
      if (b.size() > 0) iov[n++] = iovec{const_cast<void*>(b.data()), b.size()};
    {
      std::lock_guard lk(q->mu);
      if (q->fd >= 0 && !q->gone) {
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<std::size_t>(n);
        for (;;) {
          const auto sent = ::sendmsg(q->fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
          if (sent >= 0) {
            o.sent = static_cast<std::size_t>(sent);
            break;
          }
          if (errno != EINTR) break;
        }
        std::size_t size = 0;
        for (int i = 0; i < n; ++i) size += iov[i].iov_len;
        if (o.sent == size && w.end == 0 && q->chunks.empty() && q->tail.empty() && !q->tail_ends && !q->woken)
          q->waiting = true;
      }
    }
    std::size_t from = o.sent;
    for (int i = 0; i < n; ++i) {
      const std::size_t len = iov[i].iov_len;
      if (from >= len) {
        from -= len;
        continue;
      }
      o.rest.append(static_cast<const char*>(iov[i].iov_base) + from, len - from);
      from = 0;
    }
    return o;
  }

  // Writes a streamed answer with chunked transfer encoding until its last
  // chunk. False when the connection failed.
  // `watch`: whether a hang-up is watched for while the stream waits (not
  // when the client's next request is already in hand: a client that sent
  // it and then ended its input still reads both answers).
  static asio::awaitable<bool> write_stream(const std::shared_ptr<Conn>& conn, http::Response resp, unsigned version,
                                            bool keep, std::chrono::milliseconds stall, bool watch) {
    Conn& c = *conn;
    auto ex = co_await asio::this_coro::executor;
    auto q = stream_queue(c, ex);
    c.streaming = q;
    StreamWrite w = open_stream(q, ex, resp, version, keep);
    c.client_part();
    const auto first_parts = w.parts();
    auto first = send_bytes(c, first_parts, stall);
    bool ok = co_await std::move(first);
    auto rest = write_stream_rest(conn, q, w.end, ok, stall, watch);
    co_return co_await std::move(rest);
  }

  // The same for a stream opened on the answering thread: the rest of its
  // first write, then the stream.
  static asio::awaitable<bool> write_opened(const std::shared_ptr<Conn>& conn, OpenedStream o,
                                            std::chrono::milliseconds stall, bool watch) {
    Conn& c = *conn;
    c.client_part();
    c.moved += o.sent;
    bool ok = true;
    if (!o.rest.empty()) {
      const asio::const_buffer bytes(o.rest.data(), o.rest.size());
      auto sending = send_bytes(c, bytes, stall);
      ok = co_await std::move(sending);
    }
    auto rest = write_stream_rest(conn, o.q, o.end, ok, stall, watch);
    co_return co_await std::move(rest);
  }

  // A stream past its first write (which ended as `end` says, and went out
  // when `ok`): what the producer hands over, until its end.
  static asio::awaitable<bool> write_stream_rest(const std::shared_ptr<Conn>& conn, std::shared_ptr<StreamQueue> q,
                                                 int end, bool ok, std::chrono::milliseconds stall, bool watch) {
    Conn& c = *conn;
    boost::system::error_code ec;
    // From here the stream waits on its producer: the server's turn.
    c.client_turn = false;
    if (watch && ok && end == 0) watch_stream_peer(conn, q);
    if (ok && end == 2) ok = false;  // no terminating chunk: the connection ends here
    for (bool done = end != 0; !done && ok;) {
      StreamWrite w = take_stream_batch(*q, true);
      if (w.empty() && w.end == 0) {
        co_await q->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        q->wake->expires_at(asio::steady_timer::time_point::max());
        continue;
      }
      if (!w.empty()) {
        const auto parts = w.parts();
        auto sending = send_bytes(c, parts, stall);
        ok = co_await std::move(sending);
      }
      if (w.end == 2) ok = false;
      done = w.end != 0;
    }
    c.streaming.reset();
    std::lock_guard lk(q->mu);
    q->gone = true;
    q->fd = -1;
    q->chunks.clear();
    q->backlog->store(0);
    co_return ok;
  }

  // The answer for a request that cannot be read (or was not read in time):
  // a short text, then the connection closes.
  static asio::awaitable<void> write_closing(Conn& c, http::Response resp, unsigned version) {
    bhttp::response<bhttp::string_body> out;
    out.version(version == 10 ? 10 : 11);
    out.result(resp.status);
    for (const auto& [k, v] : resp.headers.items()) out.insert(k, v);
    out.body() = resp.take_body();
    out.keep_alive(false);
    out.prepare_payload();
    // A client that does not read is not waited for long.
    c.arm(std::chrono::seconds(2));
    boost::system::error_code ec;
    co_await bhttp::async_write(c.sock, out, asio::redirect_error(asio::use_awaitable, ec));
    c.disarm();
  }

  // Reads more of the client's bytes into the reader. False when the
  // connection ended, failed or its deadline passed. A connection that is
  // only waiting holds no buffer: the room is made once bytes are there.
  static asio::awaitable<bool> read_more(Conn& c, RequestReader& rd) {
    // The watchdog's cancel can miss an operation that has just completed:
    // its mark is looked at after every one.
    if (c.timed_out) co_return false;
    boost::system::error_code ec;
    // Bytes already there (a request sent with its connection, the body
    // behind its head, the next request of a kept connection) are read at
    // once, on this thread, without asking first how many there are: an
    // asynchronous read that completes at once still goes through the
    // scheduler, often to another thread woken for it. A short request
    // lands in a small buffer here, so a connection that is only waiting
    // still holds none of its own.
    std::array<char, 4096> first;
    for (;;) {
      const ssize_t got = ::recv(c.sock.native_handle(), first.data(), first.size(), MSG_DONTWAIT);
      if (got > 0) {
        take_first(c, rd, first, static_cast<std::size_t>(got));
        co_return !c.timed_out;
      }
      if (got == 0) co_return false;  // the client ended its side
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
      break;
    }
    // Nothing there yet: the wait is a read of one byte into the
    // connection's own, then what came with it is taken as above. A queued
    // read leaves the descriptor's events as they are, where a wait for
    // readiness sets them again at every request.
    const std::size_t one = co_await c.sock.async_read_some(asio::buffer(&c.first_byte, 1),
                                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec || one == 0 || c.timed_out) co_return false;
    first[0] = c.first_byte;
    std::size_t n = 1;
    for (;;) {
      const ssize_t rest = ::recv(c.sock.native_handle(), first.data() + 1, first.size() - 1, MSG_DONTWAIT);
      if (rest > 0) n += static_cast<std::size_t>(rest);
      if (rest < 0 && errno == EINTR) continue;
      break;
    }
    take_first(c, rd, first, n);
    co_return !c.timed_out;
  }

  // The first n bytes of a read into the reader; a full small buffer means
  // a body is coming, and the rest of what is there is read in one piece.
  static void take_first(Conn& c, RequestReader& rd, const std::array<char, 4096>& first, std::size_t n) {
    auto room = rd.prepare(std::max<std::size_t>(n, 1024));
    std::memcpy(room.data(), first.data(), n);
    rd.commit(n);
    c.moved += n;
    boost::system::error_code ec;
    if (n == first.size())
      if (const std::size_t ready = c.sock.available(ec); !ec && ready > 0) {
        auto more = rd.prepare(std::min<std::size_t>(ready, 64 * 1024));
        const ssize_t again = ::recv(c.sock.native_handle(), more.data(), more.size(), MSG_DONTWAIT);
        const std::size_t k = again > 0 ? static_cast<std::size_t>(again) : 0;
        rd.commit(k);
        c.moved += k;
      }
    counted(c, rd);
  }

  // Keeps the listener's count of what connections hold in step.
  static void counted(Conn& c, const RequestReader& rd) {
    footprint::recount(g_held, c.counted, kConnectionCost + rd.footprint(), held());
  }

  static asio::awaitable<void> session(std::shared_ptr<ServerImpl> self, std::shared_ptr<Conn> c) {
    try {
      auto serving = serve_connection(self, c);
      co_await std::move(serving);
    } catch (...) {
      logs::warn("http", "a connection failed and was closed: " + fault::caught("http connection"));
    }
    c->ended = true;
    c->deadline.cancel();
    c->close_now();
    c->ticket.reset();
    g_held -= c->counted;
    c->counted = 0;
    held().shrank();
    std::lock_guard lk(self->mu_);
    --self->open_;
  }

  static asio::awaitable<void> serve_connection(std::shared_ptr<ServerImpl> self, std::shared_ptr<Conn> c) {
    const Limits& lim = self->limits_;
    RequestReader rd(lim.reader);
    // A client with prior knowledge of HTTP/2 opens with its preface; the
    // first bytes decide, before anything is parsed. They count against
    // the first head's deadline, which runs from the accept.
    c->arm(lim.head_timeout);
    for (;;) {
      auto m = http2::match_preface(rd.pending_bytes());
      if (m == http2::PrefaceMatch::No) break;
      if (m == http2::PrefaceMatch::Full) {
        std::string already(rd.pending_bytes());
        // The HTTP/2 session bounds its own connection from here on, and
        // tells the registry whether a request is in progress.
        c->ended = true;
        c->deadline.cancel();
        c->idle = false;
        auto handle = std::make_shared<http2::Handle>();
        // An idle one is sent GOAWAY to make room; a busy one (a slow
        // client: one waiting on the service is never chosen) is ended.
        c->ticket = self->registry_.add({[handle] { return handle->idle(); },
                                         [handle] {
                                           if (handle->idle())
                                             handle->close();
                                           else
                                             handle->drop();
                                         },
                                         [handle] { return handle->progress(); }});
        http2::Settings h2 = lim.http2;
        h2.head_timeout = lim.head_timeout;
        h2.body_timeout = lim.body_timeout;
        h2.idle_timeout = lim.idle_timeout;
        h2.body_grace = lim.body_grace;
        h2.min_rate = lim.min_rate;
        auto serving = http2::serve(std::move(c->sock), std::move(already), self->svc_, self->kind_,
                                    self->h2_shutdown_, h2, handle);
        co_await std::move(serving);
        co_return;
      }
      if (self->stopping_.load()) co_return;
      auto reading = read_more(*c, rd);
      if (!co_await std::move(reading)) co_return;
    }

    bool first = true;
    bool unread_body = false;
    std::size_t unread_bytes = 1u << 20;  // at most this much is read before closing
    boost::system::error_code ec;
    for (;;) {
      if (c->closed || self->stopping_.load()) break;
      // The head: an idle keep-alive connection has its own limit until
      // the next request's first byte, then the head's deadline runs.
      c->idle = true;
      bool head_clock = first || rd.started();
      if (!first) c->arm(head_clock ? lim.head_timeout : lim.idle_timeout);
      first = false;
      RequestReader::Step step;
      bool gone = false;
      while ((step = rd.advance()) == RequestReader::Step::NeedMore) {
        auto reading = read_more(*c, rd);
        if (!co_await std::move(reading)) {
          gone = true;
          break;
        }
        if (!head_clock && rd.started()) {
          c->arm(lim.head_timeout);
          head_clock = true;
        }
      }
      if (gone) {
        if (c->timed_out && rd.started() && !c->closed) {
          c->timed_out = false;
          auto answering = write_closing(*c, http::Response::text(408, "the request head took too long"), 11);
          co_await std::move(answering);
        }
        break;
      }
      c->idle = false;
      c->disarm();
      // The body's pace runs from the head's end.
      c->client_part(rd.pending());
      if (step == RequestReader::Step::Refused) {
        auto answering = write_closing(*c, http::Response::text(rd.refusal().status, rd.refusal().text), 11);
        co_await std::move(answering);
        unread_body = true;
        break;
      }
      // Step is Head.
      http::Request& head = rd.head();
      head.peer_ip = c->peer_ip;
      head.peer_port = c->peer_port;
      head.listener = self->kind_;
      const bool head_only = head.method == "HEAD";
      bool keep = rd.keep_alive();
      unsigned version = static_cast<unsigned>(head.http_version);
      http::Response resp;
      http::Service::Begin b;
      bool begun = true;
      try {
        b = self->svc_->begin(head);
      } catch (...) {
        begun = false;
        resp = http::Response::text(500, fault::caught("http service"));
      }
      bool answered = false;
      if (!begun || b.answer) {
        if (begun) resp = std::move(*b.answer);
        answered = true;
        if (rd.body_complete()) {
          rd.take();  // the next request starts after this one
        } else {
          keep = false;  // an unread body: the connection closes
          unread_body = true;
          if (auto cl = rd.content_length(); cl && *cl >= rd.pending())
            unread_bytes = std::min<std::size_t>(unread_bytes, *cl - rd.pending());
        }
      } else {
        rd.body_limit(b.body_limit);
        if (b.body_to_file && !rd.body_complete() && !rd.body_to_file()) {
          resp = self->svc_->refused(
              b.state, http::Response::text(507, "the request body could not be kept: no temporary file can be made"));
          answered = true;
          keep = false;
          unread_body = true;
        }
        step = answered ? RequestReader::Step::Done : rd.advance();
        // A client that waits for leave to send its body gets it now.
        if (step == RequestReader::Step::NeedMore && rd.expects_continue()) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          co_await asio::async_write(c->sock, asio::buffer(kContinue.data(), kContinue.size()),
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
        bool too_slow = false;
        while (step == RequestReader::Step::NeedMore) {
          too_slow = c->arm_paced(lim.body_timeout);
          auto reading = read_more(*c, rd);
          bool more = co_await std::move(reading);
          c->disarm();
          if (!more) {
            gone = true;
            break;
          }
          step = rd.advance();
        }
        if (gone) {
          if (c->timed_out && !c->closed) {
            c->timed_out = false;
            auto answer = self->svc_->refused(
                b.state, http::Response::text(408, too_slow ? "the request body came in too slowly"
                                                            : "the request body stalled"));
            auto answering = write_closing(*c, std::move(answer), version);
            co_await std::move(answering);
          }
          break;
        }
        if (step == RequestReader::Step::TooLarge) {
          resp = self->svc_->refused(b.state, http::Response::text(413, std::string(kBodyTooLarge)));
          answered = true;
          keep = false;
          unread_body = true;
          if (auto cl = rd.content_length(); cl && *cl >= rd.pending())
            unread_bytes = std::min<std::size_t>(unread_bytes, *cl - rd.pending());
        } else if (step == RequestReader::Step::Refused) {
          resp = self->svc_->refused(b.state, http::Response::text(rd.refusal().status, rd.refusal().text));
          answered = true;
          keep = false;
          unread_body = true;
        }
      }
      c->client_turn = false;  // the service's turn
      if (!answered) {
        http::Request req = rd.take();
        if (rd.pending() == 0) rd.release();
        counted(*c, rd);
        auto svc = self->svc_;
        auto st = std::move(b.state);
        req.client_gone = std::make_shared<std::atomic<bool>>(false);
        auto awaited = std::make_shared<std::atomic<bool>>(true);
        ClientWatch watch;
        if (rd.pending() == 0) watch = ClientWatch{c, req.client_gone, awaited};
        const AnswerForm form{c, version, keep, head_only, self};
        auto answering = finish(std::move(svc), std::move(req), std::move(st), std::move(watch), form);
        Answer answer = co_await std::move(answering);
        awaited->store(false);
        if (answer.opened) {
          // Its head went out with the keep-alive it was opened with.
          keep = answer.opened->keep && !self->stopping_.load();
          auto streaming = write_opened(c, std::move(*answer.opened), lim.http2.stall_timeout, rd.pending() == 0);
          bool ok = co_await std::move(streaming);
          if (!ok || !keep) break;
          continue;
        }
        c->streaming.reset();  // the queue the answer's writer had is done with
        if (answer.whole) {
          // Its head went out with the keep-alive it was written with.
          keep = answer.whole->keep && !self->stopping_.load();
          auto rest = write_whole_rest(*c, *answer.whole, lim.http2.stall_timeout);
          if (!co_await std::move(rest) || !keep) break;
          continue;
        }
        resp = std::move(answer.resp);
      }
      if (self->stopping_.load()) keep = false;
      if (resp.takeover && version == 11 && !head_only && !self->stopping_.load()) {
        // The connection is no longer this server's: it leaves the
        // registry and its watchdog, and its descriptor goes to the taker.
        c->ended = true;
        c->deadline.cancel();
        c->streaming.reset();
        c->ticket.reset();
        std::string already(rd.pending_bytes());
        int fd = c->sock.release(ec);
        if (ec) break;
        counted(*c, rd);
        try {
          resp.takeover(fd, std::move(already));
        } catch (...) {
          fault::caught("http takeover");
        }
        co_return;
      }
      if (resp.stream) {
        auto streaming = write_stream(c, std::move(resp), version, keep, lim.http2.stall_timeout, rd.pending() == 0);
        bool ok = co_await std::move(streaming);
        if (!ok || !keep) break;
        continue;
      }
      if (head_only) {
        // The answer to HEAD is the GET answer's head: its length, no body.
        bhttp::response<bhttp::empty_body> h;
        h.version(version);
        h.result(resp.status);
        for (const auto& [k, v] : resp.headers.items()) h.insert(k, v);
        h.keep_alive(keep);
        if (h.find(bhttp::field::content_length) == h.end()) h.content_length(resp.body_bytes().size());
        bhttp::response_serializer<bhttp::empty_body> hs(h);
        auto sending = send(*c, hs, lim.http2.stall_timeout, true);
        if (!co_await std::move(sending) || !keep) break;
        continue;
      }
      // Written here, on the connection's strand, at once: what the socket
      // does not take goes out through the reactor.
      if (auto whole = whole_bytes(resp, version, keep)) {
        whole->sent = c->closed ? 0 : send_now(c->sock.native_handle(), *whole);
        auto rest = write_whole_rest(*c, *whole, lim.http2.stall_timeout);
        if (!co_await std::move(rest) || !keep) break;
        continue;
      }
      bhttp::response<bhttp::string_body> out = whole_message(resp, version, keep);
      out.prepare_payload();
      bhttp::response_serializer<bhttp::string_body> os(out);
      auto sending = send(*c, os, lim.http2.stall_timeout);
      if (!co_await std::move(sending) || !keep) break;
    }
    // From here the connection is only closing.
    c->idle = true;
    if (c->closed) co_return;
    c->sock.shutdown(tcp::socket::shutdown_send, ec);
    if (unread_body && unread_bytes > 0) {
      // Closing with unread bytes would reset the connection and could
      // cost the client the answer it has not read yet: read a little of
      // what it still sends first, bounded in bytes and time.
      auto lingering = linger(*c, unread_bytes);
      co_await std::move(lingering);
    }
  }

  static asio::awaitable<void> linger(Conn& c, std::size_t most) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer limit(ex, std::chrono::milliseconds(500));
    std::size_t total = 0;
    std::array<char, 16384> scratch;
    while (total < most) {
      boost::system::error_code ec;
      auto reading = c.sock.async_read_some(asio::buffer(scratch.data(), std::min(scratch.size(), most - total)),
                                            asio::redirect_error(asio::use_awaitable, ec));
      auto waiting = limit.async_wait(asio::use_awaitable);
      auto first = co_await (std::move(reading) || std::move(waiting));
      if (first.index() == 1 || ec) break;
      total += std::get<0>(first);
      if (std::get<0>(first) == 0) break;
    }
  }

  tcp::acceptor acceptor_;
  std::shared_ptr<http2::ShutdownSignal> h2_shutdown_ = std::make_shared<http2::ShutdownSignal>();
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<http::Service> svc_;
  http::Listener kind_;
  Limits limits_;
  ConnectionRegistry registry_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::size_t open_ = 0;
};

}  // namespace

Limits Limits::from_env() {
  Limits l;
  if (auto v = env_number("REZ_HTTP_HEAD_TIMEOUT_MS")) l.head_timeout = std::chrono::milliseconds(*v);
  if (auto v = env_number("REZ_HTTP_BODY_TIMEOUT_MS")) l.body_timeout = std::chrono::milliseconds(*v);
  if (auto v = env_number("REZ_HTTP_IDLE_TIMEOUT_MS")) l.idle_timeout = std::chrono::milliseconds(*v);
  if (auto v = env_number("REZ_HTTP_STALL_TIMEOUT_MS")) l.http2.stall_timeout = std::chrono::milliseconds(*v);
  if (auto v = env_number("REZ_HTTP_MAX_CONNECTIONS")) l.max_connections = static_cast<std::size_t>(*v);
  if (auto v = env_number("REZ_HTTP_BODY_GRACE_MS")) l.body_grace = std::chrono::milliseconds(*v);
  if (auto v = env_number("REZ_HTTP_MIN_RATE")) l.min_rate = static_cast<std::size_t>(*v);
  return l;
}

std::size_t default_connection_cap() {
  rlimit rl{};
  std::size_t soft = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0)
    soft = rl.rlim_cur == RLIM_INFINITY ? (std::size_t{1} << 20) : static_cast<std::size_t>(rl.rlim_cur);
  const std::size_t reserve = std::max<std::size_t>(128, soft / 4);
  if (soft <= reserve + 32) return 16;
  return std::min<std::size_t>(4096, (soft - reserve) / 2);
}

std::shared_ptr<Server> Server::create(tcp::acceptor acceptor, std::shared_ptr<http::Service> service,
                                       http::Listener kind, Limits limits) {
  return std::make_shared<ServerImpl>(std::move(acceptor), std::move(service), kind, limits);
}

}  // namespace rez::http_server
