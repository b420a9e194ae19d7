/*
 * Reads the bus in polls, keeping the cursor in a BusSource under its lock. The first begin or
 * poll puts the cursor at the head, so older events are not given; a later poll reads pages from
 * the cursor and folds them with coalesce. After reset the next call starts from the head again.
 */
#include "service/bus/bus_source.hpp"

namespace rez::bus_source {

std::uint64_t begin(BusSource& s) {
  const std::uint64_t head = s.bus->head();
  std::lock_guard lk(s.m);
  if (!s.started) {
    s.started = true;
    s.cursor = head;
  }
  return head;
}

void reset(BusSource& s) {
  std::lock_guard lk(s.m);
  s.started = false;
}

Polled poll(BusSource& s) {
  const std::uint64_t head = s.bus->head();
  Polled out;
  out.epoch = s.bus->epoch();
  std::lock_guard lk(s.m);
  if (!s.started) {
    s.started = true;
    s.cursor = head;
    return out;
  }
  std::vector<bus::ChangeNotice> read;
  for (std::size_t page = 0; page < kPages; ++page) {
    auto since = s.bus->events_since(s.cursor, kPage);
    if (std::holds_alternative<bus::Gap>(since)) {
      // This head was read before the pages, so events published since then still lie ahead of the
      // cursor.
      s.cursor = head;
      out.note = "the change bus moved on faster than it was read, so some events were not seen; it goes on from now";
      return out;
    }
    auto& events = std::get<std::vector<bus::ChangeNotice>>(since);
    if (!events.empty()) s.cursor = events.back().seq;
    const bool last = events.size() < kPage;
    for (auto& e : events) read.push_back(std::move(e));
    if (last) break;
  }
  out.events = bus::coalesce(read);
  return out;
}

// Sequence numbers start again with a new bus, so the epoch is needed to tell events apart.
std::string key_of(const Polled& p, const bus::ChangeNotice& e) { return p.epoch + ":" + std::to_string(e.seq); }

}  // namespace rez::bus_source
