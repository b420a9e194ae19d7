#pragma once
// The delivery of an answer to the agent that asked: after a first wait it
// finds the asker (its seat, else the newest open terminal of its tab),
// decides by delivery_target, prompts the seat or types the answer line,
// holds it while the agent is busy, and records each step on the question's
// `delivery` (or, for an interactive card, on the card's). It runs detached
// from the answer's request.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/api/adapter.hpp"
#include "planning/questions/rules.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::questions {

struct DeliveryTimings {
  std::chrono::milliseconds first_wait{6000};
  std::chrono::milliseconds retry_every{3000};
  std::chrono::milliseconds give_up_after{600000};
  // Another writer's keystrokes in the terminal this recently: the person
  // is typing there, and the answer waits.
  std::chrono::milliseconds typing_window{30000};
};

// The seats' side of a delivery, which the composition installs from the
// seats module: the state of the seat of that name (none: no live seat),
// and prompting the live seat of that name with a line, which gives none
// when no live seat has the name, else whether the typing went through
// (its failure's sentence when not). Without it no asker has a seat state, and a delivery to a seat
// fails as "agent_not_found: <name>".
struct SeatSide {
  std::function<std::optional<std::string>(std::string_view name)> state;
  std::function<api::Async<std::optional<Status>>(std::string name, std::string line)> prompt;
};
void set_seat_side(SeatSide side);

// Whether the terminal's foreground process group is its agent program's.
bool foreground_is_agent(std::string_view terminal);
// What is known of the asker now (blocking: run on the pool).
AskerPresence find_asker(const AskedBy& by, std::string_view project);
AskerPresence find_asker(const QuestionData& q, std::string_view project);

// An answer a delivery brings, as it reads before each attempt.
struct AnswerToDeliver {
  bool answered = false;       // its stored status is "answered"
  std::string delivery_state;  // "pending" when it has no delivery
  AskedBy asked_by;
  std::string line;  // what the seat is prompted with or the terminal typed
};
// What a delivery works on: a question, or an interactive card that copies
// its delivery to its question. `read` and `note` block (they run on the
// pool); `read` gives none when the thing is gone or cannot be read.
struct DeliverySubject {
  std::function<std::optional<AnswerToDeliver>()> read;
  std::function<void(std::string state, std::string detail, std::vector<std::string> from)> note;
  std::string stays;  // where the answer stays when nobody takes it: "in the thread", "on the card"
};

// The delivery: the first wait, then each attempt reads the subject again
// and ends once it is no longer answered or its delivery left pending and
// queued; waits while the agent is busy or someone types in its terminal,
// until the give-up time counted on the monotonic clock.
api::Async<bool> deliver(std::shared_ptr<state::ControlPlaneState> st, std::string project, DeliverySubject subject,
                         DeliveryTimings t = {});

api::Async<bool> deliver_answer(std::shared_ptr<state::ControlPlaneState> st, std::string project,
                                std::string question_id, DeliveryTimings t = {});

// The card side's delivery of a card whose mirroring question the person
// answered (interactive_cards::settle_delivery), given the card's id; the
// card module installs it. Without it nothing is delivered for such a card.
using CardDelivery = std::function<void(std::shared_ptr<state::ControlPlaneState> st, std::string project,
                                        std::string card)>;
void set_card_delivery(CardDelivery f);
// Runs the installed card delivery (blocking until it is started).
void deliver_card(std::shared_ptr<state::ControlPlaneState> st, std::string project, std::string card);

// Starts deliver_answer and lets it run on its own.
void start_delivery(std::shared_ptr<state::ControlPlaneState> st, std::string project, std::string question_id,
                    DeliveryTimings t = {});

}  // namespace rez::questions
