#pragma once
// The deployment and pipeline-run sources' events: a deploy state as its
// event, and the finished runs of each watched project's pipeline as theirs
// (one event per run and status), with each project's refusal kept apart.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automations/event_sources/event_sources.hpp"

namespace rez::event_sources {

namespace deploy_events {
// One deployment target's newest state.
struct DeployState {
  std::string project;
  std::string target_id;
  std::string app;
  std::string kind;
  std::string status;
  std::string started_at;
  std::optional<std::string> finished_at, error, version;
  std::vector<std::string> lines;
};
// Payload project, targetId, app, kind, status, startedAt, finishedAt,
// error, version, lines; the id names the target, its start and status.
SourceEvent event_of(const DeployState& s);
PollBatch poll(const std::vector<DeployState>& states);
}  // namespace deploy_events

namespace pipeline_events {
struct PipelineRun {
  std::string workflow, title, event, ref, sha, status, url, created;
  std::int64_t run_id = 0;
  std::int64_t index = 0;
};
// A project's newest runs, or the sentence why they cannot be had.
using RunsClient = std::function<Result<std::vector<PipelineRun>>(const WatchTarget& target)>;
// success, failure, cancelled or skipped, exactly.
bool is_finished(std::string_view status);
// A payload whose status is "failure": what a pipeline trigger without a
// condition of its own fires on.
bool default_match(const json::Value& payload);
// Each watched project's finished runs as events with the key
// "<project>:<run id>:<status>"; a refusal is that project's note only.
PollBatch poll(const RunsClient& client, const std::vector<WatchTarget>& targets);
}  // namespace pipeline_events

}  // namespace rez::event_sources
