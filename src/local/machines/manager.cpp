/*
 * Runs machines on this computer through pluggable backends and keeps an append-only journal from
 * which their records are rebuilt at open. An operation checks the caller and the machine's state
 * under ops_mu, and slow ones journal a busy state, return that record at once and do the backend
 * call on a blocking thread; the thread then journals the settled state or the failure and reports
 * through the caller's sink. Each change goes through record_event, which writes the journal line
 * before touching memory and then wakes the waiters. ensure_recovery compares the records with
 * what the backends report, so work cut short by a stopped process gets a settled state. Lock
 * order matters: ops_mu comes before journal_mu, and neither is held during the background backend
 * calls.
 */
#include "local/machines/manager.hpp"

#include "local/machines/journal.hpp"
#include "local/machines/names.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/time/time.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime/blocking.hpp"

namespace rez::machines {

namespace {
// These predicates let an absent optional be left out of the JSON instead of being written as
// null.
bool no_state(const std::optional<State>& s) { return !s; }
bool no_data(const std::optional<json::Value>& d) { return !d; }
bool no_record(const std::optional<Machine>& r) { return !r; }
}  // namespace

// ------------------------------------------------------------------ records

const json::Record<Event>& Event::json_record() {
  // The table is built on first use and shared from then on. The last four fields are skipped on
  // writing when empty and defaulted on reading, so a journal line for an event without a state
  // change, data or record stays short and still loads.
  static const auto r = json::record<Event>(
      "Event", json::field("seq", &Event::seq), json::field("at", &Event::at), json::field("machine", &Event::machine),
      json::field("project", &Event::project), json::field("type", &Event::type), json::field("actor", &Event::actor),
      json::field("from", &Event::from).defaulted().skip_if(&no_state),
      json::field("to", &Event::to).defaulted().skip_if(&no_state),
      json::field("data", &Event::data).defaulted().skip_if(&no_data),
      json::field("record", &Event::record).defaulted().skip_if(&no_record));
  return r;
}

const json::Record<PerProject>& PerProject::json_record() {
  // Unknown members are denied, so a misspelt key laid over the settings by put_settings ends in
  // an error instead of being dropped unnoticed.
  static const auto r = json::record<PerProject>("PerProject", json::field("machines", &PerProject::machines),
                                                 json::field("running", &PerProject::running))
                            .deny_unknown();
  return r;
}

const json::Record<Settings>& Settings::json_record() {
  // backend alone may be absent: without it choose() falls back to the one backend present. The
  // other fields have no default here.
  static const auto r = json::record<Settings>(
      "Settings", json::field("maxRunning", &Settings::maxRunning), json::field("minFreeMiB", &Settings::minFreeMiB),
      json::field("perProject", &Settings::perProject), json::field("perMachine", &Settings::perMachine),
      json::field("defaults", &Settings::defaults), json::field("agentNetwork", &Settings::agentNetwork),
      json::field("backend", &Settings::backend).defaulted())
                            .deny_unknown();
  return r;
}

const json::Words<InstanceState>& json_words(InstanceState) {
  // The parameter of this function is unnamed because just its type matters: it picks the table by
  // overload.
  static const json::Words<InstanceState> w{{"Running", InstanceState::Running},
                                            {"Stopped", InstanceState::Stopped},
                                            {"Frozen", InstanceState::Frozen},
                                            {"Error", InstanceState::Error}};
  return w;
}

const json::Record<Instance>& Instance::json_record() {
  static const auto r = json::record<Instance>(
      "Instance", json::field("name", &Instance::name), json::field("kind", &Instance::kind),
      json::field("state", &Instance::state), json::field("image", &Instance::image),
      json::field("limits", &Instance::limits), json::field("labels", &Instance::labels),
      json::field("createdAt", &Instance::createdAt));
  return r;
}

const json::Record<ExecOutput>& ExecOutput::json_record() {
  static const auto r = json::record<ExecOutput>(
      "ExecOutput", json::field("exitCode", &ExecOutput::exitCode), json::field("stdout", &ExecOutput::stdout_text),
      json::field("stderr", &ExecOutput::stderr_text), json::field("truncated", &ExecOutput::truncated),
      json::field("durationMs", &ExecOutput::durationMs));
  return r;
}

// Maps what a backend reports onto a record's state. Frozen has no case of its own and falls to
// the default, so a frozen instance is recorded as Stopped.
State machine_state(InstanceState s) {
  switch (s) {
    case InstanceState::Running:
      return State::Running;
    case InstanceState::Error:
      return State::Failed;
    default:
      return State::Stopped;
  }
}

// Returns the reason the settings are refused, or nothing when they hold. Defaults of 4 CPUs and
// 8192 MiB against a perMachine of 2 CPUs and 4096 MiB give "defaults are above perMachine in
// cpus, memoryMiB"; the fields are gathered first so that one answer names them together.
std::optional<std::string> validate_settings(const Settings& s) {
  const Limits& d = s.defaults;
  const Limits& p = s.perMachine;
  std::vector<std::string> above;
  if (d.cpus > p.cpus) above.emplace_back("cpus");
  if (d.memoryMiB > p.memoryMiB) above.emplace_back("memoryMiB");
  if (d.diskGiB > p.diskGiB) above.emplace_back("diskGiB");
  if (d.processes > p.processes) above.emplace_back("processes");
  if (!above.empty()) {
    std::string joined;
    for (const auto& f : above) joined += (joined.empty() ? "" : ", ") + f;
    return "defaults are above perMachine in " + joined;
  }
  // By now the defaults are no higher than perMachine, so a perMachine that is too small means the
  // defaults are too small as well. Testing perMachine first makes the message name the limit that
  // has to be raised first.
  auto small = [](const Limits& l) { return l.cpus < 1 || l.memoryMiB < 128 || l.diskGiB < 1 || l.processes < 16; };
  if (small(p)) return std::string("perMachine must allow at least 1 CPU, 128 MiB, 1 GiB of disk and 16 processes");
  if (small(d)) return std::string("defaults must be at least 1 CPU, 128 MiB, 1 GiB of disk and 16 processes");
  return std::nullopt;
}

// Turns a backend's error into the HTTP-style status and code callers see, keeping the backend's
// message. Failed leaves the switch and takes the 502 at the end, as would a value outside the
// enum.
MachineError to_api_error(const BackendError& e) {
  switch (e.kind) {
    case BackendErrorKind::NotFound:
      return {404, "not_found", e.message, {}};
    case BackendErrorKind::Conflict:
      return {409, "conflict", e.message, {}};
    case BackendErrorKind::Unsupported:
      return {501, "unsupported", e.message, {}};
    case BackendErrorKind::Unavailable:
      return {503, "backend_unavailable", e.message, {}};
    case BackendErrorKind::Timeout:
      return {504, "timeout", e.message, {}};
    case BackendErrorKind::Failed:
      break;
  }
  return {502, "backend_failed", e.message, {}};
}

// Gives the kernel's estimate of available memory in MiB, or nothing when the file cannot be read
// or lacks the line. Callers treat nothing as unknown, and admit_start then skips its memory
// check.
std::optional<std::uint64_t> system_free_mib() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib) {
    // Drops the rest of the line, usually the " kB" unit; otherwise that unit would be read as the
    // next key and the pairs would fall out of step. A value of 2097152 kB gives 2048 MiB.
    std::getline(in, unit);
    if (key == "MemAvailable:") return kib / 1024;
  }
  return std::nullopt;
}

// Lists what may be asked of the machine now. A busy or deleted machine gets an empty list, and
// the order of the result is the order of the literal list below.
std::vector<std::string> next_operations(const Machine& m) {
  std::vector<std::string> out;
  if (is_busy(m.state) || m.state == State::Deleted) return out;
  for (Op op : {Op::Start, Op::Stop, Op::Restart, Op::Snapshot, Op::Restore, Op::Clone, Op::Exec, Op::Edit,
                Op::Delete}) {
    // The state alone may allow a restore, but with no snapshot on record there is nothing to
    // restore to.
    if (op == Op::Restore && m.snapshots.empty()) continue;
    if (allows(op, m.state)) out.emplace_back(op_name(op));
  }
  return out;
}

// ------------------------------------------------------------------ gate

namespace {

// Why the gate said no: the dotted name of the setting that was hit, a sentence for people, and
// the numbers behind it. gate_error turns it into the error that is returned and journaled.
struct Refusal {
  std::string limit;
  std::string message;
  json::Object detail;
};

// Adds a plain "s" unless n is 1: 1 gives "1 machine", 0 gives "0 machines".
std::string plural(std::uint64_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

// Decides whether m may start, testing the count on this computer, then the count in its project,
// then memory; the first limit hit is the one reported. Callers hold ops_mu, so no other gated
// operation can be admitted between reading the records and journaling the result.
std::optional<Refusal> admit_start(const Settings& s, const std::vector<Machine>& all, const Machine& m,
                                   std::optional<std::uint64_t> free) {
  // The machine itself is left out of the count, so its own present state cannot use up the place
  // it asks for.
  std::vector<const Machine*> up;
  for (const auto& r : all)
    if (r.id != m.id && counts_running(r.state)) up.push_back(&r);
  const std::uint64_t n = up.size();
  // The count is of the other machines: with maxRunning 3, two others up lets this one be the
  // third, while three others up refuses it.
  if (n >= s.maxRunning) {
    json::Object d;
    d.push_back("running", n);
    d.push_back("max", s.maxRunning);
    return Refusal{"maxRunning",
                   plural(n, "machine") + (n == 1 ? " runs" : " run") + " on this computer and maxRunning is " +
                       std::to_string(s.maxRunning) + ": stop one first, or raise maxRunning in the machine settings",
                   std::move(d)};
  }
  // A machine without a project has no project limit to meet. In the count below, records without
  // a project do not match, since an empty optional never equals a filled one.
  if (m.project) {
    const auto k = static_cast<std::uint64_t>(
        std::count_if(up.begin(), up.end(), [&](const Machine* r) { return r->project == m.project; }));
    if (k >= s.perProject.running) {
      json::Object d;
      d.push_back("running", k);
      d.push_back("max", s.perProject.running);
      return Refusal{"perProject.running",
                     "project " + *m.project + " has " + plural(k, "machine") + " running and perProject.running is " +
                         std::to_string(s.perProject.running) + ": stop one first",
                     std::move(d)};
    }
  }
  // Free memory that could not be measured does not block a start; the two count limits have
  // already been applied.
  if (!free) return std::nullopt;
  // Machines still starting may not have taken their memory yet, so the free figure can be too
  // high by what they were given. Subtracting their limits keeps two starts close together from
  // counting on the same memory.
  std::uint64_t starting = 0;
  for (const Machine* r : up)
    if (r->state == State::Starting) starting += r->limits.memoryMiB;
  // The values are unsigned, so both subtractions stop at 0; a wrapped result would be huge and
  // pass the floor test. With 8192 MiB free, 2048 starting and 4096 asked, available is 6144 and
  // left is 2048: a floor of 2048 admits the start, one of 3072 refuses it.
  const std::uint64_t available = *free > starting ? *free - starting : 0;
  const std::uint64_t left = available > m.limits.memoryMiB ? available - m.limits.memoryMiB : 0;
  if (left >= s.minFreeMiB) return std::nullopt;
  json::Object d;
  d.push_back("freeMiB", *free);
  d.push_back("startingMiB", starting);
  d.push_back("askedMiB", m.limits.memoryMiB);
  d.push_back("leftMiB", left);
  d.push_back("minFreeMiB", s.minFreeMiB);
  // Machines still starting are mentioned just when there are some, since otherwise the free
  // figure explains the refusal by itself.
  const std::string promised =
      starting > 0 ? " and " + std::to_string(starting) + " MiB is promised to machines still starting" : "";
  return Refusal{"minFreeMiB",
                 std::to_string(*free) + " MiB of memory is free" + promised + "; starting a machine of " +
                     std::to_string(m.limits.memoryMiB) + " MiB would leave " + std::to_string(left) +
                     " MiB, under the floor of " + std::to_string(s.minFreeMiB) +
                     " MiB (minFreeMiB): free memory first, or give the machine less",
                 std::move(d)};
}

// Checks the limits asked for against perMachine, then the project's number of machines. edit()
// calls it with an empty list and no project, so there just the first half applies.
std::optional<Refusal> admit_create(const Settings& s, const std::vector<Machine>& all,
                                    const std::optional<std::string>& project, const Limits& asked) {
  const Limits& p = s.perMachine;
  // Asking for exactly the maximum passes. The message lists the four maximums together, so the
  // caller can correct the whole request after one refusal.
  auto over = [&](std::string_view name, std::uint64_t a, std::uint64_t max, std::string what) -> std::optional<Refusal> {
    if (a <= max) return std::nullopt;
    json::Object d;
    d.push_back("asked", a);
    d.push_back("max", max);
    return Refusal{"perMachine." + std::string(name),
                   what + " above what one machine may have (" + std::to_string(p.cpus) + " CPUs, " +
                       std::to_string(p.memoryMiB) + " MiB, " + std::to_string(p.diskGiB) + " GiB of disk, " +
                       std::to_string(p.processes) +
                       " processes): ask for less, or raise perMachine in the machine settings",
                   std::move(d)};
  };
  if (auto r = over("cpus", asked.cpus, p.cpus, plural(asked.cpus, "CPU") + " is")) return r;
  if (auto r = over("memoryMiB", asked.memoryMiB, p.memoryMiB, std::to_string(asked.memoryMiB) + " MiB is")) return r;
  if (auto r = over("diskGiB", asked.diskGiB, p.diskGiB, std::to_string(asked.diskGiB) + " GiB of disk is")) return r;
  if (auto r = over("processes", asked.processes, p.processes, plural(asked.processes, "process") + " is")) return r;
  // Without a project there is no project count to test, so the per-machine limits were the whole
  // check.
  if (!project) return std::nullopt;
  // Deleted machines keep their records, so they are filtered out here; counting them would use up
  // the project's places for good. With perProject.machines at 5, four existing machines leave
  // room for one more and five do not.
  const auto m = static_cast<std::uint64_t>(std::count_if(
      all.begin(), all.end(), [&](const Machine& r) { return r.project == project && r.state != State::Deleted; }));
  if (m < s.perProject.machines) return std::nullopt;
  json::Object d;
  d.push_back("machines", m);
  d.push_back("max", s.perProject.machines);
  return Refusal{"perProject.machines",
                 "project " + *project + " has " + plural(m, "machine") + " and perProject.machines is " +
                     std::to_string(s.perProject.machines) +
                     ": delete one first, or raise perProject.machines in the machine settings",
                 std::move(d)};
}

// Puts the setting's name under "limit" and the numbers beside it in the same details object.
// journal_refusal looks up that "limit" key, so the two must agree on its name.
MachineError gate_error(const Refusal& r) {
  MachineError e{409, "resource_gate", r.message, {}};
  e.details.push_back("limit", r.limit);
  for (const auto& [k, v] : r.detail) e.details.push_back(k, v);
  return e;
}

MachineError internal(std::string m) { return {500, "internal", std::move(m), {}}; }
MachineError not_found(std::string_view id) { return {404, "not_found", "no machine " + std::string(id), {}}; }

// The pairs are copied, not moved, because the elements of an initializer_list are const.
json::Value data_of(std::initializer_list<std::pair<std::string_view, json::Value>> kv) {
  json::Object o;
  for (const auto& [k, v] : kv) o.push_back(std::string(k), v);
  return json::Value(std::move(o));
}

bool project_allowed(const MachineCaller& who, const std::optional<std::string>& project) {
  return may_use_project(who.projects, project);
}

}  // namespace

// No list at all means no restriction, while an empty list refuses whatever is asked. Where there
// is a list, a machine without a project is refused even under "*": with {"a"}, "a" passes, "b"
// fails and no project fails.
bool may_use_project(const std::optional<std::vector<std::string>>& allowed, const std::optional<std::string>& project) {
  if (!allowed) return true;
  if (!project) return false;
  return std::any_of(allowed->begin(), allowed->end(), [&](const std::string& p) { return p == "*" || p == *project; });
}

// ------------------------------------------------------------------ manager

struct MachineManager::Impl {
  std::filesystem::path journal;
  // Keyed by backend name. It is filled in open() and not changed afterwards, which is why it is
  // read without a lock.
  std::map<std::string, std::shared_ptr<MachineBackend>> backends;
  HostProbe probe;

  // Held from reading a machine's state until its new state is journaled, so that two operations
  // cannot both pass a check that has room for one.
  std::mutex ops_mu;  // taken before journal_mu, never after

  // Guards the journal file's appends together with records, events, seq, next_ticket and waiters.
  // It is not recursive, so code holding it must not call find(), all() or record_event().
  mutable std::mutex journal_mu;
  // The latest record for each machine id. Deleted machines stay here in state Deleted and are not
  // erased.
  std::map<std::string, Machine> records;
  // Kept in rising seq order; the binary search in read_events depends on it.
  std::vector<Event> events;
  // Number of the last event accepted; the next one gets seq + 1.
  std::uint64_t seq = 0;
  // Starts at 1 because on_change returns 0 to say that no waiter was registered.
  std::uint64_t next_ticket = 1;
  // Callbacks that fire once, by ticket. record_event empties the map with each event it accepts,
  // so a listener has to register again after being woken.
  std::map<std::uint64_t, std::function<void()>> waiters;

  mutable std::mutex settings_mu;
  Settings settings;

  // Held for the whole of a recovery, so callers arriving meanwhile wait for it to finish instead
  // of starting a second one.
  std::mutex recovery_mu;
  bool recovered = false;

  Settings settings_copy() const {
    std::lock_guard lk(settings_mu);
    return settings;
  }
  // Returns copies, so callers can walk the machines without journal_mu and journal changes while
  // they do, as ensure_recovery does.
  std::vector<Machine> all() const {
    std::lock_guard lk(journal_mu);
    std::vector<Machine> out;
    out.reserve(records.size());
    for (const auto& [_, m] : records) out.push_back(m);
    return out;
  }
  std::optional<Machine> find(std::string_view id) const {
    std::lock_guard lk(journal_mu);
    auto it = records.find(std::string(id));
    if (it == records.end()) return std::nullopt;
    return it->second;
  }

  // Appends one event; a record it carries is stamped with its seq and time
  // and taken as the machine's record.
  Result<std::optional<Machine>, MachineError> record_event(std::string type, const std::string& actor,
                                                            std::optional<std::string> machine,
                                                            std::optional<std::string> project,
                                                            std::optional<State> from, std::optional<State> to,
                                                            std::optional<json::Value> data,
                                                            std::optional<Machine> rec) {
    // The callbacks are collected under the lock and run after it is released: one that reads
    // events or registers again would otherwise deadlock on journal_mu.
    std::vector<std::function<void()>> wake;
    std::optional<Machine> out;
    {
      std::lock_guard lk(journal_mu);
      // The number is taken but seq is not advanced yet, so an event whose line cannot be written
      // leaves no gap and the next one uses the same number.
      Event e{seq + 1, time::now_rfc3339(), std::move(machine), std::move(project), std::move(type), actor,
              from,    to,                  std::move(data),    std::move(rec)};
      if (e.record) {
        // Stamped before the event is serialised, so the record in the journal line and the one
        // kept in memory carry the same version and time.
        e.record->version = e.seq;
        e.record->updatedAt = e.at;
      }
      // The journal comes first: if the append fails, records, events, seq and waiters are all
      // untouched, and memory does not show a change that a restart would lose.
      if (auto err = append_journal_line(journal, json::to_json(e) + "\n"); !err.empty())
        return std::unexpected(internal("the machines journal: " + err));
      seq = e.seq;
      if (e.record) {
        // The record is copied into the map and the result before the event is moved into the
        // history on a later line; after that move e must not be used.
        records[e.record->id] = *e.record;
        out = e.record;
      }
      events.push_back(std::move(e));
      for (auto& [_, w] : waiters) wake.push_back(std::move(w));
      // The callbacks were moved out, so the emptied entries have to go; left in place, they would
      // be called as empty functions at the next event.
      waiters.clear();
    }
    for (auto& w : wake) w();
    return out;
  }

  Result<Machine, MachineError> update(std::string_view id, std::string type, const std::string& actor,
                                       std::optional<json::Value> data, const std::function<void(Machine&)>& change) {
    // Works on a copy of the current record: the change is applied to it, and it replaces the
    // stored record just when record_event has journaled it. The event's from and to come from the
    // states before and after, and they are equal when the change leaves the state alone.
    auto cur = find(id);
    if (!cur) return std::unexpected(not_found(id));
    Machine next = *cur;
    change(next);
    auto r = record_event(std::move(type), actor, next.id, next.project, cur->state, next.state, std::move(data),
                          std::move(next));
    if (!r) return std::unexpected(r.error());
    // The inner optional is filled whenever a record was passed in, as it is here, so the second
    // dereference holds.
    return std::move(**r);
  }

  // Leaves a trace of a refused request without changing a record, since no record is passed on. A
  // failure to write it is dropped, so the caller still gets the refusal itself and not a journal
  // error.
  void journal_refusal(const MachineCaller& who, const std::optional<Machine>& m,
                       const std::optional<std::string>& project, const MachineError& e) {
    json::Object d;
    d.push_back("error", e.message);
    d.push_back("code", e.code);
    // Just errors built by gate_error carry a "limit"; other refusals are journaled without one.
    if (const json::Value* l = e.details.find("limit")) d.push_back("limit", *l);
    (void)record_event("machine.refused", who.actor, m ? std::optional(m->id) : std::nullopt, project, std::nullopt,
                       std::nullopt, json::Value(std::move(d)), std::nullopt);
  }

  // Records outlive the set of backends: the journal may name one this process was not opened
  // with. Operations that need a backend then get a 503.
  Result<std::shared_ptr<MachineBackend>, MachineError> backend_of(const Machine& m) const {
    auto it = backends.find(m.backend);
    if (it == backends.end())
      return std::unexpected(MachineError{503, "no_backend",
                                          "machine " + m.id + " is on the " + m.backend +
                                              " backend, which is not on this computer",
                                          {}});
    return it->second;
  }

  std::string names() const {
    std::string s;
    for (const auto& [n, _] : backends) s += (s.empty() ? "" : ", ") + n;
    return s;
  }

  // Picks the backend for a new machine: the one asked for, else the one in the settings, else the
  // one present. With none present or several to choose from, it answers with an error and does
  // not guess.
  Result<std::shared_ptr<MachineBackend>, MachineError> choose(const std::optional<std::string>& asked) const {
    std::string name;
    if (asked) name = *asked;
    else if (auto s = settings_copy().backend) name = *s;
    else if (backends.empty())
      return std::unexpected(MachineError{
          503, "no_backend",
          "there is no machine backend on this computer yet: the Incus backend is 50.69-S4 (install Incus: sudo apt "
          "install incus, sudo incus admin init --minimal); the fake one is for tests (REZ_MACHINES_FAKE=1)",
          {}});
    else if (backends.size() > 1)
      return std::unexpected(
          MachineError{400, "bad_request", "several backends are here (" + names() + "): name one (backend)", {}});
    else name = backends.begin()->first;
    // An asked or configured name has not been checked yet. Settings read from disk in particular
    // are not compared with the backends at open, so the lookup can miss.
    auto it = backends.find(name);
    if (it == backends.end())
      return std::unexpected(MachineError{
          503, "no_backend", "no backend named " + name + " on this computer (there are: " + names() + ")", {}});
    return it->second;
  }

  // Finds the record and applies the caller's project list. What is returned is a copy as of now;
  // begin_op fetches it again under ops_mu, so an operation does not act on an older state.
  Result<Machine, MachineError> get_for(const MachineCaller& who, std::string_view id) const {
    auto m = find(id);
    if (!m) return std::unexpected(not_found(id));
    if (!project_allowed(who, m->project))
      return std::unexpected(MachineError{403, "outside_projects",
                                          "machine " + m->id + " serves project " + m->project.value_or("(none)") +
                                              ", which is outside this agent's projects",
                                          {}});
    return *m;
  }

  // The check that begins an operation, under the operations lock.
  Result<std::pair<Machine, State>, MachineError> begin_op(const MachineCaller& who, std::string_view id, Op op,
                                                           std::optional<State> busy, std::optional<json::Value> data) {
    // One lock spans the state check, the start gate and the journaled busy state. With maxRunning
    // 2 and one machine up, two starts at once could otherwise both count one and both be
    // admitted; here the second already sees the first as Starting.
    std::lock_guard lk(ops_mu);
    auto m = get_for(who, id);
    if (!m) return std::unexpected(m.error());
    const std::string st(state_text(m->state));
    // Tested before allows(), so a machine in the middle of an operation gives "busy", which
    // invites a retry, and not "wrong_state".
    if (is_busy(m->state))
      return std::unexpected(
          MachineError{409, "busy", "machine " + m->id + " is " + st + "; try again when it is done", {}});
    if (!allows(op, m->state))
      return std::unexpected(MachineError{
          409, "wrong_state", "machine " + m->id + " is " + st + "; it cannot " + std::string(op_name(op)) + " now", {}});
    // Starting is the one operation here that needs free capacity. A missing probe counts as
    // unknown memory, which leaves the count limits in force.
    if (op == Op::Start)
      if (auto refused = admit_start(settings_copy(), all(), *m, probe ? probe() : std::nullopt)) {
        auto e = gate_error(*refused);
        journal_refusal(who, *m, m->project, e);
        return std::unexpected(e);
      }
    // The record returned after a mark already shows the busy state, so the earlier one is handed
    // back beside it: remove() uses it to decide on a stop, with_snapshot to put the state back.
    const State before = m->state;
    // Operations without a busy state end their check here: nothing is journaled, and once the
    // lock is released the machine is open to other operations.
    if (!busy) return std::pair{*m, before};
    auto u = update(id, "machine.state", who.actor, std::move(data), [&](Machine& r) { r.state = *busy; });
    if (!u) return std::unexpected(u.error());
    return std::pair{*u, before};
  }

  // After a failed backend call: the state the backend reports, the error
  // noted, machine.failed journaled.
  Outcome record_failure(const std::string& id, const std::string& actor, std::string_view action,
                         MachineBackend& be, const std::string& name, const BackendError& err) {
    // Failed is the fallback for a backend that cannot be asked or no longer has the instance.
    // Otherwise its own report wins: a start that fails while the instance is reported Stopped
    // leaves the record Stopped with the error text beside it.
    State st = State::Failed;
    if (auto got = be.get(name); got && *got) st = machine_state((*got)->state);
    const std::string text = std::string(action) + " failed: " + err.message;
    const auto api = to_api_error(err);
    (void)update(id, "machine.failed", actor,
                 data_of({{"action", json::Value(action)}, {"error", json::Value(text)}, {"code", json::Value(api.code)}}),
                 [&](Machine& r) {
                   r.state = st;
                   r.error = text;
                 });
    // The sink gets the same text and code as the journal event. The result of the journal write
    // is ignored, since the operation's own failure is what has to reach the caller.
    return Outcome{Outcome::Kind::Failed, text, api.code, {}};
  }

  // Replays the journal: a later record for an id replaces an earlier one, so the last line about
  // a machine gives its state. open() calls it before the manager is handed out, so it takes no
  // lock.
  void load_journal() {
    std::ifstream in(journal);
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) {
      // Counted before blank lines are skipped, so the number in the warning matches the line in
      // the file.
      ++n;
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto e = json::read<Event>(line);
      // An unreadable line costs just that one event: it is logged and the replay goes on, so a
      // line cut short does not keep the manager from opening.
      if (!e) {
        logs::warn("machines", journal.string() + " line " + std::to_string(n) + ": " + e.error().detail());
        continue;
      }
      // The maximum is kept, so new events are numbered above the highest number read.
      seq = std::max(seq, e->seq);
      if (e->record) records[e->record->id] = *e->record;
      events.push_back(std::move(*e));
    }
  }
};

MachineManager::MachineManager(std::filesystem::path folder) : folder_(std::move(folder)), impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which is visible just in
// this file.
MachineManager::~MachineManager() = default;

// Prepares the folder, repairs the end of the journal, replays it and reads the settings, in that
// order. The backends are not asked anything here; that waits for ensure_recovery.
Result<std::shared_ptr<MachineManager>> MachineManager::open(std::filesystem::path folder,
                                                             std::vector<std::shared_ptr<MachineBackend>> backends,
                                                             HostProbe probe, std::chrono::milliseconds limit) {
  if (auto ec = paths::create_private_dirs(folder)) return fail("make " + folder.string() + ": " + ec.message());
  // The manager must be owned by a shared_ptr, since the background jobs keep it alive through
  // shared_from_this.
  std::shared_ptr<MachineManager> m(new MachineManager(folder));
  Impl& im = *m->impl_;
  im.journal = folder / "journal.jsonl";
  im.probe = std::move(probe);
  // Each backend is wrapped with the time limit, so later calls go through the wrapper. Of two
  // backends with one name, the later replaces the earlier.
  for (auto& b : backends) im.backends[b->name()] = timed_backend(b, limit);
  // A line cut short by a killed process stays one bad line: the next event
  // starts on a line of its own.
  {
    std::error_code ec;
    const auto size = std::filesystem::file_size(im.journal, ec);
    // An empty file has no last byte to look at. Otherwise one byte is read: for a size of 120
    // that is offset 119, and anything but a newline there means the last line was cut short.
    if (!ec && size > 0) {
      std::ifstream in(im.journal, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(size - 1));
      char last = 0;
      in.get(last);
      if (last != '\n')
        if (auto err = append_journal_line(im.journal, "\n"); !err.empty())
          return fail("the machines journal: " + err);
    } else if (ec && std::filesystem::exists(im.journal)) {
      // A journal that does not exist also sets ec, but that is a first run and fine. Just a file
      // that exists and cannot be measured stops the opening.
      return fail("the machines journal: " + ec.message());
    }
  }
  im.load_journal();
  std::ifstream sf(folder / "settings.json");
  if (sf) {
    std::stringstream ss;
    ss << sf.rdbuf();
    // A missing, unreadable or invalid settings file leaves the built-in defaults in force; it
    // does not keep the manager from opening.
    if (auto s = json::read<Settings>(ss.str()); s && !validate_settings(*s)) im.settings = *s;
  }
  return m;
}

Settings MachineManager::settings() const { return impl_->settings_copy(); }

// Lays a partial change over the current settings, checks the result as a whole, then stores it.
// Nothing is written or put in force until the checks have passed.
Result<Settings, MachineError> MachineManager::put_settings(const json::Value& change) {
  auto bad = [](std::string m) { return std::unexpected(MachineError{400, "bad_request", std::move(m), {}}); };
  if (!change.is_object()) return bad("the settings are a JSON object");
  json::Value merged = json::to_value(impl_->settings_copy());
  // Laid over the current settings one level deep: a nested object keeps
  // the members the change does not name.
  for (const auto& [k, v] : change.as_object()) {
    json::Value* cur = merged.as_object().find(k);
    // Merging needs objects on both sides: {"perProject": {"running": 2}} changes running and
    // keeps machines. In other cases the new value replaces the old one whole, and the typed read
    // below judges it.
    if (cur && cur->is_object() && v.is_object())
      for (const auto& [mk, mv] : v.as_object()) cur->as_object().set(mk, mv);
    else merged.as_object().set(k, v);
  }
  auto s = json::from_value<Settings>(merged);
  if (!s) return bad("the settings: " + s.error().message);
  if (auto why = validate_settings(*s)) return bad(*why);
  if (s->backend && !impl_->backends.contains(*s->backend))
    return bad("no backend named " + *s->backend + " on this computer (there are: " + impl_->names() + ")");
  // The file is written before the copy in memory changes, both under the lock, so a failed write
  // leaves the old settings in force. Mode 0600 lets just the owner read and write the file.
  std::lock_guard lk(impl_->settings_mu);
  if (auto st = paths::write_atomic(folder_ / "settings.json", json::write_pretty(json::to_value(*s)) + "\n", 0600); !st)
    return std::unexpected(internal(st.error().message));
  impl_->settings = *s;
  return *s;
}

std::vector<std::string> MachineManager::backend_names() const {
  std::vector<std::string> out;
  for (const auto& [n, _] : impl_->backends) out.push_back(n);
  return out;
}

// The records, the settings and the free memory are read one after another, so the figures are
// close together in time but not one frozen moment.
Load MachineManager::load() const {
  Load l;
  for (const auto& m : impl_->all())
    if (counts_running(m.state)) ++l.running;
  const Settings s = impl_->settings_copy();
  l.maxRunning = s.maxRunning;
  l.minFreeMiB = s.minFreeMiB;
  l.freeMiB = impl_->probe ? impl_->probe() : std::nullopt;
  return l;
}

std::vector<Machine> MachineManager::records() const { return impl_->all(); }
std::optional<Machine> MachineManager::find(std::string_view id) const { return impl_->find(id); }
Result<Machine, MachineError> MachineManager::get_for(const MachineCaller& who, std::string_view id) const {
  return impl_->get_for(who, id);
}

// Returns the matching events after f.since, oldest first, up to f.limit.
std::vector<Event> MachineManager::read_events(const EventFilter& f) const {
  std::lock_guard lk(impl_->journal_mu);
  std::vector<Event> out;
  // since is exclusive: with 41 the search lands on event 42. Skipping ahead this way avoids a
  // walk over the whole history at each poll.
  auto it = std::upper_bound(impl_->events.begin(), impl_->events.end(), f.since,
                             [](std::uint64_t s, const Event& e) { return s < e.seq; });
  // The limit counts the events returned, not those looked at, so a narrow filter may walk to the
  // end.
  for (; it != impl_->events.end() && out.size() < f.limit; ++it) {
    if (f.machine && it->machine != f.machine) continue;
    if (f.project && it->project != f.project) continue;
    // Under an allow list, events without a project are left out, since there is no project to
    // match against the list.
    if (f.allow && (!it->project || !may_use_project(f.allow, it->project))) continue;
    out.push_back(*it);
  }
  return out;
}

// Walks back from the newest event so it can stop once n are found, then reverses them so the
// caller gets them oldest first.
std::vector<Event> MachineManager::last_events(std::string_view id, std::size_t n) const {
  std::lock_guard lk(impl_->journal_mu);
  std::vector<Event> out;
  for (auto it = impl_->events.rbegin(); it != impl_->events.rend() && out.size() < n; ++it)
    if (it->machine == id) out.push_back(*it);
  std::reverse(out.begin(), out.end());
  return out;
}

std::uint64_t MachineManager::last_seq() const {
  std::lock_guard lk(impl_->journal_mu);
  return impl_->seq;
}

// Calls wake once when there is an event after seen. With seen 7 and seq 7 it registers and
// returns a ticket; with seen 6 and seq 7 it calls wake at once and returns 0.
std::uint64_t MachineManager::on_change(std::uint64_t seen, std::function<void()> wake) {
  {
    std::lock_guard lk(impl_->journal_mu);
    // Compared and registered under the lock record_event appends under, so no event can slip in
    // between the test and the registration and leave the caller waiting for a change already
    // made.
    if (impl_->seq <= seen) {
      const std::uint64_t t = impl_->next_ticket++;
      impl_->waiters[t] = std::move(wake);
      return t;
    }
  }
  // Runs after the lock is released, for the same reason as in record_event: the callback may call
  // the manager.
  wake();
  return 0;
}

// Erasing an unknown ticket, 0 included, does nothing. record_event may already have taken the
// callback out of the map, so a caller must allow for wake still running after this returns.
void MachineManager::forget_waiter(std::uint64_t ticket) {
  std::lock_guard lk(impl_->journal_mu);
  impl_->waiters.erase(ticket);
}

// Brings the records in line with the backends once per process. A backend that does not answer
// leaves recovered false, and the next call then goes through the backends again.
void MachineManager::ensure_recovery() {
  Impl& im = *impl_;
  std::lock_guard rk(im.recovery_mu);
  if (im.recovered) return;
  bool all_answered = true;
  auto reason = [](const std::string& why) { return data_of({{"reason", json::Value(why)}}); };
  for (const auto& [name, be] : im.backends) {
    auto listed = be->list();
    if (!listed) {
      all_answered = false;
      logs::warn("machines", "recovery: the " + name + " backend did not answer (" + listed.error().message +
                                 "); its machines keep their records, and it is asked again at the next use");
      continue;
    }
    // Holds pointers into the listed instances, so it must not outlive this turn of the loop.
    std::map<std::string, const Instance*> by_name;
    for (const Instance& i : *listed) by_name.emplace(i.name, &i);
    const std::vector<Machine> before = im.all();
    for (const Machine& m : before) {
      if (m.backend != name || m.state == State::Deleted) continue;
      const std::string was(state_text(m.state));
      // Matched by instance name, the key the backend knows. If the states agree, nothing is
      // journaled; if not, the backend's state and limits are taken over and an old error is
      // cleared.
      if (auto it = by_name.find(m.name); it != by_name.end()) {
        const State now = machine_state(it->second->state);
        if (now == m.state) continue;
        (void)im.update(m.id, "machine.adopted", "recovered",
                        reason("the " + name + " backend reports it " + std::string(state_text(now)) + " (it was " +
                               was + " when kivd stopped)"),
                        [&](Machine& r) {
                          r.state = now;
                          r.limits = it->second->limits;
                          r.error.reset();
                        });
        continue;
      }
      // Already journaled as missing in an earlier recovery, so a second event would add nothing.
      if (m.state == State::Missing) continue;
      // The instance is gone and deletion was under way, so the delete did finish; what was
      // lacking was the final record.
      if (m.state == State::Deleting) {
        (void)im.update(m.id, "machine.deleted", "recovered", data_of({{"reason", json::Value()}}), [](Machine& r) {
          r.state = State::Deleted;
          r.error.reset();
        });
      } else if (m.state == State::Creating) {
        // The record is journaled before the backend is asked to make anything, so a Creating
        // record without an instance means the making did not complete.
        const std::string why = "it was being made when kivd stopped, and the backend has no instance";
        (void)im.update(m.id, "machine.failed", "recovered", reason(why), [&](Machine& r) {
          r.state = State::Failed;
          r.error = why;
        });
      } else {
        // For the remaining states the instance should have been there. The record is kept as
        // Missing, and remove() can later close it without a backend.
        const std::string why = "the " + name + " backend no longer has instance " + m.name;
        (void)im.update(m.id, "machine.missing", "recovered", reason(why), [&](Machine& r) {
          r.state = State::Missing;
          r.error = why;
        });
      }
    }
    // Instances the service made (they carry its label) that no record
    // names are taken in.
    std::set<std::string> names, ids;
    // Read again after the updates above. Names of deleted records are included, so an instance
    // whose name belongs to one is not taken in as a new machine.
    for (const Machine& m : im.all()) {
      names.insert(m.name);
      ids.insert(m.id);
    }
    for (const Instance& i : *listed) {
      if (names.contains(i.name)) continue;
      auto label = [&](const char* key) -> std::optional<std::string> {
        auto l = i.labels.find(key);
        if (l == i.labels.end()) return std::nullopt;
        return l->second;
      };
      // An instance without this label, or with another value, belongs to someone else and is left
      // alone; an absent label compares unequal to the expected one.
      if (label("user.rez.managed-by") != std::optional<std::string>("kivd")) continue;
      Machine r;
      const auto marked = label("user.rez.machine");
      // The id in the label is reused when it is well formed and no record has it. Otherwise a new
      // one is made, as for an instance copied together with its labels, so two records never
      // share an id here.
      r.id = marked && is_machine_id(*marked) && !ids.contains(*marked) ? *marked : new_machine_id();
      r.name = i.name;
      r.project = label("user.rez.project");
      r.kind = i.kind;
      r.backend = name;
      r.image = i.image;
      r.state = machine_state(i.state);
      r.limits = i.limits;
      // None of the labels read here tells the lifetime, so the machine is kept.
      r.lifetime = Lifetime::Keep;
      // The service's own labels are left out of the record, as create_with leaves them out; what
      // they say is in the record's fields.
      for (const auto& [k, v] : i.labels)
        if (!k.starts_with("user.rez.")) r.labels.emplace(k, v);
      r.createdBy = "recovered";
      r.createdAt = i.createdAt;
      r.socket = be->socket(i.name);
      // Both are copied first because r is moved into the event.
      const std::string id = r.id;
      const auto project = r.project;
      (void)im.record_event("machine.adopted", "recovered", id, project, std::nullopt, r.state,
                            reason("the " + name + " backend has instance " + i.name + " with REZ's label and no record"),
                            std::move(r));
      // Added at once, so a second instance in the same list carrying the same machine label gets
      // an id of its own.
      names.insert(i.name);
      ids.insert(id);
    }
  }
  // Busy records whose backend is not here: what became of them is unknown.
  for (const Machine& m : im.all()) {
    // No backend can say how these ended, so the busy state is left as it is and just an error is
    // noted. If the backend is present at a later start, the loop above settles them.
    if (!is_busy(m.state) || im.backends.contains(m.backend)) continue;
    const std::string why = "the " + m.backend + " backend is not on this computer, so what became of it is not known";
    // The same note is not journaled twice; without this test each start without the backend would
    // add another event.
    if (m.error == why) continue;
    json::Array changed;
    changed.emplace_back("error");
    (void)im.update(m.id, "machine.edited", "recovered", data_of({{"changed", json::Value(std::move(changed))}}),
                    [&](Machine& r) { r.error = why; });
  }
  im.recovered = all_answered;
}

Result<Machine, MachineError> MachineManager::create(const MachineCaller& who, const CreateRequest& req,
                                                     OutcomeSink done) {
  return create_with(who, req, std::nullopt,
                     [](MachineBackend& b, const InstanceSpec& spec) { return b.create(spec); }, std::move(done));
}

// Shared by create() and clone(), which differ in the make call. The refusals come first, then the
// record is journaled as Creating and returned, and the instance is made in the background; done
// is told the outcome there.
Result<Machine, MachineError> MachineManager::create_with(const MachineCaller& who, const CreateRequest& req,
                                                          std::optional<std::string> cloned_from, MakeCall make,
                                                          OutcomeSink done) {
  Impl& im = *impl_;
  if (req.kind == Kind::Remote)
    return std::unexpected(MachineError{501, "unsupported", "remote machines are not made here yet", {}});
  auto be = im.choose(req.backend);
  if (!be) return std::unexpected(be.error());
  auto kinds = (*be)->kinds();
  if (std::find(kinds.begin(), kinds.end(), req.kind) == kinds.end())
    return std::unexpected(MachineError{501, "unsupported",
                                        "the " + (*be)->name() + " backend does not make a " +
                                            std::string(json_words(Kind{}).text(req.kind)),
                                        {}});
  if (who.is_agent() && !req.project)
    return std::unexpected(MachineError{400, "bad_request", "an agent's machine serves a project: name it (project)", {}});
  // Journaled without a machine id, since no record exists at this point.
  if (!project_allowed(who, req.project)) {
    MachineError e{403, "outside_projects",
                   "project " + req.project.value_or("(none)") + " is outside this agent's projects", {}};
    im.journal_refusal(who, std::nullopt, req.project, e);
    return std::unexpected(e);
  }
  const Settings s = im.settings_copy();
  Machine m;
  m.id = new_machine_id();
  // The instance name is derived from the project and the id, so the id has to be set first.
  m.name = instance_name(req.project, m.id);
  m.title = req.title;
  m.project = req.project;
  m.kind = req.kind;
  m.backend = (*be)->name();
  m.image = req.image;
  m.state = State::Creating;
  m.limits = req.limits_given ? req.limits : s.defaults;
  m.network = req.network;
  m.lifetime = req.lifetime;
  m.labels = req.labels;
  m.createdBy = who.actor;
  m.createdAt = time::now_rfc3339();
  // An agent is held to the defaults, which may be lower than the perMachine limits others are
  // held to. With a default of 2 CPUs and a perMachine of 8, an agent asking for 4 is refused here
  // and another caller passes.
  if (who.is_agent()) {
    std::string fields;
    auto add = [&](bool above, std::string_view f) {
      if (above) fields += (fields.empty() ? "" : ", ") + std::string(f);
    };
    add(m.limits.cpus > s.defaults.cpus, "cpus");
    add(m.limits.memoryMiB > s.defaults.memoryMiB, "memoryMiB");
    add(m.limits.diskGiB > s.defaults.diskGiB, "diskGiB");
    add(m.limits.processes > s.defaults.processes, "processes");
    std::optional<MachineError> e;
    if (!fields.empty())
      e = MachineError{403, "agent_cannot_widen",
                       "an agent's machine may not have more than the defaults in " + fields, {}};
    else if (m.network.egress == Egress::Allow && s.agentNetwork.egress == Egress::Deny)
      e = MachineError{403, "agent_cannot_widen",
                       "an agent's machine may not have a wider network than the settings' agentNetwork", {}};
    if (e) {
      im.journal_refusal(who, std::nullopt, req.project, *e);
      return std::unexpected(*e);
    }
  }
  Machine made;
  {
    // The gate and the Creating record are one step under ops_mu, so two creations cannot both
    // take a project's last place.
    std::lock_guard lk(im.ops_mu);
    auto all = im.all();
    std::optional<Refusal> refused = admit_create(s, all, m.project, m.limits);
    // When the machine is to start afterwards, the start limits are tested now as well, so a
    // request that could not run is refused before an instance is made. run_start tests them
    // again, since things may have changed while it was being made.
    if (!refused && req.start) refused = admit_start(s, all, m, im.probe ? im.probe() : std::nullopt);
    if (refused) {
      auto e = gate_error(*refused);
      im.journal_refusal(who, std::nullopt, req.project, e);
      return std::unexpected(e);
    }
    json::Value data = data_of({{"start", json::Value(req.start)}});
    // Notes the id of the machine it was cloned from.
    if (cloned_from) data.as_object().push_back("from", *cloned_from);
    auto r = im.record_event("machine.created", who.actor, m.id, m.project, std::nullopt, State::Creating,
                             std::move(data), m);
    if (!r) return std::unexpected(r.error());
    made = **r;
  }
  InstanceSpec spec{made.name, made.kind, made.image, made.labels, made.limits, made.network};
  // These labels go to the instance and not into the record. They let ensure_recovery recognise an
  // instance with no record and give it its id and project back. Set after the caller's labels
  // were copied, they win over labels with the same keys.
  spec.labels["user.rez.managed-by"] = "kivd";
  spec.labels["user.rez.machine"] = made.id;
  if (made.project) spec.labels["user.rez.project"] = *made.project;
  // The capture of self keeps the manager alive until the job ends, even if the others holding it
  // let go.
  runtime::spawn_blocking([self = shared_from_this(), backend = *be, spec, id = made.id, actor = who.actor,
                           start = req.start, make = std::move(make), action = cloned_from ? "clone" : "create",
                           done = std::move(done)] {
    Impl& im = *self->impl_;
    // Runs without ops_mu, so making an instance, which may be slow, does not hold up work on
    // other machines.
    auto inst = make(*backend, spec);
    if (!inst) {
      done(im.record_failure(id, actor, action, *backend, spec.name, inst.error()));
      return;
    }
    auto sock = backend->socket(inst->name);
    // The limits are those the backend reports for the instance, which then replace the ones asked
    // for. The record rests at Stopped before a start is tried, so a refused start leaves a usable
    // record.
    auto u = im.update(id, "machine.state", actor, std::nullopt, [&](Machine& r) {
      r.state = State::Stopped;
      r.limits = inst->limits;
      r.socket = sock;
      r.error.reset();
    });
    if (!u || !start) {
      done(Outcome{});
      return;
    }
    // run_start uses just the actor from this, to sign its events; the project check was made
    // before the record existed.
    MachineCaller owner{actor, std::nullopt, std::nullopt};
    self->run_start(owner, id, backend, std::move(done), true);
  });
  return made;
}

// Starts the instance and settles the record, on a blocking thread. start() arrives with the
// record already Starting, marked by begin_op; after a creation the record is still Stopped, so
// the gate and the mark are done here.
void MachineManager::run_start(const MachineCaller& who, const std::string& id, std::shared_ptr<MachineBackend> backend,
                               OutcomeSink done, bool after_create) {
  Impl& im = *impl_;
  if (after_create) {
    // The same check-and-mark as in begin_op. The lock ends with this block, before the backend is
    // asked to start, so other operations are not held up meanwhile.
    std::unique_lock lk(im.ops_mu);
    auto m = im.find(id);
    if (!m) {
      done(Outcome{});
      return;
    }
    // The instance exists by now, so a refusal does not undo the creation: the machine stays
    // Stopped, its error says why, and the outcome is Refused, not Failed.
    if (auto refused = admit_start(im.settings_copy(), im.all(), *m, im.probe ? im.probe() : std::nullopt)) {
      im.journal_refusal(who, *m, m->project, gate_error(*refused));
      (void)im.update(id, "machine.edited", who.actor, data_of({{"changed", json::Value(json::Array{json::Value("error")})}}),
                      [&](Machine& r) { r.error = "not started: " + refused->message; });
      done(Outcome{Outcome::Kind::Refused, "made, not started: " + refused->message, "resource_gate", refused->limit});
      return;
    }
    auto u = im.update(id, "machine.state", who.actor, data_of({{"action", json::Value("start")}}),
                       [](Machine& r) { r.state = State::Starting; });
    if (!u) {
      done(Outcome{});
      return;
    }
  }
  auto m = im.find(id);
  const std::string name = m ? m->name : std::string();
  if (auto r = backend->start(name); !r) {
    done(im.record_failure(id, who.actor, "start", *backend, name, r.error()));
    return;
  }
  (void)im.update(id, "machine.state", who.actor, std::nullopt, [](Machine& r) {
    r.state = State::Running;
    r.error.reset();
  });
  done(Outcome{});
}

namespace {
// The backend of a machine an operation has just marked busy.
template <class F>
Result<Machine, MachineError> in_background(const std::shared_ptr<MachineManager>& self, Machine m,
                                            std::shared_ptr<MachineBackend> be, F job) {
  // The job holds the manager, the backend and a copy of the record, so nothing it uses can go
  // away first. The caller gets that same record back, still in its busy state.
  runtime::spawn_blocking([self, be, m, job = std::move(job)]() mutable { job(*self, *be, m); });
  return m;
}
}  // namespace

Result<Machine, MachineError> MachineManager::start(const MachineCaller& who, std::string_view id, OutcomeSink done) {
  auto cur = impl_->get_for(who, id);
  if (!cur) return std::unexpected(cur.error());
  // Looked up before begin_op, so a machine whose backend is absent is refused while its record is
  // unchanged and does not get stuck in Starting.
  auto be = impl_->backend_of(*cur);
  if (!be) return std::unexpected(be.error());
  auto began = impl_->begin_op(who, id, Op::Start, State::Starting, data_of({{"action", json::Value("start")}}));
  if (!began) return std::unexpected(began.error());
  // mid is a copy of the id: the caller's string_view may be gone by the time the job runs.
  runtime::spawn_blocking([self = shared_from_this(), who, mid = began->first.id, b = *be, done = std::move(done)] {
    self->run_start(who, mid, b, done, false);
  });
  return began->first;
}

// Common path of stop and restart: mark the machine Stopping, make the backend call in the
// background, then settle in the state given. A restart passes through Stopping too and ends in
// Running.
Result<Machine, MachineError> MachineManager::settle_with(const MachineCaller& who, std::string_view id, Op op,
                                                          std::string_view action, State settled,
                                                          std::function<BackendResult<void>(MachineBackend&, const std::string&)> call,
                                                          OutcomeSink done) {
  auto cur = impl_->get_for(who, id);
  if (!cur) return std::unexpected(cur.error());
  auto be = impl_->backend_of(*cur);
  if (!be) return std::unexpected(be.error());
  auto began = impl_->begin_op(who, id, op, State::Stopping, data_of({{"action", json::Value(action)}}));
  if (!began) return std::unexpected(began.error());
  return in_background(shared_from_this(), began->first, *be,
                       [actor = who.actor, action = std::string(action), settled, call = std::move(call),
                        done = std::move(done)](MachineManager& self, MachineBackend& b, const Machine& m) {
                         Impl& im = *self.impl_;
                         // On failure the settled state is not assumed; record_failure asks the
                         // backend what became of the instance.
                         if (auto r = call(b, m.name); !r) {
                           done(im.record_failure(m.id, actor, action, b, m.name, r.error()));
                           return;
                         }
                         (void)im.update(m.id, "machine.state", actor, std::nullopt, [settled](Machine& r) {
                           r.state = settled;
                           r.error.reset();
                         });
                         done(Outcome{});
                       });
}

Result<Machine, MachineError> MachineManager::stop(const MachineCaller& who, std::string_view id, bool force,
                                                   OutcomeSink done) {
  return settle_with(who, id, Op::Stop, "stop", State::Stopped,
                     [force](MachineBackend& b, const std::string& name) { return b.stop(name, force); }, std::move(done));
}

// begin_op applies the start gate to Op::Start alone, so a restart is not measured against the
// running limits.
Result<Machine, MachineError> MachineManager::restart(const MachineCaller& who, std::string_view id, OutcomeSink done) {
  return settle_with(who, id, Op::Restart, "restart", State::Running,
                     [](MachineBackend& b, const std::string& name) { return b.restart(name); }, std::move(done));
}

Result<Machine, MachineError> MachineManager::remove(const MachineCaller& who, std::string_view id, OutcomeSink done) {
  Impl& im = *impl_;
  auto cur = im.get_for(who, id);
  if (!cur) return std::unexpected(cur.error());
  // There is no instance left to delete, so the record is closed at once without asking a backend.
  // This comes before backend_of, so it works even when that backend is not on this computer.
  if (cur->state == State::Missing) {
    std::lock_guard lk(im.ops_mu);
    auto u = im.update(id, "machine.deleted", who.actor, data_of({{"forgot", json::Value(true)}}),
                       [](Machine& r) { r.state = State::Deleted; });
    if (!u) return std::unexpected(u.error());
    done(Outcome{});
    return *u;
  }
  auto be = im.backend_of(*cur);
  if (!be) return std::unexpected(be.error());
  auto began = im.begin_op(who, id, Op::Delete, State::Deleting, data_of({{"action", json::Value("delete")}}));
  if (!began) return std::unexpected(began.error());
  return in_background(shared_from_this(), began->first, *be,
                       [actor = who.actor, before = began->second, done = std::move(done)](
                           MachineManager& self, MachineBackend& b, const Machine& m) {
                         Impl& im = *self.impl_;
                         // Uses the state from before the operation, since the record itself says
                         // Deleting by now. The stop is forced because the instance is about to be
                         // deleted.
                         if (before == State::Running)
                           if (auto r = b.stop(m.name, true); !r) {
                             done(im.record_failure(m.id, actor, "delete", b, m.name, r.error()));
                             return;
                           }
                         // An instance that is already gone counts as deleted, so a delete can be
                         // repeated after one that got only halfway.
                         if (auto r = b.remove(m.name); !r && r.error().kind != BackendErrorKind::NotFound) {
                           done(im.record_failure(m.id, actor, "delete", b, m.name, r.error()));
                           return;
                         }
                         (void)im.update(m.id, "machine.deleted", actor, std::nullopt, [](Machine& r) {
                           r.state = State::Deleted;
                           r.socket.reset();
                           r.error.reset();
                         });
                         done(Outcome{});
                       });
}

namespace {

// The record's snapshots after the backend was asked again: the backend's
// list in its order (empty when the read failed), each keeping who took it
// from the list before; the one just taken is the actor's.
std::vector<Snapshot> refreshed_snapshots(const BackendResult<std::vector<Snapshot>>& listed,
                                          const std::vector<Snapshot>& before, const std::string& taken,
                                          const std::string& actor) {
  // With a before-list of a by x, a backend list of a and b, and b just taken by y, the result is
  // a by x and b by y. A snapshot in neither the old list nor taken gets no name.
  std::vector<Snapshot> out;
  if (!listed) return out;
  for (const Snapshot& e : *listed) {
    Snapshot s{e.name, e.createdAt, std::nullopt};
    // delete_snapshot passes an empty taken name, which switches this branch off, so names come
    // just from the old list.
    if (!taken.empty() && e.name == taken) {
      if (!actor.empty()) s.by = actor;
    } else {
      for (const Snapshot& p : before)
        if (p.name == e.name) {
          s.by = p.by;
          break;
        }
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

Result<std::string, MachineError> snapshot_name(std::string_view name) {
  auto ok = check_snapshot_name(name);
  if (!ok)
    return std::unexpected(MachineError{400, "bad_request",
                                        quoted_name(name) +
                                            " is not a snapshot name (letters, digits, '-', '_' and '.', at most 64)",
                                        {}});
  return *ok;
}

// Common path of snapshot and restore. call does the work, learn asks the backend for what
// changed, and the function learn returns writes that into the record. The record's state goes
// back to what it was before, so a running machine is Running again afterwards.
Result<Machine, MachineError> MachineManager::with_snapshot(const MachineCaller& who, std::string_view id, Op op,
                                                            State busy, std::string_view action, std::string snap,
                                                            std::string event, SnapshotCall call, SnapshotLearn learn,
                                                            OutcomeSink done) {
  auto cur = impl_->get_for(who, id);
  if (!cur) return std::unexpected(cur.error());
  auto be = impl_->backend_of(*cur);
  if (!be) return std::unexpected(be.error());
  auto began = impl_->begin_op(who, id, op, busy, data_of({{"action", json::Value(action)}, {"snapshot", json::Value(snap)}}));
  if (!began) return std::unexpected(began.error());
  return in_background(shared_from_this(), began->first, *be,
                       [actor = who.actor, action = std::string(action), before = began->second, snap, event = std::move(event),
                        call = std::move(call), learn = std::move(learn),
                        done = std::move(done)](MachineManager& self, MachineBackend& b, const Machine& m) {
                         Impl& im = *self.impl_;
                         if (auto r = call(b, m.name, snap); !r) {
                           done(im.record_failure(m.id, actor, action, b, m.name, r.error()));
                           return;
                         }
                         // Asked before the update, not inside it, so the change function just
                         // copies results already in hand.
                         auto learned = learn(b, m.name);
                         (void)im.update(m.id, event, actor, data_of({{"snapshot", json::Value(snap)}}), [&](Machine& r) {
                           r.state = before;
                           // Runs on the record copy inside update(), where the earlier snapshots
                           // are still in place for the merge to read.
                           learned(r);
                           r.error.reset();
                         });
                         done(Outcome{});
                       });
}

Result<Machine, MachineError> MachineManager::snapshot(const MachineCaller& who, std::string_view id,
                                                       std::optional<std::string> given, OutcomeSink done) {
  auto cur = impl_->get_for(who, id);
  if (!cur) return std::unexpected(cur.error());
  // Tested this early so an absent backend is reported ahead of a bad or duplicate name;
  // with_snapshot looks it up again for its own use.
  if (auto be = impl_->backend_of(*cur); !be) return std::unexpected(be.error());
  std::string snap;
  if (given) {
    auto ok = snapshot_name(*given);
    if (!ok) return std::unexpected(ok.error());
    snap = std::move(*ok);
  } else {
    // Without a given name, one is generated from the current time.
    snap = generated_snapshot_name(time::now_rfc3339());
  }
  // Compared with the snapshots on record, so a duplicate is refused before the machine is marked
  // busy.
  if (std::any_of(cur->snapshots.begin(), cur->snapshots.end(), [&](const Snapshot& x) { return x.name == snap; }))
    return std::unexpected(MachineError{409, "conflict", "machine " + std::string(id) + " has a snapshot named " + snap, {}});
  return with_snapshot(
      who, id, Op::Snapshot, State::Snapshotting, "snapshot", snap, "machine.snapshot",
      [](MachineBackend& b, const std::string& name, const std::string& sn) { return b.snapshot(name, sn); },
      [snap, actor = who.actor](MachineBackend& b, const std::string& name) -> std::function<void(Machine&)> {
        auto list = b.snapshots(name);
        return [list = std::move(list), snap, actor](Machine& r) {
          // The old list is read to build the new one and replaced after that, so the names of who
          // took the earlier snapshots carry over.
          r.snapshots = refreshed_snapshots(list, r.snapshots, snap, actor);
        };
      },
      std::move(done));
}

Result<Machine, MachineError> MachineManager::restore(const MachineCaller& who, std::string_view id, std::string snap,
                                                      OutcomeSink done) {
  return with_snapshot(
      who, id, Op::Restore, State::Restoring, "restore", std::move(snap), "machine.restored",
      [](MachineBackend& b, const std::string& name, const std::string& sn) { return b.restore(name, sn); },
      [](MachineBackend& b, const std::string& name) -> std::function<void(Machine&)> {
        // Going back to a snapshot may change the instance's limits, so they are read again. If
        // the read fails or finds no instance, the record keeps the limits it had.
        auto inst = b.get(name);
        return [inst](Machine& r) {
          if (inst && *inst) r.limits = (*inst)->limits;
        };
      },
      std::move(done));
}

// Done in the caller's thread with no busy state, so the call returns when the snapshot is gone
// and the record shows the new list.
Result<Machine, MachineError> MachineManager::delete_snapshot(const MachineCaller& who, std::string_view id,
                                                              const std::string& snap) {
  Impl& im = *impl_;
  auto began = im.begin_op(who, id, Op::DeleteSnapshot, std::nullopt, std::nullopt);
  if (!began) return std::unexpected(began.error());
  auto be = im.backend_of(began->first);
  if (!be) return std::unexpected(be.error());
  if (auto r = (*be)->delete_snapshot(began->first.name, snap); !r) return std::unexpected(to_api_error(r.error()));
  // The list is asked for again and not edited in place, so the record follows what the backend
  // really has.
  const auto list = (*be)->snapshots(began->first.name);
  return im.update(id, "machine.snapshot.deleted", who.actor, data_of({{"snapshot", json::Value(snap)}}),
                   [&](Machine& r) { r.snapshots = refreshed_snapshots(list, r.snapshots, "", ""); });
}

Result<Machine, MachineError> MachineManager::clone(const MachineCaller& who, std::string_view id,
                                                    const std::optional<std::string>& snap, const CreateRequest& req,
                                                    OutcomeSink done) {
  // Just checks that the source may be cloned now: the source is not marked busy and gets no event
  // of its own. The copy goes through create_with, where the project, agent and gate checks apply
  // to it like to a new machine.
  auto began = impl_->begin_op(who, id, Op::Clone, std::nullopt, std::nullopt);
  if (!began) return std::unexpected(began.error());
  const Machine& src = began->first;
  CreateRequest copy = req;
  if (!copy.project) copy.project = src.project;
  copy.kind = src.kind;
  copy.backend = src.backend;
  copy.image = src.image;
  copy.limits = src.limits;
  // Without this create_with would use the default limits in place of the source's.
  copy.limits_given = true;
  copy.network = src.network;
  copy.labels = src.labels;
  if (!copy.title && src.title) copy.title = *src.title + " (copy)";
  return create_with(who, copy, src.id,
                     [source = src.name, snap](MachineBackend& b, const InstanceSpec& spec) {
                       return b.clone(source, snap, spec);
                     },
                     std::move(done));
}

// Applies the change in the caller's thread: the backend first, then the record, so a refusal by
// the backend is returned before the record is touched.
Result<Machine, MachineError> MachineManager::edit(const MachineCaller& who, std::string_view id, const EditRequest& req) {
  Impl& im = *impl_;
  auto began = im.begin_op(who, id, Op::Edit, std::nullopt, std::nullopt);
  if (!began) return std::unexpected(began.error());
  const Machine& m = began->first;
  // Starts from the present limits and replaces just those named: a request with memoryMiB 2048
  // alone leaves cpus, diskGiB and processes as they are.
  Limits limits = m.limits;
  if (req.limits.cpus) limits.cpus = *req.limits.cpus;
  if (req.limits.memoryMiB) limits.memoryMiB = *req.limits.memoryMiB;
  if (req.limits.diskGiB) limits.diskGiB = *req.limits.diskGiB;
  if (req.limits.processes) limits.processes = *req.limits.processes;
  // Here an agent is measured against the machine's present values, not the defaults, so what it
  // has narrowed it cannot widen again itself.
  if (who.is_agent()) {
    std::string wider;
    auto add = [&](bool above, std::string_view f) {
      if (above) wider += (wider.empty() ? "" : ", ") + std::string(f);
    };
    add(limits.cpus > m.limits.cpus, "cpus");
    add(limits.memoryMiB > m.limits.memoryMiB, "memoryMiB");
    add(limits.diskGiB > m.limits.diskGiB, "diskGiB");
    add(limits.processes > m.limits.processes, "processes");
    if (req.network) {
      const bool opens = req.network->egress == Egress::Allow && m.network.egress == Egress::Deny;
      // An allow entry the machine does not already have counts as widening. With a and b allowed
      // now, {a} passes and {a, c} is refused.
      const bool more = std::any_of(req.network->allow.begin(), req.network->allow.end(), [&](const std::string& a) {
        return std::find(m.network.allow.begin(), m.network.allow.end(), a) == m.network.allow.end();
      });
      add(opens || more, "network");
    }
    if (!wider.empty())
      return std::unexpected(
          MachineError{403, "agent_cannot_widen", "an agent may narrow a machine but not widen it: " + wider, {}});
  }
  // The empty list and absent project switch off the project count, as no machine is being added;
  // what is left is the perMachine check, which holds for people as well as agents.
  if (auto over = admit_create(im.settings_copy(), {}, std::nullopt, limits)) return std::unexpected(gate_error(*over));
  auto be = im.backend_of(m);
  if (!be) return std::unexpected(be.error());
  json::Array changed;
  if (req.title) changed.emplace_back("title");
  if (req.lifetime) changed.emplace_back("lifetime");
  // The backend is asked just when the values really differ, so sending the present limits again
  // costs no call and journals no change.
  if (!(limits == m.limits)) {
    if (auto r = (*be)->set_limits(m.name, limits); !r) return std::unexpected(to_api_error(r.error()));
    changed.emplace_back("limits");
  }
  if (req.network && !(*req.network == m.network)) {
    if (auto r = (*be)->set_network(m.name, *req.network); !r) return std::unexpected(to_api_error(r.error()));
    changed.emplace_back("network");
  }
  // Nothing to do, so no event is written and the version stays the same.
  if (changed.empty()) return m;
  return im.update(id, "machine.edited", who.actor, data_of({{"changed", json::Value(std::move(changed))}}),
                   [&](Machine& r) {
                     if (req.title) r.title = *req.title;
                     if (req.lifetime) r.lifetime = *req.lifetime;
                     r.limits = limits;
                     if (req.network) r.network = *req.network;
                   });
}

Result<std::vector<Snapshot>, MachineError> MachineManager::snapshots(const MachineCaller& who, std::string_view id) {
  auto cur = impl_->get_for(who, id);
  if (!cur) return std::unexpected(cur.error());
  auto be = impl_->backend_of(*cur);
  if (!be) return std::unexpected(be.error());
  // Asked of the backend at each call, not read from the record, so the answer shows what exists
  // now.
  auto l = (*be)->snapshots(cur->name);
  if (!l) return std::unexpected(to_api_error(l.error()));
  return *l;
}

// Runs the program while the caller waits. No busy state is set and ops_mu is free meanwhile, so
// several programs can run in one machine at once. A program that ends with a nonzero exit code is
// still a result here; just a failed backend call is an error.
Result<std::pair<Machine, ExecOutput>, MachineError> MachineManager::exec(const MachineCaller& who, std::string_view id,
                                                                          const ExecRequest& req) {
  Impl& im = *impl_;
  auto began = im.begin_op(who, id, Op::Exec, std::nullopt, std::nullopt);
  if (!began) return std::unexpected(began.error());
  const Machine& m = began->first;
  auto be = im.backend_of(m);
  if (!be) return std::unexpected(be.error());
  // A steady clock cannot jump with the system time. It is used just when the backend reports a
  // duration of 0.
  const auto t0 = std::chrono::steady_clock::now();
  auto out = (*be)->exec(m.name, req);
  if (!out) {
    auto e = to_api_error(out.error());
    // Journaled without a record and with equal states: the program could not be run, but the
    // machine itself has not changed.
    auto r = im.record_event("machine.failed", who.actor, m.id, m.project, m.state, m.state,
                             data_of({{"action", json::Value("exec")},
                                      {"program", json::Value(req.argv.empty() ? "" : req.argv[0])},
                                      {"error", json::Value(e.message)},
                                      {"code", json::Value(e.code)}}),
                             std::nullopt);
    if (!r) return std::unexpected(r.error());
    return std::unexpected(e);
  }
  if (out->durationMs == 0)
    out->durationMs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  // The journal gets the program and the number of arguments, not the arguments or the output: "ls
  // -l /tmp" is kept as ls with args 2. If this event cannot be written, the caller gets that
  // error in place of the output.
  auto r = im.record_event("machine.exec", who.actor, m.id, m.project, m.state, m.state,
                           data_of({{"program", json::Value(req.argv[0])},
                                    {"args", json::Value(static_cast<std::uint64_t>(req.argv.size() - 1))},
                                    {"exitCode", json::Value(out->exitCode)},
                                    {"durationMs", json::Value(out->durationMs)}}),
                           std::nullopt);
  if (!r) return std::unexpected(r.error());
  return std::pair{m, std::move(*out)};
}

// Reads without begin_op, so it is not refused for the machine's state and writes no event.
Result<std::string, MachineError> MachineManager::console(const MachineCaller& who, std::string_view id,
                                                          std::uint32_t lines) {
  auto cur = impl_->get_for(who, id);
  if (!cur) return std::unexpected(cur.error());
  auto be = impl_->backend_of(*cur);
  if (!be) return std::unexpected(be.error());
  auto text = (*be)->console(cur->name, lines);
  if (!text) return std::unexpected(to_api_error(text.error()));
  return *text;
}

// Gives one manager per folder for the whole process. The folder is worked out at each call, so a
// changed configuration directory gets a manager of its own.
Result<std::shared_ptr<MachineManager>> manager() {
  static std::mutex mu;
  static std::map<std::filesystem::path, std::shared_ptr<MachineManager>> made;
  const auto folder = paths::rez_config_dir() / "machines";
  // Held while the manager is opened, so two first callers cannot open the same journal twice and
  // number events separately.
  std::lock_guard lk(mu);
  if (auto it = made.find(folder); it != made.end()) return it->second;
  std::vector<std::shared_ptr<MachineBackend>> backends;
  // The fake backend is the one this function can add, and just when the variable is exactly "1";
  // otherwise the manager opens with no backend and choose() answers with its 503.
  if (env::raw("REZ_MACHINES_FAKE") == std::optional<std::string>("1")) {
    auto delay = env::raw("REZ_MACHINES_FAKE_DELAY_MS");
    backends.push_back(fake_backend(folder / "fake-backend.json",
                                    fake_delay(delay ? std::optional<std::string_view>(*delay) : std::nullopt)));
  }
  auto m = MachineManager::open(folder, std::move(backends), &system_free_mib);
  // A failed open is not remembered, so the next call tries again.
  if (!m) return std::unexpected(m.error());
  made[folder] = *m;
  return *m;
}

}  // namespace rez::machines
