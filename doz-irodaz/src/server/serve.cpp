#include "server/serve.hpp"

#include <csignal>

#include <array>
#include <deque>
#include <atomic>
#include <limits>
#include <list>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "base/json/value.hpp"
#include "log/log.hpp"
#include "server/pool.hpp"

namespace rez::zavava_server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// One worker: an event loop on a thread of its own, and its count of the
// answers it waits for from the blocking pool and of those on their way.
struct ServeLoop {
  asio::io_context* io = nullptr;
  std::atomic<int> awaited{0};  // jobs out on the pool
  std::atomic<int> coming{0};   // of those, answers already posted back
};

// How long a worker that waits for an answer from the pool looks for it
// before it sleeps: a short job's answer comes back within it, and is
// taken up without the wake of a sleeping loop.
inline constexpr std::chrono::microseconds kAnswerLinger{200};

// Runs the worker's loop to its stop. While an answer from the pool is
// awaited and the pool is nearly idle (one job under way or queued, none
// beside it: a busy pool, or one whose queued jobs wait for their threads
// to wake, needs the processors for its jobs) the loop does not sleep at
// once: it polls its sockets and handlers now and then and looks for the
// answer in between, for at most kAnswerLinger, then sleeps as usual.
void serve_drive(ServeLoop& loop, const BlockingPool& pool) {
  asio::io_context& io = *loop.io;
  while (!io.stopped()) {
    if (loop.awaited.load(std::memory_order_relaxed) > 0 && pool.pending() <= 1) {
      const auto until = SteadyClock::now() + kAnswerLinger;
      bool ran = false;
      for (unsigned i = 0; !io.stopped(); ++i) {
        if ((loop.coming.load(std::memory_order_acquire) > 0 || i % 256 == 0) && io.poll() > 0) {
          ran = true;
          break;
        }
        if (loop.awaited.load(std::memory_order_relaxed) == 0 || SteadyClock::now() >= until) break;
        spin_pause();
      }
      if (ran) continue;
    }
    if (io.run_one() == 0) break;
  }
}

// Runs f on the blocking pool; the awaiting coroutine resumes on its own
// worker with f's result.
template <class T, class F>
auto serve_on_pool(BlockingPool& pool, ServeLoop& loop, F f) {
  return asio::async_initiate<decltype(use_awaitable), void(T)>(
      [&pool, &loop](auto handler, F work) {
        auto ex = asio::get_associated_executor(handler);
        loop.awaited.fetch_add(1, std::memory_order_relaxed);
        pool.post([handler = std::move(handler), work = std::move(work), ex, &loop]() mutable {
          T result = work();
          loop.coming.fetch_add(1, std::memory_order_release);
          asio::post(ex, [handler = std::move(handler), result = std::move(result), &loop]() mutable {
            loop.coming.fetch_sub(1, std::memory_order_relaxed);
            loop.awaited.fetch_sub(1, std::memory_order_relaxed);
            std::move(handler)(std::move(result));
          });
        });
      },
      use_awaitable, std::move(f));
}

struct ServeConn {
  beast::tcp_stream* stream = nullptr;
  // The worker that serves the connection: one thread, so its handlers
  // never run at the same time.
  ServeLoop* worker = nullptr;
  std::atomic<bool> idle{true};
  // Since when it waits for a request head (steady ns; 0 once the head is
  // read), and whether the cap has already chosen it to make room.
  std::atomic<std::int64_t> head_since{0};
  std::atomic<bool> evicted{false};
};

std::int64_t serve_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// The workers, one per processor core, each an event loop on a thread of
// its own; the first thread's is `io`, which also carries the acceptor, the
// signals and the timers. A connection stays on the worker it was given, so
// its reads, its writes and the answer coming back from the blocking pool
// wake that one thread and no other: no worker's queue, lock or poll is
// shared, and a request passes between threads only to and from its job.
struct Server {
  asio::io_context& io;
  std::vector<ServeLoop*> workers;  // workers[0] runs io
  std::atomic<std::size_t> next_worker{0};
  BlockingPool& pool;
  asio::strand<asio::io_context::executor_type> main;  // the acceptor and the stop
  std::shared_ptr<ZavavaState> state;
  std::vector<Route> table;
  tcp::acceptor acceptor;
  std::mutex mu;
  std::list<std::shared_ptr<ServeConn>> conns;
  std::atomic<bool> stopping{false};
  std::function<void()> finished;  // once the last connection has gone during the stop

  Server(asio::io_context& i, std::vector<ServeLoop*> w, BlockingPool& p, std::shared_ptr<ZavavaState> s,
         std::vector<Route> t)
      : io(i),
        workers(std::move(w)),
        pool(p),
        main(asio::make_strand(i)),
        state(std::move(s)),
        table(std::move(t)),
        acceptor(main) {}
  ServeLoop& take_worker() { return *workers[next_worker.fetch_add(1) % workers.size()]; }

  // Room for one more connection, under the lock. At the cap the connection
  // that has waited longest for its head is closed: heads that come slowly
  // or never (no token is known before a head is whole) cannot keep out a
  // client that sends its request at once. None waits for a head: no room.
  bool make_room() {
    std::size_t live = 0;
    ServeConn* oldest = nullptr;
    std::int64_t since = 0;
    for (const auto& c : conns) {
      if (c->evicted.load(std::memory_order_relaxed)) continue;
      ++live;
      const std::int64_t t = c->head_since.load(std::memory_order_relaxed);
      if (t != 0 && (!oldest || t < since)) {
        oldest = c.get();
        since = t;
      }
    }
    if (live < kMaxConnections) return true;
    if (!oldest) return false;
    oldest->evicted = true;
    for (const auto& c : conns) {
      if (c.get() != oldest) continue;
      asio::post(*c->worker->io, [c] {
        // Still waiting for its head: the session's read ends with the close.
        if (c->stream && c->head_since.load() != 0) {
          beast::error_code ignored;
          c->stream->socket().close(ignored);
        } else {
          c->evicted = false;
        }
      });
      break;
    }
    return true;
  }

  void drop(const std::shared_ptr<ServeConn>& c) {
    bool last = false;
    {
      std::lock_guard lock(mu);
      conns.remove(c);
      last = stopping && conns.empty();
    }
    if (last && finished) asio::post(io, finished);
  }
  // Closes the connections waiting for a request (all of them when force).
  void close_conns(bool force) {
    std::lock_guard lock(mu);
    for (const auto& c : conns) {
      if (!force && !c->idle) continue;
      asio::post(*c->worker->io, [c] {
        if (c->stream) c->stream->socket().close();
      });
    }
  }
};

Answer serve_dispatch_error(const ApiError& e) { return render(e); }

bhttp::response<bhttp::string_body> serve_response(Answer a, bool head, unsigned version, bool keep) {
  stamp_protocol(a);
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(a.status), version};
  if (!a.content_type.empty()) res.set(bhttp::field::content_type, a.content_type);
  for (const auto& [k, v] : a.headers) res.insert(k, v);
  const std::size_t size = a.body.size();
  if (!head) res.body() = std::move(a.body);
  res.content_length(size);
  res.keep_alive(keep);
  return res;
}

awaitable<void> serve_session(std::shared_ptr<Server> srv, std::shared_ptr<ServeConn> conn, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  conn->stream = &stream;
  beast::flat_buffer buffer;
  for (;;) {
    conn->idle = true;
    conn->head_since = serve_now_ns();
    if (srv->stopping) break;
    if (buffer.size() == 0) {
      stream.expires_after(kIdle);
      beast::error_code ec;
      const std::size_t n = co_await stream.async_read_some(buffer.prepare(8192), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      buffer.commit(n);
    }
    conn->idle = false;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(65536);
    // The route's limit is set once the head is read; a declared length
    // over it is refused from the head alone.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    bool over_limit = false;
    stream.expires_after(kHeadProgress);
    {
      beast::error_code ec;
      co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          bhttp::response<bhttp::string_body> res{bhttp::status::request_header_fields_too_large, 11};
          res.keep_alive(false);
          res.prepare_payload();
          stream.expires_after(kHeadProgress);
          beast::error_code wec;
          co_await bhttp::async_write(stream, res, asio::redirect_error(use_awaitable, wec));
        } else if (ec != bhttp::error::end_of_stream && ec != asio::error::operation_aborted &&
                   ec != beast::error::timeout && ec != asio::error::eof && ec != asio::error::connection_reset) {
          bhttp::response<bhttp::string_body> res{bhttp::status::bad_request, 11};
          res.keep_alive(false);
          res.prepare_payload();
          stream.expires_after(kHeadProgress);
          beast::error_code wec;
          co_await bhttp::async_write(stream, res, asio::redirect_error(use_awaitable, wec));
        }
        break;
      }
    }
    conn->head_since = 0;
    auto& head = parser.get();
    Request req;
    const bhttp::verb verb = head.method();
    req.head = verb == bhttp::verb::head;
    req.method = req.head ? "GET" : std::string(head.method_string());
    const std::string_view target = head.target();
    const std::size_t q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    for (const auto& f : head) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

    const RouteMatch m = match_route(srv->table, req.method, req.path, req);
    std::optional<Answer> answer;
    bool read_body = true;
    std::uint64_t limit = 1048576;
    if (!m.route) {
      Answer a = serve_dispatch_error(m.path_known ? method_not_allowed() : not_found());
      if (m.path_known) {
        std::string allow;
        for (auto meth : m.allow) allow += (allow.empty() ? "" : ",") + std::string(meth);
        a.headers.emplace_back("allow", allow);
      }
      answer = std::move(a);
    } else if (m.route->guarded) {
      if (auto refused = guard(*srv->state, req)) {
        answer = render(*refused);
        read_body = false;
      }
      limit = kBodyLimit;
    }
    bool keep = head.keep_alive();
    if (auto len = parser.content_length(); read_body && len && *len > limit) over_limit = true;
    if (over_limit) {
      req.body_error = "Failed to buffer the request body: length limit exceeded";
      keep = false;
    } else if (read_body && !parser.is_done()) {
      parser.body_limit(limit);
      while (!parser.is_done()) {
        stream.expires_after(kBodyProgress);
        beast::error_code ec;
        co_await bhttp::async_read_some(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
        if (ec == bhttp::error::body_limit) {
          req.body_error = "Failed to buffer the request body: length limit exceeded";
          keep = false;
          break;
        }
        if (ec) co_return;
      }
      if (!req.body_error) req.body = std::move(parser.get().body());
    } else if (!parser.is_done()) {
      keep = false;
    }
    if (!answer) {
      const Route* route = m.route;
      if (req.bad_path) {
        answer = render(ApiError{400, "bad_path", *req.bad_path});
      } else if (route->blocking) {
        auto st = srv->state;
        // No owning captures: g++ 12 destroys some temporaries of a
        // co_await expression twice.
        auto work = [route, &st, &req]() -> Answer {
          try {
            return route->handler(st, req);
          } catch (const std::exception& e) {
            return render(ApiError::internal(std::string("task: ") + e.what()));
          }
        };
        answer = co_await serve_on_pool<Answer>(srv->pool, *conn->worker, work);
      } else {
        answer = route->handler(srv->state, req);
      }
    }
    if (srv->stopping) keep = false;
    auto res = serve_response(std::move(*answer), req.head, head.version(), keep);
    stream.expires_after(kBodyProgress);
    beast::error_code wec;
    co_await bhttp::async_write(stream, res, asio::redirect_error(use_awaitable, wec));
    if (wec || !keep) break;
  }
  // A lingering close: what the client still sends is read and dropped for
  // a moment, so the answer is not lost to a reset.
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (stream.socket().is_open()) {
    stream.expires_after(std::chrono::seconds(1));
    std::array<char, 16384> sink;
    for (int i = 0; i < 64; ++i) {
      beast::error_code ec;
      co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
    }
  }
  conn->stream = nullptr;
  stream.socket().close(ignored);
}

awaitable<void> serve_accept(std::shared_ptr<Server> srv) {
  for (;;) {
    beast::error_code ec;
    // Accepted straight onto the worker that will serve it.
    ServeLoop& worker = srv->take_worker();
    tcp::socket socket(*worker.io);
    co_await srv->acceptor.async_accept(socket, asio::redirect_error(use_awaitable, ec));
    if (srv->stopping || ec == asio::error::operation_aborted || !srv->acceptor.is_open()) co_return;
    if (ec) {
      if (ec != asio::error::connection_refused && ec != asio::error::connection_aborted &&
          ec != asio::error::connection_reset) {
        asio::steady_timer pause(srv->io, std::chrono::seconds(1));
        beast::error_code ignored;
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ignored));
      }
      continue;
    }
    auto conn = std::make_shared<ServeConn>();
    {
      std::lock_guard lock(srv->mu);
      if (!srv->make_room()) {
        beast::error_code ignored;
        socket.close(ignored);
        continue;
      }
      srv->conns.push_back(conn);
    }
    conn->worker = &worker;
    asio::co_spawn(*worker.io, serve_session(srv, conn, std::move(socket)),
                   [srv, conn](std::exception_ptr) { srv->drop(conn); });
  }
}

awaitable<void> serve_ticker(std::shared_ptr<Server> srv, std::function<void()> tick, asio::steady_timer& timer) {
  auto due = SteadyClock::now();
  while (!srv->stopping) {
    timer.expires_at(due);
    beast::error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (srv->stopping) co_return;
    auto work = [&tick]() -> bool {
      try {
        tick();
      } catch (...) {
      }
      return true;
    };
    (void)co_await serve_on_pool<bool>(srv->pool, *srv->workers[0], work);
    due += kReplayEvery;
  }
}

}  // namespace

int run(BoundListener& bound, const std::shared_ptr<ZavavaState>& state, std::vector<Route> table,
        std::function<void()> tick) {
  if (bound.listener_fd < 0) {
    bound.release_lock();
    zavava_log::log("error", "stopped with an error", json::Object{{"error", "already serving"}});
    return 1;
  }
  asio::io_context io(1);
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  // The other workers' loops, declared after io and before the pool, so
  // they end before io and after the pool's last job has given its answer
  // back; each is kept running by its guard until the stop.
  std::vector<std::unique_ptr<asio::io_context>> others;
  std::vector<asio::io_context*> loops{&io};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  for (unsigned i = 1; i < workers; ++i) {
    others.push_back(std::make_unique<asio::io_context>(1));
    loops.push_back(others.back().get());
    keep_running.push_back(asio::make_work_guard(*others.back()));
  }
  std::deque<ServeLoop> serve_loops(loops.size());
  std::vector<ServeLoop*> worker_loops;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    serve_loops[i].io = loops[i];
    worker_loops.push_back(&serve_loops[i]);
  }
  BlockingPool pool(std::max(8u, std::thread::hardware_concurrency() * 2));
  auto srv = std::make_shared<Server>(io, worker_loops, pool, state, std::move(table));
  beast::error_code ec;
  srv->acceptor.assign(tcp::v4(), bound.listener_fd, ec);
  if (ec) {
    bound.release_lock();
    zavava_log::log("error", "stopped with an error", json::Object{{"error", "listener: " + ec.message()}});
    return 1;
  }
  bound.listener_fd = -1;

  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::steady_timer ticker_timer(io);
  asio::steady_timer drain_timer(io);
  std::atomic<bool> asked{false};
  auto begin_stop = [&] {
    if (asked.exchange(true)) return;
    asio::post(srv->main, [&] {
      srv->stopping = true;
      beast::error_code ignored;
      signals.clear(ignored);
      srv->acceptor.close(ignored);
      ticker_timer.cancel();
      bool none = false;
      {
        std::lock_guard lock(srv->mu);
        none = srv->conns.empty();
      }
      srv->close_conns(false);
      if (none) {
        asio::post(io, srv->finished);
        return;
      }
      drain_timer.expires_after(kDrain);
      drain_timer.async_wait([&](const beast::error_code& e) {
        if (!e) srv->close_conns(true);
      });
    });
  };
  state->stop_notifier = begin_stop;
  std::atomic<bool> done{false};
  srv->finished = [&] {
    if (done.exchange(true)) return;
    drain_timer.cancel();
    const fs::path dir = service_dir(bound.root);
    std::error_code rm;
    fs::remove(dir / "port", rm);
    fs::remove(dir / "pid", rm);
    fs::remove(socket_path(bound.root), rm);
    zavava_log::log("info", "stopped");
    bound.release_lock();
    for (asio::io_context* loop : loops) loop->stop();
  };
  signals.async_wait([&](const beast::error_code& e, int) {
    if (!e) begin_stop();
  });

  asio::co_spawn(io, serve_ticker(srv, std::move(tick), ticker_timer), asio::detached);
  zavava_log::log("info", "listening",
                  json::Object{{"addr", "127.0.0.1:" + std::to_string(bound.port)},
                               {"port", static_cast<unsigned>(bound.port)},
                               {"socket", nullptr},
                               {"protocol", static_cast<unsigned long long>(kProtocolVersion)},
                               {"root", bound.root.string()}});
  asio::co_spawn(srv->main, serve_accept(srv), asio::detached);

  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < serve_loops.size(); ++i) threads.emplace_back([loop = &serve_loops[i], &pool] { serve_drive(*loop, pool); });
  serve_drive(serve_loops[0], pool);
  for (auto& t : threads) t.join();
  pool.join();
  state->stop_notifier = nullptr;
  return 0;
}

}  // namespace rez::zavava_server
