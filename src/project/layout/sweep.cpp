#include "project/layout/sweep.hpp"

#include "project/config/edits.hpp"
#include "project/config/lookups.hpp"
#include "project/config/store.hpp"
#include "project/layout/resolve.hpp"
#include "project/collections/type_of.hpp"
#include "project/project_store/project.hpp"
#include "project/projects/projects.hpp"
#include "service/logs/logs.hpp"

namespace rez::layout {

Result<std::size_t> sweep_overlays(const std::filesystem::path& root) {
  auto w = config::load_workspace(config::store_for(root));
  if (!w) return std::unexpected(w.error());
  if (!w->layout_sweep_pending) return 0u;
  auto metas = projects::list_meta(root);
  if (!metas) return std::unexpected(metas.error());
  std::size_t rewritten = 0, leftover = 0;
  for (const project::Meta& listed : *metas) {
    bool loaded = false, saved = false;
    // Under the project's write lock, so no route's edit of the same
    // document is lost while the service starts.
    auto done = project::edit_maybe(root, listed.id, "layout_sweep", [&](project::Project& p) -> Result<project::Edit> {
      loaded = true;
      const project::Edit nothing{json::Value(), false, false};
      if (!p.layout) return nothing;
      const std::string type_id = project_type_id(p.meta);
      const config::ProjectType* type = nullptr;
      for (const config::ProjectType& t : w->project_types)
        if (t.id == type_id) type = &t;
      LayoutOverlay mapped = *p.layout;
      if (!config::map_overlay_to_six_sections(mapped, type)) return nothing;
      if (type && !build_for_project(*type, &mapped)) {
        logs::warn("layout", "v22: left " + p.meta.id +
                                 "'s layout overlay as it was — the six-sections version did not resolve over its type");
        ++leftover;
        return nothing;
      }
      p.layout = std::move(mapped);
      saved = true;
      return project::Edit{json::Value(), true, false};
    });
    if (!loaded) {
      // A project that cannot be read is passed over; one whose lock could
      // not be had is carried at the next start.
      if (project::get(root, listed.id)) ++leftover;
      continue;
    }
    if (!done) return std::unexpected(done.error());
    if (saved) ++rewritten;
  }
  if (leftover == 0)
    if (auto st = config::clear_layout_sweep(root); !st) return std::unexpected(st.error());
  return rewritten;
}

}  // namespace rez::layout
