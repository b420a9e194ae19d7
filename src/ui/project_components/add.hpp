#pragma once
// Adding library components to a project, by reference (the design file
// names them) or as copies (their files under src/components/<set>/, the
// packages they import, the lock).
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "ui/project_components/bodies.hpp"
#include "ui/project_components/components.hpp"

namespace rez::project_components {

// The lock every add and every save holds from start to end.
std::mutex& components_lock();

struct CopyPlanEntry {
  std::string set;
  std::string name;
  std::vector<std::string> required_by;
  std::vector<std::pair<std::string, std::string>> files;  // path inside the set, text
};
struct CopyPlan {
  std::vector<CopyPlanEntry> entries;
  std::vector<std::string> not_copied;  // "<set>/<path inside the set>"
  std::map<std::pair<std::string, std::string>, std::string> shared;  // (set, path) to text
  std::set<std::string> packages;
  std::optional<ProjectPackageJson> package_json;
};

// Works out what a copy writes, and refuses clashes, before anything is
// written; none when nothing is left to copy. Skipped copies are added to
// `skipped`.
Outcome<std::optional<CopyPlan>> build_copy_plan(const std::filesystem::path& library, const std::filesystem::path& root,
                                                 const std::vector<std::pair<std::string, std::string>>& request,
                                                 const Lock& lock, json::Array& skipped);

// What the writing step gives back.
struct AddWrites {
  json::Array copied;
  json::Array kept;
  json::Object packages;
  std::string design_hash;
};
// Writes the plan (shared files, components, package.json, the lock), then
// the design file under its guard; every write through the journal.
Outcome<AddWrites> apply_add(const std::optional<CopyPlan>& plan, const std::filesystem::path& library,
                             const std::filesystem::path& root, ChangeJournal& journal, Lock& lock,
                             const std::string& new_design, const std::string& old_design,
                             const std::optional<std::string>& design_guard);

// The whole add inside one blocking task: the request resolved against the
// listing, the plan, the design edit and its check, the writes (undone on
// failure). `starting` is the design file a project without one starts from.
Outcome<json::Object> resolve_add_request(const std::filesystem::path& root, const std::filesystem::path& library,
                                          const json::Value& listing, const AddRequest& request,
                                          const std::optional<std::string>& starting);

}  // namespace rez::project_components
