/*
 * Maps the optional words, category and round of a bank query to their keys in a record built
 * once, on first use, and passes the type to REZ_QUERY_RECORD.
 */
#include "planning/question_bank/queries.hpp"

#include "base/json/record.hpp"

namespace rez::question_bank {

const json::Record<QuestionBankQuery>& QuestionBankQuery::json_record() {
  static const auto r = json::record<QuestionBankQuery>(
      "QuestionBankQuery", json::field("q", &QuestionBankQuery::q),
      json::field("category", &QuestionBankQuery::category), json::field("round", &QuestionBankQuery::round));
  return r;
}

}  // namespace rez::question_bank

REZ_QUERY_RECORD(rez::question_bank::QuestionBankQuery);
