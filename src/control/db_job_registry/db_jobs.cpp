/*
 * Keeps the database jobs in two structures under one lock: a map from id to job, and a list of
 * ids in the order they would be dropped. start adds a job to both after making room, and get
 * moves the id it reads to the end of the list. The runner's steps all go through change, which
 * refuses a job that is missing or finished. Callers receive copies, so nothing they hold changes
 * behind their back.
 */
#include "control/db_job_registry/db_jobs.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "base/json/record.hpp"
#include "base/time/time.hpp"

namespace rez::db_jobs {

// The argument is there just to pick this overload by type; its value is not used.
const json::Words<Status>& json_words(Status) {
  static const json::Words<Status> w{
      {"queued", Status::Queued}, {"running", Status::Running}, {"done", Status::Done}, {"error", Status::Error}};
  return w;
}

bool finished(Status s) { return s == Status::Done || s == Status::Error; }

const json::Record<DbJob>& DbJob::json_record() {
  static const auto r = json::record<DbJob>(
      "DbJob", json::field("id", &DbJob::id), json::field("kind", &DbJob::kind), json::field("status", &DbJob::status),
      json::field("log", &DbJob::log), json::field("result", &DbJob::result).skip_if_empty(),
      json::field("error", &DbJob::error).skip_if_empty(), json::field("startedAt", &DbJob::startedAt),
      json::field("finishedAt", &DbJob::finishedAt).skip_if_empty());
  return r;
}

json::Value job_json(const DbJob& job) { return json::to_value(job); }

// Pads to six digits and grows beyond them: 1 gives dbjob_000001 and 1000000 gives dbjob_1000000.
// The buffer has room for the 20 digits of the largest 64-bit number.
std::string job_id(std::uint64_t n) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%06llu", static_cast<unsigned long long>(n));
  return std::string("dbjob_") + digits;
}

class Registry {
 public:
  // Runs fn under the lock. A failure escaping fn leaves the registry
  // poisoned: every later call answers its poisoned form.
  template <class F, class P>
  auto locked(F&& fn, P&& poisoned_answer) -> decltype(fn()) {
    // The mutex is not recursive, so fn must not call another operation that locks; helpers such
    // as unfinished and make_room take the registry directly and rely on the caller's lock.
    std::lock_guard lock(mu_);
    if (poisoned_) return poisoned_answer();
    try {
      return fn();
    } catch (...) {
      // fn may have stopped halfway through a change, so the data is no longer relied on. Nothing
      // sets this flag back.
      poisoned_ = true;
      return poisoned_answer();
    }
  }

  // std::less<> lets find take a string_view without building a string first.
  std::map<std::string, DbJob, std::less<>> jobs;
  // The front is the first candidate to be dropped, the back the job last registered or read.
  std::vector<std::string> order;
  std::uint64_t counter = 0;

 private:
  std::mutex mu_;
  bool poisoned_ = false;
};

std::shared_ptr<Registry> make_registry() { return std::make_shared<Registry>(); }

namespace {

constexpr const char* kPoisoned = "database job registry poisoned";

// The pointer leads into the map, so it may be used only while the lock is held.
const DbJob* unfinished(const Registry& r) {
  for (const auto& [id, job] : r.jobs)
    if (!finished(job.status)) return &job;
  return nullptr;
}

// The finished job to drop for room (or an id whose job is gone), oldest first.
bool make_room(Registry& r) {
  // With 16 ids kept, one finished job goes and 15 remain, which leaves room for the one start is
  // about to add.
  while (r.order.size() >= kKeptJobs) {
    auto it = std::find_if(r.order.begin(), r.order.end(), [&](const std::string& id) {
      auto j = r.jobs.find(id);
      return j == r.jobs.end() || finished(j->second.status);
    });
    if (it == r.order.end()) return false;
    // The map entry goes first because the iterator still supplies its id; erasing from order
    // first would invalidate it.
    r.jobs.erase(*it);
    r.order.erase(it);
  }
  return true;
}

// Changes an unfinished job under the lock.
template <class F>
bool change(Registry& r, std::string_view id, F&& fn) {
  return r.locked(
      [&] {
        auto it = r.jobs.find(id);
        // Checking and changing happen under one lock, so a job cannot finish between the two.
        if (it == r.jobs.end() || finished(it->second.status)) return false;
        fn(it->second);
        return true;
      },
      [] { return false; });
}

}  // namespace

Result<DbJob> start(Registry& r, std::string_view kind) {
  using Answer = Result<DbJob>;
  return r.locked(
      [&]() -> Answer {
        if (const DbJob* other = unfinished(r))
          return rez::fail("a database job (" + other->id + ", " + other->kind +
                           ") is already running — wait for it to finish, or poll GET /api/db/jobs/" + other->id);
        if (!make_room(r))
          return rez::fail("all " + std::to_string(kKeptJobs) +
                           " kept database jobs are still running — wait for one to finish");
        DbJob job;
        // The counter moves on only after both inserts, so a refusal above leaves the number for
        // the next job.
        job.id = job_id(r.counter + 1);
        job.kind = std::string(kind);
        job.startedAt = time::now_rfc3339();
        r.order.push_back(job.id);
        r.jobs.emplace(job.id, job);
        ++r.counter;
        return job;
      },
      []() -> Answer { return rez::fail(kPoisoned); });
}

std::optional<DbJob> get(Registry& r, std::string_view id) {
  return r.locked(
      [&]() -> std::optional<DbJob> {
        auto o = std::find(r.order.begin(), r.order.end(), id);
        // Moves the id to the end and keeps the others in order: reading a in a, b, c gives b, c,
        // a.
        if (o != r.order.end()) std::rotate(o, o + 1, r.order.end());
        auto it = r.jobs.find(id);
        if (it == r.jobs.end()) return std::nullopt;
        return it->second;
      },
      [] { return std::optional<DbJob>(); });
}

std::vector<DbJob> list(Registry& r) {
  return r.locked(
      [&] {
        std::vector<DbJob> out;
        for (const auto& id : r.order)
          if (auto it = r.jobs.find(id); it != r.jobs.end()) out.push_back(it->second);
        return out;
      },
      [] { return std::vector<DbJob>(); });
}

bool any_running(Registry& r) {
  return r.locked([&] { return unfinished(r) != nullptr; }, [] { return false; });
}

bool mark_running(Registry& r, std::string_view id) {
  return change(r, id, [](DbJob& j) { j.status = Status::Running; });
}

bool append_log(Registry& r, std::string_view id, std::string line) {
  return change(r, id, [&](DbJob& j) {
    j.log.push_back(std::move(line));
    // At 2001 lines the end less 2000 is the second line, so exactly the oldest one goes.
    if (j.log.size() > kJobLogLines) j.log.erase(j.log.begin(), j.log.end() - kJobLogLines);
  });
}

std::function<void(const std::string&)> log_line(Registry& r, std::string id) {
  // The callback owns its id but only refers to the registry, which therefore has to outlive it.
  return [&r, id = std::move(id)](const std::string& line) { (void)append_log(r, id, line); };
}

bool finish(Registry& r, std::string_view id, json::Value result) {
  return change(r, id, [&](DbJob& j) {
    // Status, result and time are set under the same lock, so a reader cannot see a done job
    // without its result.
    j.status = Status::Done;
    j.result = std::move(result);
    j.finishedAt = time::now_rfc3339();
  });
}

bool fail(Registry& r, std::string_view id, std::string message) {
  return change(r, id, [&](DbJob& j) {
    j.status = Status::Error;
    j.error = std::move(message);
    j.finishedAt = time::now_rfc3339();
  });
}

bool fail_crashed(Registry& r, std::string_view id, std::string_view failure) {
  // Goes through fail, so a job that had already finished keeps its outcome and this answers
  // false.
  return fail(r, id,
              "the move stopped unexpectedly (" + std::string(failure) +
                  "). Settings → Database says where Rez is working now; the dump taken first is in the backups folder");
}

}  // namespace rez::db_jobs
