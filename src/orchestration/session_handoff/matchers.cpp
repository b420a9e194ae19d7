/*
 * Decides which project, source folder, session or watch a path belongs to by comparing path
 * components, not text, so /a/bc is not taken to be inside /a/b. Each folder match carries the
 * folder's depth, by which the deepest of several can be chosen. Where a folder is resolved
 * through the file system the target is not, so a target reached through a link has to be passed
 * in resolved form to match.
 */
#include "orchestration/session_handoff/matchers.hpp"

#include <system_error>

namespace rez::session_actions {

namespace {

// A trailing separator yields an empty last part, which is dropped: /a/b and /a/b/ both give "/",
// "a" and "b", a depth of 3.
std::vector<std::string> components_of(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p)
    if (!part.empty()) out.push_back(part.string());
  return out;
}

bool same_components(const fs::path& a, const fs::path& b) { return components_of(a) == components_of(b); }

fs::path resolved_or_written(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

bool folder_contains(const fs::path& folder, const fs::path& path) {
  const auto f = components_of(folder), t = components_of(path);
  if (f.size() > t.size()) return false;
  for (std::size_t i = 0; i < f.size(); ++i)
    if (f[i] != t[i]) return false;
  return true;
}

std::optional<std::string> rel_path(const fs::path& folder, const fs::path& target) {
  if (!folder_contains(folder, target)) return std::nullopt;
  const auto f = components_of(folder), t = components_of(target);
  std::string out;
  for (std::size_t i = f.size(); i < t.size(); ++i) {
    if (!out.empty()) out += '/';
    out += t[i];
  }
  // Runs after the joining, so a backslash inside a single component also becomes a separator.
  for (char& c : out)
    if (c == '\\') c = '/';
  if (out.empty()) return std::nullopt;
  return out;
}

std::size_t path_depth(const fs::path& p) { return components_of(p).size(); }

std::optional<FolderMatch> project_by_folder(const ProjectFolder& p, const fs::path& target) {
  if (!folder_contains(p.folder, target)) return std::nullopt;
  // rel_path gives none for the folder itself, which counts as a match here, with an empty rel;
  // project_by_resolved_folder rejects that case.
  return FolderMatch{path_depth(p.folder), p.id, rel_path(p.folder, target).value_or("")};
}

std::optional<FolderMatch> project_by_resolved_folder(const ProjectFolder& p, const fs::path& target) {
  const fs::path folder = resolved_or_written(p.folder);
  auto rel = rel_path(folder, target);
  if (!rel) return std::nullopt;
  return FolderMatch{path_depth(folder), p.id, std::move(*rel)};
}

std::optional<FolderMatch> source_folder_match(const fs::path& project_folder, const fs::path& source,
                                               const fs::path& target) {
  std::error_code ec;
  const fs::path folder = fs::canonical(source, ec);
  if (ec || same_components(folder, project_folder)) return std::nullopt;
  auto rel = rel_path(folder, target);
  if (!rel) return std::nullopt;
  // The project id is left empty here, and project_source_match fills it in for the match it
  // keeps.
  return FolderMatch{path_depth(folder), {}, std::move(*rel)};
}

std::optional<FolderMatch> project_source_match(const ProjectFolder& p, const fs::path& target) {
  std::optional<FolderMatch> best;
  // With sources /s and /s/lib and the target /s/lib/x.c the depths are 2 and 3, so /s/lib wins
  // with rel "x.c". The >= lets a later source replace an earlier one of equal depth.
  for (const auto& source : p.sources)
    if (auto m = source_folder_match(p.folder, source, target); m && (!best || m->depth >= best->depth)) best = m;
  if (best) best->project_id = p.id;
  return best;
}

bool is_tab_conversation(const ScannedSession& s, const fs::path& tab_folder, std::int64_t opened_ms) {
  // For a tab opened at 10000, activity at 9750 still counts and 9749 does not.
  return s.agent == "antigravity" && s.cwd && same_components(*s.cwd, tab_folder) &&
         s.last_activity_ms + 250 >= opened_ms;
}

bool is_recent_session(const ScannedSession& s, std::int64_t cutoff_ms) {
  if (s.last_activity_ms < cutoff_ms || s.session_id.empty() || s.session_id.size() > 64) return false;
  for (char c : s.session_id) {
    // Spelled out as ranges because isalnum depends on the locale.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool watch_is_for(const std::optional<fs::path>& watch_repo, const fs::path& repo) {
  return watch_repo && same_components(*watch_repo, repo);
}

}  // namespace rez::session_actions
