#include "orchestration/orch_exec/follow_up.hpp"

#include "governance/seat_grants/seat_grants.hpp"
#include "seats/seats/typing.hpp"
#include "base/json/value.hpp"
#include "control/api/adapter.hpp"
#include "service/logs/logs.hpp"
#include "service/paths/spawn.hpp"

namespace rez::orch_exec {

void revoke_seat_task(std::string agent) {
  paths::post_blocking([agent = std::move(agent)] { (void)seat_grants::revoke_stopped_seat(agent); });
}

void tell_verdict_task(std::string agent, std::string text) {
  // Typed, then waited on until the seat settles (idle, done or blocked),
  // 10 s at most: a seat that never takes the verdict up is logged.
  auto typing = seats::prompt_agent(agent, text, json::Value(json::Object{}), 10'000);
  std::move(typing).start([agent](std::optional<seats::Answer> typed, std::exception_ptr e) {
    std::string why;
    if (e || !typed) why = "the typing failed";
    else if (!*typed) why = typed->error();
    if (!why.empty()) logs::info_with_details("orch-exec", "telling " + agent + " a verdict: " + why);
  });
}

}  // namespace rez::orch_exec
