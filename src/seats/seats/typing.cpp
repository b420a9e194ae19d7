#include "seats/seats/typing.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/clock/clock.hpp"
#include "base/fault/fault.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "terminals/terminal_control/input.hpp"
#include "terminals/terminal_control/keys.hpp"

namespace rez::seats {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr std::string_view kPlaceholder = "[Pastedtext";
constexpr std::size_t kMarkChars = 24;
constexpr int kExtraEnters = 2;
constexpr std::uint32_t kScreenLines = 60;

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
  if (needle.empty()) return 0;
  std::size_t n = 0;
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
  return ms >= room ? std::numeric_limits<std::int64_t>::max() : now + static_cast<std::int64_t>(ms);
}

}  // namespace

bool is_long_brief(std::string_view text) {
  if (text::char_count(text) > 600) return true;
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines >= 7;
}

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

std::size_t count_brief_marks(std::string_view screen, std::string_view brief) {
  const std::string s = without_white_space(screen);
  const std::string b = without_white_space(brief);
  std::size_t n = occurrences(s, kPlaceholder);
  if (b.empty()) return n;
  const std::string_view bv = b;
  const std::size_t chars = text::char_count(bv);
  const auto head = text::truncate_chars(bv, kMarkChars);
  const auto tail = chars > kMarkChars ? bv.substr(text::char_offset(bv, chars - kMarkChars)) : bv;
  return n + occurrences(s, head) + occurrences(s, tail);
}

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
  if (rules.size() < 2) return false;
  std::string inside;
  for (std::size_t i = rules[rules.size() - 2] + 1; i < rules.back(); ++i) {
    if (!inside.empty()) inside += '\n';
    inside += lines[i];
  }
  return count_brief_marks(inside, brief) > 0;
}

std::optional<std::string> check_ready(std::string_view name, std::string_view state) {
  if (state == "working" || state == "idle" || state == "done") return std::nullopt;
  if (state == "blocked")
    return "agent_blocked: '" + std::string(name) + "' is on a dialog \u2014 answer it first; nothing was sent";
  return "agent_not_ready: '" + std::string(name) + "' reads '" + std::string(state) +
         "', not an agent at its prompt \u2014 nothing was sent";
}

Result<void, std::string> write_to_seat(const SeatEntry& seat, std::string_view bytes) {
  auto w = terminal_control::write_guarded(seat.terminal_id, kSeatWriter, bytes);
  if (!w) return std::unexpected("pane_not_found: " + w.error());
  if (!*w) return std::unexpected(busy_sentence(seat.name));
  return {};
}

Result<void, std::string> send_keys(const SeatEntry& seat, const std::vector<std::string>& keys) {
  const bool app_cursor = pty::app_cursor_mode(seat.terminal_id);
  std::string bytes;
  for (const auto& k : keys) {
    auto b = key_bytes(k, app_cursor);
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
  auto line = write_job(seat, clean_text(text, false));
  if (auto w = co_await std::move(line); !w) co_return std::unexpected(w.error());
  auto paused = pause(t.line_enter, gone);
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
  const std::size_t before = count_brief_marks(screen_now(seat), brief);
  const auto* kind = status->find("agent");
  const bool lead = !kind || !kind->is_string() || kind->as_string() == "claude";
  auto paste = write_job(seat, compose_paste(brief, lead));
  if (auto w = co_await std::move(paste); !w) co_return std::unexpected(w.error());

  const std::int64_t seen_by = deadline_after(static_cast<std::uint64_t>(t.seen.count()));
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
  std::int64_t last_enter = clock::monotonic_ms();
  int extra = 0;
  for (;;) {
    auto now_status = status_or_not_found(seat);
    if (!now_status) co_return std::unexpected(now_status.error());
    const std::string state = state_of(*now_status);
    if (state == "working" || state == "blocked") co_return agent_answer(std::move(*now_status));
    const std::int64_t now = clock::monotonic_ms();
    if (now >= start_by)
      co_return std::unexpected("agent_prompt_stalled: the brief was submitted but '" + seat.name +
                                "' never started working (it reads '" + state + "')");
    if (extra < kExtraEnters && now - last_enter >= t.gap.count() && brief_in_input_box(screen_now(seat), brief)) {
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

// Waits are served in batches. A new wait joins the next first look: one
// job on the blocking pool looks at every seat that new waits name (taken
// after each of them came), and a wait it does not end parks on the beat of
// its poll interval. At each beat one job looks once at each seat that has
// waits parked (whether it is live, its status and its state), and only the
// waits that look ends are handed their answer and resume. A parked wait
// costs a beat nothing but its share of its seat's look, and sets no timer
// of its own.

struct SeatLook {
  bool live = false;
  std::string state;
  json::Value status;
};

// A fresh look at the live seat of the name.
SeatLook look_at_seat(std::string_view name) {
  SeatLook look;
  if (auto seat = find_live(name)) {
    look.live = true;
    look.status = status_json(*seat);
    look.state = state_of(look.status);
  }
  return look;
}

using SeatLooks = std::map<std::string, SeatLook, std::less<>>;

// What a wait is handed at its end: its answer, or why its seat could not
// be looked at (the wait's handler fails with it).
using WaitEnd = Result<Answer, std::string>;

struct ParkedWait {
  std::string name;
  std::vector<std::string> until;
  std::int64_t deadline = 0;
  std::uint64_t timeout_ms = 0;
  std::int64_t poll_ms = 1;
  Abandoned gone;
  api::Later<WaitEnd> ended;
};

struct WaitBeat {
  std::vector<ParkedWait> waits;
  bool beating = false;  // its loop runs
};

struct ParkedWaits {
  std::mutex mu;
  std::vector<ParkedWait> fresh;  // waiting for their first look
  bool looking_first = false;     // the first looks' loop runs
  std::map<std::int64_t, WaitBeat> by_poll;  // by poll interval (ms)
  std::atomic<std::uint64_t> looks{0};       // seats looked at by waits
};

ParkedWaits& parked_waits() {
  static auto* p = new ParkedWaits;  // waits may still park while the process ends
  return *p;
}

// The time to the next beat of `poll` (at least 1 ms).
milliseconds to_next_beat(milliseconds poll) {
  const std::int64_t p = std::max<std::int64_t>(poll.count(), 1);
  const std::int64_t now = clock::monotonic_ms();
  const std::int64_t next = (now / p + 1) * p;
  return milliseconds(std::max<std::int64_t>(next - now, 1));
}

// The seats the waits name, sorted, each once.
std::vector<std::string> seats_waited_on(const std::vector<ParkedWait>& waits) {
  std::vector<std::string> names;
  names.reserve(waits.size());
  for (const auto& w : waits) names.push_back(w.name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// One look at each of the seats, in one job on the blocking pool.
api::Async<Result<SeatLooks, std::string>> look_at_seats(std::vector<std::string> names) {
  auto looking = api::on_pool([names = std::move(names)] {
    SeatLooks looks;
    for (const auto& n : names) looks.emplace(n, look_at_seat(n));
    parked_waits().looks += names.size();
    return looks;
  });
  co_return co_await std::move(looking);
}

// The answer a look gives a wait that it ends: agent_not_found, the status
// in a state it waits for, or the timeout once its limit has passed by
// `now`; none while it goes on.
std::optional<Answer> wait_ended_by(const SeatLook& look, const ParkedWait& w, std::int64_t now) {
  if (!look.live) return Answer(std::unexpect, "agent_not_found: no live agent '" + w.name + "'");
  if (std::find(w.until.begin(), w.until.end(), look.state) != w.until.end()) return agent_answer(look.status);
  if (now >= w.deadline)
    return Answer(std::unexpect, "timeout: '" + w.name + "' did not reach " + text::join(w.until, " or ") +
                                     " within " + std::to_string(w.timeout_ms) + "ms");
  return std::nullopt;
}

using EndedWaits = std::vector<std::pair<ParkedWait, WaitEnd>>;

// Takes out of `waits` those that the looks at `names` end, with their
// ends; a wait whose seat is not among them (it came after the looks were
// asked for) stays.
EndedWaits take_ended(std::vector<ParkedWait>& waits, const std::vector<std::string>& names,
                      const Result<SeatLooks, std::string>& looked, std::int64_t now) {
  EndedWaits over;
  std::vector<ParkedWait> staying;
  for (auto& w : waits) {
    std::optional<WaitEnd> end;
    if (std::binary_search(names.begin(), names.end(), w.name)) {
      if (!looked)
        end.emplace(std::unexpect, looked.error());
      else if (auto a = wait_ended_by(looked->find(w.name)->second, w, now))
        end.emplace(std::move(*a));
    }
    if (end)
      over.emplace_back(std::move(w), std::move(*end));
    else
      staying.push_back(std::move(w));
  }
  waits = std::move(staying);
  return over;
}

void hand_ends(EndedWaits over) {
  for (auto& [w, end] : over) w.ended.give(std::move(end));
}

// Ends the waits with the failure of the loop that served them.
void fail_waits(std::vector<ParkedWait> waits, std::exception_ptr error) {
  const auto why = fault::caught("seat waits", error);
  for (auto& w : waits) w.ended.give(WaitEnd(std::unexpect, "the look at '" + w.name + "' failed: " + why));
}

void park_wait(ParkedWait w);

// The beats of one poll interval while waits are parked on it.
api::Async<bool> wait_beats(std::int64_t poll_ms) {
  auto& p = parked_waits();
  for (;;) {
    api::Later<bool> tick;  // never given: the pause to the next beat on the runtime's timer
    auto pausing = tick.wait(to_next_beat(milliseconds(poll_ms)));
    co_await pausing;
    EndedWaits left;  // waits whose client has gone
    std::vector<std::string> names;
    {
      std::lock_guard lk(p.mu);
      auto& waits = p.by_poll[poll_ms].waits;
      std::vector<ParkedWait> staying;
      for (auto& w : waits) {
        if (w.gone && w.gone->load())
          left.emplace_back(std::move(w), WaitEnd(Answer(std::unexpect, left_sentence(w.name))));
        else
          staying.push_back(std::move(w));
      }
      waits = std::move(staying);
      names = seats_waited_on(waits);
      // A wait parked from now on starts the beats again.
      if (waits.empty()) p.by_poll.erase(poll_ms);
    }
    hand_ends(std::move(left));
    if (names.empty()) co_return true;
    auto looking = look_at_seats(names);
    const auto looked = co_await std::move(looking);
    const auto now = clock::monotonic_ms();
    EndedWaits over;
    {
      std::lock_guard lk(p.mu);
      over = take_ended(p.by_poll[poll_ms].waits, names, looked, now);
    }
    hand_ends(std::move(over));
  }
}

// The first looks of new waits, in turns while new waits come.
api::Async<bool> first_looks() {
  auto& p = parked_waits();
  for (;;) {
    std::vector<ParkedWait> fresh;
    {
      std::lock_guard lk(p.mu);
      fresh = std::exchange(p.fresh, {});
      if (fresh.empty()) {
        p.looking_first = false;
        co_return true;
      }
    }
    const auto names = seats_waited_on(fresh);
    auto looking = look_at_seats(names);
    const auto looked = co_await std::move(looking);
    auto over = take_ended(fresh, names, looked, clock::monotonic_ms());
    for (auto& w : fresh) park_wait(std::move(w));
    hand_ends(std::move(over));
  }
}

// A wait after its first look: parked on its interval's beat.
void park_wait(ParkedWait w) {
  auto& p = parked_waits();
  const auto poll_ms = w.poll_ms;
  bool start = false;
  {
    std::lock_guard lk(p.mu);
    auto& beat = p.by_poll[poll_ms];
    beat.waits.push_back(std::move(w));
    start = !std::exchange(beat.beating, true);
  }
  if (start)
    wait_beats(poll_ms).start([poll_ms](std::optional<bool>, std::exception_ptr error) {
      if (!error) return;
      std::vector<ParkedWait> waits;
      {
        auto& p = parked_waits();
        std::lock_guard lk(p.mu);
        if (auto it = p.by_poll.find(poll_ms); it != p.by_poll.end()) {
          waits = std::move(it->second.waits);
          p.by_poll.erase(it);
        }
      }
      fail_waits(std::move(waits), error);
    });
}

// A new wait: it joins the next first look.
void start_wait(ParkedWait w) {
  auto& p = parked_waits();
  bool start = false;
  {
    std::lock_guard lk(p.mu);
    p.fresh.push_back(std::move(w));
    start = !std::exchange(p.looking_first, true);
  }
  if (start)
    first_looks().start([](std::optional<bool>, std::exception_ptr error) {
      if (!error) return;
      std::vector<ParkedWait> waits;
      {
        auto& p = parked_waits();
        std::lock_guard lk(p.mu);
        waits = std::exchange(p.fresh, {});
        p.looking_first = false;
      }
      fail_waits(std::move(waits), error);
    });
}

}  // namespace

WaitLooks wait_looks() {
  auto& p = parked_waits();
  WaitLooks counts;
  counts.looks = p.looks.load();
  std::lock_guard lk(p.mu);
  for (const auto& [poll, beat] : p.by_poll) counts.parked += beat.waits.size();
  return counts;
}

api::Async<Answer> wait_for_agent(std::string name, std::vector<std::string> until, std::uint64_t timeout_ms,
                                  Abandoned gone, milliseconds poll) {
  api::Later<WaitEnd> ended;
  start_wait(ParkedWait{name, std::move(until), deadline_after(timeout_ms), timeout_ms,
                        std::max<std::int64_t>(poll.count(), 1), std::move(gone), ended});
  // Its first look or a beat always hands an end over: no deadline of the
  // wait's own.
  auto ending = ended.wait(milliseconds::max());
  auto got = co_await ending;
  if (!got) throw std::runtime_error("the wait on '" + name + "' was dropped");
  if (!*got) throw std::runtime_error(got->error());
  co_return std::move(**got);
}

api::Async<Answer> type_brief(SeatEntry seat, std::string text, Abandoned gone, BriefTimings t) {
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
  auto typing = type_brief(std::move(*seat), std::move(text), gone, t);
  auto typed = co_await std::move(typing);
  if (!typed || !wait) co_return typed;
  auto w = wait_options(*wait, default_timeout_ms);
  auto waiting = wait_for_agent(std::move(name), std::move(w.until), w.timeout_ms, gone);
  co_return co_await std::move(waiting);
}

}  // namespace rez::seats
