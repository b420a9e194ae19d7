#pragma once
// What the sync API reads from and asks of the data-sync loop besides
// switching it and queuing requests: the sync overview, what the secret
// guard stopped, one project synced with every target now, and the
// person's answer to a guard finding (redact, exclude or allow).
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "data_sync/mod/mod.hpp"

namespace rez::data_sync {

// {now, targets [{id, state, lastOkAt, error, class, waiting}], targetCount,
// syncing, running, waiting, waitingProjects, offline, error, blocked,
// lastSyncAt}, taken from one copy of the loop state.
json::Value overview();
// The same from a copy of the loop state, the projects waiting for a
// checkpoint and the time.
json::Value overview_of(const LoopView& view, const std::vector<std::string>& pending, const std::string& now);
// [{project, hits}] by project name.
json::Value guard_json();
// One sync turn of the project with each enabled target, on this thread;
// the statuses the turns recorded, or the sentence why none ran.
Result<std::vector<SyncStatus>, std::string> sync_project_now(const std::string& project);

// The person's decision about the guard's findings of a project: "allow"
// remembers them as not secrets, "exclude" leaves their files out of sync,
// "redact" takes the values out; none given means every current finding.
// Holds the project's sync lock (waiting up to 10 s) throughout. The answer
// {project, action, findings, files, commitsRewritten}, or the sentence.
Result<json::Value, std::string> guard_action(const std::string& project, const std::string& action,
                                              const std::vector<std::string>& fingerprints);

}  // namespace rez::data_sync
