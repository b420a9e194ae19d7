/*
 * Runs automations: each tick finds what is due, passes it through one admission path and records
 * the outcome in a ledger. Schedules and queued events meet in start_run(), which skips, queues or
 * starts a run; a started run works on its own thread and ends in finished(), which lets a queued
 * one go. A run whose work continues elsewhere moves from going_ to waiting_ and is polled by
 * later ticks, which also carry out the answers given in the Inbox. Ticks, run threads and
 * cancel() share these maps under mu_, which is released before an action or the Inbox is called.
 */
#include "automations/engine/engine.hpp"

#include <algorithm>
#include <thread>

#include "automations/automation_spec.hpp"
#include "automations/guard.hpp"
#include "automations/precheck/precheck.hpp"
#include "automations/schedule/schedule.hpp"
#include "automations/texts.hpp"
#include "project/project_store/project.hpp"
#include "base/time/time.hpp"
#include "base/json/write.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::automation_engine {

namespace sdb = store::store_db;
using automations::AutomationEntry;
using ledger::RunStatus;

namespace {

// One table holds a single row, forced to id 1, with the time of the last finished tick. The other
// has a row for each started run, from which cooldown and daily cap are worked out. Existing
// tables are left alone, so open() can run this text every time.
constexpr std::string_view kEngineSchema = R"(
CREATE TABLE IF NOT EXISTS automation_engine (id INTEGER PRIMARY KEY CHECK (id = 1), alive_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS automation_starts (run_id TEXT PRIMARY KEY, automation_id TEXT NOT NULL,
  started_ms INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS automation_starts_by_automation ON automation_starts(automation_id, started_ms);
)";
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kKeepStartsMs = 7 * kDayMs;

std::string text_of(const json::Value* v, std::string fallback = {}) {
  return v && v->is_string() ? v->as_string() : fallback;
}

std::string kind_of(const json::Value& doc, std::string_view member) {
  const json::Value* m = doc.find(member);
  // A missing member gives an empty string, so a test such as kind_of(doc, "trigger") ==
  // "schedule" is simply false.
  return text_of(m ? m->find("kind") : nullptr);
}

// A window of the day with its days as weekday numbers (1 Monday to 7
// Sunday, from numbers or names), sorted, each once; a day that does not
// read is left out.
automations::ActiveHours hours_of(const automation_spec::ActiveHours& w) {
  automations::ActiveHours h;
  h.from = w.from;
  h.to = w.to;
  for (const auto& d : w.days)
    if (auto n = automation_spec::weekday_number(d)) h.days.push_back(*n);
  // unique() drops only equal neighbours, so the sort has to come first: 5, 1, 5 becomes 1, 5, 5
  // and then 1, 5.
  std::sort(h.days.begin(), h.days.end());
  h.days.erase(std::unique(h.days.begin(), h.days.end()), h.days.end());
  return h;
}

automations::GuardInput guard_of(const json::Value& doc) {
  automations::GuardInput g;
  // A document that does not parse gets the default guard; only the action's kind is still read
  // from the raw JSON.
  auto a = automation_spec::parse(doc);
  if (!a) {
    g.action_kind = kind_of(doc, "action");
    return g;
  }
  g.action_kind = a->action.kind;
  // A schedule may carry hours of its own beside the guard's. They stay separate because the
  // schedule's are read in its own zone and the guard's on the local clock.
  if (const auto* s = std::get_if<automation_spec::ScheduleTrigger>(&a->trigger); s && s->active_hours)
    g.schedule_hours = hours_of(*s->active_hours);
  const automation_spec::Guard& guard = a->guard;
  if (guard.active_hours) g.active_hours = hours_of(*guard.active_hours);
  g.concurrency = guard.concurrency == automation_spec::Concurrency::Queue ? "queue" : "skip";
  g.cooldown_sec = guard.cooldown_sec;
  g.max_per_day = guard.max_per_day;
  return g;
}

// The folder a project's automation works in: the one its
// `.rez/automations` folder is in.
std::optional<fs::path> work_folder(const AutomationEntry& e) {
  if (!e.project) return std::nullopt;
  // Three steps up: from /p/.rez/automations/a the parents are /p/.rez/automations, /p/.rez and
  // /p. A file at another depth would give another folder.
  return e.path.parent_path().parent_path().parent_path();
}

// What the ledger records of an outcome.
ledger::RunUpdate update_of(const automations::ActionOutcome& out) {
  ledger::RunUpdate u;
  u.evidence = out.evidence;
  if (!out.links.empty()) {
    std::vector<ledger::RunLink> links;
    for (const auto& l : out.links) links.push_back(ledger::RunLink{l.kind, l.ref, l.label});
    u.links = std::move(links);
  }
  switch (out.kind) {
    case automations::ActionOutcome::Kind::Done:
      // Work can come to its end and still report failure; its summary then serves as the error
      // too, which after_failure() quotes.
      u.status = out.failed ? RunStatus::Failed : RunStatus::Succeeded;
      u.summary = out.summary;
      if (out.failed) u.error = out.summary;
      break;
    case automations::ActionOutcome::Kind::Pending:
      // Waiting means a person has to act, Running that work goes on elsewhere. The difference
      // matters after a restart, when recover() interrupts only the second kind.
      u.status = out.needs_person ? RunStatus::Waiting : RunStatus::Running;
      u.summary = out.summary;
      break;
    case automations::ActionOutcome::Kind::Failed:
      u.status = out.cancelled ? RunStatus::Cancelled : RunStatus::Failed;
      u.error = out.error;
      // With the error "timeout" a failed run reads "failed: timeout"; a cancelled one shows its
      // text without the prefix.
      u.summary = out.cancelled ? out.error : "failed: " + out.error;
      break;
    case automations::ActionOutcome::Kind::Unavailable:
      u.status = RunStatus::Skipped;
      u.reason = ledger::SkipReason::Unavailable;
      u.summary = out.error;
      break;
  }
  return u;
}

// The action object a kind reads, built again from the document's record
// (null members left out); the stored member itself when the document does
// not read as one.
json::Value action_object(const json::Value& doc) {
  if (auto a = automation_spec::parse(doc)) return a->action.object();
  const json::Value* raw = doc.find("action");
  return raw ? *raw : json::Value();
}

std::string run_name(const AutomationEntry& e) {
  return e.document ? text_of(e.document->find("name"), e.id) : e.id;
}

}  // namespace

namespace {
// A hook the composition fills, read as a copy under its lock.
template <class T>
struct Hook {
  std::mutex mu;
  T value;
  // Returning a copy lets the caller use the hook after the lock is gone, so a slow call does not
  // hold up set() and a replaced hook is not pulled away from a call under way.
  T get() {
    std::lock_guard lk(mu);
    return value;
  }
  void set(T v) {
    std::lock_guard lk(mu);
    value = std::move(v);
  }
};
Hook<Inbox> g_inbox;
Inbox inbox() { return g_inbox.get(); }
}  // namespace

void set_inbox(Inbox in) { g_inbox.set(std::move(in)); }

// The id comes back whether the question is new or one the Inbox already held. ask_proposal()
// needs that difference and so calls the hook itself.
Result<std::string> ask_inbox(const fs::path& root, std::string_view project, const InboxQuestion& q) {
  const Inbox in = inbox();
  if (!in.ask) return fail("the Inbox cannot be asked from here");
  auto asked = in.ask(root, project, q);
  if (!asked) return std::unexpected(asked.error());
  return asked->id;
}

namespace {
Hook<CardMaker> g_card_maker;
CardMaker card_maker() { return g_card_maker.get(); }
constexpr std::string_view kCardPrefix = "automation-proposal:";
bool waiting_status(std::string_view s) { return s == "open" || s == "deferred"; }
// The proposer a stored proposal names, without its "agent:".
std::optional<std::string> proposer_of(const json::Value& doc) {
  const json::Value* p = doc.find("proposedBy");
  if (!p || !p->is_string() || p->as_string().empty()) return std::nullopt;
  std::string_view name = p->as_string();
  if (name.starts_with("agent:")) name.remove_prefix(6);
  return std::string(name);
}
}  // namespace

void set_card_maker(CardMaker maker) { g_card_maker.set(std::move(maker)); }

std::optional<std::string> card_automation(std::string_view key) {
  if (!key.starts_with(kCardPrefix)) return std::nullopt;
  key.remove_prefix(kCardPrefix.size());
  // The id ends at the next colon or, without one, at the end: "automation-proposal:nightly:x" and
  // "automation-proposal:nightly" both give "nightly".
  std::string id(key.substr(0, key.find(':')));
  if (!automations::is_valid_id(id)) return std::nullopt;
  return id;
}

InboxAsker engine_asker(const json::Value& doc) {
  InboxAsker a;
  a.agent = proposer_of(doc);
  return a;
}

// Asks about a proposal with one card. A waiting card with the same key is returned as it is,
// cards for other versions of the document are dismissed, and an equal title is made distinct
// before the question goes out. If a later step fails, put_back() reopens the dismissed cards.
Result<AskedCard> ask_proposal(const fs::path& root, const automations::Store& store, const AutomationEntry& entry,
                               const InboxAsker& asker) {
  if (!entry.document) return fail("the proposal is not a valid automation file");
  std::optional<std::string> project = entry.project;
  if (!project && store.projects)
    if (const auto all = store.projects(); !all.empty()) project = all.front().id;
  if (!project) return fail("there is no project to ask in");
  const CardMaker make = card_maker();
  if (!make) return fail("the Inbox cannot be asked from here");
  InboxQuestion card = make(*entry.document, asker.agent, *project);
  card.asker = asker;
  const Inbox in = inbox();
  if (!in.ask) return fail("the Inbox cannot be asked from here");
  std::vector<std::string> dismissed;
  if (in.list) {
    auto listed = in.list(root, *project);
    if (!listed) return std::unexpected(listed.error());
    for (const auto& q : *listed) {
      if (!waiting_status(q.status) || card_automation(q.source) != entry.id) continue;
      // This very document is being asked about already.
      if (q.source == card.key) return AskedCard{*project, q.id};
      // Another version of it: its card gives way to the new one.
      if (in.set_status && in.set_status(root, *project, q.id, "dismissed")) dismissed.push_back(q.id);
    }
  }
  auto put_back = [&] {
    for (const auto& id : dismissed) (void)in.set_status(root, *project, id, "open");
  };
  // Two proposals that read alike are two cards: the second names its
  // automation (the Inbox takes an equal waiting question for the same one).
  const std::string named = " (" + entry.id + ")";
  // Listed again after the dismissals: a card just dismissed no longer waits, so its equal title
  // does not force the longer one on its successor.
  if (in.list) {
    auto listed = in.list(root, *project);
    if (!listed) {
      put_back();
      return std::unexpected(listed.error());
    }
    for (const auto& q : *listed)
      if (waiting_status(q.status) && q.title == card.title) {
        card.title += named;
        break;
      }
  }
  auto asked = in.ask(root, *project, card);
  // An equal open question the Inbox held for another source (one asked
  // meanwhile): once more under the title that names this automation.
  if (asked && asked->existed && asked->source != card.key) {
    card.title += named;
    asked = in.ask(root, *project, card);
  }
  // If the second try also lands on another source's question, returning its id would tie this
  // proposal to an answer meant for the other one, so it is an error.
  if (asked && asked->existed && asked->source != card.key)
    asked = fail("the card of another proposal answered the question; it was not asked again");
  if (!asked) {
    put_back();
    return std::unexpected(asked.error());
  }
  return AskedCard{*project, asked->id};
}

std::string pause_title(std::string_view name, std::uint32_t streak) {
  return "Pause \"" + std::string(name) + "\"? It has failed " + std::to_string(streak) + " times in a row.";
}

std::string unavailable_sentence(std::string_view kind) {
  return "no action of kind " + std::string(kind) + " is built in this version";
}

AutomationEngine::AutomationEngine(Options options, ledger::DbPtr db) : options_(std::move(options)), db_(std::move(db)) {
  // A source asks where a project's files are: its repository folder, else
  // its own folder.
  inbox_->repository_of = [root = options_.root](std::string_view project) -> std::optional<fs::path> {
    return automations::automations_base(root, project);
  };
  inbox_->deploy_targets_of = [root = options_.root](std::string_view project)
      -> Result<std::optional<std::vector<trigger_sources::DeployTargetRef>>> {
    auto meta = project::get_meta(root, project);
    // A project whose record cannot be read gives no list at all, while a readable one without a
    // deploy part gives an empty list. The source that asks can tell the two apart.
    if (!meta) return std::optional<std::vector<trigger_sources::DeployTargetRef>>();
    std::vector<trigger_sources::DeployTargetRef> out;
    if (meta->deploy)
      for (const auto& t : meta->deploy->targets) out.push_back({t.id, t.kind, t.name});
    return std::optional(std::move(out));
  };
}

AutomationEngine::~AutomationEngine() = default;

Result<std::shared_ptr<AutomationEngine>> AutomationEngine::open(Options options) {
  if (!options.now) options.now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  auto db = ledger::open(options.root);
  if (!db) return fail(db.error().message());
  auto st = sdb::write(**db, [](sdb::Conn& c) { return c.exec(kEngineSchema); });
  if (!st) return fail("the automation engine's tables: " + sdb::error_display(st.error()));
  // The engine has to be owned by a shared_ptr, because start_run() and follow_pending() call
  // shared_from_this() to keep it alive for their threads.
  return std::shared_ptr<AutomationEngine>(new AutomationEngine(std::move(options), std::move(*db)));
}

// The time up to which earlier ticks have looked at the schedules. A missing row and a failed read
// both give nothing, and tick() then starts its window at the present.
std::optional<std::int64_t> AutomationEngine::heartbeat() const {
  auto got = sdb::read(*db_, [](sdb::Conn& c) -> sdb::DbResult<std::optional<std::int64_t>> {
    std::optional<std::int64_t> out;
    auto st = sdb::each_row(
        c, "SELECT alive_ms FROM automation_engine WHERE id = 1", [](sdb::Stmt&) {},
        [&](sdb::Stmt& s) { out = s.int64(0); });
    if (!st) return sdb::db_fail(st.error());
    return out;
  });
  return got ? *got : std::nullopt;
}

// The first write inserts the row with id 1 and later ones update it. A failure is only logged;
// after a restart the schedules are then looked at from the older time.
void AutomationEngine::write_heartbeat(std::int64_t now) {
  auto st = sdb::write(*db_, [&](sdb::Conn& c) {
    return sdb::each_row(
        c,
        "INSERT INTO automation_engine (id, alive_ms) VALUES (1, ?1) "
        "ON CONFLICT(id) DO UPDATE SET alive_ms = excluded.alive_ms",
        [&](sdb::Stmt& s) { s.bind(1, now); }, [](sdb::Stmt&) {});
  });
  if (!st) logs::warn("automations", "writing the engine's heartbeat: " + sdb::error_display(st.error()));
}

// The first tick calls this with mu_ held, which is why it uses waiting_, going_ and queued_
// without locking and must not call anything that takes mu_. Runs that can be followed are adopted
// first and only then is the rest marked interrupted; the other way round would end runs whose
// work still goes on.
void AutomationEngine::recover() {
  // Read before this tick writes its own time, or the gap since the last stop would be lost.
  last_tick_ = heartbeat();
  // Starts older than the longest cooldown are let go, but for each
  // automation's last one.
  auto pruned = sdb::write(*db_, [&](sdb::Conn& c) {
    // With today as day 10 the limit is day 3: of starts on days 1 and 2 the second stays as the
    // automation's last, while of starts on days 2 and 9 the first goes. The last one is kept
    // because a cooldown is measured from it.
    return sdb::each_row(
        c,
        "DELETE FROM automation_starts WHERE started_ms < ?1 AND started_ms < (SELECT max(s.started_ms) FROM "
        "automation_starts s WHERE s.automation_id = automation_starts.automation_id)",
        [&](sdb::Stmt& s) { s.bind(1, now() - kKeepStartsMs); }, [](sdb::Stmt&) {});
  });
  if (!pruned) logs::warn("automations", "letting old starts go: " + sdb::error_display(pruned.error()));
  // A run whose work goes on elsewhere (it has a link, and its action can
  // ask after it) is followed again; the others a stop left are interrupted.
  std::int64_t adopted = 0;
  if (auto unfinished = ledger::list_unfinished(*db_)) {
    std::map<std::string, AutomationEntry> entries;
    bool listed = false;
    for (const auto& row : *unfinished) {
      if (row.status == RunStatus::Queued || row.links.empty() || going_.contains(row.id) || waiting_.contains(row.id))
        continue;
      if (!listed) {
        for (auto& e : automations::list_all(options_.store)) entries.emplace(e.id, std::move(e));
        listed = true;
      }
      auto it = entries.find(row.automation_id);
      // A run whose automation is gone or broken, or whose action kind is unknown, is left to the
      // second pass.
      if (it == entries.end() || !it->second.document) continue;
      auto action = automations::action_for(kind_of(*it->second.document, "action"));
      if (!action) continue;
      automations::ActionRun run;
      run.run_id = row.id;
      run.root = options_.root;
      run.trigger_kind = row.trigger_kind;
      run.trigger_by = row.trigger_by;
      run.automation_id = row.automation_id;
      run.project = it->second.project;
      run.folder = work_folder(it->second);
      run.document = *it->second.document;
      run.action = action_object(run.document);
      run.params = row.params;
      run.payload = row.payload;
      // An adopted run has no entry in going_ and so no flag to read; cancel() stops it through
      // cancel_pending() instead.
      run.cancelled = [] { return false; };
      const auto& l = row.links.front();
      waiting_[row.id] = Waiting{it->second, std::move(run), action, automations::Link{l.kind, l.ref, l.label}, false};
      ++adopted;
    }
  }
  std::int64_t left = 0;
  if (auto unfinished = ledger::list_unfinished(*db_))
    for (const auto& row : *unfinished) {
      // A row that waits for a person keeps its state even if nothing here follows it.
      if (row.status != RunStatus::Queued && row.status != RunStatus::Running) continue;
      // What this engine holds itself is not a stop's leftover.
      if (waiting_.contains(row.id) || going_.contains(row.id)) continue;
      if (std::any_of(queued_.begin(), queued_.end(), [&](const auto& q) { return q.second.run_id == row.id; })) continue;
      auto ended = ledger::update(*db_, row.id,
                                  ledger::RunUpdate{.summary = std::string(kInterrupted), .status = RunStatus::Interrupted},
                                  now());
      if (!ended) {
        logs::warn("automations", "marking the runs a stop left going: " + ended.error().message());
        return;
      }
      ++left;
    }
  if (adopted > 0)
    logs::info_with_details("automations", std::to_string(adopted) + " run(s) wait on work elsewhere; they are followed again");
  const std::optional<std::int64_t> n = left;
  if (*n > 0)
    logs::info_with_details("automations", std::to_string(*n) +
                                               " run(s) were left going when REZ stopped; they are marked interrupted");
}

// The order matters. Recovery and the sweep come before new starts. Schedules then look at the
// time since the last tick, answers and polls follow, and the sources are brought in line with the
// list before what they queued is started. The heartbeat is written last: a stop in the middle
// makes the next process look at the same window again, where slot keys keep a taken slot from
// running twice.
void AutomationEngine::tick() {
  bool first = false;
  {
    std::lock_guard lk(mu_);
    if (!recovered_) {
      recovered_ = true;
      recover();
      first = true;
    }
  }
  // Done outside the lock, because the sweep adds its cards through watch(), which takes mu_.
  // Coming before answers(), it lets a card answered while the engine was down be carried out in
  // this tick.
  if (first) sweep_inbox();
  // Read once for the whole tick: this window ends here and the next begins here, so no gap opens
  // between them.
  const std::int64_t at = now();
  std::int64_t window_start = at;
  {
    std::lock_guard lk(mu_);
    if (last_tick_) window_start = *last_tick_;
  }
  const std::vector<AutomationEntry> all = automations::list_all(options_.store);
  schedules(all, window_start, at);
  answers();
  follow_pending();
  // Only automations that are enabled and not held get a source.
  std::vector<AutomationEntry> live;
  for (const auto& e : all) {
    if (!e.document || e.held) continue;
    const json::Value* en = e.document->find("enabled");
    if (en && en->is_bool() && !en->as_bool()) continue;
    live.push_back(e);
  }
  {
    std::lock_guard lk(mu_);
    watched_.clear();
    for (const auto& e : live) watched_.emplace(e.id, e);
  }
  supervisor_->sync(live, inbox_, at);
  pump();
  {
    std::lock_guard lk(mu_);
    last_tick_ = at;
  }
  write_heartbeat(at);
}

namespace {

std::optional<std::int64_t> stamp_of(const json::Value& doc, std::string_view key) {
  const json::Value* v = doc.find(key);
  return v && v->is_string() ? time::parse_rfc3339(v->as_string()) : std::nullopt;
}

// The defaults of the declared parameters: what a run no person started has.
json::Value default_params(const json::Value& doc) {
  // Parameters [{name: days, default: 7}, {name: to}] give {days: 7}: one without a default is
  // left out and not set to null.
  json::Object out;
  if (const json::Value* declared = doc.find("params"); declared && declared->is_array())
    for (const auto& p : declared->as_array()) {
      const json::Value* n = p.find("name");
      const json::Value* d = p.find("default");
      if (n && n->is_string() && d) out.set(n->as_string(), *d);
    }
  return json::Value(std::move(out));
}

}  // namespace

// Expects a valid document, which schedules() has checked. The slot's time is used twice: as text
// in the slot key, by which the ledger refuses a second run for the slot, and as schedule_ms, so
// active hours can be judged at the planned time even when the run is late.
void AutomationEngine::fire(const AutomationEntry& entry, std::int64_t slot, json::Value payload,
                            std::optional<std::string> note) {
  RunRequest r;
  r.trigger_kind = "schedule";
  r.by = "schedule";
  r.params = default_params(*entry.document);
  r.payload = std::move(payload);
  r.note = std::move(note);
  r.slot_key = "slot:" + time::rfc3339_ms_from_unix_ms(slot);
  r.schedule_ms = slot;
  if (auto started = start_run(entry, std::move(r)); !started && started.error().code != "slot_taken")
    logs::warn("automations", "a scheduled run of " + entry.id + " was not taken: " + started.error().sentence);
}

// Turns one window of time into runs. What came due while the engine was away becomes a single
// skipped row, with at most one catch-up run; what is due now is fired slot by slot.
void AutomationEngine::schedules(const std::vector<AutomationEntry>& list, std::int64_t window_start,
                                 std::int64_t at) {
  for (const auto& entry : list) {
    if (!entry.document || entry.held) continue;
    const json::Value& doc = *entry.document;
    const json::Value* trigger = doc.find("trigger");
    if (!trigger || kind_of(doc, "trigger") != "schedule") continue;
    const json::Value* en = doc.find("enabled");
    if (en && en->is_bool() && !en->as_bool()) continue;
    auto compiled = schedule::compile(*trigger, stamp_of(doc, "createdAt").value_or(0));
    if (!compiled) {
      bool first = false;
      {
        std::lock_guard lk(mu_);
        // insert() tells whether the id is new, so an unreadable schedule is logged once per
        // automation and not on every tick.
        first = warned_.insert(entry.id).second;
      }
      if (first) logs::warn("automations", "the schedule of " + entry.id + " cannot be read: " + compiled.error().message);
      const std::string sentence = "the schedule cannot be read on this machine: " + compiled.error().message;
      // Another skipped row is written only if the newest one does not already say the same;
      // otherwise each tick would add one.
      auto last = ledger::latest(*db_, entry.id);
      if (last && *last && (*last)->status == RunStatus::Skipped && (*last)->summary == sentence) continue;
      RunRequest r;
      r.trigger_kind = "schedule";
      r.by = "schedule";
      (void)skip(entry, r, ledger::SkipReason::Unavailable, sentence);
      continue;
    }
    // An edit moves the start forward: with the last tick at 10:00, an update at 10:20 and the
    // present at 10:30, only 10:20 to 10:30 is looked at. A changed schedule does not run for
    // times before its change.
    const std::int64_t from = std::max(window_start, stamp_of(doc, "updatedAt").value_or(window_start));
    const bool skip_missed = text_of(trigger->find("missed"), "run_once") == "skip";
    std::uint32_t grace = 720;
    if (const json::Value* g = trigger->find("graceMinutes"); g && g->kind() == json::Kind::Uint) grace = static_cast<std::uint32_t>(g->as_uint());
    const schedule::Window w = schedule::window(*compiled, from, at, skip_missed, grace);
    if (w.missed) {
      const std::string first = time::rfc3339_ms_from_unix_ms(w.missed->first);
      const std::string last = time::rfc3339_ms_from_unix_ms(w.missed->last);
      std::string message = w.missed->count == 1
                                ? "REZ was not running when the run of " + last + " was due."
                                : "REZ was not running for " + std::to_string(w.missed->count) + " runs, from " + first +
                                      " to " + last + ".";
      if (skip_missed)
        message += " This schedule skips what it missed (missed: skip).";
      else if (w.run_once)
        message += " One catch-up run follows.";
      else
        message += " The newest was over " + std::to_string(grace) + " minutes ago, so it is not caught up.";
      ledger::NewRun n;
      n.automation_id = entry.id;
      n.automation_name = run_name(entry);
      n.project = entry.project;
      n.trigger_kind = "schedule";
      n.trigger_by = "schedule";
      n.params = default_params(doc);
      n.started_ms = at;
      n.status = RunStatus::Skipped;
      n.reason = ledger::SkipReason::Missed;
      n.summary = message;
      // Keyed by the newest missed slot, so the same gap seen again adds no second row: insert()
      // then gives an empty value, which is not an error here.
      n.slot_key = "missed:" + last;
      if (auto row = ledger::insert(*db_, n); !row)
        logs::warn("automations", "recording a missed run of " + entry.id + ": " + row.error().message());
      // The catch-up takes the slot of the newest missed run, so five missed runs lead to one run
      // whose payload says there were five.
      if (w.run_once)
        fire(entry, w.missed->last,
             json::Value(json::Object{{"slot", last},
                                      {"catchUp", true},
                                      {"missedRuns", w.missed->count},
                                      {"firstMissed", first},
                                      {"lastMissed", last}}),
             "caught up after REZ was closed: " + std::to_string(w.missed->count) + " run(s) came due between " +
                 first + " and " + last);
    }
    for (std::int64_t slot : w.due)
      fire(entry, slot, json::Value(json::Object{{"slot", time::rfc3339_ms_from_unix_ms(slot)}}), std::nullopt);
  }
}

void AutomationEngine::pump() {
  // Returns a copy and lets the lock go again, because start_run() takes mu_ itself.
  auto lookup = [&](const std::string& id) -> std::optional<AutomationEntry> {
    std::lock_guard lk(mu_);
    auto it = watched_.find(id);
    if (it == watched_.end()) return std::nullopt;
    return it->second;
  };
  for (auto& s : inbox_->take_skips()) {
    auto entry = lookup(s.automation_id);
    if (!entry) continue;
    RunRequest r;
    r.trigger_kind = s.trigger_kind;
    r.by = s.trigger_kind;
    r.slot_key = s.slot_key;
    if (auto done = skip(*entry, r, ledger::SkipReason::Unavailable, s.reason); !done && done.error().code != "slot_taken")
      logs::warn("automations", "recording a skip of " + s.automation_id + ": " + done.error().sentence);
  }
  for (auto& q : inbox_->take_starts()) {
    auto entry = lookup(q.automation_id);
    if (!entry) continue;  // gone or switched off since it was queued
    RunRequest r;
    r.trigger_kind = q.trigger_kind;
    r.by = q.trigger_kind;
    r.params = default_params(*entry->document);
    r.payload = std::move(q.payload);
    r.note = std::move(q.note);
    r.slot_key = std::move(q.slot_key);
    supervisor_->note_event(q.automation_id, now());
    if (auto started = start_run(*entry, std::move(r)); !started && started.error().code != "slot_taken")
      logs::warn("automations", "a " + q.trigger_kind + " run of " + q.automation_id +
                                    " was not taken: " + started.error().sentence);
  }
}

void AutomationEngine::stop_sources() { supervisor_->stop_all(); }

bool AutomationEngine::idle() const {
  std::lock_guard lk(mu_);
  return going_.empty() && queued_.empty();
}

namespace {

// The ledger row of a run of the entry as the request asks it.
ledger::NewRun new_run(const AutomationEntry& entry, const RunRequest& request) {
  ledger::NewRun n;
  n.automation_id = entry.id;
  n.automation_name = run_name(entry);
  n.project = entry.project;
  n.trigger_kind = request.trigger_kind;
  n.trigger_by = request.by;
  n.params = request.params;
  n.payload = request.payload;
  n.note = request.note;
  n.slot_key = request.slot_key;
  return n;
}

}  // namespace

// Writes a row that is already closed. No thread begins and no start is counted, so a skip uses up
// neither the cooldown nor the daily cap.
Result<ledger::RunRow, Refusal> AutomationEngine::skip(const AutomationEntry& entry, const RunRequest& request,
                                                       ledger::SkipReason reason, std::string sentence) {
  ledger::NewRun n = new_run(entry, request);
  n.started_ms = now();
  n.status = RunStatus::Skipped;
  n.reason = reason;
  n.summary = std::move(sentence);
  auto row = ledger::insert(*db_, n);
  if (!row) return std::unexpected(Refusal{"ledger", row.error().message()});
  // insert() gives an error when the database fails and an empty value when the slot key is in
  // use. The code slot_taken lets callers pass over the second case without a warning.
  if (!*row) return std::unexpected(Refusal{"slot_taken", "that slot already has a run"});
  return std::move(**row);
}

// Schedules, events, queued runs and hand starts alike come through here: the action is looked up,
// the guard asked, the ledger row written and the thread started. A returned row does not prove
// that the run started; it may be skipped or queued, so its status has to be read.
Result<ledger::RunRow, Refusal> AutomationEngine::start_run(const AutomationEntry& entry, RunRequest request) {
  if (!entry.document) return std::unexpected(Refusal{"broken", entry.id + " is not a valid automation file"});
  const json::Value& doc = *entry.document;
  const std::string kind = kind_of(doc, "action");
  auto action = automations::action_for(kind);
  if (!action) return skip(entry, request, ledger::SkipReason::Unavailable, unavailable_sentence(kind));

  const std::int64_t at = now();
  automations::RunContext cx;
  cx.now_ms = at;
  cx.schedule_ms = request.schedule_ms;
  // A run started by hand is not held to the active hours; a triggered one
  // is: the guard's on this machine's clock, the schedule's in its zone.
  cx.hours_apply = request.trigger_kind != "manual";
  std::optional<schedule::Zone> zone;
  if (const json::Value* trigger = doc.find("trigger"); trigger && kind_of(doc, "trigger") == "schedule")
    if (auto z = schedule::zone_of(*trigger)) zone = *z;
  cx.outside = [zone, at](const automations::ActiveHours& w, std::optional<std::int64_t> when) {
    // With a planned time and a zone the window is read in that zone. If one of them is missing it
    // is read on the local clock, at the planned time if there is one and else at the present.
    if (when && zone) return !schedule::in_active_hours(schedule::ActiveHours{w.from, w.to, w.days}, *zone, *when);
    return automations::outside_local(w, when ? when : std::optional<std::int64_t>(at));
  };
  std::unique_lock lk(mu_);
  cx.running = static_cast<std::uint32_t>(std::count_if(
      going_.begin(), going_.end(), [&](const auto& g) { return g.second.automation_id == entry.id; }));
  cx.waiting = queued_.contains(entry.id);
  lk.unlock();
  auto counts = sdb::read(*db_, [&](sdb::Conn& c) -> sdb::DbResult<std::pair<std::optional<std::int64_t>, std::uint32_t>> {
    // The last start whenever it was (a cooldown may span days), and the
    // starts of the last 24 hours.
    std::optional<std::int64_t> last;
    std::uint32_t day = 0;
    auto st = sdb::each_row(
        c, "SELECT max(started_ms) FROM automation_starts WHERE automation_id = ?1",
        [&](sdb::Stmt& s) { s.bind(1, entry.id); }, [&](sdb::Stmt& s) { last = s.opt_int64(0); });
    if (!st) return sdb::db_fail(st.error());
    // A sliding window and not a calendar day: with the present at 100,000,000 ms it counts starts
    // from 13,600,000 on.
    st = sdb::each_row(
        c, "SELECT count(*) FROM automation_starts WHERE automation_id = ?1 AND started_ms >= ?2",
        [&](sdb::Stmt& s) { s.bind(1, entry.id).bind(2, at - kDayMs); },
        [&](sdb::Stmt& s) { day = static_cast<std::uint32_t>(s.int64(0)); });
    if (!st) return sdb::db_fail(st.error());
    return std::make_pair(last, day);
  });
  if (counts) {
    cx.last_start_ms = counts->first;
    cx.started_last_day = counts->second;
  }
  const automations::Admission admission = automations::admit_run(guard_of(doc), cx);
  if (admission.admit == automations::Admit::Skip) {
    // The guard gives its reason as text, which is matched against the ledger's names to find the
    // enum value. A text that matches none of the four stays Concurrency.
    ledger::SkipReason reason = ledger::SkipReason::Concurrency;
    for (auto r : {ledger::SkipReason::Concurrency, ledger::SkipReason::Cooldown, ledger::SkipReason::Cap,
                   ledger::SkipReason::InactiveHours})
      if (ledger::reason_name(r) == admission.reason) reason = r;
    return skip(entry, request, reason, admission.sentence);
  }

  ledger::NewRun n = new_run(entry, request);
  n.started_ms = at;
  n.status = admission.admit == automations::Admit::Queue ? RunStatus::Queued : RunStatus::Running;
  // The row comes before the thread, because its id names the run in going_ and to the action, and
  // because a taken slot has to stop the start here.
  auto row = ledger::insert(*db_, n);
  if (!row) return std::unexpected(Refusal{"ledger", row.error().message()});
  if (!*row) return std::unexpected(Refusal{"slot_taken", "that slot already has a run"});
  if (admission.admit == automations::Admit::Queue) {
    std::lock_guard hold(mu_);
    // There is one place per automation, and it keeps the whole request because finished() starts
    // from it again.
    queued_[entry.id] = Queued{entry, std::move(request), (*row)->id};
    return std::move(**row);
  }
  (void)sdb::write(*db_, [&](sdb::Conn& c) {
    // A queued run is not counted yet; it gets its start here when finished() brings it back. A
    // pre-check that later skips a run does not take its start away again.
    return sdb::each_row(
        c, "INSERT OR IGNORE INTO automation_starts (run_id, automation_id, started_ms) VALUES (?1, ?2, ?3)",
        [&](sdb::Stmt& s) { s.bind(1, (*row)->id).bind(2, entry.id).bind(3, at); }, [](sdb::Stmt&) {});
  });
  {
    std::lock_guard hold(mu_);
    // Entered before the thread begins, so run_thread() finds the cancel flag and cancel() can
    // reach the run from its first moment.
    going_[(*row)->id] = Going{entry.id, action, std::make_shared<std::atomic<bool>>(false)};
  }
  // The thread holds the engine, so it lives until the run is recorded even if its owner lets it
  // go.
  auto self = shared_from_this();
  ledger::RunRow started = **row;
  runtime_threads::start_thread("automation run", [self, entry, request = std::move(request), started, action]() mutable {
    self->run_thread(std::move(entry), std::move(request), std::move(started), std::move(action));
  });
  return std::move(**row);
}

// Works through the pre-check, the action, the ledger and the maps, in this order. However a run
// ends it has to leave going_, or the automation would go on counting as running.
void AutomationEngine::run_thread(AutomationEntry entry, RunRequest request, ledger::RunRow row,
                                  std::shared_ptr<automations::AutomationAction> action) {
  std::shared_ptr<std::atomic<bool>> cancelled;
  {
    std::lock_guard lk(mu_);
    if (auto it = going_.find(row.id); it != going_.end()) cancelled = it->second.cancelled;
  }
  if (!cancelled) cancelled = std::make_shared<std::atomic<bool>>(false);
  automations::ActionRun run;
  run.run_id = row.id;
  run.root = options_.root;
  run.trigger_kind = request.trigger_kind;
  run.trigger_by = request.by;
  run.automation_id = entry.id;
  run.project = entry.project;
  run.folder = work_folder(entry);
  run.document = *entry.document;
  run.action = action_object(run.document);
  run.params = request.params;
  run.payload = request.payload;
  run.cancelled = [cancelled] { return cancelled->load(); };
  // The guard's pre-check first: one that does not pass skips the run.
  if (const json::Value* guard = entry.document->find("guard"))
    if (const json::Value* spec = guard->find("precheck"); spec && spec->is_object()) {
      const precheck::Outcome pre = precheck::run(entry.project, run.folder, *spec, precheck::kLimit, run.root);
      if (!pre.passed) {
        ledger::RunUpdate u;
        u.status = RunStatus::Skipped;
        u.reason = ledger::SkipReason::Precheck;
        u.summary = pre.message;
        u.evidence = pre.lines;
        auto ended = ledger::update(*db_, row.id, u, now());
        if (!ended) logs::warn("automations", "recording a skipped pre-check of " + entry.id + ": " + ended.error().message());
        {
          std::lock_guard lk(mu_);
          going_.erase(row.id);
        }
        // A skip passes through finished() too, or a run queued behind this one would not get its
        // turn. If the update failed, the row from the start is handed on.
        finished(entry, ended ? *ended : row);
        return;
      }
    }
  automations::ActionOutcome out;
  // An exception that got past here would leave the run in going_; it becomes a failed outcome and
  // is recorded like any other.
  try {
    out = action->start(run);
  } catch (const std::exception& e) {
    out = {automations::ActionOutcome::Kind::Failed, {}, std::string("the action failed: ") + e.what(), {}, {}, false,
           false};
  }
  if (cancelled->load()) out.cancelled = true;
  const bool pending = out.kind == automations::ActionOutcome::Kind::Pending && !out.links.empty() && !out.cancelled;
  // Written before the run leaves going_: cancel() waits for that and then reads the row, so the
  // other order could show it a run still going.
  auto ended = ledger::update(*db_, row.id, update_of(out), now());
  if (!ended) logs::warn("automations", "recording the end of " + row.id + ": " + ended.error().message());
  {
    std::lock_guard lk(mu_);
    // Both maps change under one lock, so there is no moment when a pending run is in neither.
    going_.erase(row.id);
    // Work that goes on elsewhere is asked again by the ticks.
    if (pending) waiting_[row.id] = Waiting{entry, std::move(run), action, out.links.front(), false};
  }
  // A pending run is not over yet; poll_one() or cancel() calls finished() for it later.
  if (!pending) finished(entry, ended ? *ended : row);
}

// The ticks ask each pending run's action again, each on a thread of its
// own (a poll may wait on the network); one poll of a run at a time.
void AutomationEngine::follow_pending() {
  std::vector<std::string> due;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, w] : waiting_)
      if (!w.polling) {
        // Set under the lock before the thread starts, so a tick that comes during the poll passes
        // the run over. poll_one() clears it when the run stays pending.
        w.polling = true;
        due.push_back(id);
      }
  }
  auto self = shared_from_this();
  for (auto& id : due)
    runtime_threads::start_thread("automation follow", [self, id] { self->poll_one(id); });
}

void AutomationEngine::poll_one(const std::string& run_id) {
  std::optional<Waiting> w;
  {
    std::lock_guard lk(mu_);
    if (auto it = waiting_.find(run_id); it != waiting_.end()) w = it->second;
  }
  if (!w) return;
  automations::ActionOutcome out;
  try {
    out = w->action->poll(w->run, w->link);
  } catch (const std::exception& e) {
    out = {automations::ActionOutcome::Kind::Failed, {}, std::string("the action failed: ") + e.what(), {}, {}, false,
           false};
  }
  {
    std::lock_guard lk(mu_);
    auto it = waiting_.find(run_id);
    if (it == waiting_.end()) return;  // cancelled meanwhile: the cancel recorded its end
    if (out.kind == automations::ActionOutcome::Kind::Pending) {
      it->second.polling = false;
      if (!out.links.empty()) it->second.link = out.links.front();
    } else {
      waiting_.erase(it);
    }
  }
  // The link in use is recorded once more, so the row goes on naming the work; recover() adopts
  // only rows that have a link.
  if (out.kind == automations::ActionOutcome::Kind::Pending && out.links.empty()) out.links.push_back(w->link);
  auto ended = ledger::update(*db_, run_id, update_of(out), now());
  if (!ended) logs::warn("automations", "recording the state of " + run_id + ": " + ended.error().message());
  if (out.kind != automations::ActionOutcome::Kind::Pending && ended) finished(w->entry, *ended);
}

void AutomationEngine::note_proposal(std::string project, std::string automation_id, std::string question_id) {
  watch(Pending{false, std::move(project), std::move(automation_id), std::move(question_id)});
}

// The sweep, a new card and callers of note_proposal() may name the same question; a second entry
// could have one answer carried out twice.
void AutomationEngine::watch(Pending p) {
  std::lock_guard lk(mu_);
  for (const auto& q : pending_)
    if (q.pause == p.pause && q.project == p.project && q.question_id == p.question_id &&
        q.automation_id == p.automation_id)
      return;
  pending_.push_back(std::move(p));
}

// A run failed: when the failures in a row reach the guard's threshold (3
// unless it says otherwise) the automation is switched off (autoPause) or
// the owner is asked whether to pause it, once between two successes.
void AutomationEngine::after_failure(const AutomationEntry& entry, const ledger::RunRow& row) {
  if (!entry.document) return;
  std::uint32_t threshold = 3;
  bool auto_pause = false;
  if (auto a = automation_spec::parse(*entry.document)) {
    threshold = a->guard.failure_streak.value_or(3);
    auto_pause = a->guard.auto_pause;
  }
  auto counted = ledger::failure_streak(*db_, entry.id);
  const std::uint32_t streak = counted ? *counted : 0;
  // With the default of 3, two failures do nothing, while the third and later ones go on. A
  // threshold of 0 turns this off, and a streak that could not be read counts as 0.
  if (threshold == 0 || streak < threshold) return;
  // An automation already switched off is neither paused again nor asked about.
  const std::optional<AutomationEntry> now = automations::find_by_id(options_.store, entry.id);
  const json::Value& doc = now && now->document ? *now->document : *entry.document;
  if (const json::Value* e = doc.find("enabled"); e && e->is_bool() && !e->as_bool()) return;
  const std::string streak_text = std::to_string(streak);
  if (auto_pause) {
    if (auto off = automations::edit_document(options_.store, entry.id, false); !off)
      logs::warn("automations", "pausing " + entry.id + " after " + streak_text + " failures: " +
                                    automations::error_text(off.error()));
    else
      logs::warn("automations", run_name(entry) + " (" + entry.id + ") was paused after " + streak_text +
                                    " failures in a row (autoPause)");
    return;
  }
  // A machine-wide automation asks in the first project there is.
  std::optional<std::string> project = entry.project;
  if (!project && options_.store.projects)
    if (const auto all = options_.store.projects(); !all.empty()) project = all.front().id;
  if (!project) {
    logs::info_with_details("automations",
                            entry.id + " failed " + streak_text + " times in a row and there is no project to ask in");
    return;
  }
  // The last successful run's id is part of the key: before any success it is
  // "automation-streak:nightly:never", after run r9 succeeded "automation-streak:nightly:r9".
  // Further failures in the same streak share the key and lead to no second question, while a new
  // success makes a new key.
  std::string marker = "never";
  if (auto ok = ledger::page(*db_, ledger::RunQuery{.automation = entry.id, .status = RunStatus::Succeeded, .limit = 1});
      ok && !ok->runs.empty())
    marker = ok->runs.front().id;
  const std::string key = "automation-streak:" + entry.id + ":" + marker;
  const Inbox in = inbox();
  {
    std::lock_guard lk(mu_);
    // This set knows what the engine asked itself; the Inbox is consulted next for a question the
    // set does not know.
    if (asked_keys_.contains(key)) return;
  }
  if (in.asked && in.asked(options_.root, *project, key)) return;
  const std::string failure =
      automations::summary_line(row.error ? *row.error : row.summary ? *row.summary : "it gave no reason", 300);
  InboxQuestion q;
  q.title = pause_title(run_name(entry), streak);
  q.body = "The last failure: " + failure + "\n\nThe runs are in Automations (" + entry.id + " / run " + row.id + ").";
  q.key = key;
  q.options = {{"pause", "Pause it"}, {"keep", "Keep running"}};
  q.details = {"It stops running by itself until you switch it on again.",
               "It keeps its schedule; this is not asked again until it has worked and failed again."};
  auto asked = ask_inbox(options_.root, *project, q);
  if (!asked) {
    logs::warn("automations", "asking whether to pause " + entry.id + ": " + asked.error().message);
    return;
  }
  std::lock_guard lk(mu_);
  // Remembered only once the Inbox took the question, so a failed attempt is made again at the
  // next failure.
  asked_keys_.insert(key);
  pending_.push_back(Pending{true, *project, entry.id, *asked});
}

namespace {
// How often a proposal was found changed under its card, by projects root
// and automation id; kept while the process runs.
std::mutex g_changes_mu;
// Kept outside the engine, so it needs a lock of its own, and a new engine in the same process
// goes on counting.
std::map<std::string, std::uint32_t> g_changes;
constexpr std::uint32_t kMostFailures = 5;
constexpr std::uint32_t kMostReasks = 5;
}  // namespace

void AutomationEngine::settle_card(const Pending& p, std::string_view reason) {
  const Inbox in = inbox();
  Result<void> done = in.set_status ? in.set_status(options_.root, p.project, p.question_id, "dismissed")
                                    : fail("the Inbox cannot be asked from here");
  if (done)
    logs::info_with_details("automations", "the Inbox card for proposal " + p.automation_id + " was settled: " + std::string(reason));
  else
    logs::warn("automations", "settling the Inbox card for proposal " + p.automation_id + ": " + done.error().message);
}

// The document changed after its card was asked: a new card shows what is
// there now, at most five times a proposal; nothing is switched on.
AutomationEngine::Carried AutomationEngine::ask_again(const Pending& p, const AutomationEntry& entry,
                                                      const InboxAnswer& old) {
  std::uint32_t count = 0;
  {
    std::lock_guard lk(g_changes_mu);
    count = ++g_changes[options_.root.string() + ":" + p.automation_id];
  }
  const Inbox in = inbox();
  auto set = [&](std::string_view status) {
    if (in.set_status) (void)in.set_status(options_.root, p.project, p.question_id, status);
  };
  // The count has already gone up, so one to five ask again and the sixth gives up.
  if (count > kMostReasks) {
    logs::warn("automations", "proposal " + p.automation_id + " changed under its Inbox card " +
                                  std::to_string(kMostReasks) +
                                  " times: it is left as it is (switched off, in the Automations view) and not asked "
                                  "about again");
    set("open");
    settle_card(p, "it changed too often to be asked about");
    return Carried::Done;
  }
  // The new card is asked by whoever asked the old one.
  auto asked = ask_proposal(options_.root, options_.store, entry, old.asked_by);
  if (!asked) {
    logs::warn("automations", "asking again about the changed proposal " + p.automation_id + ": " + asked.error().message);
    return Carried::Failed;
  }
  // The answer was given to a document that is no longer there, so its decision is cleared before
  // the card is dismissed. This waits until the new card exists; a failed attempt leaves the
  // answer in place for the next tick.
  if (old.status == "answered") {
    set("open");
    if (in.clear_decision) in.clear_decision(options_.root, p.project, p.question_id);
  }
  set("dismissed");
  logs::warn("automations", "proposal " + p.automation_id +
                                " is not what its Inbox card showed (the file changed after it was asked): nothing was "
                                "switched on, and a new card shows what is there now");
  watch(Pending{false, asked->project, p.automation_id, asked->question_id});
  return Carried::Done;
}

// One awaited answer: a pause question's, or a proposal card's, whose
// choice is carried out only on the document the card showed.
AutomationEngine::Carried AutomationEngine::carry_out(const Pending& p) {
  const Inbox in = inbox();
  auto a = in.read(options_.root, p.project, p.question_id);
  // A question that no longer exists leaves nothing to wait for. It is known by how the error's
  // text begins, so that wording must stay in step with the Inbox. Other errors count as failures
  // and are tried again.
  if (!a) return a.error().message.starts_with("no such question") ? Carried::Done : Carried::Failed;
  if (a->status == "dismissed") return Carried::Done;
  if (p.pause) {
    if (a->status != "answered" || a->option_ids.empty()) return Carried::Waiting;
    if (a->option_ids.front() != "pause") return Carried::Done;
    if (auto off = automations::edit_document(options_.store, p.automation_id, false); !off) {
      logs::warn("automations", "pausing " + p.automation_id + ": " + automations::error_text(off.error()));
      return Carried::Failed;
    }
    return Carried::Done;
  }
  const std::optional<AutomationEntry> entry = automations::find_by_id(options_.store, p.automation_id);
  if (!entry) {
    settle_card(p, "the automation is gone");
    return Carried::Done;
  }
  const json::Value* on = entry->document ? entry->document->find("enabled") : nullptr;
  const bool enabled = on && on->is_bool() && on->as_bool();
  // Checked before the answer, so the card is settled as soon as the automation is on, answered or
  // not. One that is enabled but held still needs its answer.
  if (enabled && !entry->held) {
    settle_card(p, "the owner switched the automation on himself");
    return Carried::Done;
  }
  if (a->status != "answered" || a->option_ids.empty()) return Carried::Waiting;
  const std::string& choice = a->option_ids.front();
  // Only the document the card showed is carried out.
  const CardMaker make = card_maker();
  // The key is made again from the stored document and compared with the one the card was asked
  // under; a difference means the owner's answer was to other content.
  if (entry->document && make && !a->source.empty() &&
      make(*entry->document, proposer_of(*entry->document), p.project).key != a->source)
    return ask_again(p, *entry, *a);
  if (choice == "discard") {
    if (auto gone = automations::remove_document(options_.store, p.automation_id); !gone) {
      logs::warn("automations", "discarding the proposal " + p.automation_id + ": " + automations::error_text(gone.error()));
      return Carried::Failed;
    }
    return Carried::Done;
  }
  // The question that decided the proposal, linked on it.
  const json::Value link(json::Object{{"question", p.question_id},
                                      {"answer", choice},
                                      {"answeredAt", a->answered_at},
                                      {"answeredBy", a->answered_by}});
  // The link is written before the automation is enabled, and for choices other than discard.
  // sweep_inbox() reads it to see that this answer has been dealt with.
  if (auto linked = automations::link_proposal(options_.store, p.automation_id, link); !linked) {
    logs::warn("automations", "linking the answer on the proposal " + p.automation_id + ": " +
                                  automations::error_text(linked.error()));
    return Carried::Failed;
  }
  if (choice == "enable")
    if (auto up = automations::edit_document(options_.store, p.automation_id, true); !up) {
      logs::warn("automations", "enabling the proposal " + p.automation_id + ": " + automations::error_text(up.error()));
      return Carried::Failed;
    }
  return Carried::Done;
}

// The answers to the questions a tick waits on, carried out once each; an
// answer that fails five times is given up, its automation left off.
void AutomationEngine::answers() {
  std::vector<Pending> waiting;
  {
    std::lock_guard lk(mu_);
    // The walk uses a copy without the lock, because carry_out() talks to the Inbox and may call
    // watch(), which takes mu_.
    waiting = pending_;
  }
  if (!inbox().read) return;
  auto same = [](const Pending& a, const Pending& b) {
    return a.pause == b.pause && a.project == b.project && a.question_id == b.question_id &&
           a.automation_id == b.automation_id;
  };
  for (const auto& p : waiting) {
    const Carried c = carry_out(p);
    if (c == Carried::Waiting) continue;
    std::lock_guard lk(mu_);
    if (c == Carried::Done) {
      // Found again by its fields, as the list may have changed meanwhile. A new card added by
      // ask_again() has another question id and stays.
      std::erase_if(pending_, [&](const Pending& q) { return same(p, q); });
      continue;
    }
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& q) { return same(p, q); });
    if (it == pending_.end()) continue;
    // Failures one to four leave the entry for the next tick; the fifth goes on to the warning and
    // drops it.
    if (++it->failures < kMostFailures) continue;
    logs::warn("automations", "carrying out the answer to the Inbox card for proposal " + p.automation_id + " failed " +
                                  std::to_string(kMostFailures) + " times; it is left as it is (switched off)");
    std::erase_if(pending_, [&](const Pending& q) { return same(p, q); });
  }
}

// Fills the list of awaited proposal cards again, which is kept only in memory. It first goes
// through the cards in the projects' Inboxes and then asks about stored proposals that have none.
void AutomationEngine::sweep_inbox() {
  const Inbox in = inbox();
  if (!in.list || !options_.store.projects) return;
  std::set<std::string> carded;
  for (const auto& project : options_.store.projects()) {
    auto listed = in.list(options_.root, project.id);
    if (!listed) continue;
    for (const auto& q : *listed) {
      const std::optional<std::string> id = card_automation(q.source);
      if (!id) continue;
      // Remembered whatever the card's status, so a proposal whose card was dismissed is not asked
      // about again below.
      carded.insert(*id);
      if (waiting_status(q.status)) {
        note_proposal(project.id, *id, q.id);
      } else if (q.status == "answered") {
        // Answered while nobody watched: carried out unless its document
        // already links this answer.
        const auto e = automations::find_by_id(options_.store, *id);
        if (!e || !e->document) continue;
        const json::Value* link = e->document->find("proposal");
        const json::Value* linked = link ? link->find("question") : nullptr;
        if (linked && linked->is_string() && linked->as_string() == q.id) continue;
        note_proposal(project.id, *id, q.id);
      }
    }
  }
  for (const auto& e : automations::list_all(options_.store)) {
    if (!e.document || carded.contains(e.id)) continue;
    const json::Value& d = *e.document;
    const json::Value* on = d.find("enabled");
    // What remains names a proposer, has no linked answer and is explicitly not enabled. A
    // document without the enabled member counts as switched on, as in tick(), and is passed over.
    if (!proposer_of(d) || d.find("proposal") || (on && on->is_bool() && on->as_bool()) || !on) continue;
    auto asked = ask_proposal(options_.root, options_.store, e, engine_asker(d));
    if (!asked) {
      logs::warn("automations", "the Inbox question for the stored proposal " + e.id + " was not asked: " +
                                    asked.error().message);
      continue;
    }
    note_proposal(asked->project, e.id, asked->question_id);
  }
}

// run_thread(), poll_one() and cancel() call this once they have tried to write the run's end. mu_
// must be free, because it is taken here and again in start_run().
void AutomationEngine::finished(const AutomationEntry& entry, const ledger::RunRow& row) {
  if (row.status == RunStatus::Failed) after_failure(entry, row);
  std::optional<Queued> next;
  {
    std::lock_guard lk(mu_);
    if (auto it = queued_.find(entry.id); it != queued_.end()) {
      // Taken out under the lock, so two runs that end together cannot both start the queued one.
      next = std::move(it->second);
      queued_.erase(it);
    }
  }
  if (!next) return;
  // The queued run's own row is closed; the run it stood for starts now.
  (void)ledger::discard(*db_, next->run_id);
  // The guard is asked afresh with the present time and counts, so this run may still be skipped
  // or queued once more.
  if (auto again = start_run(next->entry, std::move(next->request)); !again)
    logs::warn("automations", "the queued run of " + entry.id + " did not start: " + again.error().sentence);
}

// Looks for the automation's run in three places in turn: going, queued, pending elsewhere.
// Finding nothing is not an error but gives an empty result. A going run is only told to stop and
// its own thread records the end; for the other two the row is ended here.
Result<std::optional<ledger::RunRow>, Refusal> AutomationEngine::cancel(std::string_view automation_id) {
  std::optional<std::string> run_id;
  std::shared_ptr<automations::AutomationAction> action;
  std::optional<Queued> queued;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, g] : going_)
      if (g.automation_id == automation_id) {
        run_id = id;
        action = g.action;
        g.cancelled->store(true);
      }
    if (!run_id)
      if (auto it = queued_.find(std::string(automation_id)); it != queued_.end()) {
        queued = std::move(it->second);
        queued_.erase(it);
      }
  }
  if (queued) {
    auto row = ledger::update(*db_, queued->run_id,
                              ledger::RunUpdate{.summary = "cancelled before it started", .status = RunStatus::Cancelled},
                              now());
    if (!row) return std::unexpected(Refusal{"ledger", row.error().message()});
    return std::optional<ledger::RunRow>(std::move(*row));
  }
  if (!run_id) {
    // A pending run: its work elsewhere stopped, its row ended cancelled.
    std::optional<Waiting> w;
    {
      std::lock_guard lk(mu_);
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
        if (it->second.automation_id() == automation_id) {
          // Once the run is out of the map, a poll still under way finds nothing and records
          // nothing, so the cancelled row is not overwritten.
          w = std::move(it->second);
          waiting_.erase(it);
          break;
        }
    }
    if (!w) return std::optional<ledger::RunRow>();
    if (auto failed = w->action->cancel_pending(w->run, w->link))
      logs::warn("automations", "stopping the work of the run " + w->run.run_id + ": " + *failed);
    auto row = ledger::update(*db_, w->run.run_id,
                              ledger::RunUpdate{.summary = "cancelled", .status = RunStatus::Cancelled}, now());
    if (!row) return std::unexpected(Refusal{"ledger", row.error().message()});
    finished(w->entry, *row);
    return std::optional<ledger::RunRow>(std::move(*row));
  }
  action->cancel(*run_id);
  // The run's thread records its end; wait for it a little.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lk(mu_);
      // A hundred looks 50 ms apart make about 5 seconds. If the action has not stopped by then,
      // the row is returned as it stands and the thread records the end later.
      if (!going_.contains(*run_id)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto row = ledger::get(*db_, *run_id);
  if (!row) return std::unexpected(Refusal{"ledger", row.error().message()});
  return std::move(*row);
}

std::shared_ptr<AutomationEngine> running() {
  // Null when no engine is set or when the one set is of another type, so callers have to test the
  // result.
  return std::dynamic_pointer_cast<AutomationEngine>(automations::engine());
}

}  // namespace rez::automation_engine
