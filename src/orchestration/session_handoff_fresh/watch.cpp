/*
 * Decides when a live Claude or Codex seat is handed to a fresh session. Two paths lead there:
 * watch_pass measures each seat's context against its threshold, and precompact_answer blocks an
 * automatic compaction and leaves a request that a later watch_pass takes up. The requests are
 * kept in one mutex-guarded set in memory, separate from the running, handed-off and failed marks
 * that both paths also consult. A measurement goes from the transcript's tail to a token count and
 * then to a percent. Once a key is claimed, the work itself passes to start_claimed_handoff.
 */
#include "orchestration/session_handoff_fresh/watch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "files/tail_scan/tail_scan.hpp"
#include "seats/claude_sessions/claude_sessions.hpp"
#include "terminals/hook_channel/registry.hpp"
#include "orchestration/session_handoff_fresh/codex.hpp"
#include "orchestration/session_handoff_fresh/keys.hpp"
#include "orchestration/session_handoff_fresh/lead_watch.hpp"
#include "orchestration/session_handoff_fresh/run.hpp"
#include "seats/handoff_settings/settings.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "control/state/state.hpp"
#include "project/config/store.hpp"
#include "service/logs/logs.hpp"
#include "terminals/pty/pty.hpp"

namespace rez::session_handoff_fresh {

namespace fs = std::filesystem;

// Any value that does not parse, or is too small, gives the default rather than the nearest valid
// value: "150" becomes 15000, not 200.
std::chrono::milliseconds poll_interval(const char* value) {
  constexpr std::chrono::milliseconds kDefault{15000};
  if (!value) return kDefault;
  std::string_view v = value;
  if (v.starts_with('+')) v.remove_prefix(1);
  // At most 18 digits keeps the number below 10^18, so neither the sum below nor the conversion to
  // milliseconds can overflow. A lone "+" is empty by now.
  if (v.empty() || v.size() > 18) return kDefault;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefault;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n < 200) return kDefault;
  return std::chrono::milliseconds(n);
}

// 3000 gives 600; 500 gives 100, raised to 200; the default 15000 gives 3000, lowered to 2000.
std::chrono::milliseconds poll_step(std::chrono::milliseconds interval) {
  return std::clamp(interval / 5, std::chrono::milliseconds(200), std::chrono::milliseconds(2000));
}

std::optional<std::string> read_tail(const fs::path& path) {
  auto tail = filesys::read_tail_lines(path, 524288, false);
  if (!tail) return std::nullopt;
  return text::lossy_utf8(*tail);
}

namespace {

// Takes null and non-objects, so a lookup needs no check before it. The result points into v and
// must not outlive it.
const json::Value* at(const json::Value* v, std::string_view k) { return v && v->is_object() ? v->find(k) : nullptr; }

}  // namespace

std::optional<ContextUsage> claude_usage(std::string_view tail) {
  auto tokens = tail_scan::claude_context_usage(tail);
  if (!tokens) return std::nullopt;
  return ContextUsage{*tokens, std::nullopt};
}

std::optional<ContextUsage> codex_usage(std::string_view tail) {
  auto used = tail_scan::codex_context_usage(tail);
  if (!used) return std::nullopt;
  return ContextUsage{used->first, used->second};
}

// Tries the sources in order: the transcript path the hooks reported, the session index, and for
// Codex alone a search by folder. The first path found is final: if that file cannot be read or
// holds no usage, the next source is not tried.
std::optional<ContextUsage> read_context_usage(const seats::SeatEntry& seat) {
  const bool known = seat.session_id && !seat.session_id->empty();
  std::optional<fs::path> file;
  if (known) {
    if (auto h = hooks::latest_for_session(*seat.session_id); h && h->transcript_path && !h->transcript_path->empty())
      file = *h->transcript_path;
    if (!file)
      if (auto row = claude_sessions::find_session(*seat.session_id)) file = row->file_path;
  }
  // A Codex seat whose session nobody reported: the rollout written in its
  // folder since its terminal started.
  if (!file && seat.agent == "codex") {
    const auto t = pty::terminal_info(seat.terminal_id);
    file = find_codex_rollout_default(seat.terminal_id, seat.cwd, t ? t->started_at : 0);
  }
  if (!file) return std::nullopt;
  auto tail = read_tail(*file);
  if (!tail) return std::nullopt;
  // Any agent other than Codex is read as Claude here; watch_pass lets only these two through.
  return seat.agent == "codex" ? codex_usage(*tail) : claude_usage(*tail);
}

// The result may exceed 100. A window of 0 counts as 1 to avoid dividing by zero, so 50 tokens
// then give 5000 percent.
double context_percent(const ContextUsage& u, std::uint64_t window) {
  std::uint64_t w = window;
  if (u.window && *u.window != 0) w = std::min(w, *u.window);
  if (w == 0) w = 1;
  return static_cast<double>(u.tokens) * 100.0 / static_cast<double>(w);
}

bool is_agent_session(const HandoffSeat& s) {
  if (s.seat.name.starts_with("orc-")) return true;
  return is_managed(s);
}

namespace {

// The transparent comparator lets the set be searched with a string_view without building a
// string.
struct Requests {
  std::mutex m;
  std::set<std::string, std::less<>> keys;
};
// Allocated once and never freed, so a thread still running at process exit does not find the
// mutex destroyed.
Requests& precompact_requests() {
  static Requests* r = new Requests();
  return *r;
}
}  // namespace

bool has_precompact_request(std::string_view k) {
  auto& r = precompact_requests();
  std::lock_guard lk(r.m);
  return r.keys.contains(k);
}
void drop_precompact_request(std::string_view k) {
  auto& r = precompact_requests();
  std::lock_guard lk(r.m);
  if (auto it = r.keys.find(k); it != r.keys.end()) r.keys.erase(it);
}

namespace {

bool add_request(std::string_view k) {
  auto& r = precompact_requests();
  std::lock_guard lk(r.m);
  return r.keys.emplace(k).second;
}

HandoffMode mode_for(const HandoffSettings& s, const HandoffSeat& seat) {
  return is_agent_session(seat) ? s.agents : s.people;
}

}  // namespace

// Each early return lets the compaction go ahead, so a workspace that does not load or a session
// without a live seat never blocks an agent. The checks on the body come first, before the
// workspace is read.
std::optional<json::Value> precompact_answer(const fs::path& root, const json::Value& body) {
  const json::Value* event = at(&body, "hook_event_name");
  if (!event || !event->is_string() || event->as_string() != "PreCompact") return std::nullopt;
  // Only an explicit "manual" is let through; a missing trigger, or one that is not a string,
  // counts as automatic.
  if (const json::Value* t = at(&body, "trigger"); t && t->is_string() && t->as_string() == "manual")
    return std::nullopt;
  const json::Value* sid = at(&body, "session_id");
  if (!sid || !sid->is_string() || sid->as_string().empty()) return std::nullopt;
  const std::string& session = sid->as_string();
  auto w = config::load_workspace(config::store_for(root));
  if (!w) return std::nullopt;
  const HandoffSettings settings = settings_of(w->ai.handoff);
  if (!settings.pre_compact) return std::nullopt;
  // A request the watch has already taken up is running, no longer pending:
  // either way this compaction is not blocked a second time.
  if (was_handed_off(session) || is_running(session) || has_precompact_request(session)) return std::nullopt;
  auto seat = seats::find_by_session(session);
  // The watch skips seats whose terminal is dead, so a request for one would stay pending with
  // nobody to act on it.
  if (!seat || !seats::terminal_alive(*seat)) return std::nullopt;
  if (mode_for(settings, capture_seat(*seat)) != HandoffMode::Auto) return std::nullopt;
  // Stored under the session id the hook sent, while watch_pass looks it up by session_key: the
  // two must agree for the request to be found.
  add_request(session);
  json::Object o;
  o.push_back("decision", "block");
  o.push_back("reason", "REZ hands this session to a fresh one instead of compacting it.");
  return json::Value(std::move(o));
}

bool is_handing_off(const seats::SeatEntry& seat) {
  const std::string key = session_key(seat);
  return is_running(key) || has_precompact_request(key);
}

void watch_pass(const std::shared_ptr<state::ControlPlaneState>& st, std::chrono::milliseconds step) {
  auto w = config::load_workspace(config::store_for(st->root));
  if (!w) return;
  const HandoffSettings settings = settings_of(w->ai.handoff);
  // Leads first: their seats are never handed off as plain seats.
  const auto leads = lead_pass(st, settings, step);
  for (const auto& entry : seats::list_entries()) {
    if (entry.agent != "claude" && entry.agent != "codex") continue;
    if (!seats::terminal_alive(entry)) continue;
    const std::string key = session_key(entry);
    // has_failed has to be asked here because claim accepts a failed key again; without it a
    // failing seat would be tried anew on each pass.
    if (leads.contains(key) || is_running(key) || was_handed_off(key) || has_failed(key)) continue;
    HandoffSeat old = capture_seat(entry);
    if (mode_for(settings, old) != HandoffMode::Auto) continue;
    const bool asked = has_precompact_request(key);
    std::optional<double> percent;
    // Without a reading the percent stays empty, and then only a pre-compact request can start the
    // hand-off.
    if (auto u = read_context_usage(entry)) percent = context_percent(*u, settings.window);
    const std::optional<std::string> tier = old.meta ? old.meta->tier : std::nullopt;
    const double threshold = threshold_for_tier(settings, tier);
    if (!asked && !(percent && *percent >= threshold)) continue;
    const auto state = seats::classify_state(entry).state;
    // A busy seat is left for a later pass. Its request has not been dropped yet, so it is not
    // lost.
    if (state != seats::SeatState::Idle && state != seats::SeatState::Done) continue;
    // The is_running check above only saves work; this claim is what stops two callers from
    // starting the same key.
    if (claim(key) != Claim::Claimed) continue;
    // Dropped after the claim, so that the key is at each moment either pending or running. In the
    // other order a hook arriving in between could block the compaction again.
    drop_precompact_request(key);
    HandoffRequest req;
    req.percent = percent;
    req.reason = asked ? "precompact" : "threshold";
    req.wait = std::chrono::seconds(settings.wait_secs);
    req.poll = step;
    // Nothing here finishes the key, so its claim passes on with this call.
    start_claimed_handoff(st, std::move(req), std::move(old), key, "handoff");
  }
}

}  // namespace rez::session_handoff_fresh
