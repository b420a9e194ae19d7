#include "net/http_server/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <charconv>
#include <mutex>
#include <optional>
#include <vector>

#include "net/http2/http2.hpp"

namespace rez::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)) {
    boost::system::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (!ec) {
      peer_ip = ep.address().to_string();
      peer_port = ep.port();
    }
  }
  tcp::socket sock;
  std::string peer_ip;
  std::uint16_t peer_port = 0;
  bool idle = true;  // touched only on the connection's strand
};

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(tcp::acceptor a, std::shared_ptr<http::Service> svc, http::Listener kind)
      : acceptor_(std::move(a)), strand_(asio::make_strand(acceptor_.get_executor())), svc_(std::move(svc)), kind_(kind) {}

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
      tcp::socket sock(asio::make_strand(io_ex));
      boost::system::error_code ec;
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
      boost::system::error_code ignore;
      sock.set_option(tcp::no_delay(true), ignore);
      auto c = std::make_shared<Conn>(std::move(sock));
      {
        std::lock_guard lk(mu_);
        std::erase_if(conns_, [](const auto& w) { return w.expired(); });
        conns_.push_back(c);
        ++open_;
      }
      auto strand = c->sock.get_executor();
      asio::co_spawn(strand, session(self, c), asio::detached);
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
    std::vector<std::shared_ptr<Conn>> live;
    {
      std::lock_guard lk(mu_);
      for (auto& w : conns_)
        if (auto c = w.lock()) live.push_back(std::move(c));
    }
    for (auto& c : live) {
      asio::post(c->sock.get_executor(), [c] {
        if (c->idle) {
          boost::system::error_code ec;
          c->sock.cancel(ec);
          c->sock.shutdown(tcp::socket::shutdown_both, ec);
        }
      });
    }
  }

  std::size_t open_connections() const override {
    std::lock_guard lk(mu_);
    return open_;
  }

 private:
  // Hands the request to the service. A service that answers before
  // finish() returns is answered without a trip through the scheduler; a
  // later answer (from any thread) resumes the connection on its strand.
  struct Pending {
    std::mutex mu;
    bool answered = false;
    std::optional<http::Response> early;
    std::function<void(http::Response)> waiter;
  };

  static asio::awaitable<http::Response> finish(std::shared_ptr<http::Service> svc, http::Request req,
                                                std::shared_ptr<void> state) {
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
    } catch (const std::exception& e) {
      respond(http::Response::text(500, e.what()));
    } catch (...) {
      respond(http::Response::text(500, "internal error"));
    }
    {
      std::lock_guard lk(p->mu);
      if (p->early) co_return std::move(*p->early);
    }
    auto ex = co_await asio::this_coro::executor;
    // The initiation is a named value: g++ 12 destroys some temporaries of a
    // co_await expression twice.
    auto initiate = [p, ex](auto handler) {
          using H = decltype(handler);
          auto h = std::make_shared<std::optional<H>>(std::move(handler));
          auto resume = [h, ex](http::Response r) {
            asio::post(ex, [h, r = std::move(r)]() mutable { std::move (**h)(std::move(r)); });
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
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(http::Response)>(initiate, asio::use_awaitable);
    co_return answer;
  }

  http::Request head_of(const bhttp::request<bhttp::empty_body>& h, const Conn& c) const {
    http::Request r;
    r.method = std::string(h.method_string());
    r.target = std::string(h.target());
    std::string_view t = r.target;
    auto q = t.find('?');
    r.path = http::percent_decode(t.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(t.substr(q + 1));
    for (const auto& f : h) r.headers.add(std::string(f.name_string()), std::string(f.value()));
    r.peer_ip = c.peer_ip;
    r.peer_port = c.peer_port;
    r.listener = kind_;
    r.http_version = static_cast<int>(h.version());
    return r;
  }

  // The chunks a streamed answer's producer has handed over, waiting to be
  // written. The producer may run on any thread.
  struct StreamQueue {
    std::mutex mu;
    std::deque<std::pair<std::string, bool>> chunks;
    bool gone = false;  // the connection ended: further chunks are dropped
    std::shared_ptr<asio::steady_timer> wake;
  };

  // Writes a streamed answer with chunked transfer encoding until its last
  // chunk. False when the connection failed.
  static asio::awaitable<bool> write_stream(Conn& c, http::Response resp, unsigned version, bool keep) {
    auto ex = co_await asio::this_coro::executor;
    auto q = std::make_shared<StreamQueue>();
    q->wake = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    bhttp::response<bhttp::empty_body> head;
    head.version(version);
    head.result(resp.status);
    for (const auto& [k, v] : resp.headers.items()) head.insert(k, v);
    head.keep_alive(keep);
    head.chunked(true);
    boost::system::error_code ec;
    bhttp::response_serializer<bhttp::empty_body> sr(head);
    co_await bhttp::async_write_header(c.sock, sr, asio::redirect_error(asio::use_awaitable, ec));
    bool ok = !ec;
    if (ok) {
      auto sink = [q, ex](std::string_view chunk, bool last) {
        std::lock_guard lk(q->mu);
        if (q->gone) return;
        q->chunks.emplace_back(std::string(chunk), last);
        auto w = q->wake;
        asio::post(ex, [w] { w->expires_at(asio::steady_timer::time_point::min()); });
      };
      try {
        resp.stream(sink);
      } catch (...) {
        sink({}, true);
      }
      for (bool done = false; !done && ok;) {
        std::deque<std::pair<std::string, bool>> batch;
        {
          std::lock_guard lk(q->mu);
          batch.swap(q->chunks);
        }
        if (batch.empty()) {
          co_await q->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
          q->wake->expires_at(asio::steady_timer::time_point::max());
          continue;
        }
        for (auto& [text, last] : batch) {
          if (!text.empty()) {
            co_await asio::async_write(c.sock, bhttp::make_chunk(asio::buffer(text)),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
              ok = false;
              break;
            }
          }
          if (last) {
            co_await asio::async_write(c.sock, bhttp::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
            ok = !ec;
            done = true;
            break;
          }
        }
      }
    }
    std::lock_guard lk(q->mu);
    q->gone = true;
    q->chunks.clear();
    co_return ok;
  }

  enum class Opening { Http1, Http2, Closed };

  // Reads until the first bytes either are the HTTP/2 preface or cannot
  // be; they stay in buf for whichever protocol serves the connection.
  // A connection that sends nothing yet counts as idle.
  static asio::awaitable<Opening> sniff_preface(std::shared_ptr<ServerImpl> self, std::shared_ptr<Conn> c,
                                                beast::flat_buffer& buf) {
    for (;;) {
      std::string_view seen(static_cast<const char*>(buf.data().data()), buf.size());
      auto m = http2::match_preface(seen);
      if (m == http2::PrefaceMatch::Full) co_return Opening::Http2;
      if (m == http2::PrefaceMatch::No) co_return Opening::Http1;
      if (self->stopping_.load()) co_return Opening::Closed;
      boost::system::error_code ec;
      c->idle = true;
      std::size_t n = co_await c->sock.async_read_some(buf.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
      c->idle = false;
      if (ec) co_return Opening::Closed;
      buf.commit(n);
    }
  }

  static asio::awaitable<void> session(std::shared_ptr<ServerImpl> self, std::shared_ptr<Conn> c) {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    // A client with prior knowledge of HTTP/2 opens with its preface; the
    // first bytes decide, before Beast parses anything.
    auto sniffing = sniff_preface(self, c, buf);
    Opening opening = co_await std::move(sniffing);
    if (opening == Opening::Http2) {
      std::string already(static_cast<const char*>(buf.data().data()), buf.size());
      c->idle = false;
      auto serving = http2::serve(std::move(c->sock), std::move(already), self->svc_, self->kind_, self->h2_shutdown_);
      co_await std::move(serving);
      std::lock_guard lk(self->mu_);
      --self->open_;
      co_return;
    }
    bool unread_body = false;
    std::size_t unread_bytes = 1u << 20;  // at most this much is read before closing
    for (;;) {
      if (opening == Opening::Closed || self->stopping_.load()) break;
      bhttp::request_parser<bhttp::empty_body> hp;
      hp.header_limit(64 * 1024);
      hp.body_limit(boost::none);
      c->idle = true;
      co_await bhttp::async_read_header(c->sock, buf, hp, asio::redirect_error(asio::use_awaitable, ec));
      c->idle = false;
      if (ec) break;
      http::Request req = self->head_of(hp.get(), *c);
      const bool head_only = req.method == "HEAD";
      bool keep = hp.get().keep_alive();
      unsigned version = hp.get().version();
      http::Response resp;
      http::Service::Begin b;
      bool begun = true;
      try {
        b = self->svc_->begin(req);
      } catch (const std::exception& e) {
        begun = false;
        resp = http::Response::text(500, e.what());
      }
      if (!begun || b.answer) {
        if (begun) resp = std::move(*b.answer);
        if (!hp.is_done()) {
          keep = false;  // an unread body: the connection closes
          unread_body = true;
          if (auto cl = hp.content_length(); cl && *cl >= buf.size())
            unread_bytes = std::min<std::size_t>(unread_bytes, *cl - buf.size());
        }
      } else {
        auto cl = hp.content_length();
        if (cl && *cl > b.body_limit) {
          resp = self->svc_->refused(b.state, http::Response::text(413, kBodyTooLarge));
          keep = false;
          unread_body = true;
          if (*cl >= buf.size()) unread_bytes = std::min<std::size_t>(unread_bytes, *cl - buf.size());
        } else {
          // A client that waits for leave to send its body gets it now.
          if (!hp.is_done()) {
            auto expect = hp.get()[bhttp::field::expect];
            if (beast::iequals(expect, "100-continue")) {
              static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
              co_await asio::async_write(c->sock, asio::buffer(kContinue.data(), kContinue.size()),
                                         asio::redirect_error(asio::use_awaitable, ec));
              if (ec) break;
            }
          }
          if (!hp.is_done()) {
            bhttp::request_parser<bhttp::string_body> bp(std::move(hp));
            bp.body_limit(b.body_limit);
            co_await bhttp::async_read(c->sock, buf, bp, asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) req.body = std::move(bp.get().body());
          }
          if (ec == bhttp::error::body_limit) {
            resp = self->svc_->refused(b.state, http::Response::text(413, kBodyTooLarge));
            keep = false;
            unread_body = true;
            ec = {};
          } else if (ec) {
            break;
          } else {
            auto svc = self->svc_;
            auto st = std::move(b.state);
            auto answering = finish(std::move(svc), std::move(req), std::move(st));
            resp = co_await std::move(answering);
          }
        }
      }
      if (resp.stream) {
        if (self->stopping_.load()) keep = false;
        auto streaming = write_stream(*c, std::move(resp), version, keep);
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
        if (self->stopping_.load()) keep = false;
        h.keep_alive(keep);
        if (h.find(bhttp::field::content_length) == h.end()) h.content_length(resp.body.size());
        bhttp::response_serializer<bhttp::empty_body> hs(h);
        co_await bhttp::async_write_header(c->sock, hs, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !keep) break;
        continue;
      }
      bhttp::response<bhttp::string_body> out;
      out.version(version);
      out.result(resp.status);
      for (const auto& [k, v] : resp.headers.items()) out.insert(k, v);
      out.body() = std::move(resp.body);
      if (self->stopping_.load()) keep = false;
      out.keep_alive(keep);
      out.prepare_payload();
      co_await bhttp::async_write(c->sock, out, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keep) break;
    }
    c->sock.shutdown(tcp::socket::shutdown_send, ec);
    if (unread_body && unread_bytes > 0) {
      // Closing with unread bytes would reset the connection and could
      // cost the client the answer it has not read yet: read a little of
      // what it still sends first, bounded in bytes and time.
      auto lingering = linger(*c, unread_bytes);
      co_await std::move(lingering);
    }
    c->sock.close(ec);
    std::lock_guard lk(self->mu_);
    --self->open_;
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
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<Conn>> conns_;
  std::size_t open_ = 0;
};

}  // namespace

std::shared_ptr<Server> Server::create(tcp::acceptor acceptor, std::shared_ptr<http::Service> service,
                                       http::Listener kind) {
  return std::make_shared<ServerImpl>(std::move(acceptor), std::move(service), kind);
}

}  // namespace rez::http_server
