#pragma once
// Where the loop guard keeps what it knows: its settings (cached for two
// seconds, the mode overridable by REZ_ECONOMY_LOOPGUARD), the process-wide
// state of watched turns behind one lock, the turns file and the journal.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orchestration/loopguard/records.hpp"

namespace rez::loopguard {

// The settings in force: economy.json's `loopGuard` when it reads and
// passes validation, else the defaults; one value kept for two seconds.
Settings load_settings();
// The monotonic clock at the few milliseconds' grain of the two-second
// caches, read for less than the full-grain clock.
std::chrono::steady_clock::time_point coarse_now();
// The mode in force and where it came from ("env" or "settings").
std::pair<Mode, std::string_view> effective_mode(const Settings& s);
// The settings and the mode in force together, kept as load_settings keeps
// its value (a changed REZ_ECONOMY_LOOPGUARD is seen within two seconds):
// what each hook event reads.
struct InForce {
  Settings settings;
  Mode mode = Mode::Propose;
};
InForce load_in_force();
// Validates, empties the cache and writes economy.json with its other keys
// kept; the range sentence or the write's failure.
std::optional<std::string> save_settings(const Settings& s);

// A journal line for a turn at this moment.
JournalEntry journal_entry(const TurnState& t, std::string_view action, const std::optional<Verdict>& v,
                           std::optional<std::string> text);
// One line, one O_APPEND write; a journal over 400,000 bytes is cut to its
// last 300 lines through a temporary file. Appends and the trim share one
// lock; failures are swallowed.
void append_journal(const JournalEntry& e);
// At most `limit` lines, newest first; a line that is not JSON is skipped
// but counted.
std::vector<json::Value> read_journal(std::size_t limit);

// The compact text of each entry of one of the state's maps as the last
// save left it ("key":value), and the keys marked since: a save copies only
// the marked entries under the state lock and makes their texts after it.
// Whoever changes, adds or removes an entry under the lock marks its key.
// The texts belong to the save under way (saves are made one at a time);
// the marks, to the state lock.
struct SavedTexts {
  std::map<std::string, std::string, std::less<>> texts;
  // The texts hold every entry's key, as of the last save: that save needs
  // only the marked ones. Unset, a save walks every entry.
  bool known = false;
  std::set<std::string, std::less<>> changed;
  void mark(std::string_view key) { changed.emplace(key); }
};

// The guard's state, loaded from loopguard-turns.json once per process
// before its first use; change it only with the lock held, marking the
// turn or envelope changed in its saved texts.
struct Guarded {
  std::mutex m;
  TurnsFile state;
  SavedTexts saved_turns, saved_envelopes;
};
Guarded& state_lock();
// The whole state's compact text, the same as json::to_json(state), in
// steps, by the one save under way: under the state lock, a copy of each
// entry marked since the last save, or a note that it is gone
// (state_text_parts); then, with no lock held, their texts made into the
// saved texts (make_state_texts) and those joined (join_state_text). The
// lock is held for copying what changed, not for walking or writing out
// the whole state.
template <class T>
struct PartTexts {
  std::vector<std::pair<std::string, std::optional<T>>> changes;  // none: the entry is gone
  std::size_t entries = 0;  // how many the map held
};
struct StateParts {
  PartTexts<TurnState> turns;
  PartTexts<EnvelopeSamples> envelopes;
};
StateParts state_text_parts(Guarded& g);
// False when the saved texts came out holding other keys than the state
// (an entry dropped without its mark): the next state_text_parts walks
// every entry, and the save takes it again.
bool make_state_texts(StateParts& parts, Guarded& g);
std::string join_state_text(const Guarded& g);
// Writes the whole state's compact text whole; true when it was written
// (a failure is not told further). With `tidy`, a runner of detached
// jobs, the write takes the staging file made ahead of it and hands the
// runner the removal of the file it swapped out and the making of the next
// one; with none the write does both itself.
bool save_turns_text(const std::string& text, const std::function<void(std::function<void()>)>& tidy = {});
// The writes of the turns file this process has begun.
std::uint64_t turns_writes();

std::filesystem::path economy_path();
std::filesystem::path turns_path();
std::filesystem::path journal_path();

// Tests: forget the cached settings.
void forget_settings_cache();

}  // namespace rez::loopguard
