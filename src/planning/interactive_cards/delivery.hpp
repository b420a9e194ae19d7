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

#include "planning/interactive_cards/store.hpp"
#include "planning/questions/delivery.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::interactive_cards {

// Starts the delivery of the answered card and lets it run on its own.
void deliver_to_asker(std::shared_ptr<state::ControlPlaneState> st, std::string project, std::string card,
                      questions::DeliveryTimings t = {});

// What follows a person's answer of a card, wherever it was given (the card
// route, the Inbox's answer of the card's question): settle_at_once, and
// when that leaves the delivery pending, the delivery to the asker with the
// default timings (6 s first wait, 3 s between tries, 600 s in all, 30 s
// of someone else's typing). Blocking until the delivery is started.
void settle_delivery(std::shared_ptr<state::ControlPlaneState> st, std::string project, const CardData& card);

// Hands the question routes the delivery of the card a question mirrors.
void install_delivery_hooks();

}  // namespace rez::interactive_cards
