#pragma once
// The delivery of an answer to the agent that asked: after a first wait it
// finds the asker (its seat, else the newest open terminal of its tab),
// decides by delivery_target, prompts the seat or types the answer line,
// holds it while the agent is busy, and records each step on the question's
// `delivery`. It runs detached from the answer's request.
#include <chrono>
#include <memory>
#include <string>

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
};

// Whether the terminal's foreground process group is its agent program's.
bool foreground_is_agent(std::string_view terminal);
// What is known of the question's asker now (blocking: run on the pool).
AskerPresence find_asker(const QuestionData& q, std::string_view project);

api::Async<bool> deliver_answer(std::shared_ptr<state::ControlPlaneState> st, std::string project,
                                std::string question_id, DeliveryTimings t = {});

// Starts deliver_answer and lets it run on its own.
void start_delivery(std::shared_ptr<state::ControlPlaneState> st, std::string project, std::string question_id,
                    DeliveryTimings t = {});

}  // namespace rez::questions
