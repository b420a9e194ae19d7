/*
 * Turns an application's commands into scripts that can be run. A command that was set is built
 * from one of three kinds of reference, and check_script falls back to detection in the repository
 * when the current application has none set. An absent answer means that this code has nothing to
 * offer for the request, while a script carrying an explanation in unavailable means that the
 * application was recognised but its command cannot run. The same current application also narrows
 * a list of scripts to those in its folder.
 */
#include "project/targets/commands.hpp"

#include <system_error>

#include "base/text/text.hpp"
#include "project/targets/detect.hpp"
#include "repo/project_commands/file_entry.hpp"
#include "repo/targets_file/file.hpp"

namespace rez::targets {

namespace fs = std::filesystem;
using run_scripts::RunScript;

namespace {

// Runs of blanks give no empty words, so a line with two spaces between npm and test still gives
// two parts.
std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // Needed after the move, which leaves the string's content unspecified.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Null when no application is current, and also when the current id is not among the resolved
// ones.
const resolve::ResolvedApp* current_of(const resolve::ResolvedTargets& t) {
  return t.current ? t.find(*t.current) : nullptr;
}

// Gives web for /r/web under /r. Where no relative path exists the result is empty, and it is
// treated as the root.
std::string rel_of(const fs::path& p, const fs::path& root) {
  const std::string r = p.lexically_normal().lexically_relative(root.lexically_normal()).generic_string();
  return r.empty() ? "." : r;
}

}  // namespace

// Folds the accepted spellings into five kinds, so tsc gives typecheck and dev gives run. The
// match is exact in letter case once the blanks around the word are trimmed.
std::optional<std::string> command_kind(std::string_view word) {
  const std::string_view w = text::trim(word);
  if (w == "build" || w == "test" || w == "lint") return std::string(w);
  if (w == "typecheck" || w == "type-check" || w == "check-types" || w == "tsc") return std::string("typecheck");
  if (w == "run" || w == "dev") return std::string("run");
  return std::nullopt;
}

RunScript command_script(const resolve::ResolvedApp& app, std::string_view kind, const std::string& folder,
                         const std::string& line, std::vector<std::string> parts) {
  RunScript s;
  // Built from the application and the kind, as in target:menu:lint, so it stays the same when the
  // command behind it changes.
  s.id = "target:" + app.app.id + ":" + std::string(kind);
  s.source = "target";
  s.kind = std::string(kind);
  s.label = std::string(kind) + " of " + shown_label(app.app);
  s.cwd = folder;
  s.display = line;
  s.argv = std::move(parts);
  s.guarded = run_scripts::is_production_command(line);
  return s;
}

// Has no command line or arguments, so unavailable carries the reason to show in their place.
RunScript unresolved_script(const resolve::ResolvedApp& app, std::string_view kind, const std::string& folder,
                            std::string explanation) {
  RunScript s = command_script(app, kind, folder, "", {});
  s.guarded = false;
  s.unavailable = std::move(explanation);
  return s;
}

Result<RunScript> build_script(const resolve::ResolvedTargets& t, const resolve::ResolvedApp& app,
                               std::string_view kind, const CommandRef& ref) {
  if (const auto* s = std::get_if<ScriptRef>(&ref)) {
    for (const auto& d : discover_with_limit(t.root, 2000))
      if (d.id == s->script) {
        // Runs in the folder where the script was found, which need not be the application's own.
        // The shell flag and environment are copied afterwards because command_script does not set
        // them.
        RunScript out = command_script(app, kind, resolve::join_unless_dot(t.root, clean_rel_path(d.folder)).string(),
                                       d.display, split_words(d.display));
        out.shell = d.shell;
        out.env = d.env;
        return out;
      }
    return fail(s->script + " is not in the repository any more (renamed or removed) — choose again");
  }
  if (const auto* f = std::get_if<FileRef>(&ref)) {
    // The runners read the file by name in its own folder.
    auto cmd = project_commands::file_entry_command(t.root, f->file, f->entry);
    if (!cmd) return std::unexpected(cmd.error());
    const fs::path folder = (t.root / f->file).parent_path();
    RunScript s = command_script(app, kind, folder.string(), ref_display(ref), std::move(cmd->argv));
    // Recognises a shell call by its shape, a program followed by -ec and one line.
    s.shell = s.argv.size() == 3 && s.argv[1] == "-ec";
    // Judged again on the entry, or on the file name when there is none, instead of on the display
    // text used by command_script.
    s.guarded = run_scripts::is_production_command(f->entry ? *f->entry : f->file);
    return s;
  }
  const auto& c = std::get<TypedRef>(ref);
  // A given folder counts from the repository's root; without one the command runs in the
  // application's folder.
  const std::string cwd = c.cwd ? resolve::join_unless_dot(t.root, clean_rel_path(*c.cwd)).string() : app.dir.string();
  return command_script(app, kind, cwd, c.command, split_words(c.command));
}

// An empty answer means that no run command is set, while an error means that one is set but could
// not be built.
Result<std::optional<RunScript>> run_script(const resolve::ResolvedTargets& t, const resolve::ResolvedApp& app) {
  auto it = app.app.commands.find("run");
  if (it == app.app.commands.end()) return std::optional<RunScript>();
  auto s = build_script(t, app, "run", it->second);
  if (!s) return std::unexpected(s.error());
  return std::optional<RunScript>(std::move(*s));
}

DetectedCommand detected_command(const resolve::ResolvedTargets& t, const resolve::ResolvedApp& app,
                                 std::string_view kind) {
  // The other applications' folders go along, so that detection can tell their commands from this
  // one's.
  std::vector<std::string> others;
  for (const auto& a : t.apps)
    if (a.app.id != app.app.id) others.push_back(a.app.folder);
  const auto scripts = scan_repository(t.root).scripts;
  const json::Array found = detect_commands(t.root, scripts, app.app.folder, others, kind);
  DetectedCommand out;
  out.candidates = found.size();
  // With none or several there is no single choice, so only the count is returned.
  if (found.size() != 1) return out;
  const json::Value* r = found.front().find("ref");
  if (!r) return out;
  const std::string k(kind);
  // Wraps the reference in a minimal application so that the ordinary reader can parse it. Only
  // the command is taken from the result; the id and folder are dropped.
  auto read = json::from_value<project::targets::App>(
      json::Value(json::Object{{"id", "x"}, {"folder", "."}, {"commands", json::Object{{k, *r}}}}));
  if (!read || !read->commands.contains(k)) return out;
  out.script = build_script(t, app, kind, read->commands.at(k));
  return out;
}

// Tries the set command first, then detection. The how field of the answer says which of the two
// it came from.
std::optional<CheckScript> check_script(const resolve::ResolvedTargets& t, std::string_view word) {
  const auto kind = command_kind(word);
  if (!kind) return std::nullopt;
  const resolve::ResolvedApp* app = current_of(t);
  if (!app) return std::nullopt;
  auto answer = [&](RunScript s, std::string how) {
    return CheckScript{std::move(s), app->app.id, shown_label(app->app), app->app.folder, *kind, std::move(how)};
  };
  if (auto it = app->app.commands.find(*kind); it != app->app.commands.end()) {
    auto s = build_script(t, *app, *kind, it->second);
    // A set command that cannot be built is still the answer, with its reason, and detection does
    // not quietly replace it.
    if (!s) return answer(unresolved_script(*app, *kind, app->dir.string(), s.error().message), "set");
    return answer(std::move(*s), "set");
  }
  // Comes after the set command, so an implicit application can still use one but gets no
  // detection.
  if (app->from == "implicit") return std::nullopt;
  auto found = detected_command(t, *app, *kind);
  if (found.candidates == 1) {
    if (!found.script || !*found.script) return std::nullopt;
    return answer(std::move(**found.script), "detected");
  }
  if (found.candidates == 0) {
    // Only an application that is neither implicit nor from a scope gets the explanation that a
    // command is missing.
    if (app->from == "scope") return std::nullopt;
    return answer(unresolved_script(*app, *kind, app->dir.string(),
                                    shown_label(app->app) + " has no " + *kind + " command in " + app->app.folder +
                                        " — choose a file or type one on the chip"),
                  "detected");
  }
  // Several candidates are left undecided, so no command is picked by guesswork.
  return std::nullopt;
}

bool folder_belongs(std::string_view script_folder, std::string_view folder, const std::vector<std::string>& others) {
  if (!resolve::folder_covers(folder, script_folder)) return false;
  for (const auto& o : others) {
    // An application with the same folder takes nothing away, so both keep the scripts there.
    if (o == "." || o == folder) continue;
    // The nested application wins: with apps and apps/web, a script in apps/web/src belongs to the
    // second, while one in apps/tools stays with the first.
    if (resolve::folder_covers(folder, o) && resolve::folder_covers(o, script_folder)) return false;
  }
  return true;
}

std::optional<std::vector<RunScript>> scripts_of_current_app(const resolve::ResolvedTargets& t,
                                                             const std::vector<RunScript>& scripts) {
  const resolve::ResolvedApp* app = current_of(t);
  if (!app || app->from == "implicit") return std::nullopt;
  std::vector<std::string> others;
  for (const auto& a : t.apps)
    if (a.app.id != app->app.id) others.push_back(a.app.folder);
  std::vector<RunScript> out;
  for (const auto& s : scripts)
    if (folder_belongs(rel_of(run_scripts::folder_of(s, t.root), t.root), app->app.folder, others)) out.push_back(s);
  // No match gives no answer rather than an empty list, so a caller can tell that there was
  // nothing to narrow to.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace rez::targets
