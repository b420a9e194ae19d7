#pragma once
// The query of GET /api/question-bank: words, a category and a round to
// filter the bank by (the route compares them lower-cased).
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::question_bank {

struct QuestionBankQuery {
  std::optional<std::string> q;
  std::optional<std::string> category;
  std::optional<std::string> round;
  static constexpr bool kQuery = true;
  static const json::Record<QuestionBankQuery>& json_record();
};

}  // namespace rez::question_bank
