#include "net/http2/http2.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/fault/fault.hpp"
#include "net/footprint/footprint.hpp"
#include "net/http/stream_backlog.hpp"
#include "net/http/stream_end.hpp"

namespace rez::http2 {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

PrefaceMatch match_preface(std::string_view bytes) {
  std::size_t n = std::min(bytes.size(), kPreface.size());
  if (bytes.substr(0, n) != kPreface.substr(0, n)) return PrefaceMatch::No;
  return n == kPreface.size() ? PrefaceMatch::Full : PrefaceMatch::Partial;
}

void ShutdownSignal::fire() {
  std::vector<std::shared_ptr<std::function<void()>>> live;
  {
    std::lock_guard lk(mu_);
    if (fired_) return;
    fired_ = true;
    for (auto& w : subs_)
      if (auto f = w.lock()) live.push_back(std::move(f));
    subs_.clear();
  }
  for (auto& f : live) (*f)();
}

bool ShutdownSignal::fired() const {
  std::lock_guard lk(mu_);
  return fired_;
}

ShutdownSignal::Subscription ShutdownSignal::subscribe(std::function<void()> fn) {
  auto f = std::make_shared<std::function<void()>>(std::move(fn));
  {
    std::lock_guard lk(mu_);
    if (!fired_) {
      std::erase_if(subs_, [](const auto& w) { return w.expired(); });
      subs_.push_back(f);
      return f;
    }
  }
  (*f)();
  return f;
}

std::optional<double> Handle::progress() const {
  if (idle_.load() || serving_.load()) return std::nullopt;
  const auto since = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(busy_since_.load()));
  const double secs = std::max(1e-3, std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count());
  // A connection that has only just become busy is credited a little, so
  // it is not taken for the slowest.
  return (static_cast<double>(moved_.load()) + 1024.0) / secs;
}

void Handle::drop() {
  std::function<void()> f;
  {
    std::lock_guard lk(mu_);
    f = drop_ ? drop_ : close_;
    if (!f) close_asked_ = true;
  }
  if (f) f();
}

void Handle::close() {
  std::function<void()> f;
  {
    std::lock_guard lk(mu_);
    f = close_;
    if (!f) close_asked_ = true;
  }
  if (f) f();
}

namespace {

using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;

std::atomic<std::size_t> g_sessions{0}, g_streams{0}, g_output{0}, g_input{0};

// A rough cost of each stream and session besides their counted buffers.
std::size_t held_now() {
  return g_output.load() + g_input.load() + g_streams.load() * 2048 + g_sessions.load() * 128 * 1024;
}

footprint::Footprint& held() {
  // Never destroyed: a trim may still be running when the process ends.
  static auto* f = new footprint::Footprint(&held_now);
  return *f;
}

void recount(std::atomic<std::size_t>& total, std::size_t& counted, std::size_t now) {
  footprint::recount(total, counted, now, held());
}

void release(std::string& s) { std::string().swap(s); }

struct Stream {
  explicit Stream(std::int32_t i) : id(i), opened(Clock::now()), last_in(opened) {
    ++g_streams;
    held().grew();
  }
  ~Stream() {
    // Let go before its answer: the peer reset it or the connection ended.
    if (client_gone && !responded) client_gone->store(true);
    g_output -= counted_out;
    g_input -= counted_in;
    --g_streams;
    held().shrank();
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::int32_t id;
  http::Request req;
  std::optional<std::string> authority;
  std::vector<std::string> cookies;
  std::size_t header_bytes = 0;  // of the header block being read
  bool headers_too_large = false;
  bool head_request = false;
  bool head_done = false;  // the request head is whole

  bool begun = false;      // begin() has let the request in
  bool finishing = false;  // finish() has been called
  bool responded = false;  // an answer has been submitted
  std::shared_ptr<std::atomic<bool>> client_gone;  // the request's, once finish() has it
  bool body_over = false;
  std::size_t body_limit = 0;
  std::shared_ptr<void> state;

  // Response body still to send; out_off bytes of out are already sent.
  std::string out;
  std::size_t out_off = 0;
  bool out_eof = false;
  bool deferred = false;
  bool cut = false;  // reset by the server: no more DATA, no clean end
  // A streamed answer's producer, kept until the stream ends: its going
  // tells the producer that nobody reads any more.
  std::function<void(std::function<void(std::string_view, bool)>)> producer;
  // The bytes its producer handed over that nghttp2 has not taken yet.
  http::StreamBacklog backlog = std::make_shared<std::atomic<std::size_t>>(0);

  Clock::time_point opened;   // the first HEADERS frame
  Clock::time_point last_in;  // the head's end, or the last body bytes
  Clock::time_point body_from;  // the head's end
  std::optional<Clock::time_point> paced_from;  // a whole answer's submission: it goes out at the floor rate
  std::optional<Clock::time_point> window_shut;  // the stream's window at zero with bytes to send, since

  std::size_t counted_out = 0, counted_in = 0;
  void account() {
    recount(g_output, counted_out, out.size());
    recount(g_input, counted_in, req.body.size());
  }
  std::size_t unsent() const { return out.size() - out_off; }
};

bool connection_specific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade" || name == "te";
}

bool valid_field_value(std::string_view v) {
  for (unsigned char c : v)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

bool valid_field_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool past(Clock::time_point since, std::chrono::milliseconds limit, Clock::time_point now) {
  return limit.count() > 0 && now - since >= limit;
}

}  // namespace

// The handle's view into a session (its strand and its close).
class SessionAccess {
 public:
  // A close asked before the session was bound runs now.
  static void bind(Handle& h, std::function<void()> close) {
    bool asked = false;
    {
      std::lock_guard lk(h.mu_);
      h.close_ = close;
      asked = h.close_ && h.close_asked_;
      h.close_asked_ = false;
    }
    if (asked) close();
  }
  static void set_idle(Handle& h, bool idle) {
    if (h.idle_.load() && !idle) {
      h.serving_ = false;
      h.busy_since_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
      h.moved_ = 0;
    }
    h.idle_.store(idle);
  }
  static void set_serving(Handle& h, bool serving) { h.serving_.store(serving); }
  static void bind_drop(Handle& h, std::function<void()> drop) {
    std::lock_guard lk(h.mu_);
    h.drop_ = std::move(drop);
  }
  static void moved(Handle& h, std::size_t n) { h.moved_ += n; }
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket sock, Strand strand, std::shared_ptr<http::Service> svc, http::Listener kind,
          Settings settings, std::shared_ptr<Handle> handle)
      : sock_(std::move(sock)),
        strand_(std::move(strand)),
        wake_(strand_),
        watch_(strand_),
        svc_(std::move(svc)),
        kind_(kind),
        settings_(settings),
        handle_(std::move(handle)),
        started_(Clock::now()),
        idle_since_(started_) {
    ++g_sessions;
    held().grew();
    boost::system::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) {
      peer_ip_ = ep.address().to_string();
      peer_port_ = ep.port();
    }
  }

  ~Session() {
    streams_.clear();
    if (h2_) nghttp2_session_del(h2_);
    --g_sessions;
    held().shrank();
  }

  asio::awaitable<void> run(std::string already_read, std::shared_ptr<ShutdownSignal> shutdown) {
    if (!open_session()) co_return;
    std::weak_ptr<Session> w = weak_from_this();
    Strand st = strand_;
    auto go_away_later = [w, st] {
      asio::post(st, [w] {
        if (auto s = w.lock()) s->go_away();
      });
    };
    ShutdownSignal::Subscription sub;
    if (shutdown) sub = shutdown->subscribe(go_away_later);
    if (handle_) {
      SessionAccess::set_idle(*handle_, true);
      SessionAccess::bind(*handle_, go_away_later);
      SessionAccess::bind_drop(*handle_, [w, st] {
        asio::post(st, [w] {
          if (auto s = w.lock()) s->drop_connection();
        });
      });
    }
    using namespace asio::experimental::awaitable_operators;
    // Named values, not temporaries, in the co_await expressions: g++ 12
    // destroys some temporaries of such an expression twice.
    try {
      auto reading = reader(std::move(already_read));
      auto writing = writer();
      auto watching = watch();
      auto all = std::move(reading) && std::move(writing) && std::move(watching);
      co_await std::move(all);
    } catch (...) {
      // A failure ends this connection only; the cleanup below runs either way.
      ended_ = true;
      fault::caught("http2 session");
    }
    sub.reset();
    if (handle_) {
      SessionAccess::bind(*handle_, nullptr);
      SessionAccess::bind_drop(*handle_, nullptr);
      SessionAccess::set_idle(*handle_, true);
    }
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    // Answers that arrive from now on find no session and are dropped.
    streams_.clear();
    nghttp2_session_del(h2_);
    h2_ = nullptr;
  }

 private:
  // ---- session set-up -------------------------------------------------

  bool open_session() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Session::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Session::on_frame_send);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Session::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Session::on_stream_close);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return false;
    }
    // Closed streams are forgotten at once (no priority tree to keep them for).
    nghttp2_option_set_no_closed_streams(opt, 1);
    int rv = nghttp2_session_server_new2(&h2_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
      h2_ = nullptr;
      return false;
    }
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.initial_window_size},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings_.max_header_list_size},
    };
    if (nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, iv, std::size(iv)) != 0) return false;
    if (settings_.connection_window_size > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE)
      nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, settings_.connection_window_size);
    return true;
  }

  // ---- I/O --------------------------------------------------------------

  void kick() { wake_.cancel(); }

  bool done() const { return !nghttp2_session_want_read(h2_) && !nghttp2_session_want_write(h2_); }

  bool feed(const char* data, std::size_t n) {
    auto rv = nghttp2_session_mem_recv(h2_, reinterpret_cast<const std::uint8_t*>(data), n);
    if (rv < 0) {
      // Queue a GOAWAY for the peer; the writer sends it and ends.
      end_session(NGHTTP2_PROTOCOL_ERROR);
      return false;
    }
    return true;
  }

  // GOAWAY with an error: nothing more is read, the connection closes once
  // it is sent. The first reason given is the one the peer is told.
  void end_session(std::uint32_t code) {
    if (ended_) return;
    ended_ = true;
    nghttp2_session_terminate_session(h2_, code);
    kick();
  }

  // The peer does not even take what is written: no GOAWAY can reach it.
  void drop_connection() {
    closed_ = true;
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    kick();
    watch_.cancel();
  }

  asio::awaitable<void> reader(std::string already_read) {
    bool ok = already_read.empty() || feed(already_read.data(), already_read.size());
    kick();
    while (ok && !closed_ && !done()) {
      boost::system::error_code ec;
      std::size_t n = co_await sock_.async_read_some(asio::buffer(rbuf_),
                                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec || closed_) break;
      if (handle_) SessionAccess::moved(*handle_, n);
      ok = feed(rbuf_.data(), n);
      kick();
    }
    reader_done_ = true;
    kick();
  }

  asio::awaitable<void> writer() {
    std::string out;
    for (;;) {
      out.clear();
      bool failed = false;
      while (out.size() < 256 * 1024) {
        const std::uint8_t* p = nullptr;
        auto n = nghttp2_session_mem_send(h2_, &p);
        if (n < 0) {
          failed = true;
          break;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
      }
      if (!out.empty()) {
        // Piece by piece, so that the watch sees whether the peer reads.
        boost::system::error_code ec;
        writing_ = true;
        write_moved_ = Clock::now();
        for (std::size_t off = 0; off < out.size() && !ec;) {
          const std::size_t n = co_await sock_.async_write_some(asio::buffer(out.data() + off, out.size() - off),
                                                                asio::redirect_error(asio::use_awaitable, ec));
          off += n;
          if (handle_) SessionAccess::moved(*handle_, n);
          write_moved_ = Clock::now();
        }
        writing_ = false;
        if (out.capacity() > 64 * 1024) release(out);
        if (ec || closed_) break;
        continue;
      }
      if (failed || reader_done_ || closed_ || done()) break;
      wake_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    closed_ = true;
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    sock_.cancel(ec);
    watch_.cancel();
  }

  // Looks at the session's time limits a few times per the shortest one.
  asio::awaitable<void> watch() {
    using std::chrono::milliseconds;
    milliseconds tick{1000};
    for (auto l : {settings_.head_timeout, settings_.body_timeout, settings_.idle_timeout, settings_.stall_timeout,
                   settings_.body_grace})
      if (l.count() > 0) tick = std::min(tick, l / 4);
    tick = std::max(tick, milliseconds(5));
    while (!closed_) {
      watch_.expires_after(tick);
      boost::system::error_code ec;
      co_await watch_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (closed_ || reader_done_ || !h2_) break;
      sweep(Clock::now());
    }
  }

  void sweep(Clock::time_point now) {
    if (!settings_seen_ && past(started_, settings_.head_timeout, now)) {
      end_session(NGHTTP2_SETTINGS_TIMEOUT);
      return;
    }
    if (writing_ && past(write_moved_, settings_.stall_timeout, now)) {
      drop_connection();
      return;
    }
    if (streams_.empty()) {
      if (past(idle_since_, settings_.idle_timeout, now)) go_away();
      return;
    }
    bool connection_shut = nghttp2_session_get_remote_window_size(h2_) <= 0;
    bool connection_waits = false;
    std::vector<std::int32_t> stalled_bodies, slow_bodies, stalled_answers;
    bool serving = false;
    for (auto& [id, st] : streams_) {
      serving |= st->finishing && !st->responded;
      if (!st->head_done) {
        // A header block cut short holds the whole connection.
        if (past(st->opened, settings_.head_timeout, now)) {
          end_session(NGHTTP2_ENHANCE_YOUR_CALM);
          return;
        }
        continue;
      }
      if (st->begun && !st->finishing && !st->responded) {
        if (past(st->last_in, settings_.body_timeout, now))
          stalled_bodies.push_back(id);
        else if (settings_.min_rate > 0 &&
                 now > st->body_from + settings_.body_grace +
                           std::chrono::milliseconds(st->req.body.size() * 1000 / settings_.min_rate))
          slow_bodies.push_back(id);
      }
      if (!st->responded || st->unsent() == 0) {
        st->window_shut.reset();
        continue;
      }
      // A whole answer the peer takes in at a trickle is let go like one it
      // keeps from moving.
      if (st->paced_from && settings_.min_rate > 0 &&
          now > *st->paced_from + settings_.body_grace +
                    std::chrono::milliseconds(st->out_off * 1000 / settings_.min_rate)) {
        stalled_answers.push_back(id);
        continue;
      }
      if (connection_shut) connection_waits = true;
      if (nghttp2_session_get_stream_remote_window_size(h2_, id) > 0) {
        st->window_shut.reset();
        continue;
      }
      if (!st->window_shut) st->window_shut = now;
      else if (past(*st->window_shut, settings_.stall_timeout, now)) stalled_answers.push_back(id);
    }
    if (handle_) SessionAccess::set_serving(*handle_, serving);
    if (connection_waits) {
      if (!connection_shut_) connection_shut_ = now;
      else if (past(*connection_shut_, settings_.stall_timeout, now)) {
        end_session(NGHTTP2_ENHANCE_YOUR_CALM);
        return;
      }
    } else {
      connection_shut_.reset();
    }
    for (auto id : stalled_bodies)
      if (Stream* st = find(id))
        submit(*st, svc_->refused(st->state, http::Response::text(408, "the request body stalled")));
    for (auto id : slow_bodies)
      if (Stream* st = find(id))
        submit(*st, svc_->refused(st->state, http::Response::text(408, "the request body came in too slowly")));
    for (auto id : stalled_answers)
      if (Stream* st = find(id)) reset(*st, NGHTTP2_CANCEL);
  }

  // Ends a stream at once; what it held is let go now, not when the peer
  // acknowledges.
  void reset(Stream& st, std::uint32_t code) {
    st.responded = true;
    st.cut = true;
    release(st.out);
    st.out_off = 0;
    release(st.req.body);
    st.account();
    nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, st.id, code);
    kick();
  }

  void go_away() {
    if (!h2_ || going_away_) return;
    going_away_ = true;
    nghttp2_submit_goaway(h2_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(h2_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    kick();
  }

  void busy_changed() {
    if (handle_) SessionAccess::set_idle(*handle_, heads_open_ == 0);
  }

  // ---- requests ---------------------------------------------------------

  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static Session& self(void* ud) { return *static_cast<Session*>(ud); }

  // The callbacks run inside nghttp2's C frames: no exception may cross
  // them. A failure resets the stream (or the session) instead.
  template <auto F, class... A>
  static int guarded(A... a) noexcept {
    try {
      return F(a...);
    } catch (...) {
      fault::caught("http2 callback");
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_begin_headers(nghttp2_session* h, const nghttp2_frame* f, void* ud) {
    return guarded<&Session::on_begin_headers_body>(h, f, ud);
  }
  static int on_header(nghttp2_session* h, const nghttp2_frame* f, const std::uint8_t* n, std::size_t nl,
                       const std::uint8_t* v, std::size_t vl, std::uint8_t fl, void* ud) {
    // A failure here resets only this stream.
    try {
      return on_header_body(h, f, n, nl, v, vl, fl, ud);
    } catch (...) {
      fault::caught("http2 callback");
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
  }
  static int on_frame_recv(nghttp2_session* h, const nghttp2_frame* f, void* ud) {
    return guarded<&Session::on_frame_recv_body>(h, f, ud);
  }
  static int on_frame_send(nghttp2_session* h, const nghttp2_frame* f, void* ud) {
    return guarded<&Session::on_frame_send_body>(h, f, ud);
  }
  static int on_data_chunk(nghttp2_session* h, std::uint8_t fl, std::int32_t id, const std::uint8_t* d,
                           std::size_t len, void* ud) {
    return guarded<&Session::on_data_chunk_body>(h, fl, id, d, len, ud);
  }

  static int on_begin_headers_body(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto& s = self(ud);
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      // Trailers: a block of their own, with its own count.
      if (Stream* st = s.find(frame->hd.stream_id)) st->header_bytes = 0;
      return 0;
    }
    auto st = std::make_unique<Stream>(frame->hd.stream_id);
    st->req.peer_ip = s.peer_ip_;
    st->req.peer_port = s.peer_port_;
    st->req.listener = s.kind_;
    st->req.http_version = 20;
    s.streams_[frame->hd.stream_id] = std::move(st);
    return 0;
  }

  static int on_header_body(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                            std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                            void* ud) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto& s = self(ud);
    Stream* st = s.find(frame->hd.stream_id);
    if (!st) return 0;
    st->header_bytes += namelen + valuelen + 32;
    // Far past the limit the block is an attack on the decoder, not a
    // request: stop decoding it and end the connection.
    if (st->header_bytes > 2 * std::size_t{s.settings_.max_header_list_size}) {
      s.end_session(NGHTTP2_ENHANCE_YOUR_CALM);
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are not used
    if (st->header_bytes > s.settings_.max_header_list_size) st->headers_too_large = true;
    if (st->headers_too_large) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (!n.empty() && n[0] == ':') {
      if (n == ":method") st->req.method = std::move(v);
      else if (n == ":path") st->req.target = std::move(v);
      else if (n == ":authority") st->authority = std::move(v);
      return 0;
    }
    if (n == "cookie") st->cookies.push_back(std::move(v));
    else st->req.headers.add(std::string(n), std::move(v));
    return 0;
  }

  static int on_frame_recv_body(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto& s = self(ud);
    bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) s.settings_seen_ = true;
        break;
      case NGHTTP2_HEADERS: {
        Stream* st = s.find(frame->hd.stream_id);
        if (!st) return 0;
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          st->head_done = true;
          st->last_in = Clock::now();
          ++s.heads_open_;
          s.busy_changed();
          s.request_head(*st, end);
        }
        if (end) s.request_end(*st);
        break;
      }
      case NGHTTP2_DATA:
        if (Stream* st = s.find(frame->hd.stream_id)) {
          st->last_in = Clock::now();
          if (end) s.request_end(*st);
        }
        break;
      default:
        break;
    }
    return 0;
  }

  // A whole answer sent while the request is still coming (an early
  // refusal, 413, 408): the rest of it is not wanted, and the stream is
  // ended without error rather than left open for the peer to hold.
  static int on_frame_send_body(nghttp2_session* h, const nghttp2_frame* frame, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    if (nghttp2_session_get_stream_remote_close(h, frame->hd.stream_id) == 0)
      nghttp2_submit_rst_stream(h, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static int on_data_chunk_body(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                std::size_t len, void* ud) {
    auto& s = self(ud);
    Stream* st = s.find(id);
    if (!st || st->responded || !st->begun) return 0;
    if (st->req.body.size() + len > st->body_limit || s.bodies_held() + len > s.bodies_limit()) {
      st->body_over = true;
      release(st->req.body);
      st->account();
      s.submit(*st, s.svc_->refused(st->state, http::Response::text(413, std::string(kBodyTooLarge))));
      return 0;
    }
    st->req.body.append(reinterpret_cast<const char*>(data), len);
    st->account();
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* ud) {
    auto& s = self(ud);
    auto it = s.streams_.find(id);
    if (it == s.streams_.end()) return 0;
    if (it->second->head_done) --s.heads_open_;
    s.streams_.erase(it);
    s.busy_changed();
    if (s.streams_.empty()) s.idle_since_ = Clock::now();
    return 0;
  }

  // The request body bytes the connection's streams hold, and the most
  // they may hold together: the largest limit among the streams reading.
  std::size_t bodies_held() const {
    std::size_t n = 0;
    for (const auto& [id, st] : streams_)
      if (st->begun && !st->finishing) n += st->req.body.size();
    return n;
  }
  std::size_t bodies_limit() const {
    std::size_t most = 0;
    for (const auto& [id, st] : streams_)
      if (st->begun && !st->finishing && !st->responded) most = std::max(most, st->body_limit);
    return most;
  }

  void request_head(Stream& st, bool body_done) {
    http::Request& r = st.req;
    // Host stands for :authority when only :authority is sent; when both
    // are, both are the request's and both are checked.
    if (st.authority) {
      if (!r.headers.has("host")) r.headers.add("host", *st.authority);
      r.authority = std::move(st.authority);
    }
    if (!st.cookies.empty()) {
      std::string joined;
      for (const auto& c : st.cookies) {
        if (!joined.empty()) joined += "; ";
        joined += c;
      }
      r.headers.add("cookie", std::move(joined));
      st.cookies.clear();
    }
    std::string_view t = r.target;
    auto q = t.find('?');
    r.path = http::percent_decode(t.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(t.substr(q + 1));
    st.head_request = r.method == "HEAD";

    if (st.headers_too_large) {
      submit(st, http::Response::empty(431));
      return;
    }
    // CONNECT carries no path and has no route here.
    if (r.target.empty()) {
      submit(st, http::Response::empty(400));
      return;
    }
    http::Service::Begin b;
    try {
      b = svc_->begin(r);
    } catch (...) {
      submit(st, http::Response::text(500, fault::caught("http service")));
      return;
    }
    if (b.answer) {
      submit(st, std::move(*b.answer));
      return;
    }
    st.begun = true;
    st.body_from = Clock::now();
    st.body_limit = b.body_limit;
    st.state = std::move(b.state);
    if (auto cl = r.headers.get("content-length")) {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
      if (ec == std::errc() && p == cl->data() + cl->size() && n > st.body_limit) {
        st.body_over = true;
        submit(st, svc_->refused(st.state, http::Response::text(413, std::string(kBodyTooLarge))));
        return;
      }
    }
    // A client that waits for leave to send its body gets it now.
    auto expect = r.headers.get("expect");
    if (!body_done && expect && http::iequals(*expect, "100-continue")) {
      static const char kStatus[] = ":status";
      static const char kContinue[] = "100";
      nghttp2_nv nv = {reinterpret_cast<std::uint8_t*>(const_cast<char*>(kStatus)),
                       reinterpret_cast<std::uint8_t*>(const_cast<char*>(kContinue)), sizeof kStatus - 1,
                       sizeof kContinue - 1, NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
      nghttp2_submit_headers(h2_, NGHTTP2_FLAG_NONE, st.id, nullptr, &nv, 1, nullptr);
      kick();
    }
  }

  void request_end(Stream& st) {
    if (st.responded || !st.begun || st.finishing) return;
    st.finishing = true;
    if (handle_) SessionAccess::set_serving(*handle_, true);  // until the watch looks again
    std::weak_ptr<Session> w = weak_from_this();
    Strand strand = strand_;
    std::int32_t id = st.id;
    http::Respond respond = [w, strand, id](http::Response resp) {
      asio::post(strand, [w, id, resp = std::move(resp)]() mutable {
        if (auto s = w.lock()) s->answer(id, std::move(resp));
      });
    };
    st.client_gone = std::make_shared<std::atomic<bool>>(false);
    st.req.client_gone = st.client_gone;
    http::Request req = std::move(st.req);
    st.req.body.clear();
    st.account();
    try {
      svc_->finish(std::move(req), std::move(st.state), respond);
    } catch (...) {
      respond(http::Response::text(500, fault::caught("http service")));
    }
  }

  void answer(std::int32_t id, http::Response resp) {
    if (!h2_) return;
    Stream* st = find(id);
    if (!st || st->responded) return;
    submit(*st, std::move(resp));
  }

  void chunk(std::int32_t id, std::string data, bool last, bool broken = false) {
    if (!h2_) return;
    Stream* st = find(id);
    if (!st || st->out_eof || st->cut) return;
    if (broken) {
      reset(*st, NGHTTP2_INTERNAL_ERROR);  // no clean end: the client sees the answer broke off
      return;
    }
    if (st->out_off > 64 * 1024 && st->out_off * 2 > st->out.size()) {
      st->out.erase(0, st->out_off);
      st->out_off = 0;
    }
    if (st->unsent() + data.size() > settings_.max_stream_buffer) {
      // The peer takes the stream's answer slower than it is made.
      reset(*st, NGHTTP2_CANCEL);
      return;
    }
    st->out += data;
    if (last) st->out_eof = true;
    st->account();
    if (st->deferred) {
      st->deferred = false;
      nghttp2_session_resume_data(h2_, id);
    }
    kick();
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* ud) {
    auto* st = static_cast<Stream*>(source->ptr);
    if (st->cut) return NGHTTP2_ERR_DEFERRED;  // its RST_STREAM is on the way
    std::size_t n = std::min(st->unsent(), length);
    if (n) {
      std::memcpy(buf, st->out.data() + st->out_off, n);
      // The peer made room: a window that is often at zero but keeps
      // opening is a slow reader, not a stalled one.
      st->window_shut.reset();
      self(ud).connection_shut_.reset();
    }
    st->out_off += n;
    if (n) {
      std::size_t was = st->backlog->load();
      while (!st->backlog->compare_exchange_weak(was, was > n ? was - n : 0)) {
      }
    }
    if (st->out_off == st->out.size()) {
      // All handed to nghttp2: the buffer goes now, not with the stream.
      if (st->out_eof) release(st->out);
      else st->out.clear();
      st->out_off = 0;
      st->account();
      if (st->out_eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
      }
    }
    if (n == 0) {
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  // Submits the answer of a stream: HEADERS, then its body as DATA within
  // the peer's flow-control windows.
  void submit(Stream& st, http::Response resp) {
    st.responded = true;
    // Its DATA is handed out from the stream's own buffer.
    resp.own_body();
    http::StatusCode status = resp.status;
    if (status < 200 || status > 999) status = 500;
    bool no_body = st.head_request || status == 204 || status == 304;
    bool streamed = static_cast<bool>(resp.stream) && !no_body;

    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(status));
    bool has_length = false;
    for (const auto& [k, v] : resp.headers.items()) {
      std::string n = lower(k);
      if (!valid_field_name(n) || !valid_field_value(v) || connection_specific(n)) continue;
      if (n == "content-length") {
        // A whole body's length is the body's; a streamed one has none.
        if (!no_body) continue;
        has_length = true;
      }
      fields.emplace_back(std::move(n), v);
    }
    if (!resp.stream && !(no_body && has_length) && status != 204 && status != 304)
      fields.emplace_back("content-length", std::to_string(resp.body.size()));

    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [k, v] : fields)
      nva.push_back({reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()), k.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});

    nghttp2_data_provider prd;
    prd.source.ptr = &st;
    prd.read_callback = &Session::read_body;
    bool with_data = streamed || (!no_body && !resp.body.empty());
    if (!streamed) {
      st.out = no_body ? std::string() : std::move(resp.body);
      st.out_off = 0;
      st.out_eof = true;
      st.paced_from = Clock::now();
    }
    // An answer given before the body was all read: the rest is dropped.
    release(st.req.body);
    st.account();
    int rv = nghttp2_submit_response(h2_, st.id, nva.data(), nva.size(), with_data ? &prd : nullptr);
    if (rv != 0) {
      reset(st, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    kick();
    if (streamed) {
      std::weak_ptr<Session> w = weak_from_this();
      Strand strand = strand_;
      std::int32_t id = st.id;
      auto sink = [w, strand, id, backlog = st.backlog](std::string_view data, bool last) {
        const bool broken = last && http::is_stream_broken_chunk(data);
        backlog->fetch_add(data.size());
        asio::post(strand, [w, id, d = std::string(data), last, broken]() mutable {
          if (auto s = w.lock()) s->chunk(id, std::move(d), last, broken);
        });
      };
      try {
        http::AttachingStream attaching(st.backlog);
        resp.stream(sink);
      } catch (...) {
        fault::caught("http stream");  // the answer ends where the producer failed
        sink({}, true);
      }
      st.producer = std::move(resp.stream);
    }
  }

  tcp::socket sock_;
  Strand strand_;
  asio::steady_timer wake_;
  asio::steady_timer watch_;
  std::shared_ptr<http::Service> svc_;
  http::Listener kind_;
  Settings settings_;
  std::shared_ptr<Handle> handle_;
  std::string peer_ip_;
  std::uint16_t peer_port_ = 0;

  nghttp2_session* h2_ = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::array<char, 16 * 1024> rbuf_{};
  bool closed_ = false;
  bool reader_done_ = false;
  bool going_away_ = false;
  bool ended_ = false;
  bool settings_seen_ = false;
  bool writing_ = false;
  std::size_t heads_open_ = 0;  // open streams whose request head is whole

  Clock::time_point started_;
  Clock::time_point idle_since_;
  Clock::time_point write_moved_;
  std::optional<Clock::time_point> connection_shut_;  // answers waiting on a zero connection window, since
};

}  // namespace

Stats stats() {
  return {g_sessions.load(), g_streams.load(), g_output.load(), g_input.load()};
}

asio::awaitable<void> serve(tcp::socket socket, std::string already_read, std::shared_ptr<http::Service> service,
                            http::Listener kind, std::shared_ptr<ShutdownSignal> shutdown, Settings settings,
                            std::shared_ptr<Handle> handle) {
  try {
    Strand strand = asio::make_strand(socket.get_executor());
    auto s = std::make_shared<Session>(std::move(socket), strand, std::move(service), kind, settings, std::move(handle));
    auto running = s->run(std::move(already_read), std::move(shutdown));
    auto task = asio::co_spawn(strand, std::move(running), asio::use_awaitable);
    co_await std::move(task);
  } catch (...) {
    // The session could not even start (no strand, no memory): the socket
    // goes with it, and only this connection is lost.
    fault::caught("http2 connection");
    co_return;
  }
}

}  // namespace rez::http2
