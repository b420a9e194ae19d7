#pragma once
// The HTTP/1.1 transport of the control plane over Boost.Beast: accepts on
// a bound socket, serves each connection in a task of its own (keep-alive,
// TCP_NODELAY), hands every request to an http::Service, and shuts down
// gracefully: stop accepting, close idle connections, let requests in
// progress finish. A connection whose first bytes are the HTTP/2 preface
// (a client with prior knowledge, no TLS) is served by an HTTP/2 session
// instead, on the same port; at shutdown it is sent GOAWAY.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <string>

#include "net/http/http.hpp"

namespace rez::http_server {

class Server {
 public:
  // The acceptor must be bound and listening. Requests are marked with the
  // given listener kind.
  static std::shared_ptr<Server> create(boost::asio::ip::tcp::acceptor acceptor,
                                        std::shared_ptr<http::Service> service,
                                        http::Listener kind = http::Listener::Loopback);
  virtual ~Server() = default;

  // Serves until shutdown() and then until the last connection has closed.
  // Ends with an error text only when accepting fails for good.
  virtual boost::asio::awaitable<std::string> run() = 0;
  // Thread-safe; more calls do nothing more.
  virtual void shutdown() = 0;
  virtual std::size_t open_connections() const = 0;
};

// The body of the 413 answer for a body over the route's limit.
inline constexpr const char* kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";


}  // namespace rez::http_server
