#pragma once
// HTTP/2 without TLS ("h2c" with prior knowledge) over an accepted TCP
// socket, serving an http::Service the same way the HTTP/1.1 transport
// does: every stream's request head goes to begin(), its body is read
// within the named limit, and finish() answers once, from any thread.
// Streams of one connection run concurrently. What their bodies hold
// together is bounded per connection as one HTTP/1.1 request's is: never
// more than the largest limit among them; the stream whose data would go
// past it is answered 413.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/http.hpp"

namespace rez::http2 {

// The client connection preface every HTTP/2 connection opens with.
inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Whether bytes (the first bytes a client sent) can still be, or already
// are, the start of the preface: Partial while they are a proper prefix of
// it, Full once all of it is there, No as soon as a byte differs.
enum class PrefaceMatch : std::uint8_t { No, Partial, Full };
PrefaceMatch match_preface(std::string_view bytes);

// Asks sessions to shut down gracefully. fire() is thread-safe and acts
// once; a session that subscribes after it has fired is told at once.
class ShutdownSignal {
 public:
  using Subscription = std::shared_ptr<void>;

  void fire();
  bool fired() const;
  // fn runs once: on the thread that fires, or at once on this thread
  // when the signal has already fired. Dropping the subscription before
  // then un-registers fn.
  Subscription subscribe(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  std::vector<std::weak_ptr<std::function<void()>>> subs_;
};

// Connection settings (what the session announces and enforces). A time
// limit of zero is no limit.
struct Settings {
  std::uint32_t max_concurrent_streams = 128;
  // Request header list: names and values plus 32 bytes per field. Over
  // it a stream is answered 431; a block that decodes to more than twice
  // this ends the connection (GOAWAY) without decoding the rest.
  std::uint32_t max_header_list_size = 64 * 1024;
  std::uint32_t initial_window_size = 1024 * 1024;
  std::int32_t connection_window_size = 8 * 1024 * 1024;

  // The client's SETTINGS must follow its preface within this, and every
  // request head (HEADERS and its CONTINUATION frames) must be whole within
  // it; otherwise the connection is closed.
  std::chrono::milliseconds head_timeout{15'000};
  // The most time between two pieces of a request body: past it the stream
  // is answered 408 and reset.
  std::chrono::milliseconds body_timeout{30'000};
  // Past its first body_grace, a request body must have come in at
  // min_rate bytes a second on average since its head, or the stream is
  // answered 408; a whole answer must have gone out at that rate since it
  // was given, or the stream is reset. A rate of 0 is no floor.
  std::chrono::milliseconds body_grace{10'000};
  std::size_t min_rate = 1024;
  // A connection with no stream open is sent GOAWAY and closed after this.
  std::chrono::milliseconds idle_timeout{60'000};
  // Answer bytes the peer keeps from moving this long (a stream window held
  // at zero, the connection window at zero, or the socket not read): the
  // stream is reset, or the connection closed. Waiting for the service's
  // answer (a long-waiting route) is never limited.
  std::chrono::milliseconds stall_timeout{30'000};
  // Unsent bytes a streamed answer may pile up on one stream; past it the
  // stream is reset.
  std::size_t max_stream_buffer = 4 * 1024 * 1024;
};

// What a listener keeps of a running session; usable from any thread, and
// after the session has ended.
class Handle {
 public:
  // No request in progress: no stream open whose head is whole.
  bool idle() const { return idle_.load(); }
  // While busy with no request waiting on the service: the bytes a second
  // the peer has moved since the connection became busy, for ranking it
  // against others at the listener's cap. None when idle or serving.
  std::optional<double> progress() const;
  // Sends GOAWAY: streams in progress finish, none is taken, the connection
  // then closes (at once when idle).
  void close();
  // Ends the connection now, streams in progress with it (a busy one that
  // makes room at the listener's cap).
  void drop();

 private:
  friend class SessionAccess;
  std::atomic<bool> idle_{true};
  std::atomic<bool> serving_{false};  // a request of it waits on the service
  std::atomic<std::int64_t> busy_since_{0};  // steady clock, nanoseconds
  std::atomic<std::uint64_t> moved_{0};  // bytes read and written since
  std::mutex mu_;
  std::function<void()> close_;
  std::function<void()> drop_;
  bool close_asked_ = false;  // before the session could act on it
};

// What the HTTP/2 sessions of this process hold right now.
struct Stats {
  std::size_t sessions = 0;
  std::size_t streams = 0;
  std::size_t buffered_output = 0;  // answer bytes held for the peer
  std::size_t buffered_input = 0;   // request body bytes read, not yet handed on
};
Stats stats();

// Serves one connection until the peer closes it, a connection error, a
// limit of Settings, or (after shutdown fired) the last open stream has
// finished: on shutdown the session sends GOAWAY, takes no new stream, and
// lets the open ones answer. already_read holds the bytes the caller has
// already taken off the socket (the preface or part of it). handle, when
// given, follows the session. Never throws.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket, std::string already_read,
                                   std::shared_ptr<http::Service> service, http::Listener kind,
                                   std::shared_ptr<ShutdownSignal> shutdown, Settings settings = {},
                                   std::shared_ptr<Handle> handle = nullptr);

// The body of the 413 answer for a body over the route's limit.
using http::kBodyTooLarge;


}  // namespace rez::http2
