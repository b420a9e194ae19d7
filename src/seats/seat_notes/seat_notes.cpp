/*
 * Keeps the latest note per seat in memory, for the life of the process, in one table guarded by a
 * reader-writer lock. Names are trimmed on both writing and lookup, so " a " and "a" are the same
 * seat. last_note prefers this table and falls back to the caller's history lookup.
 */
#include "seats/seat_notes/seat_notes.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/text/text.hpp"

namespace rez::seat_notes {

namespace {

struct Kept {
  std::string note;
  std::uint64_t order = 0;  // when it was recorded, to find the oldest
};

struct Table {
  std::shared_mutex mu;
  std::map<std::string, Kept, std::less<>> notes;
  std::uint64_t next = 0;
};

Table& notes_table() {
  static Table t;
  return t;
}

}  // namespace

void record(std::string_view seat, std::string_view note) {
  const std::string_view s = text::trim(seat), n = text::trim(note);
  if (s.empty() || n.empty()) return;
  Table& t = notes_table();
  std::unique_lock lk(t.mu);
  auto it = t.notes.find(s);
  if (it == t.notes.end()) {
    // Only a new seat can push another out. After A, B and A again the orders are A 3 and B 2, so
    // B goes first.
    if (t.notes.size() >= kKept) {
      auto oldest = t.notes.begin();
      for (auto i = t.notes.begin(); i != t.notes.end(); ++i)
        if (i->second.order < oldest->second.order) oldest = i;
      t.notes.erase(oldest);
    }
    it = t.notes.emplace(std::string(s), Kept{}).first;
  }
  it->second.note = std::string(n);
  it->second.order = ++t.next;
}

// Returns a copy, because the entry may change or vanish once the lock is released.
std::optional<std::string> recorded(std::string_view seat) {
  Table& t = notes_table();
  std::shared_lock lk(t.mu);
  auto it = t.notes.find(text::trim(seat));
  if (it == t.notes.end()) return std::nullopt;
  return it->second.note;
}

void forget(std::string_view seat) {
  Table& t = notes_table();
  std::unique_lock lk(t.mu);
  if (auto it = t.notes.find(text::trim(seat)); it != t.notes.end()) t.notes.erase(it);
}

std::optional<std::string> last_note(std::string_view seat,
                                     const std::function<std::optional<std::string>()>& from_history) {
  if (text::trim(seat).empty()) return std::nullopt;
  if (auto n = recorded(seat)) return n;
  if (!from_history) return std::nullopt;
  // Runs with no lock held, so the callback may itself call record; its result is not stored here.
  return from_history();
}

}  // namespace rez::seat_notes
