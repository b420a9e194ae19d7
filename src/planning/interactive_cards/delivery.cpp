/*
 * Joins answered cards to the delivery code that questions use. An answer goes through
 * settle_at_once first; when that returns true, a subject is built whose callbacks read the card
 * and record progress through the card store, and questions::deliver runs it. The callbacks keep
 * the root, project and card id rather than the card, so each read sees what is stored at that
 * moment.
 */
#include "planning/interactive_cards/delivery.hpp"

#include "control/state/state.hpp"
#include "planning/interactive_cards/store.hpp"

namespace rez::interactive_cards {

void deliver_to_asker(std::shared_ptr<state::ControlPlaneState> st, std::string project, std::string card,
                      questions::DeliveryTimings t) {
  questions::DeliverySubject subject;
  // Captured by copy: st and project are moved away below, and the callback may run after this
  // function has returned.
  subject.read = [root = st->root, project, card]() -> std::optional<questions::AnswerToDeliver> {
    auto c = get_card(root, project, card);
    if (!c) return std::nullopt;
    return questions::AnswerToDeliver{c->status == "answered", c->delivery ? c->delivery->state : "pending",
                                      c->asked_by, answer_notice(*c)};
  };
  subject.note = [root = st->root, project, card](std::string state, std::string detail,
                                                  std::vector<std::string> from) {
    record_delivery(root, project, card, state, std::move(detail), from);
  };
  subject.stays = "on the card";
  questions::deliver(std::move(st), std::move(project), std::move(subject), t)
      .start([](std::optional<bool>, std::exception_ptr) {});
}

void settle_delivery(std::shared_ptr<state::ControlPlaneState> st, std::string project, const CardData& card) {
  if (settle_at_once(st->root, project, card)) deliver_to_asker(std::move(st), std::move(project), card.id);
}

void install_delivery_hooks() {
  questions::set_card_delivery([](std::shared_ptr<state::ControlPlaneState> st, std::string project, std::string card) {
    if (auto c = get_card(st->root, project, card)) settle_delivery(std::move(st), std::move(project), *c);
  });
}

}  // namespace rez::interactive_cards
