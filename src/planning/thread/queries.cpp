#include "planning/thread/queries.hpp"

#include "base/json/record.hpp"

namespace rez::thread {

const json::Record<ThreadQuery>& ThreadQuery::json_record() {
  static const auto r = json::record<ThreadQuery>("ThreadQuery", json::field("scope", &ThreadQuery::scope));
  return r;
}

const json::Record<AttachmentsQuery>& AttachmentsQuery::json_record() {
  static const auto r = json::record<AttachmentsQuery>(
      "AttachmentsQuery", json::field("target", &AttachmentsQuery::target), json::field("ref", &AttachmentsQuery::ref));
  return r;
}

const json::Record<CommentsQuery>& CommentsQuery::json_record() {
  static const auto r = json::record<CommentsQuery>("CommentsQuery", json::field("target", &CommentsQuery::target));
  return r;
}

const json::Record<CommentBody>& CommentBody::json_record() {
  static const auto r = json::record<CommentBody>("CommentBody", json::field("target", &CommentBody::target),
                                                  json::field("body", &CommentBody::body));
  return r;
}

}  // namespace rez::thread

REZ_QUERY_RECORD(rez::thread::AttachmentsQuery);
REZ_QUERY_RECORD(rez::thread::CommentsQuery);
REZ_QUERY_RECORD(rez::thread::ThreadQuery);
REZ_JSON_RECORD(rez::thread::CommentBody);
