#pragma once
// The reindex pipeline: every built source that is switched on and asked
// for, checked and written into the project's graph store, then the
// mention links, the index metadata and the job's totals; and the runner
// that waits for a job slot before it runs one.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "kg/sources/source.hpp"
#include "zid/jobs/jobs.hpp"

namespace rez::kg_jobs {

// The built-in code source: the repository's files of the six parsed
// languages as file, folder and symbol nodes with their chunks.
const sources::Source& code_source();

// The features source, which mirrors planning's feature tree and so stands
// above the graph: the composition installs it. Without one (null) the
// pipeline runs without it and no feature node is written.
void set_features_source(const sources::Source* source);

// The sources in run order: the built ones with the code source after
// `docs` and the features source, when installed, after `people`.
std::vector<const sources::Source*> source_list();

// Runs one job to its end; everything it has to say goes into the job's
// record in the job table.
void run_pipeline(const std::filesystem::path& root, const std::string& job_id,
                  const std::vector<const sources::Source*>& list);

// Waits for a job slot (in the order asked), marks the job running and runs
// the pipeline on the calling thread; a job no longer on record is not run.
void run_job(const std::filesystem::path& root, const jobs::Job& job);

// Waits until no index job of any project is queued or running, at most
// `limit`; true when none is. The service's stop (and an in-process
// plane's end) waits here so that no index thread outlives what it uses.
bool drain(std::chrono::milliseconds limit);

}  // namespace rez::kg_jobs
