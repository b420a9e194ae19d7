/*
 * Edits a process spec in place so that its stages and hand-offs name only views from the given
 * list. Both functions return false when they left the spec as it was, which lets a caller skip
 * writing it back.
 */
#include "project/process_doc/repair.hpp"

#include <algorithm>

namespace rez::processes {

namespace {

bool repair_has_view(const std::vector<std::string>& views, const std::string& id) {
  return std::find(views.begin(), views.end(), id) != views.end();
}

}  // namespace

bool repair_stage_views(project::ProcessSpec& spec, const std::vector<std::string>& views) {
  bool changed = false;
  for (auto& s : spec.stages) {
    if (!s.view_id || repair_has_view(views, *s.view_id)) continue;
    if (s.id == "design" && repair_has_view(views, "technology"))
      s.view_id = "technology";
    else
      s.view_id.reset();
    changed = true;
  }
  return changed;
}

bool repair_handoffs(project::ProcessSpec& spec, const std::vector<std::string>& views) {
  using Edge = project::process::Edge;
  if (spec.handoffs.empty()) return false;
  const bool sound = !views.empty() && std::all_of(spec.handoffs.begin(), spec.handoffs.end(), [&](const Edge& e) {
    return repair_has_view(views, e.from) && repair_has_view(views, e.to);
  });
  // Leaving early keeps repeated hand-offs as they are; only bridges are checked for repeats.
  if (sound) return false;
  std::vector<std::string> missing;
  for (const Edge& e : spec.handoffs) {
    if (!repair_has_view(views, e.from)) missing.push_back(e.from);
    if (!repair_has_view(views, e.to)) missing.push_back(e.to);
  }
  std::vector<Edge> working = spec.handoffs;
  // Each round works on the bridges of the one before, which is how a chain of missing views
  // collapses.
  for (const std::string& gone : missing) {
    std::vector<std::string> successors;
    for (const Edge& e : working)
      if (e.from == gone) successors.push_back(e.to);
    std::vector<Edge> bridges;
    for (const Edge& in : working)
      if (in.to == gone)
        for (const std::string& s : successors)
          if (s != in.from) bridges.push_back(Edge{in.from, s, in.brief});
    std::erase_if(working, [&](const Edge& e) { return e.from == gone || e.to == gone; });
    // Compared by from and to alone, so an existing hand-off keeps its own brief and the bridge's
    // is dropped.
    for (Edge& b : bridges)
      if (std::none_of(working.begin(), working.end(), [&](const Edge& e) { return e.from == b.from && e.to == b.to; }))
        working.push_back(std::move(b));
  }
  // After this both ends of each remaining hand-off are in views.
  std::erase_if(working, [&](const Edge& e) { return !repair_has_view(views, e.from) || !repair_has_view(views, e.to); });
  spec.handoffs = std::move(working);
  return true;
}

}  // namespace rez::processes
