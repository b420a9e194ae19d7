#pragma once
// The shared state of the control plane: one per process, made once from
// the projects root, held behind a shared pointer by the routers, handlers
// and loops. Its fields never change once it serves; the registries of
// the areas that own them are added here as those areas land.
#include <filesystem>
#include <memory>

namespace rez::db_jobs {
class Registry;
}
namespace rez::worktrees {
class Registry;
}
namespace rez::runs {
class Registry;
}
namespace rez::preview {
class Registry;
}

namespace rez::api {
struct ProjectSource;
}

namespace rez::state {

struct ControlPlaneState {
  std::filesystem::path root;        // the projects root
  std::filesystem::path memory_dir;  // root/memory
  std::shared_ptr<db_jobs::Registry> db_jobs;  // the database jobs (storedb/db_jobs)
  std::shared_ptr<worktrees::Registry> worktrees;  // the worktree each project is viewed in (repo/worktrees)
  std::shared_ptr<runs::Registry> runs;            // the command-block runs (service/runs)
  std::shared_ptr<preview::Registry> previews;     // the projects' previews (control/preview_registry)
  // How an id becomes a project (control/api): given to the module binding by
  // the program that composes the modules, set once before the state serves.
  std::shared_ptr<const api::ProjectSource> projects;
};

// state::new: a fresh state for the projects root. Never fails.
std::shared_ptr<ControlPlaneState> make(std::filesystem::path root);

}  // namespace rez::state
