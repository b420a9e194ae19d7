// POST /api/projects/:id/components/save-to-library.
#include "ui/project_components/save.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "ui/component_harness/stories.hpp"
#include "ui/component_library/changes.hpp"
#include "ui/component_library/library.hpp"
#include "ui/mdx_check/contract.hpp"
#include "ui/project_components/add.hpp"
#include "ui/project_components/stories.hpp"

namespace rez::project_components {

namespace fs = std::filesystem;

namespace {

// Keeps the status and message of a library error, so a refusal from the library reaches the
// caller as the library worded it.
ComponentsError from_library(const api::ApiError& e) { return failure(e.status, e.message); }

std::string last_segment(std::string_view path) {
  auto at = path.rfind('/');
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// An empty dir means the project's top folder: the result is then "Card.tsx" and not "/Card.tsx",
// which would read as an absolute path.
std::string joined(const std::string& dir, const std::string& rel) { return dir.empty() ? rel : dir + "/" + rel; }

// Whether the project file is a regular file whose canonical path stays
// inside the canonical project folder.
bool project_file(const fs::path& canon_root, const std::string& rel) {
  std::error_code ec;
  const fs::path p = canon_root / rel;
  // The link itself is tested, so a file that is a symbolic link is turned down even when its
  // target lies in the project. Links among the parent folders are caught by the canonical path
  // below.
  if (!fs::is_regular_file(fs::symlink_status(p, ec))) return false;
  auto canon = fs::canonical(p, ec);
  if (ec) return false;
  // For a file inside, the relative path starts with a folder or file name, as in "src/Card.tsx";
  // for one outside it starts with "..". It is empty when no relative path exists.
  auto r = canon.lexically_relative(canon_root);
  return !r.empty() && *r.begin() != "..";
}

}  // namespace

// Collects the component's files, checks them and builds the copies, the new package versions and
// the stories in memory. The library is changed only from the create_set step on, so a refusal by
// an earlier check leaves no set or file behind. Keep new checks on the request above that step.
Outcome<json::Object> save_to_library(const fs::path& project_root, const fs::path& library, const std::string& project_id,
                                      const SaveRequest& request) {
  // Held until the function returns, so two saves cannot both find the target free and then write
  // it. library_lock is taken later while this one is held; code that needs both must take them in
  // the same order.
  std::lock_guard hold(components_lock());
  // 2-4. The path, inside the project.
  auto norm = normalize_relative(text::trim(request.path));
  if (!norm || norm->empty()) return std::unexpected(bad_request("path is the component's folder or its file, inside the project"));
  for (const auto& seg : {std::string("node_modules"), std::string(".git"), std::string(".rez")}) {
    // The slashes at both ends make this a match on whole segments: "src/.git/x" is refused, while
    // "src/.github" passes because "/.git/" does not occur in "/src/.github/".
    const std::string p = "/" + *norm + "/";
    if (p.find("/" + seg + "/") != std::string::npos)
      return std::unexpected(bad_request("path cannot be in .git, node_modules or .rez"));
  }
  std::error_code ec;
  const fs::path joined_path = project_root / *norm;
  // A dangling link counts as present here and is refused with 400 by canonical below; a path with
  // nothing at it gets 404.
  if (!fs::exists(fs::symlink_status(joined_path, ec)))
    return std::unexpected(failure(404, *norm + " is not in the project"));
  const auto canon_root = fs::canonical(project_root, ec);
  if (ec) return std::unexpected(bad_request(*norm + " is not inside the project"));
  const auto canon = fs::canonical(joined_path, ec);
  if (ec) return std::unexpected(bad_request(*norm + " is not inside the project"));
  {
    // Compares resolved paths, so a link in the project that leads out of it is refused although
    // its written path looks fine.
    auto rel = canon.lexically_relative(canon_root);
    if (rel.empty() || *rel.begin() == "..") return std::unexpected(bad_request(*norm + " is not inside the project"));
  }
  // 5. The name and the files. The walks start from the canonical folder,
  // so nothing they list leaves the project, and they follow no link.
  std::string name;
  // Set when the component owns a whole folder, and empty when it is a few files lying among
  // others. The copy names, the error text and the provenance path depend on it.
  std::optional<std::string> folder;
  std::vector<std::string> files;
  // The name becomes part of the library id and the target folder, so both branches check it
  // before any use, whether it came from the request or from the path.
  auto check_name = [&](const std::string& n) -> Outcome<void> {
    if (!component_library::check_component_name(n))
      return std::unexpected(bad_request("'" + n + "' is not a component name: PascalCase letters and digits, like Card (give name)"));
    return {};
  };
  if (fs::is_directory(canon)) {
    name = request.name.value_or(last_segment(*norm));
    if (auto ok = check_name(name); !ok) return std::unexpected(std::move(ok.error()));
    std::vector<std::string> found;
    walk_folder(canon, "", found);
    // The walk gives paths relative to the component's folder. The prefix makes them relative to
    // the project, which is the form that files, own and the import checks share.
    for (const auto& f : found) files.push_back(*norm + "/" + f);
    folder = *norm;
  } else {
    const std::string file_name = last_segment(*norm);
    std::string stem;
    if (auto suffix = stories_suffix(file_name))
      stem = file_name.substr(0, file_name.size() - suffix->size());
    else
      stem = file_name.substr(0, file_name.find('.'));
    name = request.name.value_or(stem);
    if (auto ok = check_name(name); !ok) return std::unexpected(std::move(ok.error()));
    const std::string dir = before_last_slash(*norm);
    std::vector<std::string> found;
    walk_folder(canon.parent_path(), "", found);
    // For src/Card/Card.tsx the parent folder bears the component's name, so the whole folder is
    // taken. For src/Card.tsx it does not, and only its siblings are considered.
    if (last_segment(dir) == name && !dir.empty()) {
      for (const auto& f : found) files.push_back(dir + "/" + f);
      folder = dir;
    } else {
      // Only files directly in the folder count, and the dot in the prefix matters: "Card.css"
      // belongs to Card, "CardList.tsx" does not.
      for (const auto& f : found)
        if (f.find('/') == std::string::npos && f.starts_with(name + ".")) files.push_back(joined(dir, f));
    }
  }
  // 6, 7. The set.
  const auto listing = component_library::list(library);
  std::vector<std::string> set_ids;
  for (const auto& s : listing.sets) set_ids.push_back(s.entry.id);
  // Equal flags mean that both or neither were given. Past this test exactly one is set, and the
  // else branch below relies on that when it dereferences new_set.
  if (request.set.has_value() == request.new_set.has_value())
    return std::unexpected(bad_request("choose a set of the library (set), or make one (newSet: {label, platform})"));
  std::string set;
  std::optional<component_library::Zevireru> platform;
  if (request.set) {
    set = *request.set;
    if (auto ok = component_library::check_set_id(set); !ok) return std::unexpected(from_library(ok.error()));
    if (std::find(set_ids.begin(), set_ids.end(), set) == set_ids.end())
      return std::unexpected(
          failure(404, "the library has no set '" + set + "'" + did_you_mean(mdx_check::did_you_mean(set, set_ids))));
  } else {
    platform = component_library::parse_zevireru(request.new_set->zevireru);
    if (!platform) return std::unexpected(bad_request("zevireru is ios, android, web or custom"));
    // The id is worked out here because the set itself is created much later. create_set gets the
    // same id and label, so it has to arrive at this same id: the target folder and the story
    // title are built from it.
    set = request.new_set->id.value_or(component_library::slug_set_id(request.new_set->label));
    if (std::find(set_ids.begin(), set_ids.end(), set) != set_ids.end())
      return std::unexpected(failure(409, "the library has a set '" + set + "' already; choose it as set",
                                     json::Object{{"set", json::Value(set)}}));
  }
  const std::string id = set + "/" + name;
  // 8. The main file.
  std::optional<std::string> main_file;
  // The outer loop fixes the preference: with both Card.ts and Card.tsx present, Card.tsx is the
  // main file. The inner break leaves only the loop over files, hence the second test after it.
  for (auto ext : {".tsx", ".jsx", ".ts", ".js"}) {
    for (const auto& f : files)
      if (last_segment(f) == name + ext) {
        main_file = f;
        break;
      }
    if (main_file) break;
  }
  if (!main_file)
    return std::unexpected(unprocessable((folder ? *folder : request.path) + " has no " + name +
                                             ".tsx (or .jsx, .ts, .js): the component's own file is named after it",
                                         json::Object{{"name", json::Value(name)}}));
  // 9. Imports.
  std::set<std::string> packages;
  json::Array issues;
  // Problems are collected over all files rather than returned at the first, so one reply names
  // every import that has to change.
  auto issue = [&](const std::string& file, const std::string& spec, std::optional<std::string> resolves, const char* why) {
    json::Object o{{"file", json::Value(file)}, {"import", json::Value(spec)}};
    if (resolves) o.set("resolves", json::Value(*resolves));
    o.set("why", json::Value(why));
    issues.emplace_back(std::move(o));
  };
  const std::set<std::string> own(files.begin(), files.end());
  for (const auto& f : files) {
    if (!is_source_file(f)) continue;
    auto text = project_file(canon_root, f) ? read_small_text(canon_root / f) : std::nullopt;
    // A file that cannot be read as small text is not checked for imports. It is not copied
    // either, since the copy list applies the same test and puts it in notCopied.
    if (!text) continue;
    for (const auto& spec : import_specifiers(*text)) {
      // Packages are only gathered here; their versions are settled after the imports pass. A
      // specifier that fits none of these branches raises no issue.
      if (auto p = import_package(spec)) {
        packages.insert(*p);
      } else if (spec.starts_with("@/") || spec.starts_with("#") || spec.starts_with("~")) {
        issue(f, spec, std::nullopt, "a project alias: the library cannot resolve it");
      } else if (spec.starts_with(".")) {
        // Resolution looks at the whole project and not just the component, so that "../theme"
        // from src/Card/Card.tsx can be reported together with the file it reaches, such as
        // src/theme.ts.
        auto resolved = resolve_import(f, spec, [&](const std::string& p) { return project_file(canon_root, p); });
        if (resolved) {
          if (!own.contains(*resolved)) issue(f, spec, *resolved, "a project file outside the component's folder");
          continue;
        }
        auto base = resolve_in_folder(f, spec);
        if (!base) {
          issue(f, spec, std::nullopt, "leaves the project");
          continue;
        }
        // An import that names a component file without its ending is accepted even if
        // resolve_import did not find it: "./icon" in src/Card gives "src/Card/icon", and
        // src/Card/icon.svg among the files is enough.
        const bool in_component =
            std::any_of(files.begin(), files.end(), [&](const std::string& x) { return x.starts_with(*base + "."); });
        if (!in_component) issue(f, spec, *base, "no such file in the component");
      }
    }
  }
  if (!issues.empty()) {
    std::string lines;
    for (const auto& i : issues)
      lines += (lines.empty() ? "" : "; ") + i.find("file")->as_string() + " imports " + i.find("import")->as_string();
    return std::unexpected(unprocessable(
        name + " imports project files outside its folder, so it cannot stand alone in the library: " + lines,
        json::Object{{"imports", json::Value(std::move(issues))},
                     {"name", json::Value(name)},
                     {"suggestion", json::Value("move what it needs into its folder, or pass it in as props")}}));
  }
  // 10. Not in the library yet.
  const fs::path target = component_library::component_folder(library, set, name);
  // Tests the link itself, so even a dangling link with this name counts as taken. A save never
  // overwrites a component that is there.
  if (fs::exists(fs::symlink_status(target, ec)))
    return std::unexpected(failure(409, "the library has " + id + " already", json::Object{{"id", json::Value(id)}}));
  // 11. Package versions.
  const auto library_versions = library_dependency_versions(library);
  auto package_json = read_package_json(canon_root);
  if (!package_json) return std::unexpected(std::move(package_json.error()));
  // Admits plain versions and ranges such as "^1.2.3" or ">=1 <2". A colon or slash is not in the
  // set, so "workspace:*" and "file:../x" fail and their packages count as unknown.
  static const re2::RE2 version_re(R"(^[A-Za-z0-9.^~<>=*| -]{1,64}$)");
  std::map<std::string, std::string> added;
  std::vector<std::string> unknown;
  for (const auto& p : packages) {
    // A package the library already has keeps the library's version; the project's version is not
    // compared with it.
    if (library_versions.contains(p)) continue;
    std::optional<std::string> version;
    // If the read succeeds but yields no document, this lookup is skipped and each package the
    // library lacks ends up in unknown.
    if (*package_json)
      for (auto section : {"dependencies", "devDependencies", "peerDependencies"}) {
        const auto* s = (*package_json)->document.find(section);
        const auto* v = s && s->is_object() ? s->as_object().find(p) : nullptr;
        if (v && v->is_string()) {
          version = v->as_string();
          // The first section with a string version decides, even if that version then fails the
          // pattern; later sections are not tried.
          break;
        }
      }
    if (version && re2::RE2::FullMatch(*version, version_re))
      added[p] = *version;
    else
      unknown.push_back(p);
  }
  if (!unknown.empty()) {
    std::string list;
    json::Array names;
    for (const auto& u : unknown) {
      list += (list.empty() ? "" : ", ") + u;
      names.emplace_back(u);
    }
    return std::unexpected(unprocessable(name + " imports packages whose version is not known: " + list +
                                             " (the project's package.json does not list them, or lists them as "
                                             "something other than a registry version)",
                                         json::Object{{"packages", json::Value(std::move(names))}}));
  }
  // 12. The copy list.
  std::vector<std::pair<std::string, std::string>> copies;
  json::Array not_copied;
  for (const auto& f : files) {
    // Drops the folder and its slash: with folder "src/Card" (8 characters),
    // "src/Card/parts/Icon.tsx" is cut at 9 and gives "parts/Icon.tsx". Without a folder the files
    // all come from one directory, so their last segments cannot clash.
    const std::string in_library = folder ? f.substr(folder->size() + 1) : last_segment(f);
    auto text = project_file(canon_root, f) ? read_small_text(canon_root / f) : std::nullopt;
    if (text)
      copies.emplace_back(in_library, std::move(*text));
    else
      not_copied.emplace_back(f);
  }
  // 13, 14. The stories file.
  bool generated = false;
  // The size of copies stands for "none found", which the test after the loop relies on.
  std::size_t story_at = copies.size();
  // The whole relative path before the suffix has to equal the name. Card.stories.tsx at the top
  // is the component's stories file, while parts/Card.stories.tsx leaves "parts/Card" and is
  // copied like any other file.
  for (std::size_t i = 0; i < copies.size(); ++i)
    if (auto suffix = stories_suffix(copies[i].first);
        suffix && copies[i].first.substr(0, copies[i].first.size() - suffix->size()) == name) {
      story_at = i;
      break;
    }
  if (story_at < copies.size()) {
    // Only the text in copies gets the library id as its title; the project's own file is not
    // written.
    auto titled = set_story_title(copies[story_at].second, id);
    if (!titled) return std::unexpected(std::move(titled.error()));
    copies[story_at].second = std::move(*titled);
  } else {
    // The skeleton is built from the main file's source, or from empty text when that cannot be
    // read. The new file joins copies, so it is checked, written and listed like the copied ones.
    auto source = project_file(canon_root, *main_file) ? read_small_text(canon_root / *main_file) : std::nullopt;
    copies.emplace_back(name + ".stories.tsx", stories_skeleton(name, set, source.value_or("")));
    story_at = copies.size() - 1;
    generated = true;
  }
  // Own and generated stories pass through the same check, against the id they will have in the
  // library. It runs before a new set is created.
  auto checked = component_harness::check_story_file(id, copies[story_at].second, std::nullopt);
  if (!checked) {
    const auto& p = checked.error();
    json::Object problem{{"path", json::Value(p.path)}, {"message", json::Value(p.message)}, {"line", json::Value(p.line)}};
    return std::unexpected(unprocessable("the stories file cannot be read as a library story file (line " +
                                             std::to_string(p.line) + ": " + p.message + ")",
                                         json::Object{{"problem", json::Value(std::move(problem))}}));
  }
  json::Array stories;
  for (const auto& s : checked->stories)
    stories.emplace_back(json::Object{{"export", json::Value(s.export_name)}, {"name", json::Value(s.name)}, {"id", json::Value(s.id)}});
  // 15. A new set.
  if (request.new_set)
    if (auto made = component_library::create_set(library, request.new_set->id, request.new_set->label, *platform); !made)
      return std::unexpected(from_library(made.error()));
  // 16. The files and the packages, under the library lock; every target
  // lies inside the component's library folder.
  {
    // The component's folder, links resolved, lies inside the library's:
    // a set folder that is a link leading out receives nothing.
    std::error_code lib_ec, target_ec;
    const auto canon_library = fs::canonical(library, lib_ec);
    // The component's folder need not exist yet, which plain canonical would treat as an error.
    // weakly_canonical resolves the part that exists and keeps the rest as written.
    const auto canon_target = fs::weakly_canonical(target, target_ec);
    const auto inside = canon_target.lexically_relative(canon_library);
    if (lib_ec || target_ec || inside.empty() || *inside.begin() == "..")
      return std::unexpected(failure(500, target.string() + ": outside the library folder"));
    // Covers the files and the merged dependencies together, so others that take this lock do not
    // see one without the other. It ends with this block, and record_provenance runs without it.
    std::lock_guard writes(component_library::library_lock());
    for (const auto& [rel, text] : copies) {
      // The names are normalized again right before writing, so that target / *clean stays below
      // target whatever put the entry in copies.
      auto clean = normalize_relative(rel);
      if (!clean || clean->empty()) return std::unexpected(failure(500, rel + ": not a path inside the component"));
      if (auto w = component_library::write_file(target / *clean, text); !w) return std::unexpected(from_library(w.error()));
    }
    if (auto merged = component_library::merge_dependencies(library, added); !merged)
      return std::unexpected(from_library(merged.error()));
  }
  // 17. Provenance and the commit.
  json::Object provenance{{"origin", json::Value("project")},
                          {"project", json::Value(project_id)},
                          {"path", json::Value(folder ? *folder : *main_file)},
                          {"savedAt", json::Value(time::now_rfc3339())},
                          {"storyGenerated", json::Value(generated)}};
  // Runs after the files are in place and before the commit below, so the checkpoint follows both.
  if (auto rec = component_library::record_provenance(library, id, json::Value(std::move(provenance))); !rec)
    return std::unexpected(from_library(rec.error()));
  {
    // One commit at a time in the library's repository, as its own changes
    // commit.
    std::lock_guard commit(component_library::library_lock());
    // The message names both ends of the copy, for example "library: save web/Card from project
    // p1".
    component_library::checkpoint(library, "library: save " + id + " from project " + project_id);
  }
  json::Array file_names;
  for (const auto& c : copies) file_names.emplace_back(c.first);
  // "added" holds just the packages that were new to the library, with their versions, while
  // "packages" names each one the component imports. A component using only known packages returns
  // an empty "added".
  json::Object added_json;
  for (const auto& [k, v] : added) added_json.set(k, json::Value(v));
  json::Array package_names;
  for (const auto& p : packages) package_names.emplace_back(p);
  json::Object reply;
  reply.set("ok", json::Value(true));
  // save_route reads "id" and "storyGenerated" from this reply without testing for them, so both
  // must stay.
  reply.set("id", json::Value(id));
  reply.set("set", json::Value(set));
  reply.set("files", json::Value(std::move(file_names)));
  reply.set("storyGenerated", json::Value(generated));
  reply.set("stories", json::Value(std::move(stories)));
  reply.set("dependencies", json::Value(json::Object{{"added", json::Value(std::move(added_json))},
                                                     {"packages", json::Value(std::move(package_names))}}));
  reply.set("notCopied", json::Value(std::move(not_copied)));
  reply.set("provenance", json::Value(json::Object{{"origin", json::Value("project")}, {"project", json::Value(project_id)}}));
  return reply;
}

}  // namespace rez::project_components

