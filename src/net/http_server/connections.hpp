#pragma once
// The open connections of one listener, oldest first, under a cap. Each
// transport registers a connection with its actions: whether it is idle
// (no request in progress; a half-sent request head counts as idle), how
// fast its client is moving the request in hand, and how to close it.
// When a new connection arrives at the cap, the oldest idle connection is
// closed to make room; when none is idle, the one whose client made the
// least progress (a body or an answer crawling along), so a new client is
// answered even while others hold connections open doing next to nothing.
// A connection waiting on the service's answer is never chosen: that wait
// is the server's, not the client's.
//
// The actions may be called from any thread, at any time until the ticket
// is dropped; close() may be called more than once.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace rez::http_server {

struct ConnectionEntry {
  std::function<bool()> idle;
  std::function<void()> close;
  // Bytes a second the client has moved of its request in hand (its body,
  // or the answer it reads); none while the connection waits on the
  // service, or when the transport does not tell.
  std::function<std::optional<double>()> progress = {};
};

class ConnectionRegistry {
 public:
  explicit ConnectionRegistry(std::size_t cap);

  // Removes its entry when dropped (it may outlive the registry).
  using Ticket = std::shared_ptr<void>;
  Ticket add(ConnectionEntry entry);

  // Makes room for one more connection: while the listener is at its cap,
  // closes the oldest idle connection, else the busy one with the least
  // progress (its entry leaves at once). False when every connection waits
  // on the service.
  bool make_room();

  std::size_t size() const;
  std::size_t cap() const;
  // Calls fn for a snapshot of the entries, oldest first, outside the lock.
  void for_each(const std::function<void(const ConnectionEntry&)>& fn) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace rez::http_server
