/*
 * Maps the question types to and from JSON and reads a project's stored questions through those
 * maps. Each json_record() keeps its table in a function-local static, so it is built once, on the
 * first call, and the returned reference stays good while the program runs. list_raw loads the
 * `ask_questions` collection and hands each record to from_record, which reads its `fields`
 * through QuestionData's table and asks brainstorm_origin for a kind when none is stored. A record
 * that does not read as a question is dropped, while a failed load is returned as an error.
 */
#include "planning/questions/list.hpp"

#include "base/json/record.hpp"
#include "planning/questions/bodies.hpp"
#include "project/collections/load.hpp"

namespace rez::questions {

// id and label have no default, so an option such as {"id":"a"} fails to read, and the question
// that holds it fails with it.
const json::Record<QOption>& QOption::json_record() {
  using R = QOption;
  static const auto r = json::record<R>("QOption", json::field("id", &R::id), json::field("label", &R::label),
                                        json::field("detail", &R::detail).defaulted().skip_if_empty(),
                                        json::field("preview", &R::preview).defaulted().skip_if_empty());
  return r;
}

// The quoted names are the stored format. Changing one makes older records lose that value without
// an error, since a defaulted field may be missing and an unknown member is ignored.
const json::Record<AskedBy>& AskedBy::json_record() {
  using R = AskedBy;
  static const auto r = json::record<R>(
      "AskedBy", json::field("actor", &R::actor).defaulted(), json::field("agent", &R::agent).defaulted().skip_if_empty(),
      json::field("view", &R::view).defaulted().skip_if_empty(), json::field("tabId", &R::tab_id).defaulted().skip_if_empty(),
      json::field("tabProject", &R::tab_project).defaulted().skip_if_empty(), json::field("paneId", &R::pane_id).defaulted().skip_if_empty(),
      json::field("sessionId", &R::session_id).defaulted().skip_if_empty(), json::field("role", &R::role).defaulted().skip_if_empty(),
      json::field("grantId", &R::grant_id).defaulted().skip_if_empty());
  return r;
}

// A question may have no answer at all, but one that is present must carry answeredBy, answeredAt
// and via, or the whole question fails to read.
const json::Record<Answer>& Answer::json_record() {
  using R = Answer;
  static const auto r = json::record<R>(
      "Answer", json::field("optionIds", &R::option_ids).defaulted(), json::field("text", &R::text).defaulted().skip_if_empty(),
      json::field("data", &R::data).defaulted().skip_if_empty(), json::field("answeredBy", &R::answered_by),
      json::field("answeredAt", &R::answered_at), json::field("via", &R::via),
      json::field("verified", &R::verified).defaulted().skip_if_empty());
  return r;
}

const json::Record<Delivery>& Delivery::json_record() {
  using R = Delivery;
  static const auto r = json::record<R>("Delivery", json::field("state", &R::state), json::field("at", &R::at),
                                        json::field("detail", &R::detail).defaulted().skip_if_empty());
  return r;
}

const json::Record<CardLink>& CardLink::json_record() {
  using R = CardLink;
  static const auto r = json::record<R>("CardLink", json::field("id", &R::id), json::field("kind", &R::kind),
                                        json::field("props", &R::props).defaulted().skip_if_empty());
  return r;
}

// A missing priority reads as "p2", but a stored number such as 2 is the wrong kind and fails the
// question. A missing type stays empty, which is how from_record knows that it has to work one
// out.
const json::Record<QuestionData>& QuestionData::json_record() {
  using R = QuestionData;
  static const auto r = json::record<R>(
      "QuestionData", json::field("id", &R::id), json::field("title", &R::title),
      json::field("body", &R::body).defaulted().skip_if_empty(), json::field("options", &R::options).defaulted(),
      json::field("multi", &R::multi).defaulted(), json::field("allowFree", &R::allow_free).defaulted(),
      json::field("recommended", &R::recommended).defaulted().skip_if_empty(),
      json::field("html", &R::html).defaulted().skip_if_empty(), json::field("blocking", &R::blocking).defaulted(),
      json::field("priority", &R::priority).defaults_to(std::string("p2")), json::field("parent", &R::parent).defaulted().skip_if_empty(),
      json::field("about", &R::about).defaulted().skip_if_empty(), json::field("stepId", &R::step_id).defaulted().skip_if_empty(),
      json::field("askedBy", &R::asked_by).defaulted(), json::field("status", &R::status),
      json::field("answer", &R::answer).defaulted().skip_if_empty(), json::field("delivery", &R::delivery).defaulted().skip_if_empty(),
      json::field("recordDecision", &R::record_decision).defaulted(),
      json::field("legacyId", &R::legacy_id).defaulted().skip_if_empty(), json::field("source", &R::source).defaulted().skip_if_empty(),
      json::field("decisionId", &R::decision_id).defaulted().skip_if_empty(),
      json::field("decisionError", &R::decision_error).defaulted().skip_if_empty(),
      json::field("card", &R::card).defaulted().skip_if_empty(), json::field("type", &R::type).defaulted(),
      json::field("bankId", &R::bank_id).defaulted().skip_if_empty(), json::field("createdAt", &R::created_at),
      json::field("updatedAt", &R::updated_at));
  return r;
}

// `title` is the ask body's other name for `question`.
const json::Record<AskRouteBody>& AskRouteBody::json_record() {
  using R = AskRouteBody;
  static const auto r = json::record<R>(
      "AskBody", json::field("question", &R::question).alias("title"), json::field("body", &R::body),
      json::field("options", &R::options).defaulted(), json::field("multi", &R::multi),
      json::field("allowFree", &R::allow_free), json::field("recommended", &R::recommended),
      json::field("html", &R::html), json::field("parent", &R::parent), json::field("blocking", &R::blocking),
      json::field("priority", &R::priority), json::field("stepId", &R::step_id),
      json::field("askedBy", &R::asked_by), json::field("type", &R::type));
  return r;
}

// optionIds and optionId are read into separate members; the table does not merge one into the
// other.
const json::Record<AnswerRouteBody>& AnswerRouteBody::json_record() {
  using R = AnswerRouteBody;
  static const auto r = json::record<R>(
      "AnswerBody", json::field("optionIds", &R::option_ids).defaulted(), json::field("optionId", &R::option_id),
      json::field("text", &R::text), json::field("data", &R::data), json::field("via", &R::via),
      json::field("recordDecision", &R::record_decision));
  return r;
}

std::optional<std::string> brainstorm_origin(const std::optional<std::string>& source, const AskedBy& asked_by) {
  // The colon is part of the prefix, so "bank:b1" matches and "bank" does not. Any other source
  // falls through to the role test, so it does not rule out a brainstorm asker.
  if (source && (source->starts_with("bank:") || source->starts_with("brainstorm:"))) return "brainstorming";
  // An absent role compares unequal to the word, so no separate presence test is needed.
  if (asked_by.role == "brainstorm") return "brainstorming";
  return std::nullopt;
}

std::optional<QuestionData> from_record(const json::Value& record) {
  const json::Value* fields = record.find("fields");
  // Tested before the typed read, so a record without `fields`, or with a string there, is simply
  // not a question.
  if (!fields || !fields->is_object()) return std::nullopt;
  auto q = json::from_value<QuestionData>(*fields);
  if (!q) return std::nullopt;
  // An empty stored type is treated like a missing one. The kind is set only on the returned
  // question; the stored record is not changed.
  if (q->type.empty()) q->type = brainstorm_origin(q->source, q->asked_by).value_or("decision");
  return std::move(*q);
}

// A project without a records file gives an empty list, not an error.
Result<std::vector<QuestionData>, std::string> list_raw(const std::filesystem::path& root, std::string_view project) {
  auto loaded = collections::load_records(root, project, "ask_questions");
  if (!loaded) return std::unexpected(loaded.error());
  std::vector<QuestionData> out;
  // An upper bound: records that are left out make the result shorter than this.
  out.reserve(loaded->doc.records.size());
  for (const auto& r : loaded->doc.records)
    if (auto q = from_record(r)) out.push_back(std::move(*q));
  return out;
}

}  // namespace rez::questions

// These lines stand outside rez::questions, so each type is named in full.
REZ_JSON_RECORD(rez::questions::QOption);
REZ_JSON_RECORD(rez::questions::AskedBy);
REZ_JSON_RECORD(rez::questions::Answer);
REZ_JSON_RECORD(rez::questions::Delivery);
REZ_JSON_RECORD(rez::questions::CardLink);
REZ_JSON_RECORD(rez::questions::QuestionData);
REZ_JSON_RECORD(rez::questions::AskRouteBody);
REZ_JSON_RECORD(rez::questions::AnswerRouteBody);
