/*
 * Ties the wire names of the repository routes' queries and bodies to struct members, with one
 * record description per type. A description is a function-local static, built on the first call
 * and handed out by reference after that, so all callers share one object. The macros at the end
 * stand outside the namespace and therefore name the types in full.
 */
#include "repo/repos/queries.hpp"

#include "base/json/record.hpp"

namespace rez::repos {

// The 30 given to an absent limit repeats the member's own initializer in the header, so change
// both together.
const json::Record<RepoListQuery>& RepoListQuery::json_record() {
  static const auto r = json::record<RepoListQuery>(
      "RepoListQuery", json::field("q", &RepoListQuery::q), json::field("sort", &RepoListQuery::sort),
      json::field("cursor", &RepoListQuery::cursor), json::field("namespace", &RepoListQuery::namespace_),
      json::field("visibility", &RepoListQuery::visibility),
      json::field("limit", &RepoListQuery::limit).defaults_to(30),
      json::field("refresh", &RepoListQuery::refresh).defaulted());
  return r;
}

const json::Record<RepoFileQuery>& RepoFileQuery::json_record() {
  static const auto r = json::record<RepoFileQuery>(
      "RepoFileQuery", json::field("id", &RepoFileQuery::id), json::field("ref", &RepoFileQuery::ref),
      json::field("path", &RepoFileQuery::path), json::field("limit", &RepoFileQuery::limit));
  return r;
}

// An absent private decodes as true, so a caller has to send false to get a public repository.
const json::Record<CreateBody>& CreateBody::json_record() {
  static const auto r = json::record<CreateBody>(
      "CreateBody", json::field("name", &CreateBody::name),
      json::field("namespace", &CreateBody::namespace_).defaulted(),
      json::field("description", &CreateBody::description).defaulted(),
      json::field("private", &CreateBody::private_).defaults_to(true),
      json::field("defaultBranch", &CreateBody::default_branch).defaulted());
  return r;
}

const json::Record<CloneBody>& CloneBody::json_record() {
  static const auto r = json::record<CloneBody>(
      "CloneBody", json::field("id", &CloneBody::id), json::field("projectId", &CloneBody::project_id).defaulted(),
      json::field("title", &CloneBody::title).defaulted());
  return r;
}

}  // namespace rez::repos

REZ_QUERY_RECORD(rez::repos::RepoListQuery);
REZ_QUERY_RECORD(rez::repos::RepoFileQuery);
REZ_JSON_RECORD(rez::repos::CreateBody);
REZ_JSON_RECORD(rez::repos::CloneBody);
