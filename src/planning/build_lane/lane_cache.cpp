/*
 * Builds the lane answer for a project and keeps it in one cache for the whole process. lane_read
 * asks the cache, which runs `load` when it has no entry to reuse; `load` reads the project, then
 * its state, and adds the lane word, command trust and done marks to the plan's JSON.
 */
#include "planning/build_lane/lane_cache.hpp"

#include <utility>

#include "planning/build_lane/lane.hpp"
#include "project/project_cache/stamped_cache.hpp"
#include "project/project_state/state_doc.hpp"
#include "project/project_store/project.hpp"

namespace rez::build_lane {

namespace fs = std::filesystem;

namespace {

// The document the plan comes from and the state files its marks do.
constexpr std::string_view kLaneFiles[] = {"project.json", "state.json", ".local/machine.json"};

// Created on first use and deliberately not destroyed, so no destructor at process exit can take
// it from a thread still reading.
project_cache::StampedCache<json::Value>& cache() {
  static auto* c = new project_cache::StampedCache<json::Value>();
  return *c;
}

Result<std::shared_ptr<const json::Value>> load(const fs::path& root, std::string_view id) {
  auto p = project::get(root, id);
  if (!p) return std::unexpected(p.error());
  const auto st = project_state::load(root, id);
  const lead::LanePlan plan = lead::lane_plan(*p);
  json::Value out = lead::plan_json(plan);
  auto& o = out.as_object();
  o.push_back("lane", st.lane == project_state::Lane::Fast ? "fast" : "full");
  o.push_back("trustCommands", st.trust_commands);
  o.push_back("done", lead::done_json(lead::done_keys(plan, *p, st)));
  return std::make_shared<const json::Value>(std::move(out));
}

}  // namespace

Result<std::shared_ptr<const json::Value>> lane_read(const fs::path& root, std::string_view id) {
  return cache().get(root, id, kLaneFiles, [&] { return load(root, id); });
}

std::uint64_t lane_loads() { return cache().loads(); }

}  // namespace rez::build_lane
