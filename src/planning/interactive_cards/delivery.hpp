#pragma once
// The answer of a card that no waiting call took, brought to the agent that
// showed it: after a first wait its seat is prompted when idle, or the
// answer notice is typed into the asking terminal (submitted only while the
// agent sits at its prompt); it waits while the agent is busy or someone
// types there, up to the give-up time. Each step is written on the card's
// delivery, which its Inbox question copies. It runs detached from the
// answer's request.
#include <memory>
#include <string>

#include "planning/questions/delivery.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::interactive_cards {

// Starts the delivery of the answered card and lets it run on its own.
void deliver_to_asker(std::shared_ptr<state::ControlPlaneState> st, std::string project, std::string card,
                      questions::DeliveryTimings t = {});

}  // namespace rez::interactive_cards
