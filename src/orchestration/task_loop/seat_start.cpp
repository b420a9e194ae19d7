/*
 * Turns the plan in a loop's answer into a working seat. next_seat_of takes the stage, role,
 * prompt and agent from the plan and the origin and grant from the loop, and start_stage_seat then
 * looks up the state of that agent. An idle seat gets the prompt typed in, a seat in another live
 * state is refused, and otherwise a new seat is started. When the loop has an origin, a stage
 * grant is minted before the new start.
 */
#include "orchestration/task_loop/seat_start.hpp"

#include "governance/seat_grants/seat_grants.hpp"
#include "orchestration/task_loop/stage_grants.hpp"
#include "seats/seats/seats.hpp"
#include "seats/seats/start.hpp"
#include "seats/seats/typing.hpp"
#include "base/json/parse.hpp"
#include "control/state/state.hpp"
#include "net/http/http.hpp"
#include "control/errors/errors.hpp"

namespace rez::task_loop {

std::optional<NextSeat> next_seat_of(const LoopAnswer& a) {
  if (!a.plan) return std::nullopt;
  auto text = [&](const char* k) -> std::optional<std::string> {
    const json::Value* v = a.plan->find(k);
    if (v && v->is_string()) return v->as_string();
    return std::nullopt;
  };
  NextSeat n;
  n.stage = text("stage").value_or("");
  n.role = text("seat").value_or("");
  n.prompt = text("prompt").value_or("");
  n.agent = text("agent");
  n.origin = a.loop.origin;
  n.grant = a.loop.grant;
  // The role decides whether there is a seat stage at all: a missing or non-string "seat" gives no
  // answer, while a missing stage or prompt only stays empty.
  if (n.role.empty()) return std::nullopt;
  return n;
}

api::Async<Result<std::string>> start_stage_seat(std::shared_ptr<state::ControlPlaneState> st, std::string project,
                                                 NextSeat next, SeatAsker asker) {
  using Out = Result<std::string>;
  if (next.role.empty() || !next.agent)
    co_return Out(std::unexpect, Error{"the " + next.stage + " stage is the platform's own — there is no seat to start"});
  const std::string agent = *next.agent;
  auto state_job = api::on_pool([agent] { return seats::state_name_or_done(agent); });
  auto state = co_await state_job;
  // A lookup without a value is folded into "no state", which matches no branch below and so goes
  // on to a new start.
  const std::optional<std::string> now = state ? *state : std::nullopt;
  // This path returns before the grant code below, so re-prompting a seat mints nothing here.
  if (now == "idle") {
    auto typed_job = seats::prompt_agent(agent, next.prompt, std::nullopt, 10'000);
    auto typed = co_await typed_job;
    if (!typed) co_return Out(std::unexpect, Error{typed.error()});
    co_return Out(agent);
  }
  if (now == "done") {
    // Awaited before the new start, so the ended seat's revoke is over before a grant is minted
    // under the same agent name. Its result is dropped and does not stop the start.
    auto revoke = api::on_pool([agent] { return seat_grants::revoke_stopped_seat(agent); });
    (void)co_await revoke;
  } else if (now) {
    co_return Out(std::unexpect, Error{"the seat " + agent + " is " + *now +
                                     ": it was not started again. When it is idle (or stopped with rez_agent_stop) the "
                                     "stage can be resumed"});
  }
  seats::SeatStarter who{st, "lead", asker.grant_id, nullptr};
  // An automation-started loop's seat works under a stage grant of its own:
  // the seat's grant narrows from it, never from the asker's.
  if (next.origin) {
    Loop started_by;
    started_by.origin = next.origin;
    started_by.grant = next.grant;
    // The job owns copies of what it needs. started_by carries only origin and grant, the two loop
    // fields mint_stage_grant reads.
    auto grant_job = api::on_pool(
        [project, started_by, agent, role = next.role] { return mint_stage_grant(project, started_by, agent, role, false); });
    auto staged = co_await grant_job;
    // The outer error is the pool job's own, the inner one below is the mint's.
    if (!staged) co_return Out(std::unexpect, Error{"the stage's grant could not be made: " + staged.error()});
    if (!*staged)
      co_return Out(std::unexpect, Error{"the stage's grant could not be made: " + staged->error().message});
    if ((*staged)->grant_id) who.grant_id = (*staged)->grant_id;
  }
  who.client = asker.client;
  who.by_terminal = asker.by_terminal;
  seats::StartAgentBody b;
  b.name = agent;
  b.project_id = project;
  // The seat start takes no role yet; the stage's role is in its prompt,
  // and the agent program is Claude Code's.
  b.profile = "claude";
  b.task = next.prompt;
  b.instructions = task_loop::seat_instructions(next.stage);
  b.grant_toolsets = task_loop::stage_toolsets(next.role);
  auto started_job = seats::start_seat(std::move(who), std::move(b));
  http::Response started = co_await started_job;
  if (started.status == 200) co_return Out(agent);
  // An answer without a message still gives a reason: a bare 503 becomes "the seat did not start
  // (503)".
  const std::string why = api::error_of(started).message;
  co_return Out(std::unexpect, Error{why.empty() ? "the seat did not start (" + std::to_string(started.status) + ")" : why});
}

}  // namespace rez::task_loop
