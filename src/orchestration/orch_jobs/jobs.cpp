/*
 * Stores the executor's job rows as one JSON list and answers lookups over it. The record tables
 * fix the stored field names for both reading and writing. Changes go through jobs_change, which
 * holds a lock per path from the read to the write, so two changes in this process cannot lose
 * each other's work; other processes are not held off by it. Readers take no lock and load the
 * file anew. The list lookups return pointers into the caller's vector, so functions that load a
 * list themselves return copies.
 */
#include "orchestration/orch_jobs/jobs.hpp"

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "files/config_path/config_path.hpp"
#include "service/logs/logs.hpp"

namespace rez::orch_jobs {

namespace fs = std::filesystem;

// These names are the stored format of a row's "live" part; renaming one loses that value in lists
// already saved.
const json::Record<FsmState>& FsmState::json_record() {
  using F = FsmState;
  static const auto r = json::record<F>(
      "Liveness", json::field("lastActivity", &F::last_activity).defaulted(),
      json::field("lastHeartbeat", &F::last_heartbeat).defaulted(),
      json::field("idleSince", &F::idle_since).defaulted().skip_if_empty(), json::field("nudges", &F::nudges).defaulted(),
      json::field("nudgedAt", &F::nudged_at).defaulted().skip_if_empty(), json::field("blocked", &F::blocked).defaulted().skip_if_empty(),
      json::field("mailed", &F::mailed).defaulted().skip_if_empty());
  return r;
}

const json::Record<Owed>& Owed::json_record() {
  static const auto r = json::record<Owed>("Owed", json::field("action", &Owed::action),
                                           json::field("more", &Owed::more).defaulted());
  return r;
}

json::Value Owed::value() const { return json::to_value(*this); }

// Gives nullopt instead of an error, because a row's owed value may be any JSON.
std::optional<Owed> Owed::of(const json::Value& owed) {
  auto r = json::from_value<Owed>(owed);
  if (!r) return std::nullopt;
  return std::move(*r);
}

namespace {

// A job's state is kept as its name; reading takes only the three names.
enum class StateWord : std::uint8_t { Starting, Running, Ended };
const json::Words<StateWord>& json_words(StateWord) {
  static const json::Words<StateWord> w{
      {"starting", StateWord::Starting}, {"running", StateWord::Running}, {"ended", StateWord::Ended}};
  return w;
}

// Lets Job::state stay a string while only the three names are accepted on reading, once for JSON
// text and once for a parsed value. Writing does not check the word, so code that sets the state
// must keep to those names: any other would be saved and then refused at the next read.
struct StateName {
  static constexpr std::string_view expected = "a job state";
  static bool read(json::TextIn& in, std::string& out) {
    std::uint64_t v = 0;
    if (!json::detail::read_word(in, json_words(StateWord{}), v)) return false;
    out = json_words(StateWord{}).text(static_cast<StateWord>(v));
    return true;
  }
  static bool read(json::ValueIn& in, const json::Value& val, std::string& out) {
    std::uint64_t v = 0;
    if (!json::detail::value_word(in, val, json_words(StateWord{}), v)) return false;
    out = json_words(StateWord{}).text(static_cast<StateWord>(v));
    return true;
  }
  static json::Value write(const std::string& s) { return json::Value(s); }
};

}  // namespace

// Fields with no modifier, such as dispatch or startedAt, have to be present. The list is read as
// a whole, so one row without them makes jobs_read_bytes answer Bad for all rows. A new field
// therefore needs a default if lists already on disk are to stay readable.
const json::Record<Job>& Job::json_record() {
  using J = Job;
  static const auto r = json::record<J>(
      "Job", json::field("orch", &J::orch), json::field("node", &J::node),
      json::field("dispatch", &J::dispatch), json::field("attempt", &J::attempt),
      json::field("kind", &J::kind), json::field("project", &J::project),
      json::field("seat", &J::seat).defaulted(), json::field("agent", &J::agent).defaulted(),
      json::field("role", &J::role).skip_if_empty(), json::field("worktree", &J::worktree).skip_if_empty(),
      json::field("title", &J::title), json::field("orchTitle", &J::orch_title).defaulted(),
      json::field("profile", &J::profile).defaulted(), json::field("vendor", &J::vendor).defaulted(),
      json::field("args", &J::args).defaulted(), json::field("loadout", &J::loadout).skip_if_empty(),
      json::field("parallel", &J::parallel).skip_if_empty(),
      json::field("continuing", &J::continuing).skip_if_empty(),
      json::field("handedFrom", &J::handed_from).skip_if_empty(), json::field("preamble", &J::preamble).defaulted(),
      json::field("promptSent", &J::prompt_sent).defaulted(), json::field("session", &J::session).skip_if_empty(),
      json::field<StateName>("state", &J::state).defaults_to("starting"), json::field("startedAt", &J::started_at),
      json::field("live", &J::live).defaulted(), json::field("endedAt", &J::ended_at).skip_if_empty(),
      json::field("ended", &J::ended).skip_if_empty(), json::field("owed", &J::owed).skip_if_empty(),
      json::field("files", &J::files).defaulted().skip_if_empty(),
      json::field("taskRefs", &J::task_refs).defaulted().skip_if_empty());
  return r;
}

fs::path file_path() {
  // Trimming only decides whether the variable counts as set; the path itself keeps any
  // surrounding spaces.
  if (auto v = env::raw("REZ_ORCH_JOBS"); v && !text::trim(*v).empty()) return fs::path(*v);
  return config::json_file_path("orch-jobs.json");
}

fs::path path(const std::optional<fs::path>& override_path) { return override_path ? *override_path : file_path(); }

namespace {

// One lock per file path, for the life of the process.
std::mutex& jobs_lock_for(const fs::path& file) {
  // table_lock guards just the map, not the files. Entries are not removed, so the returned
  // reference stays valid after this lock is released.
  static std::mutex table_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard g(table_lock);
  // The path is made absolute and normalised as text, so "x/../jobs.json" and "jobs.json" share a
  // lock. Symbolic links are not resolved: two links to one file get two locks.
  auto& m = locks[fs::absolute(file).lexically_normal().string()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// The kinds differ in what a writer may do next: Missing allows a fresh list, Unreadable forbids
// writing, and Bad requires moving the file aside first.
enum class JobsRead { Missing, Unreadable, Bad, Good };

// Touches out only when the answer is Good, so a caller's empty vector stays empty in the other
// cases.
JobsRead jobs_read_bytes(const fs::path& file, std::vector<Job>& out) {
  std::error_code ec;
  // An error while looking is not the same as absence: called Missing, it would let jobs_change
  // write a new list over a file that may well exist.
  if (!fs::exists(file, ec)) return ec ? JobsRead::Unreadable : JobsRead::Missing;
  std::ifstream in(file, std::ios::binary);
  if (!in) return JobsRead::Unreadable;
  std::ostringstream ss;
  ss << in.rdbuf();
  // Catches a read that broke off midway, whose partial text would otherwise be taken for a file
  // that does not parse.
  if (in.bad()) return JobsRead::Unreadable;
  auto list = json::read<std::vector<Job>>(ss.str());
  if (!list) return JobsRead::Bad;
  out = std::move(*list);
  return JobsRead::Good;
}

std::atomic<std::uint64_t> g_generation{0};

void jobs_write(const fs::path& file, const std::vector<Job>& jobs) {
  // Counts attempts, not differences: it also rises when the save fails or when the change left
  // the list as it was, such as a remove that matched no row.
  g_generation.fetch_add(1);
  Status done;
  // A bare file name has no parent folder, so there is nothing to create.
  if (!file.parent_path().empty()) done = paths::create_dirs(file.parent_path(), true);
  if (done) done = paths::write_atomic(file, list_text(jobs) + "\n", 0600);
  // A failed save is logged and not passed on, so the result of a change speaks about the row
  // found, not about the disk.
  if (!done) logs::warn("orch-exec", "could not save " + file.string() + ": " + done.error().message);
}

// The common frame of every write: the path's lock, the list read, the
// change, the whole list written. A file that does not parse is moved
// aside whole (nothing of it is lost) and the list starts empty; one that
// cannot be read at all is left alone and nothing is written.
template <class Change>
auto jobs_change(const std::optional<fs::path>& override_path, Change change) {
  // The change runs under the lock of this path, which is not recursive, so it must not call
  // upsert, remove or another function that comes back here for the same file. Its result must not
  // point into jobs either, as the vector ends with this call.
  const fs::path file = path(override_path);
  std::lock_guard lock(jobs_lock_for(file));
  std::vector<Job> jobs;
  switch (jobs_read_bytes(file, jobs)) {
    case JobsRead::Unreadable:
      logs::warn("orch-exec", "could not save " + file.string() + ": it cannot be read, so it is not written over");
      // The caller gets the default value of the change's result, so set_continuing,
      // clear_continuing and hand_over answer false here just as they do when no live job has the
      // seat.
      return decltype(change(jobs))();
    case JobsRead::Bad: {
      fs::path aside = file;
      aside += ".bad-" + std::to_string(clock::now_unix_ms());
      std::error_code ec;
      // The rename comes before any write. If it fails, writing would destroy the only copy, so
      // the change is given up.
      fs::rename(file, aside, ec);
      if (ec) {
        logs::warn("orch-exec", file.string() + " does not parse and could not be moved aside (" + ec.message() +
                                    "); it is not written over");
        return decltype(change(jobs))();
      }
      logs::warn("orch-exec", file.string() + " does not parse; it was moved aside to " + aside.string() +
                                  " and the job list starts empty");
      jobs.clear();
      break;
    }
    // Good goes on with the rows read, Missing with an empty list, which creates the file on the
    // first write.
    default:
      break;
  }
  auto result = change(jobs);
  jobs_write(file, jobs);
  return result;
}

// live_of_seat's row, to change it.
Job* jobs_live_of_seat(std::vector<Job>& jobs, std::string_view seat) {
  // Casting const away is allowed because the vector itself is not const; this way both versions
  // share one search rule.
  return const_cast<Job*>(live_of_seat(jobs, seat));
}

}  // namespace

std::uint64_t generation() { return g_generation.load(); }

std::string list_text(const std::vector<Job>& jobs) {
  if (jobs.empty()) return "[]";
  return json::write_pretty(json::to_value(jobs));
}

// All kinds of failed read look like an empty list here, so a result from this function must not
// be the base for writing the file back.
std::vector<Job> read_file(const fs::path& file) {
  std::vector<Job> jobs;
  if (jobs_read_bytes(file, jobs) != JobsRead::Good) return {};
  return jobs;
}

std::vector<Job> load(const std::optional<fs::path>& override_path) { return read_file(path(override_path)); }

void upsert(const std::optional<fs::path>& override_path, const Job& job) {
  jobs_change(override_path, [&](std::vector<Job>& jobs) {
    for (auto& stored : jobs) {
      if (stored.dispatch != job.dispatch) continue;
      Job n = job;
      // Guards against a caller that still holds the row from before hand_over. Say dispatch d1
      // moved from orc-a to orc-b: a write that still names orc-a keeps orc-b and its session,
      // liveness and prompt mark, while other fields, such as a state of "ended", are taken from
      // the new row.
      if (stored.handed_from && *stored.handed_from == job.seat) {
        n.seat = stored.seat;
        n.session = stored.session;
        n.live = stored.live;
        n.prompt_sent = stored.prompt_sent;
        n.handed_from = stored.handed_from;
      } else if (!n.continuing && job.seat == stored.seat) {
        // A copy taken before set_continuing lacks the mark, and storing it must not wipe the mark
        // out. As a result upsert cannot clear it; clear_continuing does that.
        n.continuing = stored.continuing;
      }
      stored = std::move(n);
      return 0;
    }
    jobs.push_back(job);
    return 0;
  });
}

// Finding no row is not an error, and the list is written again all the same.
void remove(const std::optional<fs::path>& override_path, std::string_view dispatch) {
  jobs_change(override_path, [&](std::vector<Job>& jobs) {
    std::erase_if(jobs, [&](const Job& j) { return j.dispatch == dispatch; });
    return 0;
  });
}

// Only notes the coming seat; the job still belongs to the old one until hand_over. Meanwhile
// continuing() finds the row by the fresh seat's name, and a second call replaces the name.
bool set_continuing(const std::optional<fs::path>& override_path, std::string_view seat, std::string_view fresh) {
  return jobs_change(override_path, [&](std::vector<Job>& jobs) {
    Job* j = jobs_live_of_seat(jobs, seat);
    if (j) j->continuing = std::string(fresh);
    return j != nullptr;
  });
}

// True means a live job holds the seat, even if it carried no mark to clear.
bool clear_continuing(const std::optional<fs::path>& override_path, std::string_view seat) {
  return jobs_change(override_path, [&](std::vector<Job>& jobs) {
    Job* j = jobs_live_of_seat(jobs, seat);
    if (j) j->continuing.reset();
    return j != nullptr;
  });
}

// Completes the move begun by set_continuing, though it does not ask for that mark or compare it
// with fresh. Once it is done the old seat no longer finds the job as its live one.
bool hand_over(const std::optional<fs::path>& override_path, std::string_view seat, std::string_view fresh,
               const std::optional<std::string>& session) {
  return jobs_change(override_path, [&](std::vector<Job>& jobs) {
    Job* j = jobs_live_of_seat(jobs, seat);
    if (!j) return false;
    j->seat = std::string(fresh);
    j->continuing.reset();
    // upsert compares this with the seat of incoming rows to recognise copies from before the
    // move.
    j->handed_from = std::string(seat);
    j->session = session;
    // Starts liveness from zero, so the old seat's idle time, nudges and blocked reason are not
    // held against the new one.
    j->live = FsmState{};
    j->prompt_sent = true;
    return true;
  });
}

// To walk the unended rows, pass the last index plus one. With rows ended, running, ended, a start
// at 0 gives 1 and a start at 2 gives 3, the size, which means none are left.
std::size_t next_unended(const std::vector<Job>& jobs, std::size_t from) {
  for (std::size_t i = from; i < jobs.size(); ++i)
    if (!jobs[i].is_ended()) return i;
  return jobs.size();
}

const Job* any_live(const std::vector<Job>& jobs) {
  const auto i = next_unended(jobs);
  return i < jobs.size() ? &jobs[i] : nullptr;
}

// Ended rows count too, so with several runs on one seat the earliest in the list wins, even if a
// later one is live. Use live_of_seat where that matters.
const Job* of_seat(const std::vector<Job>& jobs, std::string_view seat) {
  for (const auto& j : jobs)
    if (j.seat == seat) return &j;
  return nullptr;
}

const Job* live_of_seat(const std::vector<Job>& jobs, std::string_view seat) {
  for (const auto& j : jobs)
    if (!j.is_ended() && j.seat == seat) return &j;
  return nullptr;
}

// Matches the seat a job is moving to, not the one it has; ended rows are passed over even if they
// still carry the mark.
const Job* continuing(const std::vector<Job>& jobs, std::string_view fresh) {
  for (const auto& j : jobs)
    if (!j.is_ended() && j.continuing && *j.continuing == fresh) return &j;
  return nullptr;
}

const Job* of_dispatch(const std::vector<Job>& jobs, std::string_view dispatch) {
  for (const auto& j : jobs)
    if (j.dispatch == dispatch) return &j;
  return nullptr;
}

std::optional<Job> find(std::string_view id, const std::optional<std::filesystem::path>& override_path) {
  // seat may be absent from a stored row and is then empty, so an empty id could otherwise match a
  // job that has no seat.
  if (id.empty()) return std::nullopt;
  const auto jobs = load(override_path);
  const Job* j = live_of_seat(jobs, id);
  if (!j) j = of_seat(jobs, id);
  if (!j) j = of_dispatch(jobs, id);
  if (!j) return std::nullopt;
  // Copied out because the loaded list ends with this function.
  return *j;
}

namespace {
std::optional<Job> jobs_for_seat_start(std::string_view seat) {
  if (!seat.starts_with("orc-")) return std::nullopt;
  const auto jobs = load();
  if (const Job* j = live_of_seat(jobs, seat)) return *j;
  // A fresh seat starts while the row still names the old one, so the second search finds its job
  // through the continuing mark.
  if (const Job* j = continuing(jobs, seat)) return *j;
  return std::nullopt;
}
}  // namespace

// Nothing is returned once the job has ended, so a seat whose run is over gets no arguments or
// environment from here.
std::optional<SeatStart> orchestration_by_id(std::string_view seat) {
  auto j = jobs_for_seat_start(seat);
  if (!j) return std::nullopt;
  return SeatStart{j->args, {{"REZ_ORCH_ID", j->orch}, {"REZ_ORCH_NODE", j->node}, {"REZ_DISPATCH_ID", j->dispatch}}};
}

std::optional<std::string> orchestration_of_seat(std::string_view seat) {
  if (!seat.starts_with("orc-")) return std::nullopt;
  const auto jobs = load();
  // Uses of_seat rather than the live search, so the orchestration can still be named after the
  // run has ended, until the row is removed.
  if (const Job* j = of_seat(jobs, seat)) return j->orch;
  return std::nullopt;
}

std::optional<seats::SeatParallel> orchestration_state_by_id(std::string_view seat) {
  auto j = jobs_for_seat_start(seat);
  if (!j) return std::nullopt;
  // nullopt has two meanings for the caller: no live job was found for the seat, or the job has no
  // parallel settings.
  return j->parallel;
}

Status mark_continuing(std::string_view seat, std::string_view fresh_seat) {
  if (set_continuing(std::nullopt, seat, fresh_seat)) return {};
  return fail("no running orchestration job holds the seat '" + std::string(seat) + "'");
}

}  // namespace rez::orch_jobs

REZ_JSON_RECORD(rez::orch_jobs::FsmState);
REZ_JSON_RECORD(rez::orch_jobs::Job);
