#pragma once
// The seat of a loop's seat stage: the stage it is, and its start — an idle
// seat re-prompted, an ended one replaced, a new one where there is none.
// The loop routes and the driver both start a stage's seat through here.
#include <memory>
#include <optional>
#include <string>

#include "orchestration/task_loop/task_loop.hpp"
#include "base/result/result.hpp"
#include "control/api/adapter.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::task_loop {

// The seat stage a loop goes on to.
struct NextSeat {
  std::string prompt, stage, role;
  std::optional<std::string> agent;
  // Who started the loop ("automation:<id>") and the grant token it carries.
  std::optional<std::string> origin, grant;
};
// The seat stage a loop's answer waits at, when it has one.
std::optional<NextSeat> next_seat_of(const LoopAnswer& a);

// Who asks for a stage's seat: the grant a seat narrows from, the client
// and whether it holds the terminal credential.
struct SeatAsker {
  std::optional<std::string> grant_id;
  std::string client = "ui";
  bool by_terminal = false;
};

// The agent's name, or why not: "the {stage} stage is the platform's own —
// there is no seat to start", "the seat {name} is {state}: ...", or the
// seat start's own sentence.
api::Async<Result<std::string>> start_stage_seat(std::shared_ptr<state::ControlPlaneState> st, std::string project,
                                                 NextSeat next, SeatAsker asker);

}  // namespace rez::task_loop
