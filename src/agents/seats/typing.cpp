/*
 * Puts text into the terminal of an agent's seat, submits it with Enter and, when asked, polls the
 * agent until it reaches a wanted state. `prompt_agent` finds the live seat and hands the text to
 * `type_brief`, which sends a short text as one typed line and a long one as a bracketed paste.
 * The long path presses Enter only once the brief shows on the screen, and may press it again
 * while the brief still sits in the input box. Terminal writes run on the blocking pool, and the
 * `Abandoned` flag read after a pause stops the typing once the client has left. Waits on one seat
 * share recent looks through a table guarded by a mutex.
 */
#include "agents/seats/typing.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/clock/clock.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "terminals/terminal_control/input.hpp"
#include "terminals/terminal_control/keys.hpp"

namespace rez::seats {

namespace {

using std::chrono::milliseconds;

// Bracketed-paste markers: a terminal program that has the mode on takes what lies between them as
// pasted text, so line feeds inside do not act as Enter.
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
// Written without its space because it is searched for in text that `without_white_space` has
// already stripped.
constexpr std::string_view kPlaceholder = "[Pastedtext";
constexpr std::size_t kMarkChars = 24;
constexpr int kExtraEnters = 2;
constexpr std::uint32_t kScreenLines = 60;

// Wrapping and padding on a screen put white space in places the brief does not have it, so both
// sides are stripped before they are compared. Invalid bytes become the replacement character, as
// in `clean_text`, so the two sides still agree.
std::string without_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto d = text::decode_step(s);
    if (!text::is_whitespace(d.cp)) {
      if (d.valid) out.append(s.substr(0, d.len));
      else text::append_utf8(out, text::kReplacement);
    }
    s.remove_prefix(d.len);
  }
  return out;
}

std::size_t occurrences(std::string_view hay, std::string_view needle) {
  // An empty needle would be found again at the same place without end.
  if (needle.empty()) return 0;
  std::size_t n = 0;
  // Counts without overlap: the search goes on behind each hit, so "aa" is found once in "aaa".
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

bool is_rule_line(std::string_view line) {
  auto t = text::trim(line);
  std::size_t n = 0;
  while (!t.empty()) {
    const auto d = text::decode_step(t);
    if (d.cp != U'\u2500') return false;
    ++n;
    t.remove_prefix(d.len);
  }
  // A short run of dashes is not taken for a border, and a blank line ends here with a count of 0,
  // so it is no rule either.
  return n >= 10;
}

std::string busy_sentence(std::string_view name) {
  return "terminal_busy: someone is typing in the terminal of '" + std::string(name) +
         "' right now; nothing was sent \u2014 try again in a moment";
}

// The pause between two looks; false when the operation's client has left.
api::Async<bool> pause(milliseconds d, const Abandoned& gone) {
  api::Later<bool> tick;  // never given: a pause of `d` on the runtime's timer
  auto waiting = tick.wait(d);
  co_await waiting;
  // The flag is read after the pause, so a client that left during it is noticed before the caller
  // does anything more. A null flag means that nobody can leave.
  co_return !(gone && gone->load());
}

bool left(const Abandoned& gone) { return gone && gone->load(); }

std::string left_sentence(std::string_view name) {
  return "abandoned: the caller of '" + std::string(name) + "' left; nothing more was typed";
}

// A blocking write of the seat's terminal, run on the blocking pool.
api::Async<Result<void, std::string>> write_job(SeatEntry seat, std::string bytes) {
  // Awaited as named values: g++ 12 destroys some temporaries of a
  // co_await expression twice.
  auto job = api::on_pool([seat = std::move(seat), bytes = std::move(bytes)] { return write_to_seat(seat, bytes); });
  auto done = co_await std::move(job);
  // Two failures are kept apart: here the pool job itself failed, while the error of the write,
  // such as a busy terminal, is passed on unchanged below.
  if (!done) co_return std::unexpected("pane_not_found: " + done.error());
  co_return std::move(*done);
}

std::string screen_now(const SeatEntry& seat) { return read_screen_text(seat, "detection", kScreenLines); }

json::Value agent_answer(json::Value status) {
  json::Object o;
  o.push_back("agent", std::move(status));
  return json::Value(std::move(o));
}

// The monotonic instant `ms` from now, saturating.
std::int64_t deadline_after(std::uint64_t ms) {
  const std::int64_t now = clock::monotonic_ms();
  const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - now);
  // Comparing with the room left before adding keeps the sum from overflowing: a timeout of 2^64 -
  // 1 ms gives the largest instant instead of a negative one.
  return ms >= room ? std::numeric_limits<std::int64_t>::max() : now + static_cast<std::int64_t>(ms);
}

}  // namespace

// Counts characters rather than bytes, and counts a last line that has no line feed. "a\nb" and
// "a\nb\n" are both two lines, so six line feeds with text behind them make seven lines and a long
// brief.
bool is_long_brief(std::string_view text) {
  if (text::char_count(text) > 600) return true;
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines >= 7;
}

// Drops the C0 and C1 control characters and DEL, except tab and, if asked, line feed. Without the
// escape character a brief that contains the paste end marker cannot close the paste early, and
// without the carriage return it cannot press Enter by itself.
std::string clean_text(std::string_view in, bool keep_line_feeds) {
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    const auto d = text::decode_step(in);
    const char32_t c = d.cp;
    const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    if (!control || c == '\t' || (keep_line_feeds && c == '\n')) {
      if (d.valid) out.append(in.substr(0, d.len));
      else text::append_utf8(out, text::kReplacement);
    }
    in.remove_prefix(d.len);
  }
  return out;
}

// Expects a brief that has been through `clean_text`. The lead sentence stays in front of the
// start marker, so it arrives as typed text and not as part of the paste.
std::string compose_paste(std::string_view brief, bool lead) {
  std::string out;
  if (lead) {
    out += kLeadSentence;
    out += ' ';
  }
  out += kPasteStart;
  out += brief;
  out += kPasteEnd;
  return out;
}

// The number is only good for comparing two screens or testing for zero, since one showing of the
// brief can count more than once. The placeholder counts too, because an input box may show that
// in place of the pasted text.
std::size_t count_brief_marks(std::string_view screen, std::string_view brief) {
  const std::string s = without_white_space(screen);
  const std::string b = without_white_space(brief);
  std::size_t n = occurrences(s, kPlaceholder);
  if (b.empty()) return n;
  const std::string_view bv = b;
  const std::size_t chars = text::char_count(bv);
  // Both ends are searched because a long brief may show only one of them. A stripped brief of 30
  // characters gives characters 0 to 23 as head and 6 to 29 as tail; with 24 or fewer both are the
  // whole brief, and each showing counts twice.
  const auto head = text::truncate_chars(bv, kMarkChars);
  const auto tail = chars > kMarkChars ? bv.substr(text::char_offset(bv, chars - kMarkChars)) : bv;
  return n + occurrences(s, head) + occurrences(s, tail);
}

// Takes the input box to be what lies between the last two rule lines of the screen, so that a
// brief already moved up into the conversation does not count as still waiting.
bool brief_in_input_box(std::string_view screen, std::string_view brief) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0;;) {
    const auto nl = screen.find('\n', at);
    lines.push_back(screen.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  std::vector<std::size_t> rules;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (is_rule_line(lines[i])) rules.push_back(i);
  // The index `rules.size() - 2` below needs two rules; with fewer there is no box to look into.
  if (rules.size() < 2) return false;
  std::string inside;
  for (std::size_t i = rules[rules.size() - 2] + 1; i < rules.back(); ++i) {
    if (!inside.empty()) inside += '\n';
    inside += lines[i];
  }
  return count_brief_marks(inside, brief) > 0;
}

// No value means that typing may go on. A working agent is accepted as well as a waiting one; a
// blocked one is refused, since the text would go to its dialog.
std::optional<std::string> check_ready(std::string_view name, std::string_view state) {
  if (state == "working" || state == "idle" || state == "done") return std::nullopt;
  if (state == "blocked")
    return "agent_blocked: '" + std::string(name) + "' is on a dialog \u2014 answer it first; nothing was sent";
  return "agent_not_ready: '" + std::string(name) + "' reads '" + std::string(state) +
         "', not an agent at its prompt \u2014 nothing was sent";
}

Result<void, std::string> write_to_seat(const SeatEntry& seat, std::string_view bytes) {
  auto w = terminal_control::write_guarded(seat.terminal_id, kSeatWriter, bytes);
  // The outer error means that the terminal could not be written to; a false value inside a good
  // result is reported as a busy terminal.
  if (!w) return std::unexpected("pane_not_found: " + w.error());
  if (!*w) return std::unexpected(busy_sentence(seat.name));
  return {};
}

Result<void, std::string> send_keys(const SeatEntry& seat, const std::vector<std::string>& keys) {
  // The cursor mode decides which bytes some keys send, so it is read once and used for the whole
  // sequence.
  const bool app_cursor = pty::app_cursor_mode(seat.terminal_id);
  std::string bytes;
  for (const auto& k : keys) {
    auto b = key_bytes(k, app_cursor);
    // The keys are translated before the single write, so one unknown key means that none of the
    // sequence is sent.
    if (!b) return std::unexpected(b.error());
    bytes += *b;
  }
  return write_to_seat(seat, bytes);
}

Result<void, std::string> press_enter(const SeatEntry& seat) { return send_keys(seat, {"enter"}); }

// The registry's copy when the seat is still registered; the caller's own
// when the seat has left the registry but its terminal still runs.
Result<json::Value, std::string> status_or_not_found(const SeatEntry& seat) {
  if (auto live = find_live(seat.name)) return status_json(*live);
  if (terminal_alive(seat)) return status_json(seat);
  return std::unexpected("agent_not_found: no live agent '" + seat.name + "'");
}

api::Async<Answer> type_line(SeatEntry seat, std::string text, BriefTimings t, Abandoned gone) {
  auto status = status_or_not_found(seat);
  if (!status) co_return std::unexpected(status.error());
  if (auto refused = check_ready(seat.name, state_of(*status))) co_return std::unexpected(*refused);
  // Line feeds are dropped here, since this path types without paste markers and a line feed could
  // act as a key of its own.
  auto line = write_job(seat, clean_text(text, false));
  if (auto w = co_await std::move(line); !w) co_return std::unexpected(w.error());
  auto paused = pause(t.line_enter, gone);
  // When the client leaves during this pause, the line stays typed in the terminal without being
  // submitted.
  if (!co_await std::move(paused)) co_return std::unexpected(left_sentence(seat.name));
  auto enter = write_job(seat, "\r");
  if (auto w = co_await std::move(enter); !w) co_return std::unexpected(w.error());
  auto after = status_or_not_found(seat);
  if (!after) co_return std::unexpected(after.error());
  co_return agent_answer(std::move(*after));
}

api::Async<Answer> paste_brief(SeatEntry seat, std::string text, BriefTimings t, Abandoned gone) {
  auto status = status_or_not_found(seat);
  if (!status) co_return std::unexpected(status.error());
  if (auto refused = check_ready(seat.name, state_of(*status))) co_return std::unexpected(*refused);
  const std::string brief = clean_text(text, true);
  // The screen may already show the same brief from an earlier prompt, so the marks are counted
  // before the paste and only a higher count afterwards proves that this paste arrived.
  const std::size_t before = count_brief_marks(screen_now(seat), brief);
  const auto* kind = status->find("agent");
  // A status without a readable agent kind is treated like "claude" and gets the lead sentence.
  const bool lead = !kind || !kind->is_string() || kind->as_string() == "claude";
  auto paste = write_job(seat, compose_paste(brief, lead));
  if (auto w = co_await std::move(paste); !w) co_return std::unexpected(w.error());

  const std::int64_t seen_by = deadline_after(static_cast<std::uint64_t>(t.seen.count()));
  // Enter must wait for this: pressed before the input box has taken in the paste, it could submit
  // nothing or only a part. The screen is looked at before the deadline is, so there is one look
  // even with a `seen` of zero.
  while (count_brief_marks(screen_now(seat), brief) <= before) {
    if (clock::monotonic_ms() >= seen_by)
      co_return std::unexpected("agent_prompt_not_seen: the input box of '" + seat.name +
                                "' never showed the brief, so Enter was not pressed. Read the agent's screen; the "
                                "text may still be sitting in its input box.");
    auto paused = pause(t.poll, gone);
    if (!co_await std::move(paused)) co_return std::unexpected(left_sentence(seat.name));
  }
  auto enter = write_job(seat, "\r");
  if (auto w = co_await std::move(enter); !w) co_return std::unexpected(w.error());
  const std::int64_t start_by = deadline_after(static_cast<std::uint64_t>(t.stall.count()));
  // Reset after each extra Enter, so that the gap counts from the latest press and not from the
  // first.
  std::int64_t last_enter = clock::monotonic_ms();
  int extra = 0;
  for (;;) {
    auto now_status = status_or_not_found(seat);
    if (!now_status) co_return std::unexpected(now_status.error());
    const std::string state = state_of(*now_status);
    // The state is judged before the deadline, so an agent that starts at the last moment still
    // counts. An agent that was already working when the brief was pasted is answered on the first
    // look.
    if (state == "working" || state == "blocked") co_return agent_answer(std::move(*now_status));
    const std::int64_t now = clock::monotonic_ms();
    if (now >= start_by)
      co_return std::unexpected("agent_prompt_stalled: the brief was submitted but '" + seat.name +
                                "' never started working (it reads '" + state + "')");
    // An Enter can get lost while the agent is still taking in the paste. It is repeated only
    // while the brief is still seen in the input box, at least `gap` after the last press and at
    // most twice, so three presses in all; otherwise an Enter could reach something else, such as
    // a dialog.
    if (extra < kExtraEnters && now - last_enter >= t.gap.count() && brief_in_input_box(screen_now(seat), brief)) {
      // No pause has read the flag since the screen was read, so it is read once more before a key
      // is sent.
      if (left(gone)) co_return std::unexpected(left_sentence(seat.name));
      auto again = write_job(seat, "\r");
      if (auto w = co_await std::move(again); !w) co_return std::unexpected(w.error());
      last_enter = clock::monotonic_ms();
      ++extra;
    }
    auto paused = pause(t.poll, gone);
    if (!co_await std::move(paused)) co_return std::unexpected(left_sentence(seat.name));
  }
}

// Starts from the defaults and replaces only what is usable. An `until` array takes the place of
// the default states and its entries that are not strings are skipped; if none remain, no state
// ends the wait and it runs to its timeout. A negative or non-integer `timeout_ms` leaves the
// default.
WaitFor wait_options(const json::Value& options, std::uint64_t default_ms) {
  WaitFor w{{"idle", "done", "blocked"}, default_ms};
  if (!options.is_object()) return w;
  if (const auto* u = options.find("until"); u && u->is_array()) {
    w.until.clear();
    for (const auto& e : u->as_array())
      if (e.is_string()) w.until.push_back(e.as_string());
  }
  if (const auto* ms = options.find("timeout_ms")) {
    if (ms->kind() == json::Kind::Uint) w.timeout_ms = ms->as_uint();
    else if (ms->kind() == json::Kind::Int && ms->as_int() >= 0) w.timeout_ms = static_cast<std::uint64_t>(ms->as_int());
  }
  return w;
}

namespace {

// Waits look at their seats on one beat of the poll interval, so the waits
// of one seat look together and share one look: a look at the same seat at
// most kShareMs ago (whether it is live, its status and its state) is handed
// on instead of taken again. A wait copies the status only for its answer.
constexpr std::int64_t kShareMs = 25;

// Shared between waits as a pointer to const, so it must not change once handed out. When `live`
// is false, `state` and `status` keep their empty defaults.
struct Look {
  std::int64_t at_ms = 0;
  bool live = false;
  std::string state;
  json::Value status;
};
using SharedLook = std::shared_ptr<const Look>;

// `mu` guards both maps. It is held only for table work, not during a look or across a `co_await`,
// so a slow terminal read does not hold up waits on other seats.
struct Looks {
  std::mutex mu;
  std::map<std::string, SharedLook, std::less<>> by_seat;
  // Seats a look is being taken of on the blocking pool, with the waits
  // that joined it on the same beat.
  std::map<std::string, std::vector<api::Later<SharedLook>>, std::less<>> taking;
};

Looks& looks() {
  static auto* l = new Looks;  // waits may still look while the process ends
  return *l;
}

// A fresh look at the live seat of the name.
SharedLook look_now(std::string_view name) {
  auto look = std::make_shared<Look>();
  // Stamped before the seat is read, so the age of a look counts from its start and its status is
  // not taken for newer than it is.
  look->at_ms = clock::monotonic_ms();
  if (auto seat = find_live(name)) {
    look->live = true;
    look->status = status_json(*seat);
    look->state = state_of(look->status);
  }
  return look;
}

// The look at the seat taken at most kShareMs ago, if there is one.
SharedLook fresh_look(std::string_view name) {
  auto& l = looks();
  const auto now = clock::monotonic_ms();
  std::lock_guard lk(l.mu);
  // Another thread may store a look after `now` was read; its later stamp then counts as a miss,
  // which costs one more look and nothing else.
  if (auto it = l.by_seat.find(name);
      it != l.by_seat.end() && now >= it->second->at_ms && now - it->second->at_ms <= kShareMs)
    return it->second;
  return nullptr;
}

// Runs on the pool and asks the table again, because another look may have been stored since the
// caller found none.
SharedLook shared_look(std::string_view name) {
  if (auto shared = fresh_look(name)) return shared;
  auto& l = looks();
  const auto now = clock::monotonic_ms();
  auto look = look_now(name);
  std::lock_guard lk(l.mu);
  // Looks of seats nobody waits on any more go once the table grows.
  if (l.by_seat.size() >= 256) std::erase_if(l.by_seat, [&](const auto& e) { return now - e.second->at_ms > kShareMs; });
  l.by_seat.insert_or_assign(std::string(name), look);
  return look;
}

// The look of this beat at the seat: handed on when fresh, joined when
// another wait is taking it, else taken on the blocking pool (a look reads
// the seat's terminal).
api::Async<SharedLook> beat_look(std::string name) {
  auto& l = looks();
  api::Later<SharedLook> joined;
  bool joining = false;
  if (auto shared = fresh_look(name)) co_return shared;
  {
    std::lock_guard lk(l.mu);
    // Finding the entry and adding it happen under one lock, so just one wait becomes the taker of
    // the look and those that come meanwhile join it.
    if (auto it = l.taking.find(name); it != l.taking.end()) {
      it->second.push_back(joined);
      joining = true;
    } else {
      l.taking.emplace(name, std::vector<api::Later<SharedLook>>{});
    }
  }
  if (joining) {
    // There is no timeout on this wait, so it relies on the taker to give a look, or a null one
    // when the look failed.
    auto got = co_await joined.wait(std::chrono::milliseconds::max());
    if (!got || !*got) throw std::runtime_error("the look at '" + name + "' failed");
    co_return std::move(*got);
  }
  auto looking = api::on_pool([name] { return shared_look(name); });
  auto looked = co_await std::move(looking);
  std::vector<api::Later<SharedLook>> others;
  {
    std::lock_guard lk(l.mu);
    // The list leaves the table before it is served, so a wait that arrives from now on cannot
    // join a look that has already been handed out.
    if (auto it = l.taking.find(name); it != l.taking.end()) {
      others = std::move(it->second);
      l.taking.erase(it);
    }
  }
  // This must come before the throw below: with a failed look the joined waits get null and fail
  // too, instead of waiting without end.
  for (auto& o : others) o.give(looked ? *looked : nullptr);
  if (!looked) throw std::runtime_error(looked.error());
  co_return std::move(*looked);
}

// The time to the next beat of `poll` (at least 1 ms).
milliseconds to_next_beat(milliseconds poll) {
  const std::int64_t p = std::max<std::int64_t>(poll.count(), 1);
  const std::int64_t now = clock::monotonic_ms();
  // Beats are multiples of `poll` on the monotonic clock, so waits with the same poll wake
  // together whenever they began. With a poll of 500, a wait at 1230 sleeps 270 ms to 1500, and
  // one at exactly 1500 sleeps the full 500.
  const std::int64_t next = (now / p + 1) * p;
  return milliseconds(std::max<std::int64_t>(next - now, 1));
}

}  // namespace

api::Async<Answer> wait_for_agent(std::string name, std::vector<std::string> until, std::uint64_t timeout_ms,
                                  Abandoned gone, milliseconds poll) {
  const std::int64_t deadline = deadline_after(timeout_ms);
  for (bool first = true;; first = false) {
    // The first look is the wait's own, on the blocking pool (a look reads
    // the seat's terminal); later ones fall on the shared beat.
    SharedLook look;
    // A shared look may be up to `kShareMs` old and so show the state from before this wait began,
    // which could end the wait at once.
    if (first) {
      auto looking = api::on_pool([name] { return look_now(name); });
      auto looked = co_await std::move(looking);
      if (!looked) throw std::runtime_error(looked.error());
      look = std::move(*looked);
    } else {
      auto sharing = beat_look(name);
      look = co_await std::move(sharing);
    }
    if (!look->live) co_return std::unexpected("agent_not_found: no live agent '" + name + "'");
    if (std::find(until.begin(), until.end(), look->state) != until.end()) co_return agent_answer(look->status);
    // Checked after the state, so a timeout of 0 still gives one full look. The pause below is not
    // cut short at the deadline, so the timeout can be reported up to about one poll late.
    if (clock::monotonic_ms() >= deadline)
      co_return std::unexpected("timeout: '" + name + "' did not reach " + text::join(until, " or ") + " within " +
                                std::to_string(timeout_ms) + "ms");
    auto paused = pause(to_next_beat(poll), gone);
    if (!co_await std::move(paused)) co_return std::unexpected(left_sentence(name));
  }
}

api::Async<Answer> type_brief(SeatEntry seat, std::string text, Abandoned gone, BriefTimings t) {
  // Decided before the text is moved into one of the two jobs below.
  const bool long_brief = is_long_brief(text);
  // Awaited as a named value: g++ 12 destroys some temporaries of a
  // co_await expression twice.
  auto typing = long_brief ? paste_brief(std::move(seat), std::move(text), t, std::move(gone))
                           : type_line(std::move(seat), std::move(text), t, std::move(gone));
  co_return co_await std::move(typing);
}

api::Async<Answer> prompt_agent(std::string name, std::string text, std::optional<json::Value> wait,
                                std::uint64_t default_timeout_ms, Abandoned gone, BriefTimings t) {
  auto seat = find_live(name);
  if (!seat) co_return std::unexpected("agent_not_found: no live agent '" + name + "'");
  // `gone` is copied here, not moved, because the wait below needs it as well.
  auto typing = type_brief(std::move(*seat), std::move(text), gone, t);
  auto typed = co_await std::move(typing);
  // A failed prompt is answered at once, without waiting on an agent that may not have received
  // the text.
  if (!typed || !wait) co_return typed;
  auto w = wait_options(*wait, default_timeout_ms);
  auto waiting = wait_for_agent(std::move(name), std::move(w.until), w.timeout_ms, gone);
  co_return co_await std::move(waiting);
}

}  // namespace rez::seats
