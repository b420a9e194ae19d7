/*
 * Ties the members of the preview request records to the names they are read under, one table for
 * each record. The macros at the end stand outside the namespace and so name the types in full.
 */
#include "terminals/previews/queries.hpp"

#include "base/json/record.hpp"

namespace rez::previews {

const json::Record<PreviewQuery>& PreviewQuery::json_record() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const auto r = json::record<PreviewQuery>("PreviewQuery", json::field("app", &PreviewQuery::app));
  return r;
}

const json::Record<PreviewBody>& PreviewBody::json_record() {
  using B = PreviewBody;
  static const auto r = json::record<B>("PreviewBody", json::field("command", &B::command),
                                        json::field("script", &B::script), json::field("url", &B::url),
                                        json::field("app", &B::app));
  return r;
}

const json::Record<AppDirBody>& AppDirBody::json_record() {
  static const auto r = json::record<AppDirBody>("AppDirBody", json::field("dir", &AppDirBody::dir));
  return r;
}

}  // namespace rez::previews

REZ_QUERY_RECORD(rez::previews::PreviewQuery);
REZ_JSON_RECORD(rez::previews::PreviewBody);
REZ_JSON_RECORD(rez::previews::AppDirBody);
