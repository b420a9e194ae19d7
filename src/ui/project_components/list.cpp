// The list behind GET /api/projects/:id/components.
#include "ui/project_components/list.hpp"

#include <algorithm>
#include <system_error>

#include "repo/repofs/files.hpp"
#include "repo/targets_file/file.hpp"
#include "ui/component_library/library.hpp"
#include "ui/design_file/design_file.hpp"

namespace rez::project_components {

namespace fs = std::filesystem;

namespace {

// An absent member becomes null, so a key set from it is still present in the answer.
json::Value member_or_null(const json::Object& o, std::string_view key) {
  const auto* v = o.find(key);
  return v ? *v : json::Value();
}

}  // namespace

// The status is taken without following links, so a link to a folder gives no hash, just as a
// missing folder does.
std::optional<std::string> library_folder_hash(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return std::nullopt;
  return component_library::folder_hash(folder);
}

// Returns a pointer into the listing, so it is good only while the listing lives unchanged.
// Members of the wrong type are passed over or end the search with null.
const json::Object* find_library_component(const json::Value* listing, std::string_view set, std::string_view name) {
  if (!listing) return nullptr;
  const auto* sets = listing->find("sets");
  if (!sets || !sets->is_array()) return nullptr;
  for (const auto& s : sets->as_array()) {
    const auto* id = s.find("id");
    if (!id || !id->is_string() || id->as_string() != set) continue;
    const auto* comps = s.find("components");
    if (!comps || !comps->is_array()) return nullptr;
    for (const auto& c : comps->as_array()) {
      const auto* n = c.find("name");
      if (n && n->is_string() && n->as_string() == name) return c.get_object();
    }
    // The first set with the wanted id decides; a later set with the same id is not searched.
    return nullptr;
  }
  return nullptr;
}

// A missing, non-string or empty value gives the fallback.
std::string text_or(const json::Object& object, std::string_view key, std::string_view fallback) {
  const auto* v = object.find(key);
  return v && v->is_string() && !v->as_string().empty() ? v->as_string() : std::string(fallback);
}

// Makes two separate comparisons. The library folder's hash now against the one noted at copy time
// tells whether an update exists; the hash of the project's files now against copyHash tells
// whether the copy was edited. Both can be true at once.
json::Object lock_status(const fs::path& root, const std::optional<fs::path>& library,
                         const json::Object* library_component, const LockEntry& entry, std::set<std::string>& claimed,
                         const std::vector<ProjectStoryFile>& stories) {
  std::optional<std::string> current;
  if (library && library_component)
    current = library_folder_hash(*library / "sets" / entry.set / entry.name);
  // The slash keeps neighbours apart: a copy at web/Button claims stories in web/Button and
  // web/Button/parts, but not in web/ButtonGroup.
  for (const auto& s : stories)
    if (s.folder == entry.path || s.folder.starts_with(entry.path + "/")) claimed.insert(s.file);
  std::optional<std::string> copy;
  {
    std::vector<std::pair<std::string, std::string>> pairs;
    // One file that read_small_text cannot give, such as a deleted one, leaves the copy without a
    // hash, and it is then reported as modified.
    bool whole = true;
    for (const auto& f : entry.files) {
      auto text = read_small_text(root / f);
      if (!text) {
        whole = false;
        break;
      }
      pairs.emplace_back(f, std::move(*text));
    }
    if (whole) copy = content_hash(std::move(pairs));
  }
  json::Object out;
  out.set("copiedAt", json::Value(entry.copied_at));
  out.set("path", json::Value(entry.path));
  out.set("libraryHash", json::Value(entry.library_hash));
  out.set("files", texts_json(entry.files));
  out.set("shared", texts_json(entry.shared));
  out.set("requiredBy", texts_json(entry.required_by));
  // Null means that the library could not be compared, which differs from false, where the hashes
  // are equal.
  out.set("updateAvailable", current ? json::Value(*current != entry.library_hash) : json::Value());
  out.set("modified", json::Value(!copy || *copy != entry.copy_hash));
  return out;
}

// Builds the rows in order of precedence: design references, then copies only the lock knows, then
// stories files nobody has claimed. The order matters because each step skips or marks what an
// earlier one took. Problems with the design file or the lock are put into the answer, and the
// other sources are still listed.
json::Object list_components(const fs::path& root, const std::optional<fs::path>& library, const json::Value* listing,
                             bool look_in_submodules) {
  // 1. The design file.
  json::Object design{{"components", json::Value(json::Array{})}, {"library", json::Value(json::Array{})},
                      {"problems", json::Value(json::Array{})}};
  // Filled only when the file was read whole as text; designExists and designHash both come from
  // it.
  std::optional<std::string> design_hash;
  if (auto file = repofs::read_file(root, kDesignPath)) {
    if (!file->content || file->truncated) {
      json::Object problem{{"line", json::Value(1)}, {"col", json::Value(1)}, {"rule", json::Value("size")},
                           {"message", json::Value("the design file is not text or is too large to read")}};
      design.set("problems", json::Value(json::Array{json::Value(std::move(problem))}));
    } else {
      design = design_file::summary(*file->content);
      design_hash = file->hash;
    }
  }
  // 2. The lock.
  json::Value lock_problem;
  Lock lock;
  // When the lock cannot be read it stays empty, so no row is shown as a copy, and lockProblem
  // carries the reason.
  if (auto read = read_lock(root))
    lock = std::move(*read);
  else
    lock_problem = json::Value(read.error().message);
  // 3. The stories.
  auto discovered = discover_stories(root, look_in_submodules);
  // Two kinds of key are kept: seen holds ids such as web/Button, while claimed holds the paths of
  // stories files that already belong to a row.
  std::set<std::string> seen, claimed;
  json::Array rows;
  // 5. The design references.
  if (const auto* refs = design.find("components"); refs && refs->is_array())
    for (const auto& el : refs->as_array()) {
      const auto* obj = el.get_object();
      if (!obj) continue;
      const std::string set = obj->find("set") && obj->find("set")->is_string() ? obj->find("set")->as_string() : "";
      const std::string name = obj->find("name") && obj->find("name")->is_string() ? obj->find("name")->as_string() : "";
      const std::string key = set + "/" + name;
      // A component named twice in the design file gets one row, with the story, note and line of
      // its first reference.
      if (!seen.insert(key).second) continue;
      const LockEntry* entry = find_lock_entry(lock, set, name);
      json::Object row;
      row.set("id", json::Value(key));
      row.set("set", json::Value(set));
      row.set("name", json::Value(name));
      row.set("referenced", json::Value(true));
      for (auto k : {"story", "note", "line"}) row.set(k, member_or_null(*obj, k));
      if (set == kProjectSet) {
        const ProjectStoryFile* found = nullptr;
        // The first stories file with the name is used. Another of the same name stays unclaimed
        // and appears in step 7 as a duplicate.
        for (const auto& f : discovered.files)
          if (f.name == name) {
            found = &f;
            break;
          }
        row.set("origin", json::Value("project"));
        if (found) {
          row.set("path", json::Value(found->folder));
          row.set("file", json::Value(found->file));
          row.set("stories", json::Value(stories_json(found->stories)));
          row.set("hasDocs", json::Value(found->has_docs));
          claimed.insert(found->file);
        } else {
          row.set("missing", json::Value(true));
          row.set("why", json::Value("no stories file called " + name + ".stories.* in this project"));
        }
      } else {
        // A lock entry makes the row a copy even when the library no longer has the component.
        row.set("origin", json::Value(entry ? "copy" : "reference"));
        const json::Object* item = find_library_component(listing, set, name);
        if (item) {
          row.set("stories", member_or_null(*item, "stories"));
          row.set("hasDocs", member_or_null(*item, "hasDocs"));
          row.set("libraryOrigin", member_or_null(*item, "origin"));
        }
        if (entry) {
          row.set("copied", json::Value(true));
          row.set("lock", json::Value(lock_status(root, library, item, *entry, claimed, discovered.files)));
        } else if (!item && listing) {
          // Reached only with a listing at hand, since without one the component's absence cannot
          // be known. A copy is not marked missing here, because the lock records it in the
          // project.
          row.set("missing", json::Value(true));
          row.set("why", json::Value("the library has no " + set + "/" + name + " (it was removed, renamed or moved)"));
        }
      }
      rows.emplace_back(std::move(row));
    }
  // 6. Copies the design file does not name.
  for (const auto& entry : lock.components) {
    const std::string key = entry.set + "/" + entry.name;
    // A copy that the design file references already has its row from step 5, with its lock
    // status.
    if (!seen.insert(key).second) continue;
    const json::Object* item = find_library_component(listing, entry.set, entry.name);
    json::Object row{{"id", json::Value(key)},        {"set", json::Value(entry.set)},  {"name", json::Value(entry.name)},
                     {"origin", json::Value("copy")}, {"referenced", json::Value(false)}, {"copied", json::Value(true)}};
    if (item) {
      row.set("stories", member_or_null(*item, "stories"));
      row.set("hasDocs", member_or_null(*item, "hasDocs"));
    }
    // This call also claims the stories files inside the copy, so it has to run before step 7 or
    // they would be listed again as the project's own.
    row.set("lock", json::Value(lock_status(root, library, item, entry, claimed, discovered.files)));
    rows.emplace_back(std::move(row));
  }
  // 7. The project's own stories files.
  for (const auto& f : discovered.files) {
    if (claimed.contains(f.file)) continue;
    const std::string key = std::string(kProjectSet) + "/" + f.name;
    json::Object row{{"id", json::Value(key)},
                     {"set", json::Value(std::string(kProjectSet))},
                     {"name", json::Value(f.name)},
                     {"origin", json::Value("project")},
                     {"referenced", json::Value(false)},
                     {"path", json::Value(f.folder)},
                     {"file", json::Value(f.file)},
                     {"stories", json::Value(stories_json(f.stories))},
                     {"hasDocs", json::Value(f.has_docs)}};
    // The row is kept although its id is taken, so ids are not unique in the answer. Two files
    // named Button both give project/Button, and the later one carries the mark.
    if (!seen.insert(key).second) row.set("duplicate", json::Value(true));
    rows.emplace_back(std::move(row));
  }
  // 8, 9. The object and its counts.
  std::int64_t n_ref = 0, n_copy = 0, n_project = 0, n_missing = 0;
  // Counts are read back from the finished rows. Each comparison adds 0 or 1. Missing is counted
  // besides the origin, so a missing reference raises both numbers and the four counts can add up
  // to more than the rows.
  for (const auto& r : rows) {
    const auto* origin = r.find("origin");
    const std::string o = origin && origin->is_string() ? origin->as_string() : "";
    n_ref += o == "reference";
    n_copy += o == "copy";
    n_project += o == "project";
    const auto* missing = r.find("missing");
    n_missing += missing && missing->is_bool() && missing->as_bool();
  }
  json::Object out;
  // Tells whether a library listing was passed in, not whether it holds any sets.
  out.set("enabled", json::Value(listing != nullptr));
  out.set("designExists", json::Value(design_hash.has_value()));
  out.set("designPath", json::Value(std::string(kDesignPath)));
  out.set("designHash", design_hash ? json::Value(*design_hash) : json::Value());
  out.set("library", member_or_null(design, "library"));
  out.set("problems", member_or_null(design, "problems"));
  out.set("lockPath", json::Value(std::string(kLockPath)));
  out.set("lockProblem", std::move(lock_problem));
  out.set("scanProblems", json::Value(std::move(discovered.problems)));
  out.set("scanNote", discovered.note ? json::Value(*discovered.note) : json::Value());
  out.set("counts", json::Value(json::Object{{"reference", json::Value(n_ref)},
                                             {"copy", json::Value(n_copy)},
                                             {"project", json::Value(n_project)},
                                             {"missing", json::Value(n_missing)}}));
  out.set("components", json::Value(std::move(rows)));
  return out;
}

// Only rows of origin project that have a path can be dropped. References and copies stay wherever
// they lie, and so does a project reference whose stories file was not found, because it has no
// path to compare.
void keep_under_folders(json::Array& rows, const std::vector<std::string>& folders) {
  std::erase_if(rows, [&](const json::Value& row) {
    const auto* obj = row.get_object();
    if (!obj) return false;
    const auto* path = obj->find("path");
    const auto* origin = obj->find("origin");
    if (!path || !path->is_string() || !origin || !origin->is_string() || origin->as_string() != "project") return false;
    // The row's path is put into the same cleaned form as the folders from component_folders
    // before the two are compared.
    const std::string cleaned = targets::clean_rel_path(path->as_string());
    for (const auto& f : folders)
      if (is_under(cleaned, f)) return false;
    return true;
  });
}

// An empty result means that no narrowing applies, which is not the same as a list of no folders.
// A target with its own component list uses that list alone; its folder counts only when the list
// is empty.
std::optional<std::vector<std::string>> component_folders(const fs::path& root) {
  const auto load = targets::load_file(root);
  if (load.problem) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& app : load.targets.apps) {
    const std::vector<std::string> own = app.scan.components.empty() ? std::vector<std::string>{app.folder}
                                                                      : app.scan.components;
    for (const auto& f : own) {
      std::string cleaned = targets::clean_rel_path(f);
      // One target that covers the whole repository makes the other folders pointless, so the
      // search ends without a limit.
      if (cleaned == ".") return std::nullopt;
      // Targets may share a folder. It is kept once, at its first place, and compared after
      // cleaning so that two spellings of one path count as the same.
      if (std::find(out.begin(), out.end(), cleaned) == out.end()) out.push_back(std::move(cleaned));
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void limit_to_target_folders(json::Object& list, const std::vector<std::string>& folders) {
  auto* rows = list.find("components");
  if (!rows || !rows->is_array()) return;
  keep_under_folders(rows->as_array(), folders);
  // Only the project count can have changed, since no other kind of row is dropped. The missing
  // count still holds too, because project rows marked missing have no path and are kept.
  std::int64_t n = 0;
  for (const auto& r : rows->as_array()) {
    const auto* origin = r.find("origin");
    n += origin && origin->is_string() && origin->as_string() == "project";
  }
  if (auto* counts = list.find("counts"); counts && counts->is_object()) counts->as_object().set("project", json::Value(n));
  json::Array fl;
  for (const auto& f : folders) fl.emplace_back(f);
  list.set("readsFolders", json::Value(std::move(fl)));
}

}  // namespace rez::project_components
