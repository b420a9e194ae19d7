#pragma once
// Long database work (provisioning a container, migrating, moving the data to
// the next database or back to files) runs in the background as a database
// job. The registry hands out ids ("dbjob_000001" on), admits one unfinished
// job at a time and keeps at most 16 jobs: to make room the finished job
// least recently registered or read goes. Nothing is kept on disk.
//
// The one registry of the process is `state::ControlPlaneState::db_jobs`.
// Every operation holds the registry's lock for its whole (short) length and
// never while a job works; the job's runner moves it along with
// mark_running, append_log, finish and fail.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::db_jobs {

// Queued and running are unfinished.
enum class Status : std::uint8_t { Queued, Running, Done, Error };
const json::Words<Status>& json_words(Status);
bool finished(Status s);

struct DbJob {
  std::string id;
  std::string kind;
  Status status = Status::Queued;
  std::vector<std::string> log;
  std::optional<json::Value> result;
  std::optional<std::string> error;
  std::string startedAt;
  std::optional<std::string> finishedAt;
  static const json::Record<DbJob>& json_record();
};
// The job's JSON form: id, kind, status, log, then result, error and
// finishedAt when set, startedAt before finishedAt.
json::Value job_json(const DbJob& job);

inline constexpr std::size_t kKeptJobs = 16;

// "dbjob_" and the number with at least six digits.
std::string job_id(std::uint64_t n);

class Registry;
std::shared_ptr<Registry> make_registry();

// A new queued job of this kind, or the sentence why not (another job is
// unfinished; a refusal uses up no number).
Result<DbJob> start(Registry& r, std::string_view kind);
// The job, now the most recently read.
std::optional<DbJob> get(Registry& r, std::string_view id);
// Every kept job, least recently registered or read first.
std::vector<DbJob> list(Registry& r);
bool any_running(Registry& r);

// The runner's steps. Each answers false when the job is no longer kept or
// has already finished (a finished job is never changed again).
bool mark_running(Registry& r, std::string_view id);
// A job's log keeps its last kJobLogLines lines: a child that prints
// without end (a long image build) drops its oldest.
inline constexpr std::size_t kJobLogLines = 2000;
bool append_log(Registry& r, std::string_view id, std::string line);
// The progress callback a job is given: each line, copied, goes to the end
// of the job's log; a line for a job no longer kept (or already finished)
// is dropped without a word. It holds no lock of its own.
std::function<void(const std::string&)> log_line(Registry& r, std::string id);
bool finish(Registry& r, std::string_view id, json::Value result);
bool fail(Registry& r, std::string_view id, std::string message);
// The job's worker stopped without returning; `failure` says how.
bool fail_crashed(Registry& r, std::string_view id, std::string_view failure);

}  // namespace rez::db_jobs
