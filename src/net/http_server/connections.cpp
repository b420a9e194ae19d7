/*
 * Keeps a locked list of connections and picks one to close when the cap is reached. An entry with
 * a close action is live; make_room takes that action out to retire the entry, and the ticket's
 * deleter later erases it. Counts and snapshots skip retired entries.
 */
#include "net/http_server/connections.hpp"

#include <list>
#include <mutex>
#include <vector>

namespace rez::http_server {

struct ConnectionRegistry::State {
  std::size_t cap = 1;
  std::mutex mu;
  std::list<ConnectionEntry> entries;  // oldest first
};

ConnectionRegistry::ConnectionRegistry(std::size_t cap) : state_(std::make_shared<State>()) {
  // A cap of 0 becomes 1.
  state_->cap = cap == 0 ? 1 : cap;
}

ConnectionRegistry::Ticket ConnectionRegistry::add(ConnectionEntry entry) {
  std::list<ConnectionEntry>::iterator at;
  {
    std::lock_guard lk(state_->mu);
    at = state_->entries.insert(state_->entries.end(), std::move(entry));
  }
  // The ticket owns the entry's place; an entry taken out by make_room()
  // is marked by an empty close action and left for the ticket to erase.
  std::weak_ptr<State> w = state_;
  // The deleter runs even for a null pointer, once the last copy of the ticket goes. The iterator
  // is still good then: list iterators survive changes to other entries, and nothing else erases
  // this one.
  return std::shared_ptr<void>(nullptr, [w, at](void*) {
    if (auto st = w.lock()) {
      std::lock_guard lk(st->mu);
      st->entries.erase(at);
    }
  });
}

bool ConnectionRegistry::make_room() {
  std::function<void()> close;
  {
    std::lock_guard lk(state_->mu);
    std::size_t live = 0;
    for (const auto& e : state_->entries)
      if (e.close) ++live;
    if (live < state_->cap) return true;
    ConnectionEntry* pick = nullptr;
    for (auto& e : state_->entries) {
      // idle and progress run with mu held, so they must not call the registry or drop a ticket.
      if (e.close && e.idle && e.idle()) {
        pick = &e;
        break;
      }
    }
    if (!pick) {
      // No idle one: the slowest client goes (the oldest of equals).
      std::optional<double> least;
      for (auto& e : state_->entries) {
        if (!e.close || !e.progress) continue;
        auto p = e.progress();
        // Strict less-than keeps the older of equals: rates 500, 20, 20 pick the second entry.
        if (p && (!least || *p < *least)) {
          least = p;
          pick = &e;
        }
      }
    }
    if (pick) {
      close = std::move(pick->close);
      pick->close = nullptr;
    }
  }
  if (!close) return false;
  // Called after the lock is released, since closing may drop the ticket, whose deleter locks mu.
  close();
  return true;
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard lk(state_->mu);
  std::size_t live = 0;
  for (const auto& e : state_->entries)
    if (e.close) ++live;
  return live;
}

// Needs no lock, as cap is set only in the constructor.
std::size_t ConnectionRegistry::cap() const { return state_->cap; }

void ConnectionRegistry::for_each(const std::function<void(const ConnectionEntry&)>& fn) const {
  std::vector<ConnectionEntry> copy;
  {
    std::lock_guard lk(state_->mu);
    for (const auto& e : state_->entries)
      if (e.close) copy.push_back(e);
  }
  // fn may call the registry, and may see an entry whose ticket has since been dropped.
  for (const auto& e : copy) fn(e);
}

}  // namespace rez::http_server
