// The runs routes: GET /api/projects/:id/runs (the latest run of each of
// the project's command blocks, by block id) and GET /api/runs/:run_id.
// Both answer from the run registry in memory.
#include "service/runs/routes.hpp"

#include <algorithm>

#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "service/runs/runs.hpp"

namespace rez::runs {

namespace {

http::Response project_runs(api::Context& cx, api::Param<"id"> path_id) {
  json::Array out;
  if (cx.state().runs) {
    // Listed in the order they started: a later run of a block replaces
    // the earlier one.
    std::vector<BlockRun> latest;
    for (auto& r : cx.state().runs->list_with_prefix(path_id.value)) {
      auto same = std::find_if(latest.begin(), latest.end(), [&](const BlockRun& x) { return x.block_id == r.block_id; });
      if (same != latest.end())
        *same = std::move(r);
      else
        latest.push_back(std::move(r));
    }
    std::stable_sort(latest.begin(), latest.end(), [](const BlockRun& a, const BlockRun& b) { return a.block_id < b.block_id; });
    for (const auto& r : latest) out.push_back(r.to_json());
  }
  return http::Response::json_text(200, json::write(json::Value(json::Object{{"runs", json::Value(std::move(out))}})));
}

http::Response get_run(api::Context& cx, api::Param<"run_id"> path_run) {
  std::optional<BlockRun> run;
  if (cx.state().runs) run = cx.state().runs->lookup(path_run.value);
  if (!run) return api::error_response(api::ApiError{404, "no such run: " + path_run.value});
  return http::Response::json_text(200, json::write(json::Value(json::Object{{"run", run->to_json()}})));
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/runs", &project_runs, api::Runs::WhereRead);
  routes.get("/api/runs/:run_id", &get_run, api::Runs::WhereRead);
}

}  // namespace rez::runs
