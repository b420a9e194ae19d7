/*
 * Builds the entity tag of a project's listing and describes the query and body records of the
 * thread routes field by field, so that the json layer can read them. Each record description is a
 * function-local static, built on the first call and returned by reference from then on. The
 * macros at the end stand outside the namespace and so name the types in full.
 */
#include "planning/thread/queries.hpp"

#include "base/json/record.hpp"
#include "control/etag/etag.hpp"
#include "project/answers/answers.hpp"

namespace rez::thread {

std::string listing_tag(const std::filesystem::path& root, std::string_view request_target, std::string_view project,
                        std::string_view name) {
  // For a target ending in "/comments?target=step:s1" the key is "comments?target=step:s1"; with
  // no question mark it is "comments?". Listings with different filters thus have different keys.
  const auto mark = request_target.find('?');
  etag::EtagInput input;
  input.key = std::string(name) + "?" +
              std::string(mark == std::string_view::npos ? std::string_view() : request_target.substr(mark + 1));
  input.project = std::string(project);
  input.project_topics = {std::string(name)};
  input.files = {std::string(name) + ".json", std::string(name)};
  return answers::etag_for(root, input);
}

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
