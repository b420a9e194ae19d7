/*
 * Answers reads of a project's state and summary from two process-wide caches, loading on a miss.
 * Both entry points check the id, then hand the cache a loader that it runs only when the kept
 * entry is missing, stale or too old. The summary's loader reads the state document itself instead
 * of going through the state cache, so the two caches can hold separate copies and a summary load
 * leaves state_loads unchanged.
 */
#include "project/project_cache/caches.hpp"

#include <utility>

#include "project/project_cache/stamped_cache.hpp"
#include "project/project_store/project.hpp"
#include "project/tasks/planning_counts.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::project_cache {

namespace fs = std::filesystem;

namespace {

// Allocated once and never deleted, so no static destructor can take the cache from a thread still
// reading at exit.
StampedCache<project_state::ProjectState>& state_cache() {
  static auto* c = new StampedCache<project_state::ProjectState>();
  return *c;
}
StampedCache<ProjectSummary>& summary_cache() {
  static auto* c = new StampedCache<ProjectSummary>();
  return *c;
}

Result<std::uint64_t> open_questions_of(const fs::path& root, std::string_view id) {
  auto asked = tasks::asked_questions(root, id);
  if (!asked) return std::unexpected(asked.error());
  std::uint64_t n = 0;
  // Each comparison adds 0 or 1: open, deferred and answered together give 2.
  for (const auto& q : *asked) n += q.status == "open" || q.status == "deferred";
  return n;
}

}  // namespace

Result<SharedState> state(const fs::path& root, std::string_view id) {
  // Checked before the cache is asked, so a bad id neither counts as a load nor leaves an entry.
  if (auto ok = project::validate_id(id); !ok) return std::unexpected(ok.error());
  return state_cache().get(root, id, kStateFiles, [&]() -> Result<SharedState> {
    return std::make_shared<const project_state::ProjectState>(project_state::load(root, id));
  });
}

Result<SharedSummary> summary(const fs::path& root, std::string_view id) {
  if (auto ok = project::validate_id(id); !ok) return std::unexpected(ok.error());
  return summary_cache().get(root, id, kSummaryFiles, [&]() -> Result<SharedSummary> {
    auto s = std::make_shared<ProjectSummary>();
    s->state = std::make_shared<const project_state::ProjectState>(project_state::load(root, id));
    auto project = project::get(root, id);
    // A failure here leaves no entry, yet the attempt has already been counted in summary_loads.
    if (!project) return std::unexpected(project.error());
    s->steps.reserve(project->steps.size());
    for (const auto& step : project->steps) s->steps.push_back({step.id, step.title});
    auto open = open_questions_of(root, id);
    if (!open) return std::unexpected(open.error());
    s->open_questions = *open;
    return SharedSummary(std::move(s));
  });
}

std::uint64_t state_loads() { return state_cache().loads(); }
std::uint64_t summary_loads() { return summary_cache().loads(); }

}  // namespace rez::project_cache
