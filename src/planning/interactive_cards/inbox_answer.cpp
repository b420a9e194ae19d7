/*
 * Turns an answer or a dismissal given in the Inbox into the same change on the card behind the
 * question. For an answer, the Inbox fields become a card response, the card is answered through
 * the store, and only then is the question answered, so a refusal by the card leaves the question
 * unanswered. The hooks installed at the end are how the question store reaches this code.
 */
#include "planning/interactive_cards/inbox_answer.hpp"

#include "base/json/value.hpp"
#include "planning/interactive_cards/props.hpp"
#include "planning/interactive_cards/store.hpp"
#include "planning/questions/card_mirror.hpp"

namespace rez::interactive_cards {

namespace {

// Builds the response shape that the card kind expects. Option ids and text go over as they are
// for a choice, a confirm reads just the first option id, so ["yes"] becomes {"confirmed":true},
// and a form hands on its data unchanged.
Result<json::Value> response_for_inbox_answer(std::string_view kind, const questions::AnswerInput& a) {
  if (kind == "choice") {
    json::Array ids;
    for (const auto& id : a.option_ids) ids.push_back(json::Value(id));
    json::Object o;
    o.push_back("optionIds", json::Value(std::move(ids)));
    if (a.text) o.push_back("text", *a.text);
    return json::Value(std::move(o));
  }
  if (kind == "confirm") {
    const std::string first = a.option_ids.empty() ? std::string() : a.option_ids.front();
    if (first != "yes" && first != "no") return std::unexpected(Error{"choose yes or no"});
    json::Object o;
    o.push_back("confirmed", first == "yes");
    return json::Value(std::move(o));
  }
  if (kind == "form") {
    if (!a.data) return std::unexpected(Error{"a form is answered with its values"});
    return *a.data;
  }
  return std::unexpected(Error{"a " + std::string(kind) + " card is not answered here"});
}

}  // namespace

Result<questions::QuestionData> answer_inbox_question(const std::filesystem::path& root, std::string_view project,
                                                      const questions::QuestionData& q,
                                                      questions::AnswerInput answer) {
  // A question without a card, or one no longer open or deferred, takes the plain path, where the
  // question store decides alone.
  if (!q.card || (q.status != "open" && q.status != "deferred")) return questions::answer(root, project, q.id, answer);
  answer.any_text = true;  // came through its card
  if (answer.via == "mcp")
    return std::unexpected(Error{"only the person answers a card — it is shown in the Interactive panel and in the Inbox"});
  auto response = response_for_inbox_answer(q.card->kind, answer);
  if (!response) return std::unexpected(response.error());

  AnswerInput in;
  in.value = std::move(*response);
  in.answered_by = answer.answered_by.empty() ? "human" : answer.answered_by;
  in.via = "panel";
  auto card = answer_card(root, project, q.card->id, in);
  if (!card) {
    if (card.error().kind == CardError::Kind::Conflict) {
      // On a conflict the card is read again and passed to sync_question before the refusal is
      // returned.
      if (auto now = get_card(root, project, q.card->id)) sync_question(root, project, *now);
      return std::unexpected(Error{"this question can no longer be answered — " + card.error().sentence});
    }
    return std::unexpected(Error{card.error().sentence});
  }
  // A form's question takes its text and data from the response stored on the card, not from what
  // was sent, so both hold the same values.
  if (card->kind == "form" && card->response) {
    const std::string summary = answer_summary(card->kind, card->props, card->response->value);
    if (summary.empty()) answer.text.reset();
    else answer.text = summary;
    answer.data = card->response->value;
  }
  auto answered = questions::answer(root, project, q.id, answer);
  if (!answered) return answered;
  // The card's delivery carried onto the question.
  if (auto now = get_card(root, project, q.card->id); now && now->delivery)
    questions::mirror_delivery(root, project, q.id, *now->delivery);
  // Read again because mirror_delivery may have written to the question after the answered copy
  // was made.
  if (auto fresh = questions::query(root, project, q.id)) return std::move(*fresh);
  return answered;
}

Result<bool> close_for_question(const std::filesystem::path& root, std::string_view project,
                                const questions::QuestionData& q, std::string_view closer) {
  if (!q.card) return false;
  UpdateInput in;
  in.by = std::string(closer);
  in.close = true;
  auto closed = update_card(root, project, q.card->id, in);
  if (!closed) {
    // A card that cannot be found counts as not answered, so its absence does not block the
    // dismissal.
    if (closed.error().kind == CardError::Kind::NotFound) return false;
    return std::unexpected(Error{closed.error().sentence});
  }
  return closed->status == "answered";
}

void install_question_hooks() {
  questions::set_card_answerer([](const std::filesystem::path& root, std::string_view project,
                                  const questions::QuestionData& q, const questions::AnswerInput& in) {
    return answer_inbox_question(root, project, q, in);
  });
  questions::set_card_closer([](const std::filesystem::path& root, std::string_view project,
                                const questions::QuestionData& q, std::string_view closer) {
    return close_for_question(root, project, q, closer);
  });
}

}  // namespace rez::interactive_cards
