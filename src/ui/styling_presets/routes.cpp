/*
 * Serves the styling presets over HTTP and copies a chosen one into a project. Both handlers seed
 * the preset folder before listing it, so a missing folder is first filled with the built-ins.
 * Applying keeps a fixed order: find the preset, confirm the project is known, edit its branding,
 * then generate the guide. A step that fails ends the request with its own message, and the
 * guide's value is the answer on success.
 */
#include "ui/styling_presets/routes.hpp"

#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "control/errors/errors.hpp"
#include "project/project_store/project.hpp"
#include "project/styles/styles.hpp"
#include "ui/brand_guide/guide.hpp"
#include "ui/styling_presets/styling_presets.hpp"

namespace rez::styling_presets {

namespace {

struct PresetList {
  std::vector<StylingPreset> presets;
  std::string dir;
  static const json::Record<PresetList>& json_record() {
    static const auto r = json::record<PresetList>("StylingPresetList", json::field("presets", &PresetList::presets),
                                                   json::field("dir", &PresetList::dir));
    return r;
  }
};

PresetList list_route(api::Context& cx) {
  const auto dir = folder(cx.state().root);
  seed(dir);
  return PresetList{list(dir), dir.string()};
}

struct ApplyPresetBody {
  std::string preset;
  static const json::Record<ApplyPresetBody>& json_record() {
    static const auto r = json::record<ApplyPresetBody>("ApplyPresetBody", json::field("preset", &ApplyPresetBody::preset));
    return r;
  }
};

// A preset's role and source are plain strings, empty when there is none; the branding takes
// nullopt for that.
std::optional<std::string> unless_empty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

// POST /api/projects/:id/preset: the preset's palette and fonts copied into
// the project's branding, then its guide rebuilt; {guide, reopened}.
Result<json::Value, api::Failure> apply_route(api::Context& cx, const api::Param<"id">& id,
                                              const ApplyPresetBody& body) {
  const auto& root = cx.state().root;
  const auto dir = folder(root);
  seed(dir);
  const auto presets = list(dir);
  // Points into presets, which must stay alive and unchanged until the edit below has run. When
  // two files carry the same id, the first in list order wins.
  const StylingPreset* found = nullptr;
  std::vector<std::string> ids;
  for (const auto& p : presets) {
    ids.push_back(p.id);
    if (!found && p.id == body.preset) found = &p;
  }
  if (!found) {
    // For a freshly seeded folder this reads "neon, paper, pcb", the order of the sorted file
    // names.
    std::string known;
    for (const auto& i : ids) known += (known.empty() ? "" : ", ") + i;
    return std::unexpected(api::error_body(400, "no styling preset '" + body.preset + "'. Known: " + known + "."));
  }
  if (auto known = guide::project_known(root, id.value); !known)
    return std::unexpected(api::error_body(known.error().message));
  auto saved = project::edit(root, id.value, "preset_apply", [&](project::Project& p) -> Result<json::Value> {
    // Starts from the current branding so that its members other than palette and fonts are kept;
    // those two are replaced, not merged.
    project::Branding b = p.branding.value_or(project::Branding{});
    b.palette.clear();
    for (const auto& s : found->palette) b.palette.push_back({s.name, s.hex, unless_empty(s.role), std::nullopt});
    b.fonts.clear();
    for (const auto& f : found->fonts)
      b.fonts.push_back({f.role, f.family, f.weights, unless_empty(f.source), std::nullopt});
    // Checked on the copy, so a refused palette returns before p.branding is assigned.
    if (auto ok = styles::validate_palette(b); !ok) return std::unexpected(ok.error());
    p.branding = std::move(b);
    return json::Value(json::Object{{"preset", found->id}});
  });
  if (!saved) return std::unexpected(api::error_body(saved.error().message));
  // A failure here is reported to the caller but does not undo the branding edit above.
  auto guide = guide::generate_for_project(root, id.value);
  if (!guide) return std::unexpected(api::error_body(guide.error().message));
  return std::move(*guide);
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/presets/styling", &list_route);
  routes.post("/api/projects/:id/preset", &apply_route);
}

}  // namespace rez::styling_presets
