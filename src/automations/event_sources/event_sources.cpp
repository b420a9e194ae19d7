/*
 * Turns events from polled sources into queued automation runs. start checks a trigger, stores its
 * subscription and launches the watcher's thread if none runs; that thread copies the
 * subscriptions, polls, matches the events against the copies and writes the results back. The
 * subscription map and running_ are shared between callers and the thread under mu_, which is
 * released for the poll and the matching. A generation number ties each result to the subscription
 * it was made for. The sources differ in how they tell old events from new: by a position, or by
 * the ids already seen.
 */
#include "automations/event_sources/event_sources.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include "automations/event_sources/records.hpp"
#include "automations/trigger_sources/glob.hpp"
#include "base/clock/clock.hpp"
#include "base/time/time.hpp"
#include "service/bus/bus.hpp"
#include "service/bus/bus_source.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::event_sources {

namespace {

constexpr std::size_t kSeen = 4096;
// Longer waits are cut into slices of this length, so a thread whose last subscription is gone
// notices within about 250 ms.
constexpr auto kTick = std::chrono::milliseconds(250);
constexpr auto kRestartDelay = std::chrono::seconds(30);
// Measured from the start of the last pass. It matters for the slower sources: a newcomer to a 30
// s source gets its first pass after about 1 s, while the bus polls again after 500 ms anyway.
constexpr auto kNewcomerPause = std::chrono::seconds(1);
constexpr auto kBudgetPause = std::chrono::seconds(1);

// A missing value and one that is not a string both read as empty, so callers need a single test.
std::string text_of(const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Shared by all watchers and raised before use, so the first subscription gets 1 and no two get
// the same number.
std::atomic<std::uint64_t> g_generation{0};

// A function the composition hands over, read and replaced under its lock.
template <class F>
class Hook {
 public:
  // Returns a copy, so the function is called without the lock and a replacement meanwhile does
  // not disturb a call under way.
  F get() const {
    std::lock_guard lk(mu_);
    return f_;
  }
  void set(F f) {
    std::lock_guard lk(mu_);
    f_ = std::move(f);
  }

 private:
  mutable std::mutex mu_;
  F f_;
};

Hook<FilterEvaluator> g_filter;
Hook<EntityAlias> g_alias;

FilterEvaluator filter_evaluator() { return g_filter.get(); }
EntityAlias entity_alias() { return g_alias.get(); }

// What one subscription made of a poll's events: the ids it saw for the
// first time, its runs, the events whose condition could not be evaluated
// (slot key, why) and whether a condition was evaluated at all.
struct PassOutcome {
  std::string name;
  std::uint64_t generation = 0;
  std::vector<std::string> remembered;
  std::vector<trigger_sources::SourceRequest> starts;
  std::vector<std::pair<std::string, std::string>> failures;
  bool evaluated = false;
};

// Works without the watcher's lock, on a copy it may change. What must last goes into the outcome,
// which loop applies later if the subscription is still the same one.
PassOutcome match_events(const EventSource& source, WatcherCopy c, const PollBatch& batch) {
  PassOutcome out;
  out.name = c.name;
  out.generation = c.generation;
  // Fetched once per pass, so one evaluator judges the whole batch. It can be empty even though
  // start checked for it, if it was replaced since; each event that reaches the condition then
  // counts as a failure.
  const FilterEvaluator eval = c.filter ? filter_evaluator() : FilterEvaluator();
  for (const SourceEvent& e : batch.events) {
    const bool positioned = e.position != 0;
    // With a start position of 40, event 40 is old and 41 is new. Positioned events skip both the
    // seen list and the learning pass.
    if (positioned && e.position <= c.start_position) continue;
    if (!positioned) {
      if (c.seen.contains(e.id)) continue;
      // Remembered before the project, entity and condition are tested, so an event that is turned
      // down or whose condition fails is not judged again on the next poll. Adding it to the copy
      // also catches a repeat within this batch.
      c.seen.add(e.id);
      out.remembered.push_back(e.id);
      if (!c.primed) continue;  // the first pass learns what is there
    }
    // A project's automation hears no other project's events; one that
    // names no project reaches it too, as of its own project.
    if (c.project && e.project && *e.project != *c.project) continue;
    if (c.entity) {
      // One matching name is enough. The plain comparison lets a pattern match a name spelled
      // exactly like it; an event without names cannot match.
      bool named = false;
      for (const auto& n : e.names)
        if (n == *c.entity || trigger_sources::glob::matches(*c.entity, n)) named = true;
      if (!named) continue;
    }
    // For the bus, epoch "a" and sequence 42 give "bus:a:42".
    const std::string slot = source.source_name() + ":" + e.id;
    // A condition replaces the source's own default: accepts is asked just when the trigger has no
    // filter.
    if (c.filter) {
      Result<bool> pass = eval ? eval(e.payload, *c.filter) : fail("no condition evaluator");
      out.evaluated = true;
      if (!pass) {
        logs::warn("automations", source.source_name() + " filter of " + c.name + ": " + pass.error().message);
        out.failures.emplace_back(slot, pass.error().message);
        continue;
      }
      if (!*pass) continue;
    } else if (!source.accepts(e.payload)) {
      continue;
    }
    json::Object payload;
    payload.push_back("source", source.source_name());
    // Falls back from the event's project to the subscription's, then to null.
    payload.push_back("project", e.project ? json::Value(*e.project)
                                           : c.project ? json::Value(*c.project) : json::Value());
    payload.push_back("event", e.payload);
    out.starts.push_back(
        trigger_sources::SourceRequest{c.name, "event", slot, json::Value(std::move(payload)), std::nullopt});
  }
  return out;
}

}  // namespace

bool SeenList::contains(const std::string& id) const {
  return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

// A repeated id keeps its old place, so the ids leave in the order they were first seen. Once
// 4,096 are held, a new one pushes out the oldest, and that id would count as new if a poll still
// returned it.
void SeenList::add(std::string id) {
  if (contains(id)) return;
  ids_.push_back(std::move(id));
  while (ids_.size() > kSeen) ids_.pop_front();
}

// The caller holds the watcher's lock. The engine, repository, note and error are left out because
// matching does not read them.
WatcherCopy watcher_copy(const std::string& name, const WatcherState& s) {
  return WatcherCopy{.name = name,
                     .project = s.project,
                     .entity = s.entity,
                     .filter = s.filter,
                     .seen = s.seen,
                     .start_position = s.start_position,
                     .generation = s.generation,
                     .last_fired_ms = s.last_fired_ms,
                     .primed = s.primed};
}

// Every check comes before the lock and the map, so a trigger refused by one leaves an earlier
// subscription under the same id as it was. An accepted one replaces it whole, with an empty seen
// list and a first pass still to come.
Status EventWatcher::start(const automations::AutomationEntry& a, const trigger_sources::EngineHandle& engine) {
  const json::Value* t = a.document ? a.document->find("trigger") : nullptr;
  if (!t || text_of(t->find("kind")) != "event") return fail("this is not an event trigger");
  const std::string source = source_->source_name();
  if (text_of(t->find("source")) != source) return fail("this is not a " + source + " trigger");
  std::optional<std::string> filter;
  // A null or blank filter means no condition at all.
  if (const json::Value* f = t->find("filter"); f && !f->is_null())
    if (std::string text = trim(text_of(f)); !text.empty()) filter = std::move(text);
  if (filter && !filter_evaluator())
    return fail("the condition of an event trigger is not evaluated on this machine yet: remove the filter, or match "
                "by what changes");
  if (source_->needs_repository() && !a.project)
    return fail("a " + source +
                " trigger watches a project's own runs: make this a project's automation, not a machine-wide one");
  WatcherState s;
  if (std::string e = trim(text_of(t->find("entity"))); !e.empty()) {
    // Resolved once, here: an alias function set later does not change the entity of a running
    // subscription.
    const EntityAlias alias = entity_alias();
    s.entity = alias ? alias(e) : e;
  }
  s.filter = std::move(filter);
  s.project = a.project;
  if (a.project && engine && engine->repository_of) s.repository = engine->repository_of(*a.project);
  if (source_->needs_repository() && !s.repository)
    return fail("project '" + a.project.value_or("") +
                "' has no repository folder to watch: set its repository in the Git tab");
  s.engine = engine;
  // Read before the subscription becomes visible to the thread, so it marks the point after which
  // bus events count. Sources without positions return 0.
  s.start_position = source_->start_position();
  s.generation = ++g_generation;
  std::lock_guard lk(mu_);
  subs_[a.id] = std::move(s);
  // The lock is held while the thread starts. The thread's first act is to take the same lock, so
  // it cannot find the map empty or end before running_ is set.
  if (!running_) {
    try {
      // "event:bus" becomes "automation-event-bus".
      std::string thread = "automation-" + source_->kind();
      std::replace(thread.begin(), thread.end(), ':', '-');
      // The thread holds a reference to the watcher, which must therefore be owned by a
      // shared_ptr, as register_kind arranges.
      runtime_threads::start_thread(thread, [self = shared_from_this()] { self->loop(); });
    } catch (const std::exception& e) {
      subs_.erase(a.id);
      return fail(std::string("could not start the watcher: ") + e.what());
    }
    running_ = true;
  }
  return {};
}

// Does not wait for the thread. A pass under way finds the entry gone and drops its outcome, and
// the thread ends once it sees an empty map. An unknown id changes nothing.
void EventWatcher::stop(const automations::AutomationEntry& a) {
  std::lock_guard lk(mu_);
  if (auto it = subs_.find(a.id); it != subs_.end()) subs_.erase(it);
}

bool EventWatcher::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

std::optional<trigger_sources::SourceHealth> EventWatcher::health(const automations::AutomationEntry& a) {
  std::lock_guard lk(mu_);
  auto it = subs_.find(a.id);
  if (it == subs_.end()) return trigger_sources::SourceHealth{};
  const WatcherState& s = it->second;
  // A condition's failure shows for ten minutes, unless a note replaces it.
  std::optional<std::string> error = s.error;
  // Clears the local copy alone, not the stored error. A failure at 1,000,000 ms is still shown at
  // 1,599,999 and gone at 1,600,000.
  if (error && s.error_from_condition && clock::now_unix_ms() - s.error_at >= kConditionErrorMs) error.reset();
  return trigger_sources::health_of_messages(s.last_fired_ms, error, s.note);
}

// The watcher thread's body. Because mu_ is not recursive and is held while runs and skips are
// queued, the engine's queue calls must not come back into this watcher's start, stop or health.
void EventWatcher::loop() {
  for (;;) {
    // The targets, and whether anyone still listens.
    std::vector<WatchTarget> targets;
    std::vector<WatcherCopy> copies;
    {
      std::lock_guard lk(mu_);
      // The test and the flag change share one lock: a start either gets in first and is served by
      // this thread, or finds running_ false and launches another.
      if (subs_.empty()) {
        running_ = false;
        break;
      }
      // A set, so several automations on one project and folder lead to a single target.
      std::set<WatchTarget> t;
      for (const auto& [id, s] : subs_) {
        if (s.project && s.repository) t.insert(WatchTarget{*s.project, *s.repository});
        copies.push_back(watcher_copy(id, s));
      }
      targets.assign(t.begin(), t.end());
    }
    // A source whose runs the kind's start budget bounds is not read while
    // that budget is spent: it looks again a second later.
    if (source_->holds_for_budget() && !trigger_sources::allow_fire_now(source_->kind())) {
      const auto until = std::chrono::steady_clock::now() + kBudgetPause;
      while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(kTick);
        std::lock_guard lk(mu_);
        if (subs_.empty()) break;
      }
      // Back to the top, where an empty map ends the thread and the subscriptions are copied
      // afresh.
      continue;
    }
    const auto pass_start = std::chrono::steady_clock::now();
    // A placeholder until poll returns; if poll throws, the branch below leaves the pass before
    // this is read.
    Result<PollBatch> batch = fail("the " + source_->source_name() + ": watcher stopped unexpectedly");
    bool panicked = false;
    try {
      batch = source_->poll(targets);
    } catch (...) {
      panicked = true;
    }
    // A throw costs a 30 s pause, whereas an error that poll returns becomes a note and the usual
    // interval applies.
    if (panicked) {
      logs::error_detail("automations", "the " + source_->source_name() +
                                     ": watcher stopped unexpectedly; it starts again in a moment");
      {
        std::lock_guard lk(mu_);
        for (auto& [id, s] : subs_)
          s.note = "the " + source_->source_name() + ": watcher stopped unexpectedly and starts again in a moment";
      }
      const auto until = std::chrono::steady_clock::now() + kRestartDelay;
      while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(kTick);
        std::lock_guard lk(mu_);
        if (subs_.empty()) break;
      }
      continue;
    }
    // The events are matched against the copies without the lock; what a
    // copy made is applied only to the same subscription (a stop or a new
    // start meanwhile drops it).
    std::vector<PassOutcome> outcomes;
    if (batch) {
      // An automation subscribed while the source was read hears this batch
      // too: what a start sees first is what is there by then.
      {
        std::lock_guard lk(mu_);
        std::set<std::uint64_t> copied;  // generations are unique
        // Compared by generation and not by id, so an automation stopped and started again during
        // the poll is copied anew.
        for (const WatcherCopy& c : copies) copied.insert(c.generation);
        for (const auto& [id, s] : subs_)
          if (!copied.contains(s.generation)) copies.push_back(watcher_copy(id, s));
      }
      for (WatcherCopy& c : copies) outcomes.push_back(match_events(*source_, std::move(c), *batch));
    }
    {
      std::lock_guard lk(mu_);
      const std::int64_t now = clock::now_unix_ms();
      if (!batch) {
        // A failed poll leaves the seen ids and primed untouched, so a newcomer still has its
        // learning pass ahead.
        for (auto& [id, s] : subs_) s.note = batch.error().message;
      } else {
        for (PassOutcome& o : outcomes) {
          auto it = subs_.find(o.name);
          // If a restart during the poll raised the generation from 7 to 8, the outcome made for 7
          // is dropped with its runs, skips and remembered ids.
          if (it == subs_.end() || it->second.generation != o.generation) continue;
          WatcherState& s = it->second;
          // Set even when the batch was empty: from now on an unseen id is a new event.
          s.primed = true;
          for (auto& seen : o.remembered) s.seen.add(std::move(seen));
          s.note.reset();
          if (s.project)
            for (const auto& [p, text] : batch->notes)
              if (p == *s.project) {
                s.note = text;
                break;
              }
          if (!o.failures.empty()) {
            s.error = "the condition could not be evaluated, so those events started nothing: " +
                      o.failures.back().second;
            s.error_at = now;
            s.error_from_condition = true;
          } else if (o.evaluated && s.error_from_condition) {
            s.error.reset();
            s.error_from_condition = false;
          }
          // Comes after the condition's error and so wins over it. With the flag off, the
          // ten-minute limit in health does not apply.
          if (batch->warning) {
            s.error = batch->warning;
            s.error_at = now;
            s.error_from_condition = false;
          }
          // The time the runs were queued, which says nothing about how they end.
          if (!o.starts.empty()) s.last_fired_ms = now;
          for (const auto& [slot, message] : o.failures)
            s.engine->queue_skip(trigger_sources::SourceSkip{
                o.name, "event", slot, "the event condition could not be evaluated: " + message});
          for (auto& r : o.starts) s.engine->queue_start(std::move(r));
        }
      }
    }
    // Counted from the start of the pass: with a 5 s interval, a poll that took 2 s leaves 3 s to
    // wait, and one that took 6 s leaves none.
    const auto until = pass_start + source_->poll_interval();
    while (std::chrono::steady_clock::now() < until) {
      // With 100 ms left it sleeps 100 ms, not 250. The 1 ms floor covers a deadline that passes
      // between the loop's test and this subtraction.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          kTick, std::max<std::chrono::steady_clock::duration>(until - std::chrono::steady_clock::now(),
                                                                std::chrono::milliseconds(1))));
      std::lock_guard lk(mu_);
      // The early exit for newcomers leaves out those with a note. After a failed poll they are
      // still unprimed, and without that test a failing source would be read about every second.
      if (subs_.empty()) break;
      // A newly subscribed automation is served at once, at most once a
      // second: its first pass learns what is there already.
      if (std::chrono::steady_clock::now() - pass_start >= kNewcomerPause &&
          std::any_of(subs_.begin(), subs_.end(), [](const auto& e) { return !e.second.primed && !e.second.note; }))
        break;
    }
  }
  source_->release();
}

// ---------------------------------------------------------------- the sources

SourceEvent bus_event(const std::string& epoch, const BusRecord& r) {
  SourceEvent e;
  e.id = epoch + ":" + std::to_string(r.seq);
  e.names = {r.entity};
  e.project = r.project;
  // Has to be above 0, since match_events takes 0 to mean that the source has no positions.
  e.position = r.seq;
  json::Array fields;
  for (const auto& f : r.fields) fields.push_back(json::Value(f));
  json::Object p;
  p.push_back("entity", r.entity);
  // Absent values are written as null, so a condition finds the same keys in every bus payload.
  p.push_back("project", r.project ? json::Value(*r.project) : json::Value());
  p.push_back("id", r.id ? json::Value(*r.id) : json::Value());
  p.push_back("rid", r.rid ? json::Value(*r.rid) : json::Value());
  p.push_back("fields", std::move(fields));
  p.push_back("source", r.source ? json::Value(*r.source) : json::Value());
  p.push_back("data", r.data ? *r.data : json::Value());
  p.push_back("eventId", e.id);
  p.push_back("at", time::rfc3339_ms_from_unix_ms(static_cast<std::int64_t>(r.ts)));
  p.push_back("hlc", r.hlc ? json::Value(*r.hlc) : json::Value());
  p.push_back("device", r.device ? json::Value(*r.device) : json::Value());
  e.payload = json::Value(std::move(p));
  return e;
}

namespace {

// Reads the whole bus and ignores the targets; which project an event belongs to is settled in
// match_events.
class BusEvents final : public EventSource {
 public:
  std::string kind() const override { return "event:bus"; }
  std::string source_name() const override { return "bus"; }
  std::chrono::milliseconds poll_interval() const override { return std::chrono::milliseconds(500); }
  std::uint64_t start_position() override { return bus_source::begin(source_); }
  void release() override { bus_source::reset(source_); }
  Result<PollBatch> poll(const std::vector<WatchTarget>&) override {
    bus_source::Polled got = bus_source::poll(source_);
    PollBatch out;
    out.warning = got.note;
    // The values are matched to BusRecord's fields by order alone. Several neighbours have the
    // same type, so a changed order there would still compile and mix them up.
    for (const auto& n : got.events)
      out.events.push_back(bus_event(got.epoch, BusRecord{n.seq, n.entity, n.project, n.id, n.rid, n.hlc, n.device,
                                                          n.source, n.fields, n.data, n.ts}));
    return out;
  }

 private:
  bus_source::BusSource source_{bus::process_bus()};
};

Hook<RecordsPoll> g_deploy, g_pipeline;

// Keeps the default start position of 0, so records that carry no position are told apart by the
// seen list, and the old ones a first poll returns start nothing.
class RecordEvents final : public EventSource {
 public:
  RecordEvents(std::string name, std::chrono::milliseconds every, bool repo, const Hook<RecordsPoll>* poll,
               bool failures_only, bool budget)
      : name_(std::move(name)),
        every_(every),
        repo_(repo),
        poll_(poll),
        failures_only_(failures_only),
        budget_(budget) {}
  std::string kind() const override { return "event:" + name_; }
  std::string source_name() const override { return name_; }
  std::chrono::milliseconds poll_interval() const override { return every_; }
  bool needs_repository() const override { return repo_; }
  bool holds_for_budget() const override { return budget_; }
  Result<PollBatch> poll(const std::vector<WatchTarget>& targets) override {
    // Read on each poll, so a function set after register_kind takes effect from the next pass.
    const RecordsPoll p = poll_->get();
    // With no function set this is a success without events, not an error shown in the trigger's
    // status.
    if (!p) return PollBatch{};
    return p(targets);
  }
  bool accepts(const json::Value& payload) const override {
    return !failures_only_ || pipeline_events::default_match(payload);
  }

 private:
  std::string name_;
  std::chrono::milliseconds every_;
  bool repo_;
  // Not owned; it points at one of the hooks above, which live as long as the program.
  const Hook<RecordsPoll>* poll_;
  bool failures_only_;
  bool budget_;
};

std::vector<automations::TriggerProblem> check(const std::any& settings) {
  std::vector<automations::TriggerProblem> out;
  // The pointer form gives null instead of throwing when the settings hold another type, and then
  // no problem is reported.
  const json::Value* t = std::any_cast<json::Value>(&settings);
  if (!t) return out;
  const std::string source = text_of(t->find("source"));
  // A blank entity is refused for the bus because match_events treats an unset one as matching
  // everything.
  if (source == "bus" && trim(text_of(t->find("entity"))).empty())
    out.push_back({"trigger.entity",
                   "a bus trigger needs what changes: a bus entity such as tasks, records, questions, comments or prd"});
  if (source == "artifacts" && t->find("filter"))
    out.push_back({"trigger.filter",
                   "an Artifacts trigger has no filter: it reads a repository's branch tips and there is no row to "
                   "filter. Name the branch in \"What changes\" (main, release/*, empty for every branch)"});
  return out;
}

}  // namespace

void set_filter_evaluator(FilterEvaluator eval) { g_filter.set(std::move(eval)); }
void set_entity_alias(EntityAlias alias) { g_alias.set(std::move(alias)); }
void set_deploy_poll(RecordsPoll poll) { g_deploy.set(std::move(poll)); }
void set_pipeline_poll(RecordsPoll poll) { g_pipeline.set(std::move(poll)); }

void register_kind() {
  automations::register_trigger_check("event", &check);
  trigger_sources::register_source(std::make_shared<EventWatcher>(std::make_shared<BusEvents>()));
  // Every 5 s, with no repository needed, each record accepted by default and no waiting for the
  // budget.
  trigger_sources::register_source(std::make_shared<EventWatcher>(
      std::make_shared<RecordEvents>("deploy", std::chrono::seconds(5), false, &g_deploy, false, false)));
  // Every 30 s, for projects with a repository. Without a condition default_match decides, and
  // polls pause while the start budget is spent.
  trigger_sources::register_source(std::make_shared<EventWatcher>(
      std::make_shared<RecordEvents>("pipeline", std::chrono::seconds(30), true, &g_pipeline, true, true)));
}

}  // namespace rez::event_sources
