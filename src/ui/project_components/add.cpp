// POST /api/projects/:id/components/add: the request resolved against the
// library's listing, the copy plan, the design file's references, and the
// one writing step, undone when it fails.
#include "ui/project_components/add.hpp"

#include <algorithm>
#include <system_error>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/time/time.hpp"
#include "repo/repofs/files.hpp"
#include "ui/design_file/design_file.hpp"
#include "ui/mdx_check/check.hpp"
#include "ui/mdx_check/contract.hpp"
#include "ui/project_components/list.hpp"
#include "ui/project_components/stories.hpp"

namespace rez::project_components {

namespace fs = std::filesystem;

// The mutex is a function-local static, so the first call builds it and later calls share it. It
// is not recursive: add_components holds it throughout, so nothing called from there may take it
// again on the same thread.
std::mutex& components_lock() {
  static std::mutex m;
  return m;
}

namespace {

using Pair = std::pair<std::string, std::string>;

// symlink_status doesn't follow links, so a symbolic link counts as no regular file even when its
// target is one. A path that can't be examined gives false rather than an exception.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// One component waiting on the stack in build_copy_plan. required_by holds the id of the component
// whose import put it there, and is empty for one the request named.
struct WorkItem {
  std::string set;
  std::string name;
  std::vector<std::string> required_by;
};

// One library file's imports: packages, sibling components to copy, and
// set files outside the component's folder.
Outcome<void> scan_library_file(const fs::path& library, const std::string& set, const std::string& name,
                                const std::string& file, const std::string& text, CopyPlan& plan,
                                std::vector<WorkItem>& work, std::vector<std::string>& extra) {
  const fs::path set_dir = library / "sets" / set;
  for (const auto& spec : import_specifiers(text)) {
    if (auto package = import_package(spec)) {
      plan.packages.insert(*package);
      continue;
    }
    // What is left here is neither a package nor a relative path, so it names nothing to copy.
    if (!spec.starts_with(".")) continue;
    if (!resolve_in_folder(file, spec))
      return std::unexpected(unprocessable(set + "/" + name + ": " + file + " imports " + spec +
                                               ", which leaves its set; a library component imports only from its own set",
                                           json::Object{{"file", json::Value(file)}, {"import", json::Value(spec)}}));
    // The specifier is resolved against the importing file, and the callback tests each candidate
    // below the set's folder. The result is a path inside the set, such as Button/Button.tsx.
    auto path = resolve_import(file, spec, [&](const std::string& p) { return regular_file(set_dir / p); });
    if (!path) continue;
    // The first path segment tells whose file this is: for Card/Card.tsx it is Card, while
    // tokens.ts at the top of the set has no slash and leaves it empty.
    const auto slash = path->find('/');
    const std::string first = slash == std::string::npos ? std::string() : path->substr(0, slash);
    if (slash != std::string::npos && first != name) {
      // A sibling folder counts as a component only when it holds a stories file under its own
      // name, such as Card/Card.stories.tsx. A folder without one, say utils, falls through and
      // its file is copied as a shared file.
      std::error_code ec;
      bool component = false;
      if (fs::is_directory(fs::symlink_status(set_dir / first, ec)))
        for (auto ext : {"tsx", "ts", "jsx", "js"})
          if (regular_file(set_dir / first / (first + ".stories." + ext))) {
            component = true;
            break;
          }
      if (component) {
        // The whole sibling component is queued rather than the one imported file, so it arrives
        // with its stories and gets its own lock entry.
        work.push_back(WorkItem{set, first, {set + "/" + name}});
        continue;
      }
    }
    // Files in the component's own folder are already gathered by the folder walk, so listing them
    // as extra would copy them a second time as shared files.
    if (slash != std::string::npos && first == name) continue;
    extra.push_back(*path);
  }
  return {};
}

}  // namespace

// Works through a stack of components: each one's files are read and scanned, and the scan pushes
// the siblings they import. Once the stack is empty the entries are sorted, those already in the
// lock are dropped, and the rest are checked for clashes with each other and with the project. It
// only reads from disk, so an error needs no undoing.
Outcome<std::optional<CopyPlan>> build_copy_plan(const fs::path& library, const fs::path& root,
                                                 const std::vector<Pair>& request, const Lock& lock,
                                                 json::Array& skipped) {
  std::vector<WorkItem> work;
  for (const auto& [set, name] : request) {
    // A component in the lock is reported as skipped and not queued, so asking for it again
    // neither overwrites the copy nor fails the rest of the request.
    if (const auto* e = find_lock_entry(lock, set, name)) {
      skipped.emplace_back(json::Object{{"id", json::Value(set + "/" + name)},
                                        {"reason", json::Value("already copied into this project")},
                                        {"path", json::Value(e->path)}});
      continue;
    }
    work.push_back(WorkItem{set, name, {}});
  }
  if (work.empty()) return std::optional<CopyPlan>{};
  std::reverse(work.begin(), work.end());  // a stack: the first request is taken first
  CopyPlan plan;
  // Each set and name pair is taken once, which ends import cycles: if Card imports Button and
  // Button imports Card, the second Card is popped and passed over. The work item popped first
  // supplies required_by.
  std::set<Pair> visited;
  while (!work.empty()) {
    WorkItem item = std::move(work.back());
    work.pop_back();
    if (!visited.insert({item.set, item.name}).second) continue;
    const fs::path set_dir = library / "sets" / item.set;
    std::vector<std::string> found;
    walk_folder(set_dir / item.name, "", found);
    CopyPlanEntry entry{item.set, item.name, item.required_by, {}};
    std::vector<std::string> extra;
    for (const auto& f : found) {
      // The walk gives paths relative to the component's folder. With the name in front they are
      // relative to the set, the form that the import scan and the plan use.
      const std::string path = item.name + "/" + f;
      auto text = read_small_text(set_dir / path);
      // A file that can't be read as small text doesn't stop the plan; its path goes to the reply,
      // so the person can see what was left behind.
      if (!text) {
        plan.not_copied.push_back(item.set + "/" + path);
        continue;
      }
      if (is_source_file(path))
        if (auto scanned = scan_library_file(library, item.set, item.name, path, *text, plan, work, extra); !scanned)
          return std::unexpected(std::move(scanned.error()));
      entry.files.emplace_back(path, std::move(*text));
    }
    // Scanning a shared file can append more paths to extra, so this drains until nothing new
    // turns up. If a.ts and b.ts import each other, a.ts is stored before b.ts is scanned, and its
    // second appearance is passed over.
    while (!extra.empty()) {
      std::string path = std::move(extra.back());
      extra.pop_back();
      // The key is set and path, so a file that several components of one set import is read and
      // planned once.
      if (plan.shared.contains({item.set, path})) continue;
      auto text = read_small_text(set_dir / path);
      if (!text) {
        const std::string q = item.set + "/" + path;
        // An unreadable file never enters plan.shared, so a second import of it gets this far
        // again; the search keeps it from being listed twice.
        if (std::find(plan.not_copied.begin(), plan.not_copied.end(), q) == plan.not_copied.end())
          plan.not_copied.push_back(q);
        continue;
      }
      if (is_source_file(path))
        if (auto scanned = scan_library_file(library, item.set, item.name, path, *text, plan, work, extra); !scanned)
          return std::unexpected(std::move(scanned.error()));
      plan.shared[{item.set, path}] = std::move(*text);
    }
    plan.entries.push_back(std::move(entry));
  }
  // Requested components come first, then those pulled in by imports, each group ordered by set
  // and name. A requested web/Card therefore stands before a web/Button that it needs.
  std::stable_sort(plan.entries.begin(), plan.entries.end(), [](const CopyPlanEntry& a, const CopyPlanEntry& b) {
    if (a.required_by.empty() != b.required_by.empty()) return a.required_by.empty();
    return std::tie(a.set, a.name) < std::tie(b.set, b.name);
  });
  // Requested components in the lock were left out at the start, so this drops the ones reached
  // through imports. They were scanned like the others, so the packages and shared files they need
  // stay in the plan.
  std::erase_if(plan.entries, [&](const CopyPlanEntry& e) { return find_lock_entry(lock, e.set, e.name) != nullptr; });
  const auto stories = discover_stories(root, false);
  // The visited set keeps pairs unique, so two entries with one name must come from different
  // sets, such as web/Button and ios/Button. Both copies would carry the same story title, so the
  // plan is refused.
  for (std::size_t i = 0; i < plan.entries.size(); ++i)
    for (std::size_t j = i + 1; j < plan.entries.size(); ++j)
      if (plan.entries[i].name == plan.entries[j].name) {
        const std::string a = plan.entries[i].set + "/" + plan.entries[i].name;
        const std::string b = plan.entries[j].set + "/" + plan.entries[j].name;
        return std::unexpected(failure(
            409, a + " and " + b + " have one name, and a copy's stories are titled project/<Name>; copy one of them",
            json::Object{{"ids", json::Value(json::Array{json::Value(a), json::Value(b)})},
                         {"suggestion", json::Value("add " + b + " by reference")}}));
      }
  for (const auto& e : plan.entries) {
    const std::string id = e.set + "/" + e.name;
    const std::string folder = std::string(kComponentsFolder) + "/" + e.set + "/" + e.name;
    std::error_code ec;
    // The link itself is examined, not its target, so even a dangling symbolic link at this path
    // counts as existing and stops the copy.
    if (fs::exists(fs::symlink_status(root / folder, ec)))
      return std::unexpected(failure(409,
                                     folder + " exists already and is not a copy REZ made of " + id +
                                         "; use it by reference, or move it away first",
                                     json::Object{{"id", json::Value(id)},
                                                  {"path", json::Value(folder)},
                                                  {"suggestion", json::Value("add " + id + " by reference instead")}}));
    // A lock entry with the same set and name can't be met here, because such plan entries were
    // erased above. What remains is a copy of the same name from another set.
    for (const auto& l : lock.components)
      if (l.name == e.name && l.set != e.set)
        return std::unexpected(failure(
            409,
            "a component called " + e.name + " is already copied from " + l.set + " (" + l.path +
                "); story titles are project/<Name>, so two copies cannot share a name",
            json::Object{{"id", json::Value(id)},
                         {"existing", json::Value(l.set + "/" + l.name)},
                         {"suggestion", json::Value("add " + id + " by reference, or remove the copy at " + l.path)}}));
    for (const auto& s : stories.files)
      if (s.name == e.name)
        return std::unexpected(failure(409,
                                       "this project already has stories called " + e.name + " (" + s.file +
                                           "); a copy would make a second " + e.name,
                                       json::Object{{"id", json::Value(id)},
                                                    {"existing", json::Value(s.file)},
                                                    {"suggestion", json::Value("add " + id + " by reference instead")}}));
  }
  // Reading package.json here makes a failure stop the add while nothing has been written yet;
  // apply_add reads it again when it comes to edit it.
  auto package_json = read_package_json(root);
  if (!package_json) return std::unexpected(std::move(package_json.error()));
  plan.package_json = std::move(*package_json);
  return std::optional<CopyPlan>(std::move(plan));
}

// Writes in a fixed order: shared files, component files, package.json, the lock, and the design
// file last. An error returns at once with earlier writes still on disk and the passed lock
// possibly changed in memory, so the caller must undo the journal and drop the lock object.
Outcome<AddWrites> apply_add(const std::optional<CopyPlan>& plan, const fs::path& library, const fs::path& root,
                             ChangeJournal& journal, Lock& lock, const std::string& new_design,
                             const std::string& old_design, const std::optional<std::string>& design_guard) {
  AddWrites out;
  auto write_copy = [&](const std::string& target, const std::string& text) -> Outcome<void> {
    // A copy lands below src/components/ and nowhere else.
    if (!inside_components(target)) return std::unexpected(bad_request(target + ": outside src/components/"));
    return journal_write(journal, root, target, text);
  };
  if (plan) {
    // Taken once, so all components copied by one add carry the same time.
    const std::string copied_at = time::now_rfc3339();
    const auto versions = library_dependency_versions(library);
    // A shared file already in the project is never overwritten. Identical text passes silently,
    // and differing text is reported in kept.
    for (const auto& [key, text] : plan->shared) {
      const std::string target = std::string(kComponentsFolder) + "/" + key.first + "/" + key.second;
      auto have = read_small_text(root / target);
      if (!have) {
        // A failed read means either that nothing is there or that something unreadable is. Only
        // the first case may be written to.
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(root / target, ec))) {
          if (auto w = write_copy(target, text); !w) return std::unexpected(std::move(w.error()));
          continue;
        }
        // Something that is no small text: the person's, left alone.
        out.kept.emplace_back(target);
        continue;
      }
      if (*have != text) out.kept.emplace_back(target);
    }
    bool any_stories = false;
    for (const auto& e : plan->entries) {
      const std::string id = e.set + "/" + e.name;
      const std::string folder = std::string(kComponentsFolder) + "/" + e.set + "/" + e.name;
      std::vector<Pair> written;
      for (const auto& [path, text] : e.files) {
        const std::string target = std::string(kComponentsFolder) + "/" + e.set + "/" + path;
        // Takes the file name after the last slash, so Button/Button.stories.tsx gives
        // Button.stories.tsx for the suffix test.
        const auto last = path.substr(path.rfind('/') + 1);
        std::string content = text;
        if (stories_suffix(last)) {
          any_stories = true;
          // The library's story title is changed to the project's own, so that the copy doesn't
          // appear under the same title as the component it came from.
          content = retitle_story(text, id, std::string(kProjectSet) + "/" + e.name);
        }
        if (auto w = write_copy(target, content); !w) return std::unexpected(std::move(w.error()));
        written.emplace_back(target, std::move(content));
      }
      LockEntry entry;
      entry.set = e.set;
      entry.name = e.name;
      // The hash describes the library folder as it stands at this moment, and is left empty when
      // it can't be worked out.
      entry.library_hash = library_folder_hash(library / "sets" / e.set / e.name).value_or("");
      entry.copied_at = copied_at;
      entry.path = folder;
      for (const auto& w : written) entry.files.push_back(w.first);
      // Computed from the text as written, after stories were retitled, so it describes the
      // project's copy and can differ from the library hash even when nobody has edited anything.
      entry.copy_hash = content_hash(written);
      // Lists all the plan's shared files for this set, whether or not this particular component
      // imports them.
      for (const auto& [key, _] : plan->shared)
        if (key.first == e.set) entry.shared.push_back(std::string(kComponentsFolder) + "/" + e.set + "/" + key.second);
      entry.required_by = e.required_by;
      out.copied.emplace_back(json::Object{{"id", json::Value(id)},
                                           {"path", json::Value(folder)},
                                           {"files", texts_json(entry.files)},
                                           {"requiredBy", texts_json(entry.required_by)}});
      // The entry is moved away here, so the reply object above has to be built first. This
      // changes the lock in memory only; its file is written once, after all copies.
      record_in_lock(lock, std::move(entry));
    }
    auto package_json = read_package_json(root);
    if (!package_json) return std::unexpected(std::move(package_json.error()));
    // A project without a package.json counts as declaring nothing, so each package the copies
    // import is then either added or reported missing.
    const std::set<std::string> declared = *package_json ? (*package_json)->declared : std::set<std::string>{};
    std::map<std::string, std::string> added;
    std::vector<std::string> missing;
    for (const auto& p : plan->packages) {
      if (declared.contains(p)) continue;
      // The version comes from the library's own dependencies. A package the library gives no
      // version for is reported as missing instead of being added with a guessed one.
      if (auto v = versions.find(p); v != versions.end())
        added[p] = v->second;
      else
        missing.push_back(p);
    }
    constexpr std::string_view kStorybook = "@storybook/react-vite";
    // Copied stories need Storybook to run, though the package may not be among their imports. It
    // is added only if the project doesn't declare it and the library has a version for it.
    if (any_stories && !declared.contains(std::string(kStorybook)))
      if (auto v = versions.find(std::string(kStorybook)); v != versions.end()) added[v->first] = v->second;
    bool created = false;
    // With nothing to add, package.json is neither created nor rewritten, so its formatting stays
    // as it was.
    if (!added.empty()) {
      json::Object doc = package_json_base(*package_json, root, created);
      add_packages(doc, added);
      if (auto w = journal_write(journal, root, "package.json", json::write_pretty(json::Value(std::move(doc))) + "\n"); !w)
        return std::unexpected(std::move(w.error()));
    }
    json::Object added_json;
    for (const auto& [k, v] : added) added_json.set(k, json::Value(v));
    out.packages.set("added", json::Value(std::move(added_json)));
    out.packages.set("missing", texts_json(missing));
    out.packages.set("createdPackageJson", json::Value(created));
    // The lock is written after the files it names, so an error during copying leaves the old lock
    // file in place.
    if (auto w = journal_write(journal, root, kLockPath, lock_text(lock)); !w) return std::unexpected(std::move(w.error()));
  }
  // When every reference was in the design file already, the text is unchanged; the file isn't
  // touched and the hash read earlier is returned.
  if (design_guard && new_design == old_design) {
    out.design_hash = *design_guard;
    return out;
  }
  if (design_guard) {
    journal.previous.emplace_back(std::string(kDesignPath), old_design);
    auto w = repofs::write_file_checked(root, kDesignPath, new_design, *design_guard);
    if (w) {
      out.design_hash = *w;
      return out;
    }
    // A conflict gets its own 409 because asking again can succeed, unlike the other write errors
    // below.
    if (w.error().kind == repofs::FsError::Kind::Conflict)
      return std::unexpected(failure(409,
                                     "the design file changed while it was being edited; nothing in it was written, ask again",
                                     json::Object{{"path", json::Value(std::string(kDesignPath))}}));
    return std::unexpected(bad_request(std::string(kDesignPath) + ": " + w.error().message));
  }
  // Without a guard there is no earlier hash to compare with, as when the project had no design
  // file. The write goes through the journal like the copies do.
  if (auto w = journal_write(journal, root, kDesignPath, new_design); !w) return std::unexpected(std::move(w.error()));
  // The file is read back to get the hash for the reply; if that fails the hash is an empty string
  // and the add still succeeds.
  auto back = repofs::read_file(root, kDesignPath);
  out.design_hash = back && back->hash ? *back->hash : std::string();
  return out;
}

namespace {

// Reads the lock and design file, plans the copies, edits and checks the design text in memory,
// and only then writes. Each refusal before apply_add therefore leaves the project as it was.
Outcome<json::Object> add_components(const fs::path& root, const fs::path& library, const std::vector<Pair>& request,
                                     bool copy, const AddRequest& body, const std::optional<std::string>& starting) {
  // Held from the first read to the end of any undo, so that another holder of this mutex can't
  // change the lock file between reading and writing it.
  std::lock_guard hold(components_lock());
  auto lock = read_lock(root);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // old_text stays empty only when there is no design file to read, and the code below uses that
  // to tell creating from editing. guard is the hash that came with the text.
  std::optional<std::string> old_text, guard;
  if (auto file = repofs::read_file(root, kDesignPath)) {
    // Editing a truncated text and writing it back would lose the part that wasn't read.
    if (!file->content || file->truncated)
      return std::unexpected(unprocessable(std::string(kDesignPath) + " is not text, or is too large to edit here; nothing was written",
                                           json::Object{{"path", json::Value(std::string(kDesignPath))}}));
    old_text = *file->content;
    guard = file->hash;
  }
  if (!old_text) {
    auto elsewhere = design_file::find_duplicates(root);
    if (!elsewhere.empty()) {
      json::Array dups;
      for (const auto& d : elsewhere) dups.emplace_back(d);
      return std::unexpected(failure(409,
                                     "this project already has a design file at " + elsewhere.front() +
                                         "; a project has one, at " + std::string(kDesignPath) + ". Move it there, or remove it.",
                                     json::Object{{"path", json::Value(elsewhere.front())}, {"duplicates", json::Value(std::move(dups))}}));
    }
    if (!starting) return std::unexpected(bad_request("the project has no design file and none was given to start from"));
  }
  const std::string text = old_text ? *old_text : *starting;
  std::set<std::string> referenced;
  {
    // Collects the ids that the design file's components already point to through "of", so that no
    // second reference is added for them.
    const auto summary = design_file::summary(text);
    if (const auto* comps = summary.find("components"); comps && comps->is_array())
      for (const auto& c : comps->as_array())
        if (const auto* of = c.find("of"); of && of->is_string()) referenced.insert(of->as_string());
  }
  json::Array skipped;
  // Stays empty in reference mode, and also when all requested copies are in the lock. apply_add
  // then goes straight to the design file.
  std::optional<CopyPlan> plan;
  if (copy) {
    auto built = build_copy_plan(library, root, request, *lock, skipped);
    if (!built) return std::unexpected(std::move(built.error()));
    plan = std::move(*built);
  }
  std::vector<DesignRef> refs;
  json::Array referenced_ids;
  // Runs in both modes: a copied component also gets its reference in the design file. Only ids
  // the request names are referenced, not the siblings that a copy pulls in.
  for (const auto& [set, name] : request) {
    const std::string id = set + "/" + name;
    if (referenced.contains(id)) {
      // build_copy_plan may have listed this id as already copied; a second entry would report one
      // component twice.
      const bool listed = std::any_of(skipped.begin(), skipped.end(), [&](const json::Value& s) {
        const auto* i = s.find("id");
        return i && i->is_string() && i->as_string() == id;
      });
      if (!listed) skipped.emplace_back(json::Object{{"id", json::Value(id)}, {"reason", json::Value("already in the design file")}});
      continue;
    }
    refs.push_back(DesignRef{set, name, body.story});
    referenced_ids.emplace_back(id);
  }
  std::string new_text = text;
  if (!refs.empty()) {
    auto edited = edit_design_refs(text, refs);
    if (!edited) return std::unexpected(std::move(edited.error()));
    new_text = std::move(*edited);
  }
  {
    // The text is checked before and after the edit, and only problems that the edit brings in
    // count. A design file that already had faults can still take new components. Problems are
    // matched by rule and message.
    const auto& contract = mdx_check::contract();
    const auto before = mdx_check::check_source(text, contract, kDesignPath, {});
    const auto after = mdx_check::check_source(new_text, contract, kDesignPath, {});
    json::Array fresh;
    for (const auto& p : after.problems) {
      const bool old = std::any_of(before.problems.begin(), before.problems.end(),
                                   [&](const mdx_check::Problem& q) { return q.rule == p.rule && q.message == p.message; });
      if (!old) fresh.push_back(json::to_value(p));
    }
    if (!fresh.empty())
      return std::unexpected(unprocessable("the change would leave the design file with problems, so nothing was written",
                                           json::Object{{"problems", json::Value(std::move(fresh))},
                                                        {"path", json::Value(std::string(kDesignPath))}}));
  }
  ChangeJournal journal;
  // Holds a placeholder error so that the variable can live outside the try block; apply_add's
  // result replaces it.
  Outcome<AddWrites> writes = std::unexpected(failure(500, "the task stopped"));
  try {
    writes = apply_add(plan, library, root, journal, *lock, new_text, old_text.value_or(""), guard);
  } catch (...) {
    // Exceptions bypass the error result below, so the journal is undone here as well before the
    // exception goes on to the caller.
    undo_journal(journal, root);
    throw;
  }
  if (!writes) {
    undo_journal(journal, root);
    return std::unexpected(std::move(writes.error()));
  }
  // In reference mode, or with nothing left to copy, the reply still carries empty "added" and
  // "missing" values.
  json::Object dependencies{{"added", json::Value(json::Object{})}, {"missing", json::Value(json::Array{})}};
  if (plan) dependencies = std::move(writes->packages);
  json::Array not_copied;
  if (plan)
    for (const auto& n : plan->not_copied) not_copied.emplace_back(n);
  json::Object reply;
  reply.set("ok", json::Value(true));
  reply.set("mode", json::Value(copy ? "copy" : "reference"));
  reply.set("referenced", json::Value(std::move(referenced_ids)));
  reply.set("copied", json::Value(std::move(writes->copied)));
  reply.set("skipped", json::Value(std::move(skipped)));
  reply.set("dependencies", json::Value(std::move(dependencies)));
  reply.set("keptYours", json::Value(std::move(writes->kept)));
  reply.set("notCopied", json::Value(std::move(not_copied)));
  reply.set("design", json::Value(json::Object{{"path", json::Value(std::string(kDesignPath))},
                                               {"hash", json::Value(writes->design_hash)},
                                               {"created", json::Value(!old_text.has_value())}}));
  return reply;
}

}  // namespace

// Turns the request into a list of distinct set and name pairs and checks each against the listing
// before any project file is read. The components lock is taken only in the last call.
Outcome<json::Object> resolve_add_request(const fs::path& root, const fs::path& library, const json::Value& listing,
                                          const AddRequest& request, const std::optional<std::string>& starting) {
  // A request without a mode adds by reference.
  bool copy = false;
  if (request.mode && *request.mode == "copy")
    copy = true;
  else if (request.mode && *request.mode != "reference")
    return std::unexpected(bad_request("mode is 'reference' or 'copy', not '" + *request.mode + "'"));
  std::vector<Pair> pairs;
  // Keeps the first appearance and the request's order, so a component that is both named and part
  // of the requested set is added once.
  auto add_pair = [&](Pair p) {
    if (std::find(pairs.begin(), pairs.end(), p) == pairs.end()) pairs.push_back(std::move(p));
  };
  for (const auto& text : request.components) {
    const auto slash = text.find('/');
    if (slash == std::string::npos) return std::unexpected(bad_request("'" + text + "' is not <set>/<Name>, like web/Button"));
    // Splits at the first slash: web/Button gives web and Button, while web/a/b gives the name
    // a/b, which is left to the name check.
    Pair p{text.substr(0, slash), text.substr(slash + 1)};
    // Both halves later become folder names below the library and the project, so they are checked
    // before any path is built from them.
    if (auto ok = check_set_id(p.first); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_component_name(p.second); !ok) return std::unexpected(std::move(ok.error()));
    add_pair(std::move(p));
  }
  // The library's components, set by set.
  std::vector<std::string> set_ids, ids;
  // A listing without a "sets" array leaves this null. The lists of ids then stay empty and a
  // request for a set ends in a 404.
  const json::Array* sets = listing.find("sets") ? listing.find("sets")->get_array() : nullptr;
  auto components_of = [](const json::Value& set) {
    std::vector<std::string> names;
    if (const auto* comps = set.find("components"); comps && comps->is_array())
      for (const auto& c : comps->as_array())
        if (const auto* n = c.find("name"); n && n->is_string()) names.push_back(n->as_string());
    return names;
  };
  if (sets)
    for (const auto& s : *sets)
      if (const auto* id = s.find("id"); id && id->is_string()) {
        // These two lists serve only the "did you mean" suggestions in the errors below.
        set_ids.push_back(id->as_string());
        for (const auto& n : components_of(s)) ids.push_back(id->as_string() + "/" + n);
      }
  // An empty set name is treated as if none was given.
  if (request.set && !request.set->empty()) {
    if (auto ok = check_set_id(*request.set); !ok) return std::unexpected(std::move(ok.error()));
    const json::Value* found = nullptr;
    if (sets)
      for (const auto& s : *sets)
        if (const auto* id = s.find("id"); id && id->is_string() && id->as_string() == *request.set) found = &s;
    if (!found)
      return std::unexpected(failure(404, "the library has no set '" + *request.set + "'" +
                                              did_you_mean(mdx_check::did_you_mean(*request.set, set_ids))));
    for (const auto& n : components_of(*found)) add_pair({*request.set, n});
  }
  // Also reached when the requested set exists but lists no components.
  if (pairs.empty())
    return std::unexpected(bad_request("name the components to add (components: ['web/Button']), or a whole set (set: 'ios')"));
  // Counted after duplicates are removed, so naming web/Button twice together with a story is
  // still accepted.
  if (request.story && pairs.size() > 1) return std::unexpected(bad_request("story names one story of one component"));
  for (const auto& [set, name] : pairs)
    if (!find_library_component(&listing, set, name)) {
      auto near = mdx_check::did_you_mean(set + "/" + name, ids);
      return std::unexpected(failure(404, "the library has no component " + set + "/" + name +
                                              (near ? "; did you mean " + *near + "?" : std::string())));
    }
  if (request.story) {
    // The loop above has found every pair in the listing, so this lookup gives an item and can be
    // used without a null test.
    const auto* item = find_library_component(&listing, pairs[0].first, pairs[0].second);
    std::vector<std::string> names;
    if (const auto* stories = item->find("stories"); stories && stories->is_array())
      for (const auto& s : stories->as_array())
        if (const auto* n = s.find("name"); n && n->is_string()) names.push_back(n->as_string());
    if (std::find(names.begin(), names.end(), *request.story) == names.end()) {
      std::string joined;
      for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
      return std::unexpected(bad_request(pairs[0].first + "/" + pairs[0].second + " has no story '" + *request.story +
                                         "' (it has: " + joined + ")"));
    }
  }
  return add_components(root, library, pairs, copy, request, starting);
}

}  // namespace rez::project_components

