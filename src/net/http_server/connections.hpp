#pragma once
// The open connections of one listener, oldest first, under a cap. Each
// transport registers a connection with two actions: whether it is idle
// (no request in progress; a half-sent request head counts as idle) and
// how to close it. When a new connection arrives at the cap, the oldest
// idle connection is closed to make room, so a new client is answered
// even while others hold connections open doing nothing.
//
// Both actions may be called from any thread, at any time until the
// ticket is dropped; close() may be called more than once.
#include <cstddef>
#include <functional>
#include <memory>

namespace rez::http_server {

struct ConnectionEntry {
  std::function<bool()> idle;
  std::function<void()> close;
};

class ConnectionRegistry {
 public:
  explicit ConnectionRegistry(std::size_t cap);

  // Removes its entry when dropped (it may outlive the registry).
  using Ticket = std::shared_ptr<void>;
  Ticket add(ConnectionEntry entry);

  // Makes room for one more connection: while the listener is at its cap,
  // closes the oldest idle connection (its entry leaves at once). False
  // when every connection is busy.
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
