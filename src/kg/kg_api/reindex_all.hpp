#pragma once
// A reindex of every project that is not archived, one project after
// another. A project's job is registered only when its turn comes, so no
// project holds a queued job for the whole run: a manual reindex meanwhile
// starts its own job, and the turn that finds it running passes over it.
#include <functional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "v2/project_records/records.hpp"
#include "zid/jobs/jobs.hpp"

namespace rez::kg_api {

struct ReindexAllOut {
  std::vector<std::string> started;  // the projects scheduled, in list order
  std::vector<std::string> skipped;  // those with a job queued or running now
  static const json::Record<ReindexAllOut>& json_record();
};

// Drives one started job to its end (the reindex pipeline).
using RunJob = std::function<void(const jobs::Job&)>;
// Runs the turns in the background.
using Spawn = std::function<void(std::function<void()>)>;

ReindexAllOut reindex_all(jobs::JobRegistry& registry, const std::vector<project::Meta>& projects, jobs::JobMode mode,
                          RunJob run, const Spawn& spawn);

}  // namespace rez::kg_api
