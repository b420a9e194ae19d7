/*
 * Replaces a project's layout, collections and process with a preset's, or merges in what the
 * project lacks. Both modes build the new overlay, collections and process in locals, resolve the
 * overlay against the type and check the collections, and assign to the project only in their last
 * lines, so a refusal on the way leaves it untouched. Replace asks the record store which
 * collections hold records and keeps those; merge never removes a collection and so need not ask.
 */
#include "project/layout/presets_apply.hpp"

#include <algorithm>

#include "base/json/record.hpp"
#include "project/collections/list.hpp"
#include "project/collections/presets.hpp"
#include "project/collections/specs.hpp"
#include "project/layout/resolve.hpp"
#include "project/process_doc/validate.hpp"

// Replacing or merging a preset reads how many records each collection
// holds, so it lives apart from the presets' other work, which the record
// readers themselves use.
namespace rez::layout {

namespace {

// Serves stages, sections, views and collections alike, as it needs nothing but an id member. An
// empty list has no id.
template <class T>
bool has_id(const std::vector<T>& items, std::string_view id) {
  return std::any_of(items.begin(), items.end(), [&](const T& t) { return t.id == id; });
}

Status check_collections(const std::vector<project::CollectionSpec>& list) {
  if (auto refusal = collections::validate_specs(list)) return fail(*refusal);
  return {};
}

// The project's own values win throughout. Stages, checks and dod lines are added one by one where
// missing: stages plan, build merged with build, test give plan, build, test. Profile, floors and
// handoffs are taken whole, and only when the project's are empty or, for floors, equal to the
// defaults.
void merge_process(project::ProcessSpec& mine, const project::ProcessSpec& preset) {
  for (const project::Stage& s : preset.stages)
    if (!has_id(mine.stages, s.id)) mine.stages.push_back(s);
  for (const auto& [id, check] : preset.checks) mine.checks.try_emplace(id, check);
  if (mine.profile.empty()) mine.profile = preset.profile;
  if (mine.floors == project::Floors{}) mine.floors = preset.floors;
  if (mine.handoffs.empty()) mine.handoffs = preset.handoffs;
  for (const std::string& line : preset.dod)
    if (std::find(mine.dod.begin(), mine.dod.end(), line) == mine.dod.end()) mine.dod.push_back(line);
}

}  // namespace

Result<PresetReport> replace_or_merge_preset(project::Project& project, const config::ProjectType& type,
                                             const Preset& preset, PresetMode mode, const std::filesystem::path& root) {
  auto wanted = preset_collections(preset);
  if (!wanted) return std::unexpected(wanted.error());
  auto process = preset_process(preset);
  if (!process) return std::unexpected(process.error());
  PresetReport report;

  if (mode == PresetMode::Replace) {
    LayoutOverlay overlay;
    // Base none starts without the type's views, so a preset view may share an id with one of them
    // and not be refused as already existing.
    overlay.base = LayoutBase::None;
    overlay.sections = preset.sections;
    overlay.views.add = preset.views;
    if (auto built = build_for_project(type, &overlay); !built) return std::unexpected(built.error());

    // These are the collections in effect now, which may be inherited and so not be in
    // project.collections.
    const AppliedCollections now = resolve_preset(project, type.family);
    std::vector<project::CollectionSpec> next = *wanted;
    for (const project::CollectionSpec& c : now.collections) {
      auto count = collections::record_count(root, project.meta.id, c.id);
      // A count that cannot be read refuses the replace; taking it for zero could drop a
      // collection that holds records.
      if (!count) return std::unexpected(count.error());
      auto same = std::find_if(next.begin(), next.end(), [&](const project::CollectionSpec& p) { return p.id == c.id; });
      if (same != next.end()) {
        // The project's version wins over the preset's only when it is its own, differs and has
        // records. With 3 records it is kept; with 0 the preset's takes its place.
        if (*count > 0 && !now.inherited && !(c == *same)) {
          *same = c;
          report.collections_kept.push_back(c.id);
        }
      } else if (*count > 0) {
        // A collection the preset lacks stays while it holds records, even an inherited one, so
        // that those records keep their spec.
        next.push_back(c);
        report.collections_kept.push_back(c.id);
      }
    }
    if (auto st = check_collections(next); !st) return std::unexpected(st.error());
    // Compares with the project's old list, so it must run before the assignments below.
    for (const project::CollectionSpec& c : next)
      if (!has_id(project.collections, c.id)) report.collections_added.push_back(c.id);
    project.layout = std::move(overlay);
    project.collections = std::move(next);
    project.process = std::move(*process);
    report.process_replaced = true;
    return report;
  }

  LayoutOverlay overlay = project.layout.value_or(LayoutOverlay{});
  // Gives the ids the layout has now, after the overlay's own additions and removals, and refuses
  // if the present overlay does not resolve.
  auto first = build_for_project(type, &overlay);
  if (!first) return std::unexpected(first.error());
  // The resolved sections already include the overlay's, so the second check matters only for an
  // id the preset repeats.
  for (const SectionSpec& s : preset.sections)
    if (!has_id(first->type.sections, s.id) && !has_id(overlay.sections, s.id)) overlay.sections.push_back(s);
  for (const View& v : preset.views)
    if (!has_id(first->type.views, v.id)) {
      std::erase(overlay.views.remove, v.id);
      overlay.views.add.push_back(v);
    }
  // Only success matters here; the resolved type is dropped and the overlay is what gets stored.
  if (auto again = build_for_project(type, &overlay); !again) return std::unexpected(again.error());

  std::vector<project::CollectionSpec> next = project.collections;
  for (const project::CollectionSpec& c : *wanted)
    if (!has_id(next, c.id)) {
      next.push_back(c);
      report.collections_added.push_back(c.id);
    }
  if (auto st = check_collections(next); !st) return std::unexpected(st.error());

  // Merging into a copy lets the check below refuse without the project's process having changed.
  project::ProcessSpec merged;
  if (!project.process) {
    merged = std::move(*process);
    report.process_replaced = true;
  } else {
    merged = *project.process;
    merge_process(merged, *process);
  }
  if (auto st = processes::validate(merged); !st) return std::unexpected(st.error());

  project.layout = std::move(overlay);
  project.collections = std::move(next);
  project.process = std::move(merged);
  return report;
}

}  // namespace rez::layout
