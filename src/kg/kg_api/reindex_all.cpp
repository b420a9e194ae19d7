/*
 * Sorts the projects into started and skipped at the time of the call, then hands `spawn` one
 * closure that registers and runs the started ones in turn. The lists come back as soon as `spawn`
 * returns, which may be before the first turn. `registry` is captured by reference, so it must
 * outlive the closure.
 */
#include "kg/kg_api/reindex_all.hpp"

#include <memory>

#include "base/json/record.hpp"

namespace rez::kg_api {

const json::Record<ReindexAllOut>& ReindexAllOut::json_record() {
  static const auto r = json::record<ReindexAllOut>("ReindexAllOut", json::field("started", &ReindexAllOut::started),
                                                    json::field("skipped", &ReindexAllOut::skipped));
  return r;
}

ReindexAllOut reindex_all(jobs::JobRegistry& registry, const std::vector<project::Meta>& projects, jobs::JobMode mode,
                          RunJob run, const Spawn& spawn) {
  ReindexAllOut out;
  for (const auto& p : projects) {
    if (p.archived) continue;
    if (auto j = registry.find_job(p.id);
        j && (j->status == jobs::JobStatus::Queued || j->status == jobs::JobStatus::Running))
      out.skipped.push_back(p.id);
    else
      out.started.push_back(p.id);
  }
  // A copy, since `out` is returned while the closure may still be waiting to run.
  auto turns = std::make_shared<std::vector<std::string>>(out.started);
  spawn([&registry, turns, mode, run = std::move(run)] {
    jobs::ReindexRequest req;
    req.mode = mode;
    req.trigger = "manual";
    for (const auto& id : *turns) {
      // A job started meanwhile (a manual reindex, the watcher) is this
      // project's job: its turn passes over it.
      auto job = registry.start_job(id, req);
      if (!job) continue;
      run(*job);
    }
  });
  return out;
}

}  // namespace rez::kg_api
