#pragma once
// What the executor hands to detached tasks when it lets go of a worker
// seat or tells it a verdict: the caller's own work goes on at once.
#include <string>

namespace rez::orch_exec {

// Revokes the stopped seat's grants and agent tokens.
void revoke_seat_task(std::string agent);
// Types the verdict into the worker's seat (10 s to take it); a failure is
// logged ("telling {agent} a verdict: {error}"), never retried.
void tell_verdict_task(std::string agent, std::string text);

}  // namespace rez::orch_exec
