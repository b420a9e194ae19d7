/*
 * Watches the leads of all projects and starts a hand-off when a lead's context is full enough.
 * lead_pass is the round: it ends retired leads, looks at the live seat, lets lead_baseline record
 * where this holding began, and acts on lead_decision. The lease's `since` value marks one
 * holding, so turns, baselines and notices of an earlier one do not count for the next. What is
 * learned about a holding is stored in the lease; which notices are under way is kept only in this
 * process.
 */
#include "orchestration/session_handoff_fresh/lead_watch.hpp"
#include "orchestration/session_handoff_fresh/tab.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "terminals/hook_channel/registry.hpp"
#include "seats/recorder/recorder.hpp"
#include "seats/seats/end.hpp"
#include "seats/seats/seats.hpp"
#include "seats/seats/typing.hpp"
#include "orchestration/session_handoff_fresh/catalog.hpp"
#include "orchestration/session_handoff_fresh/keys.hpp"
#include "orchestration/session_handoff_fresh/run.hpp"
#include "seats/handoff_settings/settings.hpp"
#include "orchestration/session_handoff_fresh/texts.hpp"
#include "orchestration/session_handoff_fresh/watch.hpp"
#include "base/time/time.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "v2/project_records/ids.hpp"
#include "service/logs/logs.hpp"
#include "terminals/pty/pty.hpp"

namespace rez::session_handoff_fresh {

namespace fs = std::filesystem;
using lead_lease::StartHow;
using seat_grants::Who;

// The percentage at which a lead is relayed even if it started high: at least 15 points above the
// threshold, capped at 90, but not below the threshold itself. With a growth of 10, threshold 60
// gives 75, threshold 80 gives 90 and threshold 95 stays 95.
double relay_point(const HandoffSettings& s, double threshold) {
  const double c = std::min(threshold + std::max<double>(s.lead_min_growth, 15), 90.0);
  return std::max(c, threshold);
}

// A pure decision, tested in order: missing or too early, started over the threshold, past the
// relay point, too little growth, then the plain threshold. An unknown age does not hold a
// hand-off back.
LeadDecision lead_decision(const HandoffSettings& s, double threshold, std::optional<double> percent,
                           const std::optional<lead_lease::Start>& baseline, std::optional<std::int64_t> age_secs) {
  if (!percent) return LeadDecision::Nothing;
  if (age_secs && *age_secs < static_cast<std::int64_t>(s.lead_min_secs)) return LeadDecision::Nothing;
  const double p = *percent;
  const double c = relay_point(s, threshold);
  // A lead that was already over the threshold after its first turn would otherwise be relayed
  // again and again. With threshold 60, growth 10 and a baseline of 65, a reading of 70 gives one
  // notice, then nothing until 75.
  if (baseline && baseline->how == StartHow::Turn && baseline->percent >= threshold) {
    if (p >= c) return LeadDecision::HandOff;
    return baseline->noticed ? LeadDecision::Nothing : LeadDecision::StartNotice;
  }
  if (p >= c) return LeadDecision::HandOff;
  // A growth setting of 0 turns this test off, and then no baseline is needed.
  if (s.lead_min_growth != 0) {
    if (!baseline) return LeadDecision::Nothing;
    // With a baseline of 50 and a growth of 10, 58 is too early and 60 passes. A Late baseline was
    // read long after the start and says little about growth, so it is not held to this.
    if (baseline->how != StartHow::Late && baseline->percent + s.lead_min_growth > p) return LeadDecision::Nothing;
  }
  // The margin makes the hand-off come early: threshold 60 with margin 5 fires at 55. The floor of
  // 1 keeps a margin larger than the threshold from firing at 0.
  return p >= std::max(threshold - s.lead_margin, 1.0) ? LeadDecision::HandOff : LeadDecision::Nothing;
}

namespace {

std::string whole(double v) { return std::to_string(static_cast<long long>(std::llround(v))); }

std::string_view how_word(StartHow h) {
  switch (h) {
    case StartHow::Turn: return "Turn";
    case StartHow::Time: return "Time";
    case StartHow::Late: return "Late";
  }
  return "Turn";
}

}  // namespace

// Reads the lease, decides whether this look shows the first turn or can serve as the baseline,
// and writes only if there is something new. On a failed read or write it returns what it knows,
// and a later pass can try again.
BaselineRead lead_baseline(const fs::path& root, std::string_view project, const Who& holder, const LeadLook& look,
                           std::uint64_t lead_min_secs, std::int64_t now_ms) {
  BaselineRead out;
  auto lease = lead_lease::read_lease(root, project);
  if (!lease) return out;
  const std::string since = lease->since;
  const auto since_ms = time::parse_rfc3339(since);
  // A start in the future, as after a clock change, counts as age 0. An unreadable time leaves the
  // age unset.
  if (since_ms) out.age_secs = std::max<std::int64_t>(0, (now_ms - *since_ms) / 1000);
  // A start left over from an earlier holding has another `since` and is ignored.
  if (lease->start && lease->start->since == since) out.baseline = lease->start;
  const bool noticed = lease->turn && lease->turn->since == since;
  // True once there is a sign that the lead has worked in this holding. A hook event older than
  // the holding does not count, since it belongs to what the session did before it led.
  const bool eligible = noticed || look.busy ||
                        (look.hook_state && *look.hook_state >= 1 && *look.hook_state <= 5 &&
                         (!since_ms || (look.hook_ms && *look.hook_ms >= *since_ms)));
  std::optional<StartHow> read_by;
  if (!out.baseline && look.percent) {
    // Late goes first: if no turn was noted and the minimum time plus 300 s has passed, the
    // reading is no longer a true start. With a minimum of 600 s that is from 900 s on. Turn is a
    // reading at rest after work; Time is for a lead that is not at rest once the minimum has
    // passed.
    if (!noticed && (!out.age_secs || *out.age_secs >= static_cast<std::int64_t>(lead_min_secs) + 300))
      read_by = StartHow::Late;
    else if (eligible && look.idle_now)
      read_by = StartHow::Turn;
    else if (eligible && out.age_secs && *out.age_secs >= static_cast<std::int64_t>(lead_min_secs))
      read_by = StartHow::Time;
  }
  const bool note = eligible && !noticed;
  // Most looks find nothing new and end here without touching the lease file.
  if (!note && !read_by) return out;
  const std::string at = time::now_rfc3339();
  std::optional<lead_lease::Start> written;
  auto updated = lead_lease::update(root, project, [&](lead_lease::Lease& l, std::vector<lead_lease::Retired>&) -> Status {
    // The lease was read outside this update, so it is compared again: if the lead changed hands
    // in between, the reading belongs to someone else and nothing is stored.
    if (l.since != since || !l.holder || !seat_grants::same_caller(*l.holder, holder)) return {};
    if (note && !(l.turn && l.turn->since == since)) l.turn = lead_lease::Seen{since, look.percent, at};
    // A baseline stored meanwhile is kept, so the first one stands for the whole holding.
    if (read_by && !(l.start && l.start->since == since)) {
      l.start = lead_lease::Start{since, *look.percent, at, *read_by, false};
      written = l.start;
    }
    return {};
  });
  if (!updated) {
    logs::warn("lead", updated.error().message);
    return out;
  }
  if (written) {
    logs::info_with_details("lead", std::string(project) + ": the lead starts at " + whole(written->percent) +
                                        "% (its baseline, read by " + std::string(how_word(written->how)) + ")");
    // The caller can decide on the new baseline in the same pass.
    out.baseline = written;
  }
  return out;
}

// A project counts if its folder name is a valid id, it has a lead.json and its lease names a
// holder. A directory error ends the walk and returns what was found so far.
std::vector<std::pair<std::string, Who>> lead_projects(const fs::path& root) {
  std::vector<std::pair<std::string, Who>> out;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!project::validate_id(name)) continue;
    std::error_code e;
    if (!fs::is_regular_file(it->path() / ".rez" / "lead.json", e)) continue;
    auto lease = lead_lease::read_lease(root, name);
    if (lease && lease->holder) out.emplace_back(name, *lease->holder);
  }
  return out;
}

namespace {

// The newest catalog entry of that hand-off: its document.
std::optional<std::string> handoff_document(const std::vector<json::Value>& recent, std::string_view project,
                                            std::string_view from, std::string_view to) {
  // A missing field, or one that is not a string, reads as empty, so an incomplete entry needs no
  // special case.
  auto text = [](const json::Value* v, std::string_view k) -> std::string {
    const json::Value* x = v && v->is_object() ? v->find(k) : nullptr;
    return x && x->is_string() ? x->as_string() : std::string();
  };
  for (const auto& e : recent) {
    if (text(&e, "project") != project) continue;
    if (text(e.find("from"), "seat") != from || text(e.find("to"), "seat") != to) continue;
    const std::string doc = text(&e, "handoff");
    // An entry without a document is passed over in favour of an older one that has it.
    if (!doc.empty()) return doc;
  }
  return std::nullopt;
}

}  // namespace

// Without a live seat there is no session key to look up, so nothing is cleared.
void clear_handoff_marks(const Who& holder, std::string_view project) {
  const auto seat = lead_entry(holder, project);
  if (!seat) return;
  forget_handed_off(session_key(*seat));
}

// Ends the sessions of former leads and returns their labels. Each must pass every identity check;
// one that does not is skipped without a mark, so a later pass looks at it again.
std::vector<std::string> end_retired_leads(const fs::path& root, std::string_view project, const Who& holder) {
  std::vector<std::string> out;
  auto lease = lead_lease::read_lease(root, project);
  // The holder passed in comes from an earlier read, so it must still match the lease as it is
  // now.
  if (!lease || !lease->holder || !seat_grants::same_caller(*lease->holder, holder)) return out;
  // The successor has taken over only once it runs and the lease has its
  // session: before that the old lead may still be told it leads again.
  const Who current = *lease->holder;
  if (!current.seat || !current.session || !seats::is_live(*current.seat)) return out;
  auto list = lead_lease::retired_list(root, project);
  if (!list || list->empty()) return out;
  // A lead retired in favour of this holder ends only once the holder's
  // start of this holding is recorded; one retired earlier ends now.
  std::optional<std::vector<json::Value>> recent;  // read once a lead is to end
  for (const auto& r : lead_lease::retired_to_end(*lease, *list)) {
    if (!r.who.seat && !r.who.tab) continue;
    // The hand-off is still at work on this seat; it is left for a later pass.
    if (r.who.seat && lead_lease::is_handing_off(*r.who.seat)) continue;
    const std::string key = lead_lease::retired_key(project, r);
    if (lead_lease::is_ended(key)) continue;
    recorder::EndReason why;
    why.kind = recorder::EndReason::Kind::Retired;
    why.successor = r.successor;
    if (r.who.seat) {
      // The registered seat of that name must be the retired run, not a new
      // seat that took the name since.
      auto entry = seats::find_entry(*r.who.seat);
      if (!entry) continue;
      // Sessions are compared only when both sides know theirs; a recorded terminal must match
      // exactly.
      if (r.who.session && entry->session_id && *entry->session_id != *r.who.session) continue;
      if (r.who.terminal && entry->terminal_id != *r.who.terminal) continue;
      if (!recent) recent = catalog_recent(root, 200);
      why.ledger = handoff_document(*recent, project, *r.who.seat, r.successor);
      // If the seat could not be ended it is not marked, so the next pass tries again.
      if (!seats::end_seat(*r.who.seat, why)) continue;
    } else {
      // A person's tab held the lead: the terminal that still runs in that
      // tab ends with a record of its run, when it is the retired one.
      auto tab = tab_terminal(*r.who.tab, std::string(project));
      if (!tab) continue;
      if (r.who.terminal && tab->terminal_id != *r.who.terminal) continue;
      if (r.who.session && tab->session_id && *tab->session_id != *r.who.session) continue;
      if (!recent) recent = catalog_recent(root, 200);
      why.ledger = handoff_document(*recent, project, tab->name, r.successor);
      // The record is built before the terminal is closed, because it takes in the terminal's
      // information.
      auto run = recorder::build(tab->name, tab->agent, *r.who.tab, tab->cwd,
                                 tab->session_id ? tab->session_id : r.who.session, std::string(project),
                                 pty::terminal_info(tab->terminal_id), why);
      (void)recorder::record_run(run);
      pty::close_terminal(tab->terminal_id);
    }
    // Reached only after the session was ended; from now on the check at the top of the loop skips
    // this lead.
    lead_lease::mark_ended(key);
    const std::string label = seat_grants::caller_label(r.who);
    logs::info_with_details("lead", std::string(project) + ": the retired lead " + label + " is ended (" +
                                        r.successor + " has taken over); its record is in Agent history");
    out.push_back(label);
  }
  return out;
}

namespace {

// Holds one key per notice, made of the session key and the holding's `since`, so a new holding
// gets its own notice.
struct Notices {
  std::mutex m;
  std::set<std::string, std::less<>> keys;
};
Notices& start_notices() {
  static auto* n = new Notices();
  return *n;
}
// True only for the caller that added the key; the others must not type the notice.
bool add_notice(const std::string& key) {
  auto& n = start_notices();
  std::lock_guard lk(n.m);
  return n.keys.insert(key).second;
}
void drop_notice(const std::string& key) {
  auto& n = start_notices();
  std::lock_guard lk(n.m);
  n.keys.erase(key);
}

// Types the start notice; the baseline is then marked told. A notice that
// was not typed is given again a minute later.
api::Async<int> start_notice_task(fs::path root, seats::SeatEntry seat, std::string project, std::string tenure,
                                  std::string text, std::string key) {
  // The arguments are held by value, as the task outlives the pass that started it.
  auto typing = seats::type_brief(seat, text);
  auto typed = co_await typing;
  if (typed) {
    auto marking = api::on_pool([root, project, tenure] {
      auto u = lead_lease::update(root, project, [&](lead_lease::Lease& l, std::vector<lead_lease::Retired>&) -> Status {
        // Typing takes time, so the mark is set only if the lease still has the start this notice
        // was about.
        if (l.start && l.start->since == tenure) l.start->noticed = true;
        return {};
      });
      // The key stays in the set after typing, so even when this mark fails the notice is not
      // typed twice by this process.
      if (!u) logs::warn("lead", project + ": the start notice was typed but not marked told: " + u.error().message);
    });
    (void)co_await marking;
    co_return 0;
  }
  logs::info_with_details("lead", "the start notice was not typed (tried again in a minute): " + typed.error());
  // The key is kept during the pause, which is what keeps passes from trying sooner.
  auto sleeping = pause(std::chrono::seconds(60));
  (void)co_await sleeping;
  drop_notice(key);
  co_return 0;
}

// The live seat that holds the lease: by its seat name, else its terminal,
// else the seat whose terminal has the holder's tab in this project.
std::optional<seats::SeatEntry> lead_seat(const Who& holder, std::string_view project) {
  return lead_entry(holder, project);
}

bool settled(seats::SeatState s) { return s == seats::SeatState::Idle || s == seats::SeatState::Done; }

}  // namespace

// One round over all leads. It returns the session key of each lead with a live seat, including
// those it leaves alone. `step` is not a pause here; it becomes the poll interval of the hand-offs
// started.
std::set<std::string, std::less<>> lead_pass(const std::shared_ptr<state::ControlPlaneState>& st,
                                             const HandoffSettings& settings, std::chrono::milliseconds step) {
  std::set<std::string, std::less<>> keys;
  const fs::path root = st->root;
  for (const auto& [project, holder] : lead_projects(root)) {
    (void)end_retired_leads(root, project, holder);
    auto entry = lead_seat(holder, project);
    if (!entry) continue;
    const std::string key = session_key(*entry);
    // Added before the tests below, so a lead that is running, failed or switched off is in the
    // result too.
    keys.insert(key);
    // claim would accept a failed key, so the failed test here is what stops the watch from
    // retrying in every round.
    if (is_running(key) || was_handed_off(key) || has_failed(key)) continue;
    HandoffSeat old = capture_seat(*entry);
    const HandoffMode mode = is_agent_session(old) ? settings.agents : settings.people;
    if (mode == HandoffMode::Off) continue;
    const bool asked = has_precompact_request(key);
    // The first of two readings of the state; the hook and the context usage are read before the
    // second.
    const auto first = seats::classify_state(*entry).state;
    LeadLook look;
    if (entry->session_id)
      if (auto h = hooks::latest_for_session(*entry->session_id)) {
        look.hook_state = static_cast<int>(h->status);
        look.hook_ms = h->updated_at;
      }
    if (auto u = read_context_usage(*entry)) look.percent = context_percent(*u, settings.window);
    const std::optional<std::string> tier = old.meta ? old.meta->tier : std::nullopt;
    const double threshold = threshold_for_tier(settings, tier);
    std::optional<std::string> reason;
    if (asked) {
      // Only Auto acts on a PreCompact request. In other modes it is dropped, so that it does not
      // count again next round.
      if (mode != HandoffMode::Auto) {
        drop_precompact_request(key);
        continue;
      }
      // The request skips the baseline and the decision, so it leads to a hand-off even when the
      // percentage is unknown.
      reason = "precompact";
    } else {
      // Both readings must be at rest, so a lead that just paused between two steps is less likely
      // to be taken for idle.
      look.idle_now = settled(first) && settled(seats::classify_state(*entry).state);
      look.busy = first == seats::SeatState::Working || first == seats::SeatState::Blocked;
      const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      const BaselineRead b = lead_baseline(root, project, holder, look, settings.lead_min_secs, now_ms);
      switch (lead_decision(settings, threshold, look.percent, b.baseline, b.age_secs)) {
        // These continues go to the next project, not just out of the switch.
        case LeadDecision::Nothing: continue;
        case LeadDecision::HandOff:
          reason = "lead-drain";
          break;
        case LeadDecision::StartNotice: {
          const std::string notice_key = key + "@" + b.baseline->since;
          // The baseline is marked told only after typing, so until then this key keeps later
          // rounds from starting a second notice.
          if (!add_notice(notice_key)) continue;
          const double c = relay_point(settings, threshold);
          logs::warn("lead", key + ": the lead starts at " + whole(b.baseline->percent) + "%, at or over its threshold " +
                                 whole(threshold) + "%: relayed only at " + whole(c) + "%");
          std::move(start_notice_task(root, *entry, project, b.baseline->since,
                                      start_notice_text(project, b.baseline->percent, threshold, c), notice_key))
              .start([](std::optional<int>, std::exception_ptr e) {
                // Nobody awaits this task, so an exception would go unseen without this callback.
                if (e) logs::panic("lead start notice", e);
              });
          continue;
        }
      }
    }
    // Claimed before the request is dropped, so a PreCompact in between sees
    // the hand-off running and is not blocked twice.
    if (claim(key) != Claim::Claimed) continue;
    drop_precompact_request(key);
    HandoffRequest req;
    req.percent = look.percent;
    req.reason = *reason;
    req.wait = std::chrono::seconds(settings.lead_wait_secs);
    req.poll = step;
    LeadPart lead;
    lead.threshold = threshold;
    lead.project = project;
    lead.holder = holder;
    // In other modes lead_document gives up on a silent lead and leaves the cut to the person.
    lead.write_if_silent = mode == HandoffMode::Auto;
    req.lead = std::move(lead);
    // The key is already claimed, so the run takes it over as it is and must not claim it again.
    start_claimed_handoff(st, std::move(req), std::move(old), key, "lead");
  }
  return keys;
}

}  // namespace rez::session_handoff_fresh
