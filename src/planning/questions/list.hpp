#pragma once
// A project's questions as its store holds them: the records of its
// `ask_questions` collection read as question records, in stored order.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::questions {

struct QOption {
  std::string id, label;
  std::optional<std::string> detail, preview;
  static const json::Record<QOption>& json_record();
};
struct AskedBy {
  std::string actor;
  std::optional<std::string> agent, view, tab_id, tab_project, pane_id, session_id, role;
  // The agent grant the asker called under: the one asker no header widens.
  std::optional<std::string> grant_id;
  static const json::Record<AskedBy>& json_record();
};
struct Answer {
  std::vector<std::string> option_ids;
  std::optional<std::string> text;
  std::optional<json::Value> data;
  std::string answered_by, answered_at, via;
  // What the gate verified of the caller that answered, never what it said
  // of itself: "window" (the machine token saying it is the window),
  // "person" (the machine token otherwise), "terminal", "agent" (a grant)
  // or "other"; left out for an answer no request made.
  std::optional<std::string> verified;
  static const json::Record<Answer>& json_record();
};
struct Delivery {
  std::string state, at;
  std::optional<std::string> detail;
  static const json::Record<Delivery>& json_record();
};
struct CardLink {
  std::string id, kind;
  std::optional<json::Value> props;
  static const json::Record<CardLink>& json_record();
};

// One question, its members in the order they are written.
struct QuestionData {
  std::string id, title;
  std::optional<std::string> body;
  std::vector<QOption> options;
  bool multi = false, allow_free = false;
  std::vector<std::string> recommended;
  std::optional<std::string> html;
  bool blocking = false;
  std::string priority = "p2";
  std::optional<std::string> parent, about, step_id;
  AskedBy asked_by;
  std::string status;  // "open", "deferred", "answered" or "dismissed"
  std::optional<Answer> answer;
  std::optional<Delivery> delivery;
  bool record_decision = false;
  std::optional<std::string> legacy_id, source, decision_id, decision_error;
  std::optional<CardLink> card;
  std::string type;  // the kind; empty in questions written before kinds
  std::optional<std::string> bank_id;
  std::string created_at, updated_at;
  static const json::Record<QuestionData>& json_record();
};

// "brainstorming" for a question drawn from the question bank ("bank:...")
// or lifted from a Brainstorm record ("brainstorm:..."), or asked by the
// role "brainstorm"; else none.
std::optional<std::string> brainstorm_origin(const std::optional<std::string>& source, const AskedBy& asked_by);

// The question a store record holds (its `fields`); none when they lack
// id, title, status, createdAt or updatedAt or hold a member of the wrong
// kind. A question written before kinds reads as "brainstorming" by its
// origin, else as "decision".
std::optional<QuestionData> from_record(const json::Value& record);

// The project's questions in stored order, records that are not questions
// left out; the loader's sentence when the collection cannot be read. This
// reads the project's files (its folder store or its plain records file);
// the database store's questions are read for every project at once by the
// inbox's statement (questions.hpp).
Result<std::vector<QuestionData>, std::string> list_raw(const std::filesystem::path& root, std::string_view project);

}  // namespace rez::questions
