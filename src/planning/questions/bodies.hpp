#pragma once
// The bodies of the ask and answer routes: declared beside the question
// records so that their forms can be read without the routes.
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::questions {

// The ask body: every key may be left out of an object; an array gives every
// value but `options` (null where none).
struct AskRouteBody {
  std::optional<std::string> question, body, html, parent, priority, step_id, type;
  std::vector<json::Value> options;
  std::optional<json::Value> recommended, asked_by;
  std::optional<bool> multi, allow_free, blocking;
  static const json::Record<AskRouteBody>& json_record();
};

// The answer body: an empty object carries nothing; an array reaches
// `recordDecision`, null where none.
struct AnswerRouteBody {
  std::vector<std::string> option_ids;
  std::optional<std::string> option_id, text;
  std::optional<json::Value> data;
  std::optional<std::string> via;
  std::optional<bool> record_decision;
  static const json::Record<AnswerRouteBody>& json_record();
};

}  // namespace rez::questions
