/*
 * Ties the request structs to the member names used on the wire, so a query string or PUT body is
 * decoded into typed optional fields. Each json_record builds its record once, on the first call,
 * in a function-local static and hands out the same reference afterwards. The macro lines at the
 * end stand outside the namespace and so spell each type in full.
 */
#include "artifacts/mdx_answers/queries.hpp"

#include "base/json/record.hpp"

namespace rez::mdx_answers {

const json::Record<MdxAnswersQuery>& MdxAnswersQuery::json_record() {
  static const auto r = json::record<MdxAnswersQuery>("MdxAnswersQuery", json::field("path", &MdxAnswersQuery::path),
                                                      json::field("artifact", &MdxAnswersQuery::artifact));
  return r;
}

const json::Record<AnswerWaitQuery>& AnswerWaitQuery::json_record() {
  static const auto r = json::record<AnswerWaitQuery>("AnswerWaitQuery", json::field("path", &AnswerWaitQuery::path),
                                                      json::field("artifact", &AnswerWaitQuery::artifact),
                                                      json::field("s", &AnswerWaitQuery::s),
                                                      json::field("after", &AnswerWaitQuery::after));
  return r;
}

// The wire names spotId and baseRev differ from the C++ members; changing these strings changes
// the request format.
const json::Record<PutBody>& PutBody::json_record() {
  static const auto r = json::record<PutBody>(
      "PutBody", json::field("path", &PutBody::path), json::field("artifact", &PutBody::artifact),
      json::field("spotId", &PutBody::spot_id), json::field("kind", &PutBody::kind),
      json::field("value", &PutBody::value), json::field("baseRev", &PutBody::base_rev));
  return r;
}

}  // namespace rez::mdx_answers

REZ_QUERY_RECORD(rez::mdx_answers::MdxAnswersQuery);
REZ_QUERY_RECORD(rez::mdx_answers::AnswerWaitQuery);
REZ_JSON_RECORD(rez::mdx_answers::PutBody);
