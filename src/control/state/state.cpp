/*
 * Makes the control plane's state with fresh registries, leaving `projects` null for the composing
 * program to fill in.
 */
#include "control/state/state.hpp"

#include "control/worktree_registry/registry.hpp"
#include "service/runs/runs.hpp"
#include "control/db_job_registry/db_jobs.hpp"
#include "control/preview_registry/registry.hpp"

namespace rez::state {

std::shared_ptr<ControlPlaneState> make(std::filesystem::path root) {
  auto s = std::make_shared<ControlPlaneState>();
  // Derived before `root` is moved from; later lines must use s->root.
  s->memory_dir = root / "memory";
  s->root = std::move(root);
  s->db_jobs = db_jobs::make_registry();
  s->worktrees = worktrees::make_registry(s->root);
  s->runs = std::make_shared<runs::Registry>();
  s->previews = preview::new_registry();
  return s;
}

}  // namespace rez::state
