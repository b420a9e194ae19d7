/*
 * Keeps one fixed table of sources and turns it into JSON. registry() builds the table at its
 * first call and hands out a view of it; descriptors() walks that view and copies each row into an
 * object, with exportable_word supplying the text for the enum. Moving a row therefore changes the
 * order of the JSON list as well as that of the registry.
 */
#include "kg/kg_sources/kg_sources.hpp"

#include <string>

namespace rez::kg_sources {

std::string_view exportable_word(Exportable e) {
  switch (e) {
    case Exportable::Bundle: return "bundle";
    case Exportable::Repo: return "repo";
    case Exportable::Zevireru: return "zevireru";
    case Exportable::Ephemeral: return "ephemeral";
  }
  // Reached only by a value outside the four enumerators. The switch has no default, so a compiler
  // can warn when a new enumerator is left out.
  return "bundle";
}

std::span<const SourceInfo> registry() {
  using E = Exportable;
  // Static because the returned span points into this vector and must outlive the call. A kind
  // does not identify its source: doc stands under both attachments and docs, and file under both
  // razud and code.
  static const std::vector<SourceInfo> sources = {
      {"project", "Project", {"project"}, E::Bundle},
      {"spec", "Spec", {"step", "concept"}, E::Bundle},
      {"tasks", "Tasks", {"task", "epic", "story"}, E::Bundle},
      {"planning", "Planning", {"scope", "prd", "brainstorm"}, E::Bundle},
      {"records",
       "Records",
       {"tech", "adr", "charter", "design", "screen", "release", "bug", "debt", "change", "record"},
       E::Bundle},
      {"comments", "Comments", {"comment"}, E::Bundle},
      {"attachments", "Attachments", {"attachment", "doc", "artifact", "podcast"}, E::Bundle},
      // Memory notes are the platform's own state scoped to the project.
      {"memory", "Memory", {"note"}, E::Zevireru},
      {"process", "Process", {"stage", "check", "check_run"}, E::Bundle},
      {"runs", "Run scripts", {"run"}, E::Repo},
      {"history", "History", {"event", "session", "handoff"}, E::Ephemeral},
      {"docs", "Docs", {"doc", "dir"}, E::Repo},
      {"razud", "Razud", {"file", "dir", "symbol", "system"}, E::Repo},
      {"code", "Code", {"file", "dir", "symbol"}, E::Repo},
      {"git", "Git", {"commit", "branch"}, E::Repo},
      {"people", "People", {"person"}, E::Repo},
      {"features",
       "Features",
       {"application", "surface", "page", "tab", "section", "block", "element", "product", "area", "feature",
        "capability"},
       E::Bundle},
      {"agents", "Agent work", {"agent_work"}, E::Ephemeral},
      {"graph_files", "Graph files", {}, E::Bundle},
  };
  return sources;
}

json::Array descriptors() {
  json::Array out;
  for (const auto& s : registry()) {
    json::Array kinds;
    for (auto k : s.kinds) kinds.emplace_back(std::string(k));
    json::Object o;
    o.push_back("id", std::string(s.id));
    o.push_back("label", std::string(s.label));
    // A source without kinds, such as graph_files, still gets this member, as an empty array.
    o.push_back("kinds", json::Value(std::move(kinds)));
    o.push_back("exportable", std::string(exportable_word(s.exportable)));
    out.emplace_back(std::move(o));
  }
  return out;
}

}  // namespace rez::kg_sources
