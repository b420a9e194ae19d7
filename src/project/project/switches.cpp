#include "project/project/switches.hpp"

#include <algorithm>

#include "agents/mcp/mcp.hpp"
#include "project/config/lookups.hpp"
#include "project/project/project.hpp"
#include "project/projects/projects.hpp"
#include "ui/styles/styles.hpp"

namespace rez::project {

namespace fs = std::filesystem;

namespace {

Status done(const Result<Project>& edited) {
  if (!edited) return std::unexpected(edited.error());
  return {};
}

// The sweep's change found nothing to do once the project was locked.
constexpr std::string_view kNothingToSweep = "memory flags already off";

}  // namespace

void switch_entry(std::vector<std::string>& list, std::string_view entry, bool enabled) {
  std::erase(list, entry);
  if (enabled) {
    list.emplace_back(entry);
    std::sort(list.begin(), list.end());
  }
}

bool memory_flags_on(const Meta& m) {
  return (m.memory_sync && *m.memory_sync) || (m.memory_auto && (m.memory_auto->recall || m.memory_auto->retain));
}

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

Result<std::vector<std::string>> ai_skill_enable(const fs::path& root, std::string_view id, std::string_view slug,
                                                 bool enabled) {
  if (auto st = validate_id(id); !st) return std::unexpected(st.error());
  if (auto st = config::validate_name(slug); !st) return std::unexpected(st.error());
  auto edited = edit(root, id, "ai_skill_enable", [&](Project& p) -> Result<json::Value> {
    switch_entry(p.ai.skills, slug, enabled);
    return json::Value(json::Object{{"slug", slug}, {"enabled", enabled}});
  });
  if (!edited) return std::unexpected(edited.error());
  return std::move(edited->ai.skills);
}

Result<std::vector<std::string>> ai_mcp_enable(const fs::path& root, std::string_view id, std::string_view server,
                                               bool enabled) {
  if (auto st = validate_id(id); !st) return std::unexpected(st.error());
  if (auto st = mcp::validate_server_id(server); !st) return std::unexpected(st.error());
  auto edited = edit(root, id, "ai_mcp_enable", [&](Project& p) -> Result<json::Value> {
    switch_entry(p.ai.mcp, server, enabled);
    return json::Value(json::Object{{"id", server}, {"enabled", enabled}});
  });
  if (!edited) return std::unexpected(edited.error());
  return std::move(edited->ai.mcp);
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
    if (!current || !memory_flags_on(current->meta)) continue;
    auto edited = edit(root, listed_meta.id, "memory_flags_off", [&](Project& p) -> Result<json::Value> {
      // Looked at again under the lock: an edit made meanwhile counts.
      if (!memory_flags_on(p.meta)) return fail(std::string(kNothingToSweep));
      turn_memory_flags_off(p.meta);
      return json::Value(json::Object{{"why", "077 M9: Dodezidov is off by default"}});
    });
    if (!edited) {
      if (edited.error().message == kNothingToSweep) continue;
      return std::unexpected(edited.error());
    }
    ++changed;
  }
  return changed;
}

}  // namespace rez::project
