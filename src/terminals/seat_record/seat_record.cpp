#include "terminals/seat_record/seat_record.hpp"

#include "base/json/record.hpp"

namespace rez::seat_record {

const json::Record<SeatTask>& SeatTask::json_record() {
  static const auto r = json::record<SeatTask>("SeatTask", json::field("id", &SeatTask::id),
                                               json::field("project", &SeatTask::project));
  return r;
}

const json::Record<GrantScope>& GrantScope::json_record() {
  using G = GrantScope;
  static const auto r =
      json::record<G>("GrantScope", json::field("toolsets", &G::toolsets).defaulted(),
                      json::field("projects", &G::projects).defaulted(),
                      json::field("agent", &G::agent).defaulted().skip_if_empty())
          .deny_unknown();
  return r;
}

const json::Record<SeatMeta>& SeatMeta::json_record() {
  using S = SeatMeta;
  static const auto r =
      json::record<S>("SeatMeta", json::field("name", &S::name), json::field("role", &S::role).defaulted().skip_if_empty(),
                      json::field("view", &S::view).defaulted().skip_if_empty(),
                      json::field("grant", &S::grant).defaulted().skip_if_empty(),
                      json::field("forAgent", &S::for_agent).defaulted().skip_if_empty(),
                      json::field("coordinator", &S::coordinator).defaulted().skip_if_empty(),
                      json::field("worktreeName", &S::worktree_name).defaulted().skip_if_empty(),
                      json::field("loadout", &S::loadout).defaulted().skip_if_empty(),
                      json::field("tier", &S::tier).defaulted().skip_if_empty(),
                      json::field("task", &S::task).defaulted().skip_if_empty())
          .deny_unknown();
  return r;
}

}  // namespace rez::seat_record

REZ_JSON_RECORD(rez::seat_record::SeatTask);
REZ_JSON_RECORD(rez::seat_record::GrantScope);
REZ_JSON_RECORD(rez::seat_record::SeatMeta);
