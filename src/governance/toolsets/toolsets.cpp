#include "governance/toolsets/toolsets.hpp"

#include <algorithm>

namespace rez::toolsets {
namespace {

constexpr ToolSet kCatalogue[] = {
    {"core", "Core"},
    {"planning", "Planning"},
    {"planning-plans", "Plans"},
    {"planning-prd", "PRD authoring"},
    {"technology", "Technology"},
    {"design", "Design"},
    {"build", "Build"},
    {"process", "Process"},
    {"git", "Git"},
    {"review", "Code review"},
    {"verify", "Verify"},
    {"browser", "Browser"},
    {"run", "Run"},
    {"release", "Release"},
    {"health", "Health"},
    {"files", "Files"},
    {"artifacts", "Artifacts"},
    {"canvas", "Canvas"},
    {"db", "Database"},
    {"voice", "Voice"},
    {"hardware", "Hardware"},
    {"automation", "Automation"},
    {"automations", "Automations"},
    {"memory", "Memory"},
    {"handbook", "Handbook"},
    {"github", "GitHub"},
    {"asana", "Asana"},
    {"logs", "Logs"},
    {"sessions", "Sessions"},
    {"agent-sessions", "Agent session history"},
    {"publish", "Publish"},
    {"layout", "Layout"},
    {"agents", "Agents"},
    {"services", "Services"},
    {"vault", "Secrets vault"},
    {"cloud", "Cloud"},
    {"knowledge", "Knowledge graph"},
    {"knowledge-edit", "Knowledge graph, edit"},
    {"features", "Feature tree"},
    {"loop", "Task loop"},
    {"code-map", "Code map"},
    {"ai", "AI service"},
    {"workflow", "Workflow"},
    {"orchestration", "Orchestration"},
    {"machines", "Machines"},
    {"ssh", "SSH connections"},
    {"history", "Project history"},
    {"history-edit", "Project history, edit"},
    {"dodezidov", "Agent memory (Dodezidov)"},
    {"zuzaro", "Agent daemon"},
    {"sync", "Data sync"},
};

}  // namespace

std::span<const ToolSet> builtin_catalogue() { return kCatalogue; }

std::vector<std::string> parse_builtin_catalogue() {
  std::vector<std::string> ids;
  ids.reserve(std::size(kCatalogue));
  for (const auto& t : kCatalogue) ids.emplace_back(t.id);
  return ids;
}

bool is_known(std::string_view id) {
  return std::any_of(std::begin(kCatalogue), std::end(kCatalogue), [&](const ToolSet& t) { return t.id == id; });
}

std::vector<std::string> sorted_unique(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace rez::toolsets
