/*
 * Binds the members of the centre-tab request records to their wire names, so that decoding can
 * fill the structs through the registrations at the end.
 */
#include "terminals/tab_bridge/queries.hpp"

#include "base/json/record.hpp"

namespace rez::tab_bridge {

const json::Record<ResumePlanQuery>& ResumePlanQuery::json_record() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const auto r =
      json::record<ResumePlanQuery>("ResumePlanQuery", json::field("projectId", &ResumePlanQuery::projectId),
                                    json::field("worktree", &ResumePlanQuery::worktree));
  return r;
}

const json::Record<RunControlBody>& RunControlBody::json_record() {
  static const auto r = json::record<RunControlBody>("RunControlBody", json::field("action", &RunControlBody::action));
  return r;
}

const json::Record<SplitBody>& SplitBody::json_record() {
  static const auto r = json::record<SplitBody>("SplitBody", json::field("dir", &SplitBody::dir),
                                                json::field("command", &SplitBody::command),
                                                json::field("title", &SplitBody::title).defaulted());
  return r;
}

}  // namespace rez::tab_bridge

// The record filled from a query string is registered apart from the two filled from JSON bodies.
REZ_QUERY_RECORD(rez::tab_bridge::ResumePlanQuery);
REZ_JSON_RECORD(rez::tab_bridge::RunControlBody);
REZ_JSON_RECORD(rez::tab_bridge::SplitBody);
