#pragma once
// The HTTP/1.1 transport of the control plane: accepts on a bound socket,
// serves each connection in a task of its own (keep-alive, TCP_NODELAY),
// hands every request to an http::Service, and shuts down gracefully: stop
// accepting, close idle connections, let requests in progress finish. A
// connection whose first bytes are the HTTP/2 preface (a client with prior
// knowledge, no TLS) is served by an HTTP/2 session instead, on the same
// port; at shutdown it is sent GOAWAY. It counts as idle while no stream
// is open with a whole request head, and is closed (GOAWAY) to make room
// like an idle HTTP/1.1 connection.
//
// What one client can hold is bounded (Limits): a whole request head has a
// deadline, a body and an answer must keep moving at a floor rate, an idle
// keep-alive connection is closed after a while, and the listener keeps at
// most a cap of connections, closing the oldest idle one (else the one
// whose client made the least progress) to make room for a new client.
// Waiting for the service's answer has no deadline: a long-waiting route
// is the server waiting, not the client. A failure while serving one
// connection closes that connection only.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "net/http/http.hpp"
#include "net/http2/http2.hpp"
#include "net/http_server/request_reader.hpp"

namespace rez::http_server {

struct Limits {
  // A whole request head, from its first byte (a new connection's first
  // head: from the accept).
  std::chrono::milliseconds head_timeout{15'000};
  // The most time between two reads of a request body.
  std::chrono::milliseconds body_timeout{30'000};
  // Past its first body_grace, a request body must have come in at
  // min_rate bytes a second on average since its head, and an answer must
  // go out at that rate since it began: a client that drips one byte now
  // and then is closed however often it sends. A rate of 0 is no floor.
  std::chrono::milliseconds body_grace{10'000};
  std::size_t min_rate = 1024;
  // A keep-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout{60'000};
  // Open connections of the listener; 0 takes default_connection_cap().
  std::size_t max_connections = 0;
  ReaderLimits reader;
  // HTTP/2 connections: streams, windows, the header list and the stall
  // limit. Their head, body and idle limits are the three above. The stall
  // limit also bounds each write of an HTTP/1.1 answer: a client that
  // stops reading is closed after it.
  http2::Settings http2;

  // The defaults, with the times and the cap given by REZ_HTTP_HEAD_TIMEOUT_MS,
  // REZ_HTTP_BODY_TIMEOUT_MS, REZ_HTTP_IDLE_TIMEOUT_MS, REZ_HTTP_STALL_TIMEOUT_MS
  // (an answer the peer keeps from moving), REZ_HTTP_BODY_GRACE_MS,
  // REZ_HTTP_MIN_RATE (bytes a second) and REZ_HTTP_MAX_CONNECTIONS where
  // they hold a positive number.
  static Limits from_env();
};

// A listener's cap from the process's descriptor limit (which the service
// raises to its hard limit at start): a quarter of it (at least 128) stays
// for files, pipes and children, the rest is shared by two listeners; at
// most 4,096.
std::size_t default_connection_cap();

class Server {
 public:
  // The acceptor must be bound and listening. Requests are marked with the
  // given listener kind.
  static std::shared_ptr<Server> create(boost::asio::ip::tcp::acceptor acceptor,
                                        std::shared_ptr<http::Service> service,
                                        http::Listener kind = http::Listener::Loopback, Limits limits = {});
  virtual ~Server() = default;

  // Serves until shutdown() and then until the last connection has closed.
  // Ends with an error text only when accepting fails for good.
  virtual boost::asio::awaitable<std::string> run() = 0;
  // Thread-safe; more calls do nothing more.
  virtual void shutdown() = 0;
  virtual std::size_t open_connections() const = 0;
};

// The body of the 413 answer for a body over the route's limit.
using http::kBodyTooLarge;


}  // namespace rez::http_server
