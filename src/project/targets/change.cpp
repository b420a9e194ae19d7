/*
 * Changes a project's targets, which live in two places: the shared targets file under the
 * repository and this machine's part inside the project document. A single change is first checked
 * for its shape, then the project lock is taken and the edit runs against the loaded document. The
 * targets file is written within that edit and the document is saved after it, so this order
 * decides what a failure can leave behind. The sentences gathered on the way become change-log
 * entries once the save has succeeded. The whole-file write and the migration follow the same
 * order of lock, edit and log.
 */
#include "project/targets/change.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "project/changelog/changelog.hpp"
#include "project/locks/locks.hpp"
#include "project/project_store/project.hpp"
#include "repo/resolve/repo_report.hpp"
#include "service/logs/logs.hpp"

namespace rez::targets {

namespace fs = std::filesystem;

namespace {
// A named array is needed because a string literal cannot itself be a template argument.
constexpr char kCommandRef[] = "CommandRef";
using CommandCodec = json::Untagged<kCommandRef, ScriptRef, FileRef, TypedRef>;
using RefPatchCodec = json::PatchCodec<CommandRef, CommandCodec>;
}  // namespace

// Built on the first call and shared by later ones. An absent list differs from an empty one:
// apply leaves the first alone and clears the application's list for the second.
const json::Record<ScanPatch>& ScanPatch::json_record() {
  using S = ScanPatch;
  static const auto r = json::record<S>("ScanPatch", json::field("features", &S::features).defaulted(),
                                        json::field("graph", &S::graph).defaulted(),
                                        json::field("components", &S::components).defaulted())
                            .deny_unknown();
  return r;
}

// The JSON names previewUrl and previewCommand differ from the member names. Every key may be
// absent here, since the rules on which keys go together are checked in set. The two command
// references use the patch codec because null has its own meaning for them.
const json::Record<Patch>& Patch::json_record() {
  using S = Patch;
  static const auto r = json::record<S>("Patch",                                            //
      json::field("app", &S::app).defaulted(),                                              //
      json::field("current", &S::current).defaulted(),                                      //
      json::field("label", &S::label).defaulted(),                                          //
      json::field("folder", &S::folder).defaulted(),                                        //
      json::field("kind", &S::kind).defaulted(),                                            //
      json::field("command", &S::command).defaulted(),                                      //
      json::field<RefPatchCodec>("ref", &S::ref).defaulted(),                               //
      json::field("previewUrl", &S::preview_url).defaulted(),                               //
      json::field<RefPatchCodec>("previewCommand", &S::preview_command).defaulted(),        //
      json::field("deploy", &S::deploy).defaulted(),                                        //
      json::field("scan", &S::scan).defaulted(),                                            //
      json::field("card", &S::card).defaulted(),                                            //
      json::field("remove", &S::remove).defaulted(),                                        //
      json::field("store", &S::store).defaulted())
                            .deny_unknown();
  return r;
}

}  // namespace rez::targets

REZ_JSON_RECORD(rez::targets::ScanPatch);
REZ_JSON_RECORD(rez::targets::Patch);

namespace rez::targets {

namespace {

std::string q(std::string_view s) { return "'" + std::string(s) + "'"; }

// Gives "a, b" for two entries, and the words in empty when the list has none, so that a sentence
// never ends in a gap.
std::string joined(const std::vector<std::string>& v, std::string_view empty) {
  if (v.empty()) return std::string(empty);
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// The pointer leads into the vector, so it no longer holds after an entry is added or erased.
App* find_app(std::vector<App>& apps, std::string_view id) {
  for (auto& a : apps)
    if (a.id == id) return &a;
  return nullptr;
}

bool has_app(const std::vector<App>& apps, std::string_view id) {
  return std::any_of(apps.begin(), apps.end(), [&](const App& a) { return a.id == id; });
}

// Appends one entry per sentence to the project's change log; the first
// failure is the answer.
Status journal(const fs::path& projects_root, std::string_view id, std::string_view tool,
               const std::vector<json::Value>& entries) {
  // Entries appended before a failure stay in the log.
  for (const auto& args : entries)
    if (auto st = changelog::append(projects_root, id, tool, args); !st) return st;
  return {};
}

// The project's write lock for every targets write: refused rather than
// going on without it.
Result<locks::WriteLock> take_lock(const fs::path& projects_root, std::string_view id) {
  // Checked first, so that no lock is asked for under a malformed id.
  if (auto ok = project::validate_id(id); !ok) return std::unexpected(ok.error());
  auto lock = locks::write_lock_waiting(projects_root, id, "project");
  if (lock.refused()) return fail(lock.refusal());
  return lock;
}

// What apply hands back to set: the sentences for the change log in the order the steps ran, and
// the path of the targets file, which stays empty when that file was not written.
struct Applied {
  std::vector<std::string> changes;
  std::optional<fs::path> wrote;
};

// Tells whether the patch touches an application, as opposed to only the current choice or the
// card. The app name alone does not count, and neither does a ref without its command. A new
// application field in Patch has to be added here, or a patch with only that field is refused as
// nothing to change.
bool app_change(const Patch& p) {
  return p.label || p.folder || p.kind || p.command || p.preview_url || p.preview_command.given() || p.deploy ||
         p.scan || p.remove;
}

// Steps against the loaded document; everything is checked before the file
// is written, and the file is written before the document is saved.
Result<Applied> apply(project::Project& doc, const resolve::Root& root, const Patch& p) {
  Applied out;
  // Both parts are edited as copies, so a failed check can return at any point before the write
  // without touching the document or the file.
  Local local = doc.meta.targets.value_or(Local{});
  // The file is read even when the change is for this machine only, because its applications
  // decide what may be overridden and what may be made current.
  TargetsLoad loaded = load_file(root.folder);
  const std::string store_word = p.store.value_or("file");
  const bool in_file = store_word == "file";
  const bool changing_app = app_change(p);
  // An unreadable file blocks only changes that would write it again, as those would replace its
  // content with what little was loaded. Choosing the current application or answering the card
  // goes on.
  if (in_file && changing_app && loaded.problem) return fail(*loaded.problem + "; nothing was changed");
  const std::string how = actor_how();
  TargetsFile file = loaded.targets;

  if (changing_app) {
    // From here on the steps are the same for both stores, since they edit whichever list was
    // chosen.
    std::vector<App>& list = in_file ? file.apps : local.apps;
    if (!p.app) return fail("name the application (app), for example menu — rez_targets lists them and the proposals");
    const std::string& id = *p.app;
    if (auto st = check_app_id(id, "app"); !st) return std::unexpected(st.error());
    App* found = find_app(list, id);
    // Removal wins over the rest: a label, folder or command in the same patch is not read.
    if (p.remove) {
      if (!found)
        return fail("there is no application " + q(id) + " in " +
                    (in_file ? std::string(kFileRel) : std::string("this machine's part")) + " to remove");
      // The distance from the start of the vector turns the pointer back into an iterator for
      // erase.
      list.erase(list.begin() + (found - list.data()));
      out.changes.push_back("removed application " + q(id) + " (" + store_word + ")");
    } else {
      if (!found) {
        App made;
        made.id = id;
        bool from_resolver = false;
        if (p.folder) {
          made.folder = clean_rel_path(*p.folder);
        } else if (!in_file && has_app(loaded.targets.apps, id)) {
          made.folder.clear();  // this machine's override of the file's application
        } else {
          // Without a folder, only an application the resolver found by itself can be taken over,
          // and its folder is copied. Any other unknown id has to come with a folder.
          const auto resolved = resolve::resolve_targets(doc.meta, root);
          const auto* r = resolved.find(id);
          if (r && (r->from == "scope" || r->from == "implicit")) {
            made.folder = r->app.folder;
            from_resolver = true;
          } else {
            return fail(q(id) + " is a new application: give its folder (relative to the repository, '.' for the root)");
          }
        }
        list.push_back(made);
        // Taken again from the list, because adding an entry may move the others and made is only
        // a separate copy.
        found = &list.back();
        // An override without a folder adds no sentence here; the fields set below add their own.
        if (!made.folder.empty())
          out.changes.push_back(from_resolver ? "defined application " + q(id) + " (the one REZ found) in " +
                                                    folder_label(made.folder) + " (" + store_word + ")"
                                              : "added application " + q(id) + " in " + folder_label(made.folder) +
                                                    " (" + store_word + ")");
      }
      App& a = *found;
      if (p.folder) {
        const std::string f = clean_rel_path(*p.folder);
        // A new application already has this folder, so it gets no second sentence saying it
        // moved.
        if (f != a.folder) {
          a.folder = f;
          out.changes.push_back(q(id) + " now lives in " + folder_label(f));
        }
      }
      if (p.label) {
        a.label = std::string(text::trim(*p.label));
        out.changes.push_back(q(id) + " is labelled " + q(a.label));
      }
      if (p.kind) {
        // Blank text removes the kind, while an absent key leaves it as it was.
        if (text::trim(*p.kind).empty()) {
          a.kind.reset();
          out.changes.push_back(q(id) + " has no kind any more");
        } else {
          a.kind = *p.kind;
          out.changes.push_back(q(id) + " is of kind " + *p.kind);
        }
      }
      if (p.command) {
        // set has already made sure that ref came with the command, so it is either null, which
        // erases the entry, or a value that can be read.
        if (p.ref.is_clear()) {
          a.commands.erase(*p.command);
          out.changes.push_back(q(id) + " " + *p.command + " cleared");
        } else {
          a.commands[*p.command] = p.ref.value();
          out.changes.push_back(q(id) + " " + *p.command + " runs " + ref_display(p.ref.value()) + " (" +
                                std::string(ref_kind(p.ref.value())) + ")");
        }
        // Marks live in this machine's part even when the command goes into the shared file. The
        // key joins the two names, as in menu.lint, and clearing a command is marked as well.
        local.marks[id + "." + *p.command] = new_mark(how);
      }
      if (p.preview_url) {
        const std::string url(text::trim(*p.preview_url));
        if (url.empty()) a.preview.url.reset();
        else a.preview.url = url;
        out.changes.push_back(q(id) + " previews at " + *p.preview_url);
      }
      if (p.preview_command.given()) {
        if (p.preview_command.is_clear()) a.preview.command.reset();
        else a.preview.command = p.preview_command.value();
        out.changes.push_back(q(id) + " preview runs " +
                              (p.preview_command.is_set() ? ref_display(p.preview_command.value())
                                                          : std::string("what REZ detects")));
      }
      if (p.deploy) {
        // Each name must be one of the project's own deploy targets, and one unknown name refuses
        // the whole patch. An empty list passes and leaves the application with no deploy target.
        std::vector<std::string> names;
        if (doc.meta.deploy)
          for (const auto& t : doc.meta.deploy->targets) names.push_back(t.name);
        for (const auto& d : *p.deploy)
          if (std::find(names.begin(), names.end(), d) == names.end())
            return fail(q(d) + " is not one of this project's deploy targets (" + joined(names, "it has none yet") +
                        ") — add it in Ship ▸ Deployments first");
        a.deploy = *p.deploy;
        out.changes.push_back(q(id) + " deploys through " + joined(*p.deploy, "nothing"));
      }
      if (p.scan) {
        // Pairs each list in the patch with the list it replaces, so one loop serves all three. A
        // further scan list needs a row here.
        const std::pair<const char*, std::pair<const std::optional<std::vector<std::string>>*, std::vector<std::string>*>>
            lists[] = {{"features", {&p.scan->features, &a.scan.features}},
                       {"graph", {&p.scan->graph, &a.scan.graph}},
                       {"components", {&p.scan->components, &a.scan.components}}};
        for (const auto& [name, slots] : lists) {
          if (!*slots.first) continue;
          std::vector<std::string> cleaned;
          for (const auto& e : **slots.first) {
            std::string c = clean_rel_path(e);
            // Compared after cleaning, so two spellings of one folder are kept once, at the place
            // of the first.
            if (std::find(cleaned.begin(), cleaned.end(), c) == cleaned.end()) cleaned.push_back(std::move(c));
          }
          *slots.second = cleaned;
          // An empty list is a valid choice that drops the application's listed folders.
          if (cleaned.empty()) {
            out.changes.push_back(q(id) + " " + name + " reads its own folder");
          } else {
            std::vector<std::string> labels;
            for (const auto& c : cleaned) labels.push_back(folder_label(c));
            out.changes.push_back(q(id) + " " + name + " reads " + joined(labels, ""));
          }
        }
      }
      // Checks the finished application rather than each field, so the fields are judged together.
      // The last argument tells the check whether the entry belongs to this machine's part.
      if (auto st = check_app(a, "app " + q(id), !in_file); !st) return std::unexpected(st.error());
      local.marks[id] = new_mark(how);
    }
  }

  if (p.current) {
    const std::string cur(text::trim(*p.current));
    if (!cur.empty()) {
      // Looks in the edited lists, so an application added by this same patch can be made current
      // at once.
      bool known = has_app(file.apps, cur) || has_app(local.apps, cur);
      // With no application defined in either place, one the resolver finds by itself may still be
      // chosen. As soon as one is defined, only defined ids count.
      if (!known && file.apps.empty() && local.apps.empty())
        known = resolve::resolve_targets(doc.meta, root).find(cur) != nullptr;
      if (!known) return fail("there is no application " + q(cur) + " to make current — add it first (app, folder)");
      local.current = cur;
      out.changes.push_back("the current application is " + q(cur));
      local.marks["current"] = new_mark(how);
    } else {
      local.current.reset();
      out.changes.push_back("the current application is no longer chosen");
    }
  }
  if (p.card) {
    // The answer itself, later or confirmed, is stored in the mark.
    local.marks["_card"] = new_mark(*p.card);
    out.changes.push_back(*p.card == "confirmed" ? "the proposed targets were confirmed"
                                                 : "the targets card was put off (not asked again)");
  }
  // The last check before anything is written, so a refusal here still leaves the file alone.
  if (auto st = check_own_targets(local); !st) return std::unexpected(st.error());
  // A patch that only sets the current application or the card does not rewrite the shared file,
  // even though file is the default store.
  if (in_file && changing_app) {
    auto wrote = save(root.folder, file);
    if (!wrote) return std::unexpected(wrote.error());
    out.wrote = *wrote;
  }
  // An empty part is dropped, so the document does not carry a targets entry with nothing in it.
  doc.meta.targets = is_empty(local) ? std::nullopt : std::optional<Local>(std::move(local));
  return out;
}

}  // namespace

Result<SetResult> set(const fs::path& projects_root, std::string_view id, const resolve::Root& root, const Patch& p) {
  // The checks down to the lock need only the patch, so a malformed one is refused without waiting
  // for the lock or loading the project.
  const std::string store = p.store.value_or("file");
  if (store != "file" && store != "project")
    return fail("store " + q(store) +
                " is not one of file (.rez/targets.json, shared with the team) or project (this machine only)");
  if (!app_change(p) && !p.current && !p.card)
    return fail("nothing to change — name an app with folder, label, kind, command and ref, preview, deploy or scan, "
                "or choose current");
  if (p.card && *p.card != "later" && *p.card != "confirmed")
    return fail("card " + q(*p.card) +
                " is not one of confirmed (the proposal was taken) or later (asked once; not asked again)");
  // Both or neither must be present. A null ref counts as given, which is how a command is
  // cleared.
  if (p.command.has_value() != p.ref.given())
    return fail("command and ref go together: name the command (lint) and what it runs (ref: {script} | {file, "
                "entry} | {command, cwd}, or null to clear)");
  if (p.command && !is_command_name(*p.command))
    return fail(q(*p.command) + " is not a command REZ runs — one of " + command_names_joined());

  auto lock = take_lock(projects_root, id);
  if (!lock) return std::unexpected(lock.error());
  // Kept outside the edit so that, when the save fails, the code below can tell whether the
  // targets file had already been written.
  std::optional<Applied> applied;
  auto saved = project::edit_maybe(projects_root, id, "target_set", [&](project::Project& doc) -> Result<project::Edit> {
    auto a = apply(doc, root, p);
    if (!a) return std::unexpected(a.error());
    applied = std::move(*a);
    // The true asks for the document to be saved, even if only the file changed, because the marks
    // belong to the document.
    return project::Edit{json::Value(), true, false};
  });
  if (!saved) {
    // The file is already on disk here, so the message says so instead of claiming that nothing
    // changed. Setting the same change again brings the two parts together.
    if (applied && applied->wrote)
      return fail(applied->wrote->string() + " was written, but this machine's part (who set it, the current "
                  "application) was not saved: " + saved.error().message + " — set it again");
    return std::unexpected(saved.error());
  }
  const std::string by = change_author();
  std::vector<json::Value> entries;
  // One entry for each sentence, so a patch that sets a label and a kind is logged as two changes.
  for (const auto& c : applied->changes)
    entries.push_back(json::Object{{"change", c}, {"by", by}, {"store", store}});
  if (auto st = journal(projects_root, id, "target_set", entries); !st) return std::unexpected(st.error());
  return SetResult{std::move(applied->changes), applied->wrote};
}

Result<fs::path> write_whole(const fs::path& projects_root, std::string_view id, const fs::path& repository,
                             const TargetsFile& file) {
  auto lock = take_lock(projects_root, id);
  if (!lock) return std::unexpected(lock.error());
  std::optional<fs::path> wrote;
  auto saved = project::edit_maybe(projects_root, id, "target_set", [&](project::Project& doc) -> Result<project::Edit> {
    // A failed write returns before the document is touched. Once it succeeds, wrote holds the
    // path for the answer below.
    auto w = save(repository, file);
    if (!w) return std::unexpected(w.error());
    wrote = *w;
    Local local = doc.meta.targets.value_or(Local{});
    const std::string how = actor_how();
    // Marks are added to those already there, so marks for ids that the new file does not name
    // remain.
    for (const App& a : file.apps) local.marks[a.id] = new_mark(how);
    local.marks["_card"] = new_mark("confirmed");
    doc.meta.targets = std::move(local);
    return project::Edit{json::Value(), true, false};
  });
  if (!saved) return std::unexpected(saved.error());
  const std::string change = std::string(kFileRel) + " written whole: " + std::to_string(file.apps.size()) + " applications";
  if (auto st = journal(projects_root, id, "target_set",
                        {json::Object{{"change", change}, {"by", change_author()}, {"store", "file"}}});
      !st)
    return std::unexpected(st.error());
  return *wrote;
}

Result<std::vector<std::string>> migrate(const fs::path& projects_root, std::string_view id) {
  // This id is answered with no changes before any lock is taken.
  if (id == "__settings__") return std::vector<std::string>{};
  auto lock = take_lock(projects_root, id);
  if (!lock) return std::unexpected(lock.error());
  std::vector<std::string> changes, kept;
  auto done = project::edit_maybe(projects_root, id, "targets_migrate", [&](project::Project& doc) -> Result<project::Edit> {
    Local local = doc.meta.targets.value_or(Local{});
    // The record written at the end of an earlier run stops a second one, and false leaves the
    // document unsaved.
    if (local.migrated) return project::Edit{json::Value(), false, false};
    const project::Meta& m = doc.meta;
    auto repo = resolve::project_repo_path(m.repo, m.working_dir, m.id);
    // Without a repository nothing is saved: the move runs again later.
    if (!repo) return project::Edit{json::Value(), false, false};
    const fs::path repository(*repo);
    const TargetsLoad loaded = load_file(repository);
    if (m.app_dir && !text::trim(*m.app_dir).empty()) {
      const std::string& app_dir = *m.app_dir;
      std::error_code ec;
      // Resolves symbolic links on both sides, so two routes to one folder compare as equal. A
      // path that cannot be resolved is used as it was written.
      fs::path ad = fs::canonical(fs::path(std::string(text::trim(app_dir))), ec);
      if (ec) ad = fs::path(std::string(text::trim(app_dir)));
      fs::path rp = fs::canonical(repository, ec);
      if (ec) rp = repository;
      const fs::path rel = ad.lexically_relative(rp);
      const std::string rel_text = rel.generic_string();
      // With the repository at /r/a, the folder /r/a/web gives web and /r/b gives ../b, which is
      // outside. The slash in the test keeps a folder named ..web inside. An empty result means
      // that no relative path exists.
      if (rel.empty() || rel_text == ".." || rel_text.starts_with("../")) {
        changes.push_back("appDir " + app_dir +
                          " is outside the repository, so it stays the preview's folder and no application was made from it");
      } else if (const std::string folder = clean_rel_path(rel_text); folder == ".") {
        changes.push_back("appDir " + app_dir + " is the repository's root, which is already the project's application");
      } else {
        std::optional<std::string> app_id;
        // An application already defined for this folder is reused, the shared file's before this
        // machine's, and the first match stays.
        for (const App& a : loaded.targets.apps)
          if (!app_id && clean_rel_path(a.folder) == folder) app_id = a.id;
        for (const App& a : local.apps)
          if (!app_id && clean_rel_path(a.folder) == folder) app_id = a.id;
        if (!app_id) {
          const std::string base = resolve::app_id_for_folder(folder);
          std::string candidate = base;
          // Counts up until neither list holds the id. If web is taken the next try is web-2, then
          // web-3.
          for (int n = 2; has_app(loaded.targets.apps, candidate) || has_app(local.apps, candidate); ++n)
            candidate = base + "-" + std::to_string(n);
          App made;
          made.id = candidate;
          made.folder = folder;
          // The new application goes into this machine's part, so the migration does not write the
          // shared file.
          local.apps.push_back(made);
          app_id = candidate;
        }
        local.current = *app_id;
        local.marks["current"] = Mark{"migration", time::now_rfc3339(), "migrated"};
        changes.push_back("appDir " + app_dir + " became the current application '" + *app_id + "' (" + folder +
                          "); appDir itself stays, as the preview still reads it");
      }
    }
    // The project document keeps no custom checks yet, so no check command
    // is turned into a run-script id here.
    std::error_code ec;
    // The error code form keeps a folder that cannot be read from throwing; it then counts as
    // having no such document.
    if (fs::is_regular_file(repository / ".rez" / "pipeline.yaml", ec)) {
      const std::string pipeline = ".rez/pipeline.yaml";
      // Keeps the path from being listed twice.
      if (std::find(local.hand_written.begin(), local.hand_written.end(), pipeline) == local.hand_written.end())
        local.hand_written.push_back(pipeline);
      changes.push_back("the pipeline's lines in " + pipeline + " stay as written, marked hand-written");
    }
    // Recorded even when no sentence was gathered, since this record is what ends the migration
    // for good.
    local.migrated = Migrated{time::now_rfc3339(), changes, kept};
    doc.meta.targets = std::move(local);
    return project::Edit{json::Value(), true, false};
  });
  if (!done) return std::unexpected(done.error());
  // Runs after the save, so the log names no change that was lost. When the edit stopped early the
  // list is empty and nothing is logged.
  for (const auto& c : changes) {
    logs::info_with_details("targets", std::string(id) + ": " + c);
    if (auto st = changelog::append(projects_root, id, "targets_migrate", json::Object{{"change", c}}); !st)
      return std::unexpected(st.error());
  }
  for (const auto& k : kept) logs::info_with_details("targets", std::string(id) + ": kept: " + k);
  return changes;
}

}  // namespace rez::targets
