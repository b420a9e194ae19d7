/*
 * Serves the checkpoint and loop-status routes. Each handler turns a request into calls of the
 * checkpoint functions and their errors into HTTP failures: 400 for a bad name or a reading that
 * cannot be taken, 404 for a checkpoint that is not there, 500 when listing or saving fails.
 * Readings live in files below the project, so the handlers here share no state in memory. The
 * loop status reads the live seats and the project's guard settings instead.
 */
#include "orchestration/run_checkpoints/routes.hpp"

#include <algorithm>

#include "orchestration/run_checkpoints/run_checkpoints.hpp"
#include "ai/guards/is_on.hpp"
#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "project/project_store/project.hpp"

namespace rez::run_checkpoints {

const json::Record<CompareQuery>& CompareQuery::json_record() {
  static const auto r = json::record<CompareQuery>("CompareQuery", json::field("from", &CompareQuery::from),
                                                   json::field("to", &CompareQuery::to));
  return r;
}

const json::Record<LoopStatusQuery>& LoopStatusQuery::json_record() {
  static const auto r =
      json::record<LoopStatusQuery>("LoopStatusQuery", json::field("staleMin", &LoopStatusQuery::stale_min));
  return r;
}

namespace {

using Answer = Result<json::Value, api::Failure>;

api::Failure checkpoint_failure(std::uint16_t status, std::string text) { return api::error_body(status, std::move(text)); }

struct NewBody {
  std::string name;
  std::optional<std::string> note;
  static const json::Record<NewBody>& json_record() {
    static const auto r =
        json::record<NewBody>("NewBody", json::field("name", &NewBody::name), json::field("note", &NewBody::note));
    return r;
  }
};

// The order is the one list() gives, newest first. A project without checkpoints gets an empty
// array, not a failure.
Answer list_route(api::Context& cx, const api::Project& p) {
  auto all = list(cx.state().root, p.id);
  if (!all) return std::unexpected(checkpoint_failure(500, all.error().message));
  json::Array out;
  for (const auto& r : *all) out.push_back(json::to_value(r));
  return json::Value(json::Object{{"checkpoints", json::Value(std::move(out))}});
}

// The name is checked before the project is resolved, so a bad name is answered with 400 even when
// the project id is unknown. The reading is taken in full before it is saved, so a failed reading
// leaves the stored file as it was.
Answer keep_route(api::Context& cx, const NewBody& body, const api::Param<"id">& id) {
  if (auto ok = check_name(body.name); !ok) return std::unexpected(checkpoint_failure(400, ok.error().message));
  auto p = api::Project::resolve(cx, id.value);
  if (!p) return std::unexpected(std::move(p.error()));
  auto reading = take_reading(cx.state().root, p->id, p->meta, body.name, body.note);
  if (!reading) return std::unexpected(checkpoint_failure(400, reading.error().message));
  if (auto saved = save(cx.state().root, p->id, *reading); !saved)
    return std::unexpected(checkpoint_failure(500, saved.error().message));
  // Stays null when each check has a run that is not stale; the answer carries the `hint` key
  // either way.
  json::Value hint;
  if (reading->checks.empty()) {
    hint = "This project's process names no checks, so this reading holds only git and coverage. Add checks in the "
           "process document.";
  } else {
    std::string ids;
    // Joins the ids with commas, the first without one: "lint, unit". A check still running is not
    // listed unless it is stale.
    for (const auto& c : reading->checks)
      if (c.state == "notRun" || c.stale) ids += (ids.empty() ? "" : ", ") + c.id;
    if (!ids.empty())
      hint = "Not measured at this commit: " + ids + ". Run them with rez_check_run first if this point matters.";
  }
  return json::Value(json::Object{{"checkpoint", json::to_value(*reading)}, {"hint", std::move(hint)}});
}

// Maps the three outcomes of load() for both ends of a comparison: an error becomes 400, an empty
// optional 404, and a reading is handed on.
Result<Reading, api::Failure> stored(api::Context& cx, const api::Project& p, const std::string& name) {
  auto r = load(cx.state().root, p.id, name);
  if (!r) return std::unexpected(checkpoint_failure(400, r.error().message));
  if (!*r)
    return std::unexpected(checkpoint_failure(
        404, "there is no checkpoint '" + name + "' in this project; rez_checkpoint without a name lists them"));
  // The first star opens the Result, the second the optional inside it; both were checked above.
  return std::move(**r);
}

Answer compare_route(api::Context& cx, const CompareQuery& q, const api::Project& p) {
  auto from = stored(cx, p, q.from);
  if (!from) return std::unexpected(std::move(from.error()));
  Reading to;
  // Leaving `to` out means the same as "now": a fresh reading, compared and then dropped without
  // being saved.
  if (!q.to || *q.to == "now") {
    auto fresh = take_reading(cx.state().root, p.id, p.meta, "now", std::nullopt);
    if (!fresh) return std::unexpected(checkpoint_failure(400, fresh.error().message));
    to = std::move(*fresh);
  } else {
    auto named = stored(cx, p, *q.to);
    if (!named) return std::unexpected(std::move(named.error()));
    to = std::move(*named);
  }
  return compare(*from, to);
}

Answer loop_status_route(api::Context& cx, const LoopStatusQuery& q, const api::Project& p) {
  // Held between 1 and 240 minutes, 10 when not given: 0 becomes 1 and 500 becomes 240. The clamp
  // also keeps the product with 60,000 below from overflowing.
  const std::int64_t stale = q.stale_min ? std::clamp<std::int64_t>(*q.stale_min, 1, 240) : 10;
  auto rows = seat_statuses(p.id, stale * 60'000);
  std::uint64_t stuck = 0;
  json::Array seats;
  for (const auto& r : rows) {
    // The comparison adds 1 for each row that is not ok, so "no-hooks" and "waiting" seats count
    // as stuck too.
    stuck += r.status != "ok";
    seats.push_back(json::to_value(r));
  }
  // The default settings stand when the project's record cannot be read or holds no guards, so the
  // route still answers with its seats.
  project::guards::Settings guard_settings;
  if (auto meta = project::get_meta(cx.state().root, p.id); meta && meta->guards) guard_settings = *meta->guards;
  const bool on = guards::is_on(guard_settings, "stall-watch", true);
  json::Object out;
  out.push_back("seats", json::Value(std::move(seats)));
  out.push_back("stuck", stuck);
  out.push_back("staleMin", stale);
  out.push_back("stallWatch", on);
  // Null while the watch is on; otherwise it tells the reader why a seat that repeats its calls
  // may look ok.
  out.push_back("note", on ? json::Value()
                           : json::Value("stall-watch is off for this project (Settings > Guards): repeated calls are "
                                         "not seen here"));
  return json::Value(std::move(out));
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/checkpoints", &list_route);
  routes.post("/api/projects/:id/checkpoints", &keep_route);
  routes.get("/api/projects/:id/checkpoints/compare", &compare_route);
  routes.get("/api/projects/:id/loop-status", &loop_status_route);
}

}  // namespace rez::run_checkpoints

REZ_QUERY_RECORD(rez::run_checkpoints::CompareQuery);
REZ_QUERY_RECORD(rez::run_checkpoints::LoopStatusQuery);
