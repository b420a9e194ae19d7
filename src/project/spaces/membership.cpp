/*
 * Decides whether a project falls under a space by turning its place in the tree into a list of
 * ids, nearest first, and testing each entry against it; chain_of builds the list that reaches
 * expects.
 */
#include "project/spaces/membership.hpp"

#include <algorithm>

#include "base/json/record.hpp"
#include "project/project_tree/tree.hpp"

namespace rez::spaces_resolve {

const json::Record<MemberEntry>& MemberEntry::json_record() {
  static const auto r = json::record<MemberEntry>(
      "SpaceMember", json::field("projectId", &MemberEntry::project_id),
      json::field("includeDescendants", &MemberEntry::include_descendants).defaults_to(true),
      json::field("exclude", &MemberEntry::exclude).defaulted());
  return r;
}

std::vector<std::string> chain_of(std::span<const project::Meta> metas, std::string_view project_id) {
  std::vector<std::string> chain{std::string(project_id)};
  for (const project::Meta& a : project_tree::ancestors(metas, project_id)) chain.push_back(a.id);
  return chain;
}

bool reaches(const std::vector<MemberEntry>& entries, std::span<const std::string> chain) {
  return std::any_of(entries.begin(), entries.end(), [&](const MemberEntry& m) {
    auto at = std::find(chain.begin(), chain.end(), m.project_id);
    if (at == chain.end()) return false;
    // A match past the front means the project lies beneath the entry's own. With chain {c, b, a},
    // an entry for a that excludes b fails, while one excluding a still reaches c, as the loop
    // stops before a.
    if (at != chain.begin() && !m.include_descendants) return false;
    // The project itself, or one of its ancestors below the entry's
    // project, is excluded: its whole subtree is out.
    for (auto it = chain.begin(); it != at; ++it)
      if (std::find(m.exclude.begin(), m.exclude.end(), *it) != m.exclude.end()) return false;
    return true;
  });
}

}  // namespace rez::spaces_resolve
