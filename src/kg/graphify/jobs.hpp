#pragma once
// Graphify's build jobs: one thread per job, one running job per
// application, the registry of this process's jobs behind one lock, the
// build sequence (extract, update, merge-graphs, export html), the marker
// and journal updates, cancel, and the journal read back.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "kg/graphify/home.hpp"
#include "kg/graphify/runner.hpp"

namespace rez::graphify::jobs {

struct Step {
  std::string label;
  std::string command;
  std::uint64_t ms = 0;
  int exit = -1;
  static const json::Record<Step>& json_record();
};

struct GraphifyJob {
  std::string id;  // gfj_ and 12 hex digits
  std::string applicationId;
  std::string mode;   // code-only, update, semantic
  std::string state;  // running, done, cancelled, failed
  std::string phase;
  std::string startedAt;
  std::optional<std::string> finishedAt;
  std::string by;
  std::uint64_t sourcesTotal = 0;
  std::uint64_t sourcesDone = 0;
  std::vector<Step> steps;
  std::vector<std::string> lines;
  std::optional<std::string> error;
  std::vector<std::string> warnings;
  static const json::Record<GraphifyJob>& json_record();
};

// One source of a build.
struct BuildSource {
  SourceRef ref;
  bool enabled = true;
};

struct JobRequest {
  std::string application;
  std::vector<BuildSource> sources;
  std::string by;
  std::vector<std::string> members;  // their pointer files are rewritten after the build
  std::optional<runner::SemanticPass> semantic;
  std::string mode = "code-only";
  bool deep = false;
  std::uint64_t token_budget = 60000;
  bool scope = false;
};

// Starts the build thread: the new job, or "Graphify is not installed
// yet: ...", "none of the application's source folders exists ...", "a
// Graphify job of <app> is already running (wait for it, or cancel it)".
Result<GraphifyJob> start_job(const fs::path& home, JobRequest request);
// Raises the stop flag of the application's running job; whether there was one.
bool cancel(const std::string& application);
// Copies of the application's jobs, in the order they started.
std::vector<GraphifyJob> jobs_of(const std::string& application);
// The last 40 lines of journal.jsonl that parse, oldest first.
json::Array read_journal(const fs::path& home, const std::string& application);
void append_journal(const fs::path& home, const std::string& application, const json::Value& record);

// "gfj_" and 12 lower-case hex digits.
std::string new_job_id();

}  // namespace rez::graphify::jobs
