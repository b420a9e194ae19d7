/*
 * Works out the folders an application draws on and describes each one. effective_sources takes
 * the members' repositories first and the hand-linked sources after them, and keeps one entry per
 * key_of result. Each new entry then goes through fill_presence and folder_apps, which look at the
 * folder itself. The json_record functions fix the key names under which the results are written.
 */
#include "project/application/sources.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "project/application/application.hpp"
#include "repo/resolve/targets.hpp"

namespace rez::application {

namespace fs = std::filesystem;

// The record is built on the first call and lives as long as the program, so the returned
// reference stays valid.
const json::Record<SourceApp>& SourceApp::json_record() {
  static const auto r = json::record<SourceApp>("SourceApp", json::field("id", &SourceApp::id),
                                                json::field("label", &SourceApp::label),
                                                json::field("folder", &SourceApp::folder));
  return r;
}

const json::Record<EffectiveSource>& EffectiveSource::json_record() {
  using E = EffectiveSource;
  static const auto r = json::record<E>(
      "EffectiveSource", json::field("origin", &E::origin), json::field("projectId", &E::project_id),
      json::field("sourceId", &E::source_id), json::field("kind", &E::kind), json::field("path", &E::path),
      json::field("scope", &E::scope), json::field("exists", &E::exists), json::field("git", &E::git),
      json::field("fullName", &E::full_name), json::field("jobId", &E::job_id), json::field("apps", &E::apps));
  return r;
}

namespace {

// The canonical form as text when the folder resolves, else as stored.
std::string key_of(const std::string& stored) {
  std::error_code ec;
  fs::path c = fs::canonical(fs::path(stored), ec);
  // A folder that does not resolve keeps its stored text, so it is still listed, with exists
  // false.
  if (ec) return stored;
  return text::lossy_utf8(c.string());
}

// Reads e.path, which must be set first. The error code overloads give false instead of throwing.
void fill_presence(EffectiveSource& e) {
  std::error_code ec;
  e.exists = fs::is_directory(fs::path(e.path), ec);
  // Any kind of entry will do, because .git is a plain file in a linked worktree or submodule.
  e.git = fs::exists(fs::path(e.path) / ".git", ec);
}

}  // namespace

std::vector<SourceApp> folder_apps(const fs::path& folder, const project::Meta* doc) {
  // Stands in for the project document when a linked source has none.
  const project::Meta none;
  const resolve::ResolvedTargets t = resolve::resolve_targets(doc ? *doc : none, resolve::Root{folder, "repository"});
  std::vector<SourceApp> out;
  for (const resolve::ResolvedApp& a : t.apps) out.push_back(SourceApp{a.app.id, a.app.label, a.app.folder});
  return out;
}

std::vector<EffectiveSource> effective_sources(std::span<const project::Meta> metas, std::string_view application_id) {
  std::map<std::string_view, const project::Meta*> table;
  for (const project::Meta& m : metas) table[m.id] = &m;
  std::vector<EffectiveSource> out;
  // Holds positions in out rather than pointers, which would dangle when the vector grows.
  std::map<std::string, std::size_t> at;

  for (const std::string& id : members(metas, application_id)) {
    auto found = table.find(id);
    if (found == table.end()) continue;
    const project::Meta& m = *found->second;
    if (!m.repo || text::trim(*m.repo).empty()) continue;
    const std::string key = key_of(*m.repo);
    if (auto seen = at.find(key); seen != at.end()) {
      std::vector<std::string>& scope = out[seen->second].scope;
      // An empty scope means the whole folder, so it wins over any list and stays once reached.
      // The scopes {a} and {b, a} merge to {a, b}; a further member without a scope clears that.
      if (m.scope.empty()) {
        scope.clear();
      } else if (!scope.empty()) {
        scope.insert(scope.end(), m.scope.begin(), m.scope.end());
        std::sort(scope.begin(), scope.end());
        scope.erase(std::unique(scope.begin(), scope.end()), scope.end());
      }
      continue;
    }
    EffectiveSource e;
    e.origin = "project";
    e.project_id = m.id;
    e.kind = "folder";
    e.path = key;
    e.scope = m.scope;
    fill_presence(e);
    e.apps = folder_apps(key, &m);
    at[key] = out.size();
    out.push_back(std::move(e));
  }

  if (auto found = table.find(application_id); found != table.end() && found->second->application)
    for (const project::AppSource& s : found->second->application->sources) {
      const std::string key = key_of(s.path);
      // A folder that a member project already brought in keeps that entry, and the linked source
      // adds nothing to it.
      if (at.contains(key)) continue;
      EffectiveSource e;
      e.origin = "linked";
      e.source_id = s.id;
      e.kind = s.kind == project::SourceKind::Github ? "github" : "folder";
      e.path = key;
      e.full_name = s.full_name;
      e.job_id = s.job_id;
      fill_presence(e);
      e.apps = folder_apps(key, nullptr);
      at[key] = out.size();
      out.push_back(std::move(e));
    }
  return out;
}

}  // namespace rez::application
