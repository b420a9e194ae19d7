#pragma once
// The agent-context catalogue of this machine (and optionally one project
// folder): which folders each agent program reads at start, the four
// program scanners, stable ids, the MCP tool counts sessions reported, and
// the process-wide cache kept while none of the watched paths changed.
// No agent program is run: only the programs' own files are read.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "seats/catalog_item/item.hpp"

namespace rez::catalog {

struct CatalogEnv {
  fs::path home;
  fs::path claude_dir;
  fs::path claude_json;
  fs::path codex_dir;
  fs::path gemini_dir;
  std::optional<fs::path> project;       // the project's repository folder
  std::optional<fs::path> materialized;  // <project>/.rez/materialized.json
  std::optional<fs::path> tools;
  std::optional<fs::path> loaded_dir;    // the sessions' reports
  bool operator==(const CatalogEnv&) const = default;
};

struct Catalogue {
  std::vector<CatalogItem> items;
  std::vector<std::string> notes;
  std::string scanned_at;
  std::optional<std::string> project;
};

// The machine's folders from this process's environment (REZ_CATALOG_HOME,
// CLAUDE_CONFIG_DIR, CODEX_HOME; empty values count as unset), with the
// projects root's report folder, and the project folder when given.
CatalogEnv env_of(const fs::path& projects_root, const std::optional<fs::path>& project_folder);

// Every path a program reads at start, in the order the stamps take them.
std::vector<fs::path> watched_paths(const CatalogEnv& env);
// The name Claude Code gives a project folder under its "projects" folder.
std::string claude_project_dir_name(const fs::path& folder);

// The scanners: each appends its program's items and notes; none fails.
void scan_claude(const CatalogEnv& env, const std::vector<std::string>& bank_skills, Catalogue& out);
void scan_codex(const CatalogEnv& env, Catalogue& out);
void scan_antigravity(const CatalogEnv& env, Catalogue& out);
void scan_gemini(const CatalogEnv& env, Catalogue& out);

// A fresh scan: the four scanners, then ids, then the tool counts of the
// newest reports.
std::shared_ptr<const Catalogue> scan(const CatalogEnv& env, const std::vector<std::string>& bank_skills);
// The cached catalogue while every watched path's stamp is unchanged and it
// is under two minutes old; otherwise (or forced) a new scan, stored. The
// bank's skills are asked for only when a scan runs.
using BankSkills = std::function<std::vector<std::string>()>;
std::shared_ptr<const Catalogue> scan_cached(const CatalogEnv& env, const BankSkills& bank_skills, bool force);
// The clock the cache's age is read from (tests move it).
using CacheClock = std::chrono::steady_clock::time_point (*)();
void set_cache_clock(CacheClock clock);

}  // namespace rez::catalog
