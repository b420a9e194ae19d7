/*
 * Makes each small change by handing edit() a tool name and a callback that alters the loaded
 * Project in place and returns the arguments to journal. Checks that do not need the stored
 * project run before edit(), so a refusal there never reaches the store. The two list switches
 * share switch_ai_list, and the sweep runs one edit for each project that still has a memory flag
 * on.
 */
#include "project/project/switches.hpp"

#include <algorithm>

#include "project/mcp/mcp.hpp"
#include "project/config/lookups.hpp"
#include "project/project_store/project.hpp"
#include "project/projects/projects.hpp"
#include "project/styles/styles.hpp"

namespace rez::project {

namespace fs = std::filesystem;

namespace {

// Drops the edited project and keeps its error, for the callers that answer with a Status.
Status done(const Result<Project>& edited) {
  if (!edited) return std::unexpected(edited.error());
  return {};
}

// The sweep's change found nothing to do once the project was locked.
constexpr std::string_view kNothingToSweep = "memory flags already off";

}  // namespace

// Erasing first makes a repeated call harmless and clears old duplicates: {"b","a","b"} with "b"
// enabled ends as {"a","b"}. Disabling does not sort, so the rest keeps its order.
void switch_entry(std::vector<std::string>& list, std::string_view entry, bool enabled) {
  std::erase(list, entry);
  if (enabled) {
    list.emplace_back(entry);
    std::sort(list.begin(), list.end());
  }
}

// An unset flag counts as off.
bool memory_flags_on(const Meta& m) {
  return (m.memory_sync && *m.memory_sync) || (m.memory_auto && (m.memory_auto->recall || m.memory_auto->retain));
}

// A default MemoryAuto neither recalls nor retains. The sweep relies on that: memory_flags_on is
// false afterwards, so a second run skips the project.
void turn_memory_flags_off(Meta& m) {
  m.memory_sync = false;
  m.memory_auto = MemoryAuto{};
}

Status set_archived(const fs::path& root, std::string_view id, bool archived) {
  return done(edit(root, id, "archive", [&](Project& p) -> Result<json::Value> {
    p.meta.archived = archived;
    return json::Value(json::Object{{"archived", archived}});
  }));
}

Status set_type(const fs::path& root, std::string_view id, std::string_view type_id) {
  return done(edit(root, id, "project_type_set", [&](Project& p) -> Result<json::Value> {
    p.meta.project_type = std::string(type_id);
    return json::Value(json::Object{{"projectType", type_id}});
  }));
}

namespace {

// One entry of an `ai` list switched, after the entry's own check; the
// journal names it under `key`.
Result<std::vector<std::string>> switch_ai_list(const fs::path& root, std::string_view id, std::string_view tool,
                                                std::vector<std::string> Ai::*list, std::string_view key,
                                                std::string_view entry, bool enabled, const Status& checked) {
  // The id is looked at before the entry's result, so a call with both wrong reports the id.
  if (auto st = validate_id(id); !st) return std::unexpected(st.error());
  if (!checked) return std::unexpected(checked.error());
  auto edited = edit(root, id, tool, [&](Project& p) -> Result<json::Value> {
    // `list` points to a member of Ai, which lets one body serve both skills and mcp.
    switch_entry(p.ai.*list, entry, enabled);
    return json::Value(json::Object{{std::string(key), entry}, {"enabled", enabled}});
  });
  if (!edited) return std::unexpected(edited.error());
  return std::move(edited->ai.*list);
}

}  // namespace

Result<std::vector<std::string>> ai_skill_enable(const fs::path& root, std::string_view id, std::string_view slug,
                                                 bool enabled) {
  return switch_ai_list(root, id, "ai_skill_enable", &Ai::skills, "slug", slug, enabled, config::validate_name(slug));
}

Result<std::vector<std::string>> ai_mcp_enable(const fs::path& root, std::string_view id, std::string_view server,
                                               bool enabled) {
  return switch_ai_list(root, id, "ai_mcp_enable", &Ai::mcp, "id", server, enabled, mcp::validate_server_id(server));
}

Status set_branding(const fs::path& root, std::string_view id, const Branding& branding) {
  if (auto st = validate_id(id); !st) return st;
  if (auto st = styles::validate_palette(branding); !st) return st;
  return done(edit(root, id, "branding_set", [&](Project& p) -> Result<json::Value> {
    p.branding = branding;
    return json::Value(json::Object{{"swatches", branding.palette.size()},
                                    {"fonts", branding.fonts.size()},
                                    {"assets", branding.assets.size()}});
  }));
}

Result<std::size_t> memory_flags_off(const fs::path& root) {
  auto listed = projects::list(root);
  if (!listed) return std::unexpected(listed.error());
  std::size_t changed = 0;
  for (const Meta& listed_meta : *listed) {
    auto current = get(root, listed_meta.id);
    // This read spares a project with nothing to turn off the edit and its journal entry. A
    // project that cannot be read here is passed over and does not end the sweep.
    if (!current || !memory_flags_on(current->meta)) continue;
    auto edited = edit(root, listed_meta.id, "memory_flags_off", [&](Project& p) -> Result<json::Value> {
      // Looked at again under the lock: an edit made meanwhile counts.
      if (!memory_flags_on(p.meta)) return fail(std::string(kNothingToSweep));
      turn_memory_flags_off(p.meta);
      return json::Value(json::Object{{"why", "077 M9: Dodezidov is off by default"}});
    });
    if (!edited) {
      // Failing the callback is how the sweep backs out of an edit, and the message alone tells
      // that from a real failure, so its text must stay unlike any other error's. Such a project
      // is not counted.
      if (edited.error().message == kNothingToSweep) continue;
      return std::unexpected(edited.error());
    }
    ++changed;
  }
  return changed;
}

}  // namespace rez::project
