/*
 * Serves the question bank over HTTP by turning requests into bank calls and their results into
 * JSON. Listing loads the bank anew on each request and filters its questions, while saving and
 * removing hand their input straight to the bank. Adding to a brainstorm takes two steps: the
 * records are stored first, then lifted into questions, and only a failure of the first step fails
 * the request. An error from the bank becomes a 400 reply that carries the bank's own message.
 */
#include "planning/question_bank/routes.hpp"

#include <iostream>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/state/state.hpp"
#include "planning/question_bank/bank.hpp"
#include "planning/question_bank/queries.hpp"

namespace rez::question_bank {

namespace {

using Reply = Result<json::Value, api::Failure>;

api::Failure bank_refusal(const std::string& sentence) { return api::error_body(400, sentence); }

Reply list_route(api::Context&, const QuestionBankQuery& q) {
  // An absent filter stays absent instead of becoming empty text, so matches can tell the two
  // apart.
  auto lower = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    return text::to_lower(*v);
  };
  const auto t = lower(q.q), category = lower(q.category), round = lower(q.round);
  const Bank b = load();
  json::Array rounds, questions, warnings, categories;
  for (const auto& r : b.rounds) rounds.push_back(json::to_value(r));
  for (auto c : kCategories) categories.push_back(std::string(c));
  // Only the questions are filtered; rounds, categories and warnings are returned whole whatever
  // the query says.
  for (const auto& e : b.questions)
    if (matches(e, t, category, round)) questions.push_back(json::to_value(e));
  for (const auto& w : b.warnings) warnings.push_back(w);
  return json::Value(json::Object{{"rounds", std::move(rounds)},
                                  {"categories", std::move(categories)},
                                  {"questions", std::move(questions)},
                                  {"userPath", user_path().string()},
                                  {"warnings", std::move(warnings)}});
}

Reply save_route(api::Context&, const Question& q) {
  auto saved = save_question(q);
  if (!saved) return std::unexpected(bank_refusal(saved.error().message));
  return json::to_value(*saved);
}

Reply remove_route(api::Context&, const api::Param<"questionId">& id) {
  if (auto ok = remove_override(id.value); !ok) return std::unexpected(bank_refusal(ok.error().message));
  return json::Value(json::Object{{"removed", true}});
}

Reply brainstorm_route(api::Context& cx, const AddBody& body, const api::Project& p) {
  auto added = add_to_brainstorm(cx.state().root, p.id, body);
  if (!added) return std::unexpected(bank_refusal(added.error().message));
  std::vector<std::pair<std::string, std::string>> pairs;
  // By now the records are stored, so a failed lift is only logged. The reply still lists them
  // under added, with questionIds left empty.
  if (auto lifted = lift_brainstorm(cx.state().root, p.id))
    pairs = std::move(*lifted);
  else
    std::cerr << "[question_bank] lifting " << p.id << "'s new brainstorm records into questions: "
              << lifted.error().message << "\n";
  json::Array ids, skipped, question_ids;
  // The lift can return pairs of record id and question id for earlier records too, so only those
  // of this request are picked out. A record without a pair adds no entry, which means questionIds
  // can be shorter than added and must not be matched to it by position.
  for (const auto& a : added->added) {
    ids.push_back(a);
    for (const auto& [rec, qid] : pairs)
      if (rec == a) {
        question_ids.push_back(qid);
        break;
      }
  }
  for (const auto& s : added->skipped) skipped.push_back(s);
  return json::Value(json::Object{
      {"added", std::move(ids)}, {"skipped", std::move(skipped)}, {"questionIds", std::move(question_ids)}});
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/question-bank", &list_route);
  routes.post("/api/question-bank", &save_route);
  routes.del("/api/question-bank/:questionId", &remove_route);
  routes.post("/api/projects/:id/brainstorm/questions", &brainstorm_route);
}

}  // namespace rez::question_bank
