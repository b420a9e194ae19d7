#pragma once
// The tab agents of the agent action as the seats keep them: a lead seated
// in a terminal of the project and given its task (or the reason it did not
// take it), what it has come to (its agent mail first, then its seat), and
// its seat stopped with what it was given. The checks of a run's state are
// small functions of their own.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orchestration/agent_action/agent_action.hpp"
#include "seats/mail_store/records.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::agent_action {

// What the mail says of a worker: its end (or nothing while it runs) or its
// open question.
std::optional<SeatState> worker_outcome(const agent_mail::MailFile& mail, std::string_view agent);
// A live seat's status document read with `quiet` (no start noted, or noted
// more than three minutes ago): working, on a dialog, or ended unreported.
SeatState status_check(const json::Value& status, bool quiet);
// The answer of a seat's start read: prompted (pane, worktree), or why not
// and whether the seat was made (and so must be stopped).
struct LaunchRead {
  std::optional<Launched> launched;
  std::string sentence;
  bool made = false;
};
LaunchRead read_start_answer(const json::Value& answer, std::string_view seat);

SeatService seat_service(std::shared_ptr<state::ControlPlaneState> st);

}  // namespace rez::agent_action
