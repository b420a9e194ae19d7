/*
 * Reads and writes secrets in the system keyring through a single slot, giving each platform call
 * a thread of its own so that a caller can stop waiting at its deadline while the call is still
 * blocked. An operation first goes through admit, which answers from the cache or a remembered
 * failure, waits for the slot, or parks a call that is stuck in it. start_call then starts the
 * thread and waits for its one-shot answer. The threads and callers meet in Keychain::Shared,
 * under one mutex, and rising ticket numbers tell which call came later.
 */
#include "service/keychain/keychain.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock/wait.hpp"
#include "base/env/env.hpp"
#include "base/text/text.hpp"
#include "service/logs/logs.hpp"
#include "base/fault/fault.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::keychain {

namespace {

using Tp = std::chrono::steady_clock::time_point;

// Every age, interval and deadline here is measured on the one monotonic
// clock, so a test's manual clock drives them all.
Tp keychain_now() { return Tp(std::chrono::milliseconds(clock::monotonic_ms())); }
// The reverse of keychain_now, for the clock waits, which take their deadline in milliseconds.
std::int64_t keychain_ms(Tp t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

constexpr std::uint8_t kThreadNotStarted = 255;
constexpr std::uint8_t kThreadReported = 3;
// The kind picks the branch in prompt_gate and record_outcome, and is stored as the last activity
// in the same field as a look's verdict.
constexpr std::uint8_t kKindUnlock = 1;
constexpr std::uint8_t kKindItem = 3;

// One call from the moment it is admitted. The record sits in the slot and moves to parked_records
// if the call is given up on.
struct InFlight {
  EntryKey key;
  Tp start;
  // Tickets start at 1 and rise under the mutex, so a larger one means a call admitted later.
  std::uint64_t ticket = 0;
  // Set once the call is allowed to reach the platform, where it may raise a prompt.
  std::uint8_t gated = 0;
  // Set when the call was let through although its entry has an old prompt on record; parking it
  // then leaves that prompt's time as it was.
  std::uint8_t gated_despite_old = 0;
  std::uint8_t is_write = 0;
  std::uint8_t thread_state = kThreadNotStarted;
  // For a write: the secret, none for a delete.
  std::optional<std::string> secret;
};

// A failure that is answered again, without a new call, while it is younger than answer_ttl.
struct Remembered {
  KeychainError error;
  Tp at;
};

// A one-shot answer: the receiver learns of a value, a timeout, or that the
// sender went away without answering.
template <class T>
struct OneShot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool closed = false;
};

// The sending end of a OneShot, which can be moved but not copied. Destroying it closes the
// channel, so a receiver does not wait out its deadline for a thread that ended without answering.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<OneShot<T>> c) : c_(std::move(c)) {}
  Sender(Sender&&) = default;
  ~Sender() {
    // A sender that was moved from holds no channel and must not close the one it handed on.
    if (!c_) return;
    std::lock_guard lk(c_->mu);
    c_->closed = true;
    c_->cv.notify_all();
  }
  void send(T v) {
    std::lock_guard lk(c_->mu);
    c_->value = std::move(v);
    c_->cv.notify_all();
  }

 private:
  std::shared_ptr<OneShot<T>> c_;
};

enum class Recv { Value, Timeout, Closed };

// Waits for the answer until the deadline. A value wins over the closed flag, because the sender
// also closes after a normal send. On Timeout and Closed, out keeps what the caller put in it.
template <class T>
Recv receive(OneShot<T>& c, Tp deadline, T& out) {
  std::unique_lock lk(c.mu);
  clock::wait_until(c.cv, lk, keychain_ms(deadline), [&] { return c.value.has_value() || c.closed; });
  if (c.value) {
    out = std::move(*c.value);
    return Recv::Value;
  }
  return c.closed ? Recv::Closed : Recv::Timeout;
}

// Linux limits a thread name to 15 characters and refuses a longer one; the result is not checked
// here.
void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

KeychainError err(ErrorKind k, std::string text = {}) { return KeychainError{k, std::move(text)}; }

// The limit itself counts as old: an age of exactly d gives true.
bool older_than(Tp t, Duration d, Tp now) { return now - t >= d; }

}  // namespace

using Outcome = Result<std::optional<std::string>, KeychainError>;

// The state shared by callers, call threads and look threads, each of which holds it through a
// shared_ptr so that it outlives the Keychain. The platform and cfg are set in the constructor and
// read without the mutex; the other fields need mu held. cv is notified when a call is released or
// the daemon changes.
struct Keychain::Shared {
  std::shared_ptr<Platform> platform;
  KeychainConfig cfg;
  mutable std::mutex mu;
  std::condition_variable cv;

  // The one call that is running and not yet given up on. While it is set, admit gives out no new
  // ticket.
  std::optional<InFlight> slot;
  std::uint64_t tickets = 0;
  // The last ticket given out when a parked write ended. A read numbered at or below it may have
  // seen the store from before that write, so its value is not cached.
  std::uint64_t write_mark = 0;
  // Can be lower than the number of parked threads still running, since room_to_park also takes
  // one off for each park_interval that passes.
  std::uint64_t parked = 0;
  std::optional<Tp> parked_since;
  std::set<std::uint64_t> parked_tickets;
  std::map<std::uint64_t, InFlight> parked_records;
  // The time and kind of the last call activity or look verdict. look_with_deadline returns the
  // kind as its verdict while it is young enough.
  std::optional<std::pair<Tp, std::uint8_t>> activity;
  std::optional<std::string> daemon;
  std::vector<Tp> restarts;
  // An entry known to be missing is cached too, as an empty optional, and expires by missing_ttl
  // instead of value_ttl.
  std::map<EntryKey, std::pair<std::optional<std::string>, Tp>> cache;
  // A failure that holds for reads of all entries; fail_entry holds those of a single one.
  std::optional<Remembered> fail_all;
  std::map<EntryKey, Remembered> fail_entry;
  // When a prompt for the entry was last left unanswered. Further calls for that entry are refused
  // for park_interval after it.
  std::map<EntryKey, Tp> prompts;
  std::optional<Tp> unlock_prompt;
  // Gated calls taken out of the slot by a change of daemon, per entry,
  // counted until their threads end.
  std::map<EntryKey, std::uint64_t> replaced_gated;
  // Maps a replaced call's ticket to its entry, so that release_call can find the count in
  // replaced_gated to lower.
  std::map<std::uint64_t, EntryKey> replaced_calls;
  std::uint64_t replaced_total = 0;
  std::map<EntryKey, std::pair<std::uint64_t, std::optional<std::string>>> given_up;
  // The last write started for each entry, with an empty optional for a delete. It tells a late
  // write that it has been overtaken, and supplies the value to put back.
  std::map<EntryKey, std::pair<std::uint64_t, std::optional<std::string>>> latest_write;
  bool look_running = false;
  std::optional<Tp> warn_throttle;
  std::optional<Tp> storm_throttle;

  // ---- the state's own steps (mutex held)

  static bool throttle(std::optional<Tp>& last, Duration interval, Tp now) {
    // The interval runs from the last time this returned true; calls turned down in between do not
    // extend it.
    if (!last || now - *last >= interval) {
      last = now;
      return true;
    }
    return false;
  }

  // Ages the parked count before comparing it with the limit. With an interval of 10 minutes, 3
  // parked calls and parked_since 25 minutes back, two are taken off, leaving 1 parked and
  // parked_since 5 minutes back. The threads themselves run on, and their records stay.
  bool room_to_park(Tp now) {
    if (parked == 0) return true;
    while (parked_since && older_than(*parked_since, cfg.park_interval, now)) {
      --parked;
      *parked_since += cfg.park_interval;
      if (parked == 0) return true;
    }
    return parked < kParkLimit;
  }

  // Moves the call out of the slot, which must be occupied, so that another can be admitted. Its
  // thread is not stopped, and finds its ticket among the parked ones when the platform returns.
  void park_in_flight(Tp now) {
    InFlight rec = std::move(*slot);
    slot.reset();
    if (parked == 0) parked_since = now;
    ++parked;
    parked_tickets.insert(rec.ticket);
    // A prompt may still be on the screen for this call, so the entry is held back from raising
    // another for park_interval.
    if (rec.gated && !rec.gated_despite_old) prompts[rec.key] = now;
    if (rec.is_write) given_up[rec.key] = {rec.ticket, rec.secret};
    parked_records.emplace(rec.ticket, std::move(rec));
  }

  // True when the daemon was replaced; the caller wakes every waiter.
  bool note_activity(std::uint8_t kind, const std::optional<std::string>& identity, bool is_call,
                     std::uint64_t ticket, Tp now) {
    activity = {now, kind};
    // Without an identity a replacement cannot be told, so the activity is all that is recorded.
    if (!identity) return false;
    // The first identity learned is not a replacement, as there was none to compare it with.
    if (!daemon || *daemon == *identity) {
      daemon = identity;
      return false;
    }
    daemon = identity;
    // A call in the slot was made to the old daemon, so it loses the slot. The exception is the
    // call that reports the change: it has just asked for the identity and has not yet reached the
    // entry.
    if (slot && !(is_call && slot->ticket == ticket)) {
      if (slot->gated) {
        ++replaced_gated[slot->key];
        replaced_calls.emplace(slot->ticket, slot->key);
        ++replaced_total;
      }
      slot.reset();
    }
    std::erase_if(restarts, [&](Tp t) { return older_than(t, cfg.park_interval, now); });
    // The first two replacements within park_interval wipe the old daemon's records. A third keeps
    // them, so a daemon that restarts over and over does not lift the prompt holds each time. With
    // an interval of 10 minutes and changes at minutes 0, 1 and 2, the one at minute 2 wipes
    // nothing.
    if (restarts.size() <= 1) {
      restarts.push_back(now);
      parked_tickets.clear();
      parked_records.clear();
      prompts.clear();
      unlock_prompt.reset();
      fail_all.reset();
      fail_entry.clear();
      parked = 0;
      parked_since.reset();
    }
    return true;
  }

  // The shared failure is checked before the entry's own. An expired one is passed over here, not
  // erased.
  std::optional<KeychainError> recent_failure(const EntryKey& key, Tp now) const {
    if (fail_all && now - fail_all->at < cfg.answer_ttl) return fail_all->error;
    if (auto it = fail_entry.find(key); it != fail_entry.end() && now - it->second.at < cfg.answer_ttl)
      return it->second.error;
    return std::nullopt;
  }

  // Decides how far a result reaches: a success clears the shared failure and this entry's
  // records, while a failure is remembered for all entries or for this one.
  void record_outcome(const EntryKey& key, std::uint8_t kind, bool gated, const std::optional<KeychainError>& e,
                      Tp now) {
    if (!e) {
      fail_all.reset();
      fail_entry.erase(key);
      prompts.erase(key);
      return;
    }
    if (e->kind == ErrorKind::NotAnswering) {
      fail_all = Remembered{*e, now};
      return;
    }
    if (e->kind == ErrorKind::Locked) {
      if (gated) {
        if (kind == kKindUnlock) unlock_prompt = now;
        else prompts[key] = now;
      }
      // A locked result from a gated call came from the keyring and holds for all entries. An
      // ungated one came from the gate's own refusal, so it is kept for this entry alone.
      if (kind == kKindUnlock || (gated && kind == kKindItem)) fail_all = Remembered{*e, now};
      else fail_entry[key] = Remembered{*e, now};
      return;
    }
    // The remaining kinds concern the entry, so they end the shared failure.
    fail_all.reset();
    fail_entry[key] = Remembered{*e, now};
  }

  // Tells whether too many prompts are already unanswered, for one entry or, with a null key, for
  // unlocking. One gated call parked and one lost to a daemon change make 1 + 1 = 2 for an entry,
  // which refuses the next.
  bool prompt_storm(const EntryKey* key, Tp now) {
    bool refuse = false;
    std::uint64_t gated_parked = 0;
    for (const auto& [t, rec] : parked_records)
      if (rec.gated && (!key || rec.key == *key)) ++gated_parked;
    if (key) {
      auto it = replaced_gated.find(*key);
      refuse = gated_parked + (it == replaced_gated.end() ? 0 : it->second) >= 2;
    } else {
      refuse = gated_parked >= 2 || replaced_total >= 8;
    }
    // The throttle limits the warning alone; the refusal below holds either way.
    if (refuse && throttle(storm_throttle, cfg.park_interval, now)) {
      const std::string what = key ? key->service + " / " + key->account : "the keyring's password";
      logs::warn("keychain", "the system keyring's prompts for " + what +
                                 " are unanswered, or their daemon was replaced: REZ does not raise another for "
                                 "it until one of them ends. If they are gone from the screen, restarting REZ asks "
                                 "again");
    }
    return refuse;
  }

  // Only Allow lets a call reach the platform. call_thread turns Refuse into Locked and Skip into
  // NotAnswering.
  enum class Gate { Allow, Refuse, Skip };

  // Called with the mutex held, just before the platform call. On Allow it marks the slot as
  // gated, which the parking and storm counts rely on later.
  Gate prompt_gate(const EntryKey& key, std::uint8_t kind, std::uint64_t ticket, Tp now) {
    // A call that was parked or replaced before it got here has nobody waiting for it, so it must
    // not raise a prompt.
    if (!slot || slot->ticket != ticket) return Gate::Skip;
    bool despite_old = false;
    if (kind == kKindUnlock) {
      if (unlock_prompt && now - *unlock_prompt < cfg.park_interval) return Gate::Refuse;
    } else if (kind == 2) {
      return Gate::Skip;
    } else if (auto it = prompts.find(key); it != prompts.end()) {
      if (now - it->second < cfg.park_interval) return Gate::Refuse;
      // The earlier prompt has aged out, but this call may get stuck as well, so there must be
      // room to park it.
      if (!room_to_park(now)) return Gate::Refuse;
      despite_old = true;
    }
    if (prompt_storm(kind == kKindUnlock ? nullptr : &key, now)) return Gate::Refuse;
    slot->gated = 1;
    if (despite_old) slot->gated_despite_old = 1;
    if (kind == kKindUnlock) unlock_prompt = now;
    return Gate::Allow;
  }

  // Kind 1 is also the verdict that is_answering takes as a yes. A call that hangs while the
  // daemon answers looks is therefore reported as locked.
  KeychainError timeout_failure() const {
    if (activity && activity->second == 1) return err(ErrorKind::Locked);
    return err(ErrorKind::NotAnswering);
  }

  // After a call's thread ends (or could not start).
  void release_call(std::uint64_t ticket) {
    {
      std::lock_guard lk(mu);
      // Both checks are needed: a daemon change may have cleared the ticket already, and ageing
      // may have brought the count to zero while the thread ran.
      if (parked_tickets.erase(ticket) > 0 && parked > 0) --parked;
      parked_records.erase(ticket);
      for (auto it = given_up.begin(); it != given_up.end();)
        it = it->second.first == ticket ? given_up.erase(it) : std::next(it);
      // If the call was parked, the slot may belong to a later one by now, which must keep it.
      if (slot && slot->ticket == ticket) slot.reset();
      if (auto it = replaced_calls.find(ticket); it != replaced_calls.end()) {
        if (auto g = replaced_gated.find(it->second); g != replaced_gated.end() && --g->second == 0)
          replaced_gated.erase(g);
        if (replaced_total > 0) --replaced_total;
        replaced_calls.erase(it);
      }
    }
    // Wakes the callers waiting in admit and a write waiting in flush_pending_write, which check
    // the slot again.
    cv.notify_all();
  }
};

namespace {

using Shared = Keychain::Shared;

// Runs without the mutex, since the platform may block for as long as a prompt stays open. A write
// without a secret removes the entry, and an exception becomes a Failed error.
Result<std::optional<std::string>, KeychainError> platform_call(Shared& s, const EntryKey& key, bool is_write,
                                                                const std::optional<std::string>& secret) {
  try {
    if (!is_write) {
      auto r = s.platform->read(key);
      if (!r) return std::unexpected(classify_error(r.error()));
      return *r;
    }
    auto r = secret ? s.platform->write(key, *secret) : s.platform->remove(key);
    if (!r) return std::unexpected(classify_error(r.error()));
    return std::optional<std::string>{};
  } catch (...) {
    return std::unexpected(err(ErrorKind::Failed, fault::caught("keychain")));
  }
}

// Puts the later value of an entry back after a given-up write of it landed
// late over it. Runs on the late write's thread, without the mutex held.
void flush_pending_write(const std::shared_ptr<Shared>& sp, const EntryKey& key) {
  Shared& s = *sp;
  std::string reason = "each try was given up on";
  // Another round is made only after NotAnswering; the other errors and the early exits end the
  // loop.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::unique_lock lk(s.mu);
    const Tp until = keychain_now() + s.cfg.park_interval;
    if (!clock::wait_until(s.cv, lk, keychain_ms(until), [&] { return !s.slot.has_value(); })) {
      reason = "another call held the keychain all that time";
      break;
    }
    if (auto it = s.prompts.find(key); it != s.prompts.end() && keychain_now() - it->second < s.cfg.park_interval) {
      reason = "its entry is waiting on a prompt";
      break;
    }
    std::optional<std::string> value;
    // Read again on each try, so a write started in the meantime is the one put back.
    if (auto it = s.latest_write.find(key); it != s.latest_write.end()) value = it->second.second;
    const std::uint64_t ticket = ++s.tickets;
    // Takes the slot without going through admit or prompt_gate, so the record is marked as a
    // gated write from the start.
    InFlight rec{key, keychain_now(), ticket, 1, 0, 1, kThreadReported, value};
    s.slot = rec;
    const auto daemon_before = s.daemon;
    lk.unlock();
    // The mutex is released around this because the platform may block.
    const auto identity = s.platform->identity();
    lk.lock();
    if (s.note_activity(kKindItem, identity, true, ticket, keychain_now())) s.cv.notify_all();
    const bool replaced = daemon_before && s.daemon != daemon_before;
    lk.unlock();
    if (replaced) {
      s.release_call(ticket);
      reason = "the keyring's daemon was replaced meanwhile";
      break;
    }
    auto r = platform_call(s, key, true, value);
    if (r) {
      {
        std::lock_guard g(s.mu);
        s.cache[key] = {value, keychain_now()};
      }
      s.release_call(ticket);
      return;
    }
    s.release_call(ticket);
    reason = error_text(r.error());
    if (r.error().kind != ErrorKind::NotAnswering) break;
    reason = "each try was given up on";
  }
  {
    std::lock_guard g(s.mu);
    // The store now holds the older value, so the cached later one would be wrong; the next read
    // has to ask.
    s.cache.erase(key);
  }
  logs::warn("keychain", "a write to " + key.service + " / " + key.account +
                             " that had been given up on landed over a later one, and the later value could not be "
                             "put back: " + reason);
}

// The body of one call's thread: it reports the daemon's identity, passes the gate, calls the
// platform without the mutex, then records the result according to where its ticket is now. A
// ticket neither in the slot nor parked was dropped by a daemon change, and its result updates
// nothing.
void call_thread(std::shared_ptr<Shared> sp, std::uint64_t ticket, EntryKey key, bool is_write,
                 std::optional<std::string> secret, Sender<Outcome> tx) {
  name_thread("keychain");
  Shared& s = *sp;
  // Frees the slot or the parked place on each way out of the function, including an exception.
  struct Release {
    Shared& s;
    std::uint64_t t;
    ~Release() { s.release_call(t); }
  } release{s, ticket};

  const auto identity = s.platform->identity();
  std::unique_lock lk(s.mu);
  if (s.note_activity(kKindItem, identity, true, ticket, keychain_now())) s.cv.notify_all();
  if (s.slot && s.slot->ticket == ticket) s.slot->thread_state = kThreadReported;
  const auto gate = s.prompt_gate(key, kKindItem, ticket, keychain_now());
  const bool gated = gate == Shared::Gate::Allow;
  lk.unlock();

  Outcome out = gate == Shared::Gate::Refuse ? Outcome(std::unexpected(err(ErrorKind::Locked)))
                : gate == Shared::Gate::Skip ? Outcome(std::unexpected(err(ErrorKind::NotAnswering)))
                                             : platform_call(s, key, is_write, secret);

  bool flush = false;
  lk.lock();
  const Tp now = keychain_now();
  if (s.slot && s.slot->ticket == ticket) {
    if (out) {
      if (is_write) {
        s.cache[key] = {secret, now};
      } else if (ticket > s.write_mark) {
        s.cache[key] = {*out, now};
      }
    }
    s.record_outcome(key, kKindItem, gated, out ? std::nullopt : std::optional<KeychainError>(out.error()), now);
  } else if (s.parked_tickets.count(ticket) && !is_write && out) {
    // A read its caller gave up on still teaches the value, unless the
    // entry learned one after this call started (a later write, or a later
    // read) or a write of it landed or is still out since.
    const auto rec = s.parked_records.find(ticket);
    const Tp started = rec != s.parked_records.end() ? rec->second.start : now;
    const auto known = s.cache.find(key);
    const auto lw = s.latest_write.find(key);
    const bool newer = (known != s.cache.end() && known->second.second >= started) ||
                       (lw != s.latest_write.end() && lw->second.first > ticket) || ticket <= s.write_mark;
    if (!newer) s.cache[key] = {*out, now};
  } else if (s.parked_tickets.count(ticket) && is_write) {
    // Set whether the write succeeded or not. If write 5 ends when ticket 8 is the last one given
    // out, the results of reads 6 to 8 are not cached, and read 9 is the first that can be.
    s.write_mark = s.tickets;
    // A given-up write that lands after a later write of its entry (given up
    // too, or done) has overwritten it: the later value is put back.
    auto lw = s.latest_write.find(key);
    if (out && lw != s.latest_write.end() && lw->second.first > ticket) {
      flush = true;
    } else if (out) {
      s.latest_write[key] = {ticket, secret};
      s.cache[key] = {secret, now};
    }
  }
  lk.unlock();
  // Needs the mutex released, as the function locks it itself and waits for the slot.
  if (flush) flush_pending_write(sp, key);
  // The answer goes out before the slot is freed at the end of the function, so a caller that
  // comes straight back may wait briefly in admit.
  tx.send(std::move(out));
}

}  // namespace

// Malformed and Failed pass on their own text; the other kinds have fixed wording and ignore it.
std::string error_text(const KeychainError& e) {
  switch (e.kind) {
    case ErrorKind::Locked:
      return "The system's credential store is locked, so REZ cannot read what it keeps there. Unlock it and try "
             "again.";
    case ErrorKind::NotAnswering:
      return "The system keyring is not answering right now. REZ keeps asking it, which can take a while; if this "
             "stays, log out of your desktop session and back in.";
    case ErrorKind::NoKeyring:
      return "This session has no system keyring to ask: no D-Bus session, no Secret Service on it, or a Secret "
             "Service with no default keyring.";
    case ErrorKind::Malformed:
    case ErrorKind::Failed:
      return e.text;
  }
  return e.text;
}

// Part of the sorting rests on message text: an unreachable store counts as locked unless the text
// says that no result was found, and a missing D-Bus reply is recognised by its wording.
KeychainError classify_error(const PlatformFailure& f) {
  using K = PlatformFailure::Kind;
  switch (f.kind) {
    case K::NoKeyring: return err(ErrorKind::NoKeyring);
    case K::Unreachable:
      return f.text.find("no result found") != std::string::npos ? err(ErrorKind::NoKeyring)
                                                                  : err(ErrorKind::Locked);
    case K::BadData:
    case K::Ambiguous: return err(ErrorKind::Malformed, f.text);
    case K::Other: break;
  }
  if (f.text.find("Did not receive a reply") != std::string::npos) return err(ErrorKind::NotAnswering);
  return err(ErrorKind::Failed, f.text);
}

std::optional<std::string> check_write_limits(const EntryKey& key, std::string_view secret) {
  // The limits of the strictest store the system runs on, so a secret kept
  // here can be kept everywhere.
  if (key.account.size() > 513) return "the account name is too long for the credential store (at most 513 bytes)";
  // The two names and one more byte: an account of 100 bytes and a service of 20 count as 121.
  const std::size_t target = key.account.size() + 1 + key.service.size();
  if (target > 32767) return "the entry's name is too long for the credential store (at most 32767 bytes)";
  std::size_t units = 0;
  for (std::size_t i = 0; i < secret.size();) {
    const auto d = text::decode_step(secret.substr(i));
    // A code point above U+FFFF takes two UTF-16 units, so 640 such characters make 1280 and pass,
    // while 641 make 1282 and are refused.
    units += d.cp > 0xFFFF ? 2 : 1;
    // Moves on by at least one byte, so a decode of length zero cannot loop forever.
    i += d.len ? d.len : 1;
  }
  if (units > 1280) return "the secret is too long for the credential store (at most 1280 UTF-16 code units)";
  return std::nullopt;
}

Keychain::Keychain(std::shared_ptr<Platform> platform, KeychainConfig config) : s_(std::make_shared<Shared>()) {
  s_->platform = std::move(platform);
  s_->cfg = config;
}

// Does not wait for running threads, which hold their own reference to the shared state.
Keychain::~Keychain() = default;

namespace {

// The look: a verdict reused while young enough, else one look thread.
std::uint8_t look_with_deadline(const std::shared_ptr<Shared>& sp, Duration reuse, Tp deadline) {
  Shared& s = *sp;
  {
    std::lock_guard lk(s.mu);
    // A reuse of zero matches no age, so the caller gets past any stored verdict.
    if (s.activity && keychain_now() - s.activity->first < reuse) return s.activity->second;
    // A second look is not started beside a running one; the caller hears 2 at once, without
    // waiting.
    if (s.look_running) return 2;
    s.look_running = true;
  }
  auto ch = std::make_shared<OneShot<std::uint8_t>>();
  try {
    runtime_threads::start_thread("keychain-look", [sp, tx = Sender<std::uint8_t>(ch)]() mutable {
      name_thread("keychain-look");
      LookResult r;
      try {
        r = sp->platform->look();
      } catch (...) {
        fault::caught("keychain look");
        r = LookResult{2, std::nullopt};
      }
      bool changed;
      {
        // The look is over before its verdict is given: a caller that acts
        // on the verdict and looks again must not find this one running.
        std::lock_guard lk(sp->mu);
        // Passed as no call's activity, so a changed daemon empties the slot whichever call holds
        // it.
        changed = sp->note_activity(r.verdict, r.identity, false, 0, keychain_now());
        sp->look_running = false;
      }
      if (changed) sp->cv.notify_all();
      tx.send(r.verdict);
    });
  } catch (const std::system_error&) {
    std::lock_guard lk(s.mu);
    // Left set, this flag would turn away each later look. The 3 returned below lets admit go on
    // to park the stuck call.
    s.look_running = false;
    return 3;
  }
  std::uint8_t v = 2;
  // When the deadline passes, the look thread runs on and still stores its verdict for later
  // callers.
  if (receive(*ch, deadline, v) != Recv::Value) return 2;
  return v;
}

using Admission = std::variant<Outcome, std::uint64_t>;

// Returns either a finished answer or the ticket of a slot now held for the caller. The loop
// starts over after each wait or look, because the mutex was released and the state may have
// changed.
Admission admit(const std::shared_ptr<Shared>& sp, const EntryKey& key, bool is_read, bool fresh, Tp deadline) {
  Shared& s = *sp;
  std::unique_lock lk(s.mu);
  while (true) {
    Tp now = keychain_now();
    if (is_read) {
      std::erase_if(s.cache, [&](const auto& kv) {
        const Duration ttl = kv.second.first ? s.cfg.value_ttl : s.cfg.missing_ttl;
        return now - kv.second.second >= ttl;
      });
      if (!fresh)
        if (auto it = s.cache.find(key); it != s.cache.end()) return Outcome(it->second.first);
      // Applies to fresh reads too: they skip the cached value but not a recent failure.
      if (auto f = s.recent_failure(key, now)) return Outcome(std::unexpected(*f));
    }
    if (!s.slot) break;
    const Duration age = now - s.slot->start;
    if (age < s.cfg.call_deadline) {
      const Duration left = deadline > now ? Duration(deadline - now) : Duration::zero();
      // Waits until the running call reaches its limit or the caller's own time is up. With a
      // limit of 10 seconds, a call aged 4 and a caller with 7 left, the wait is at most 6.
      const Duration wait = std::min(Duration(s.cfg.call_deadline - age), left);
      if (wait <= Duration::zero()) return Outcome(std::unexpected(s.timeout_failure()));
      clock::wait_once_until(s.cv, lk, keychain_ms(now + wait));
      continue;
    }
    // The slot can pass to another call while the mutex is released for the look, and that call
    // must not be parked in this one's place.
    const std::uint64_t stuck = s.slot->ticket;
    lk.unlock();
    const std::uint8_t verdict = look_with_deadline(sp, s.cfg.answer_ttl, deadline);
    lk.lock();
    if (!s.slot || s.slot->ticket != stuck) continue;
    if (verdict == 1) return Outcome(std::unexpected(err(ErrorKind::Locked)));
    if (verdict == 2) return Outcome(std::unexpected(err(ErrorKind::NotAnswering)));
    now = keychain_now();
    if (!s.room_to_park(now)) {
      if (Shared::throttle(s.warn_throttle, s.cfg.park_interval, now)) {
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(s.cfg.park_interval).count();
        logs::warn("keychain", std::to_string(kParkLimit) +
                                   " calls are parked on the system keyring: the next is given up on within " +
                                   std::to_string(minutes) + " min, callers hear \"not answering\" until then");
      }
      return Outcome(std::unexpected(err(ErrorKind::NotAnswering)));
    }
    s.park_in_flight(now);
  }
  const std::uint64_t ticket = ++s.tickets;
  s.slot = InFlight{key, keychain_now(), ticket, 0, 0, 0, kThreadNotStarted, std::nullopt};
  return ticket;
}

Outcome start_call(const std::shared_ptr<Shared>& sp, std::uint64_t ticket, const EntryKey& key, bool is_write,
                   std::optional<std::string> secret, Tp deadline) {
  Shared& s = *sp;
  if (is_write) {
    std::lock_guard lk(s.mu);
    if (s.slot && s.slot->ticket == ticket) {
      s.slot->is_write = 1;
      s.slot->secret = secret;
    }
    // Recorded before the thread starts, so an older write that lands from now on sees that it was
    // overtaken.
    s.latest_write[key] = {ticket, secret};
  }
  auto ch = std::make_shared<OneShot<Outcome>>();
  try {
    runtime_threads::start_thread("keychain-call", [sp, ticket, key, is_write, secret = std::move(secret), tx = Sender<Outcome>(ch)]() mutable {
      call_thread(sp, ticket, key, is_write, std::move(secret), std::move(tx));
    });
  } catch (const std::system_error& e) {
    logs::warn("keychain", std::string("could not start the keychain call: ") + e.what());
    // No thread exists to release the slot, so it is done here.
    s.release_call(ticket);
    return std::unexpected(err(ErrorKind::NotAnswering));
  }
  Outcome out = std::optional<std::string>{};
  switch (receive(*ch, deadline, out)) {
    case Recv::Value: return out;
    // The call keeps the slot and its thread runs on; a later admit decides whether to park it.
    case Recv::Timeout: {
      std::lock_guard lk(s.mu);
      return std::unexpected(s.timeout_failure());
    }
    case Recv::Closed: break;
  }
  return std::unexpected(err(ErrorKind::NotAnswering));
}

// One deadline covers both the wait for the slot and the wait for the answer, so queueing does not
// lengthen the caller's total time.
Outcome run_op(const std::shared_ptr<Shared>& sp, EntryKey key, bool is_read, bool fresh, bool is_write,
               std::optional<std::string> secret) {
  const Tp deadline = keychain_now() + sp->cfg.call_deadline;
  auto a = admit(sp, key, is_read, fresh, deadline);
  if (auto* o = std::get_if<Outcome>(&a)) return std::move(*o);
  return start_call(sp, std::get<std::uint64_t>(a), key, is_write, std::move(secret), deadline);
}

Result<void, KeychainError> as_void(Outcome o) {
  if (!o) return std::unexpected(o.error());
  return {};
}

}  // namespace

Result<std::optional<std::string>, KeychainError> Keychain::get(std::string_view service, std::string_view account) {
  return run_op(s_, EntryKey{std::string(service), std::string(account)}, true, false, false, std::nullopt);
}

// Skips the cached value, and a successful read can then replace it.
Result<std::optional<std::string>, KeychainError> Keychain::get_fresh(std::string_view service,
                                                                      std::string_view account) {
  return run_op(s_, EntryKey{std::string(service), std::string(account)}, true, true, false, std::nullopt);
}

Result<void, KeychainError> Keychain::set(std::string_view service, std::string_view account,
                                          std::string_view secret) {
  EntryKey key{std::string(service), std::string(account)};
  // Checked before a slot is taken, so an oversized secret never reaches the platform.
  if (auto why = check_write_limits(key, secret)) return std::unexpected(err(ErrorKind::Failed, *why));
  return as_void(run_op(s_, std::move(key), false, false, true, std::string(secret)));
}

Result<void, KeychainError> Keychain::remove(std::string_view service, std::string_view account) {
  return as_void(run_op(s_, EntryKey{std::string(service), std::string(account)}, false, false, true, std::nullopt));
}

bool Keychain::is_answering() {
  return look_with_deadline(s_, s_->cfg.answer_ttl, keychain_now() + s_->cfg.call_deadline) == 1;
}

// Accepts no stored verdict, but still gives false when another look is already running.
bool Keychain::is_answering_now() {
  return look_with_deadline(s_, Duration::zero(), keychain_now() + s_->cfg.call_deadline) == 1;
}

// The aged count, which may be lower than the number of threads still blocked.
std::uint64_t Keychain::parked_count() const {
  std::lock_guard lk(s_->mu);
  return s_->parked;
}

bool Keychain::slot_busy() const {
  std::lock_guard lk(s_->mu);
  return s_->slot.has_value();
}

namespace {

// The platform choice for the process, open until global() sets made.
struct GlobalSlot {
  std::mutex mu;
  std::shared_ptr<Platform> chosen;
  bool made = false;
};

GlobalSlot& global_slot() {
  static GlobalSlot g;
  return g;
}

// Keeps secrets in process memory. It gives no identity, so a daemon change is never seen, and its
// look reports 1. It has its own mutex because platform calls are made without the keychain's.
class MemoryPlatform final : public Platform {
 public:
  std::optional<std::string> identity() override { return std::nullopt; }
  Result<std::optional<std::string>, PlatformFailure> read(const EntryKey& key) override {
    std::lock_guard lk(mu_);
    if (auto it = store_.find(key); it != store_.end()) return std::optional<std::string>(it->second);
    return std::optional<std::string>{};
  }
  Result<void, PlatformFailure> write(const EntryKey& key, const std::string& secret) override {
    std::lock_guard lk(mu_);
    store_[key] = secret;
    return {};
  }
  Result<void, PlatformFailure> remove(const EntryKey& key) override {
    std::lock_guard lk(mu_);
    store_.erase(key);
    return {};
  }
  LookResult look() override { return LookResult{1, std::nullopt}; }

 private:
  std::mutex mu_;
  std::map<EntryKey, std::string> store_;
};

}  // namespace

std::shared_ptr<Platform> memory_platform() { return std::make_shared<MemoryPlatform>(); }

// Has effect only before the first use of global(); after that it returns false and drops the
// platform it was given.
bool use_platform(std::shared_ptr<Platform> platform) {
  auto& g = global_slot();
  std::lock_guard lk(g.mu);
  if (g.made) return false;
  g.chosen = std::move(platform);
  return true;
}

Keychain& global() {
  // Runs once, on first use. A platform set through use_platform comes first, then the in-memory
  // one if the environment asks for it, then the Secret Service.
  static Keychain k([] {
    auto& g = global_slot();
    std::lock_guard lk(g.mu);
    g.made = true;
    if (g.chosen) return g.chosen;
    if (env::raw("REZ_KEYCHAIN") == "memory") return memory_platform();
    return secret_service_platform();
  }());
  return k;
}

// This and the functions below go to the process-wide keychain, and the first of them to be called
// fixes its platform.
Result<std::optional<std::string>, KeychainError> get(std::string_view service, std::string_view account) {
  return global().get(service, account);
}
Result<std::optional<std::string>, KeychainError> get_fresh(std::string_view service, std::string_view account) {
  return global().get_fresh(service, account);
}
Result<void, KeychainError> set(std::string_view service, std::string_view account, std::string_view secret) {
  return global().set(service, account, secret);
}
Result<void, KeychainError> remove(std::string_view service, std::string_view account) {
  return global().remove(service, account);
}
bool is_answering() { return global().is_answering(); }
bool is_answering_now() { return global().is_answering_now(); }

}  // namespace rez::keychain
