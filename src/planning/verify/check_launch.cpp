/*
 * Turns a check declared in a project's process into the one run script that will be launched for
 * it. A check is first looked up by id, then its script text is tried as a command word of the
 * current target, and failing that it is matched against the scripts found in the checkout
 * together with the apps' own commands. Matching goes from exact id to name to kind, and more than
 * one match is an error, never a silent choice. Failures come back as messages that tell the user
 * what to change.
 */
#include "planning/verify/check_launch.hpp"

#include <algorithm>

#include "base/text/text.hpp"
#include "files/run_scripts/discover.hpp"
#include "project/targets/commands.hpp"
#include "repo/resolve/targets.hpp"

namespace rez::checks {

namespace fs = std::filesystem;
using run_scripts::RunScript;

namespace {

std::string launch_joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

// Trimmed in one place, so a script of blanks alone counts as empty wherever it is read.
std::string launch_script_text(const project::CheckSpec& c) { return std::string(text::trim(c.script)); }

resolve::ResolvedTargets launch_targets(const project::Meta& meta, const fs::path& checkout) {
  return resolve::resolve_targets(meta, resolve::Root{checkout, "repository"});
}

}  // namespace

// A project without a process is treated like one with no checks: the error then lists "(none)" as
// declared.
Result<project::CheckSpec> check_by_id(const project::Project& project, std::string_view id) {
  const auto& process = project.process;
  if (process)
    if (auto it = process->checks.find(std::string(id)); it != process->checks.end()) return it->second;
  std::vector<std::string> ids;
  if (process)
    for (const auto& [k, v] : process->checks) ids.push_back(k);
  const std::string declared = ids.empty() ? std::string("(none)") : launch_joined(ids, ", ");
  return fail("no check '" + std::string(id) + "' in this project's process — declared: " + declared +
              ". Add one with PATCH /api/projects/:id/process {checks: {" + std::string(id) +
              ": {script: <run-script id>}}}");
}

std::string script_or_default(const project::CheckSpec& check, const project::Project&) {
  std::string s = launch_script_text(check);
  return s.empty() ? std::string("test") : s;
}

// The check's own kind wins; an empty string counts as not set and falls back to the script's.
std::string run_kind(const project::CheckSpec& check, const RunScript& script) {
  if (check.kind && !check.kind->empty()) return *check.kind;
  return script.kind;
}

// A command that cannot be built is still listed, carrying its error, so that a check pointing at
// it can be told why and not merely that nothing matches.
std::vector<RunScript> runnable_scripts(const project::Meta& meta, const fs::path& checkout) {
  std::vector<RunScript> out = run_scripts::discover_with_limit(checkout).scripts;
  const auto t = launch_targets(meta, checkout);
  for (const auto& app : t.apps)
    for (const auto& [kind, ref] : app.app.commands) {
      if (auto s = targets::build_script(t, app, kind, ref)) out.push_back(std::move(*s));
      else out.push_back(targets::unresolved_script(app, kind, app.dir.string(), s.error().message));
    }
  return out;
}

// A full id settles the matter at once. Otherwise scripts are matched by name, and by kind only
// when no name fits. The result keeps the name and kind that were tried, because resolve_script
// puts them in its messages.
Pick pick_script(const std::vector<RunScript>& scripts, const project::CheckSpec& check) {
  const std::string s = launch_script_text(check);
  Pick p;
  for (const auto& r : scripts)
    if (r.id == s) {
      p.kind = Pick::Kind::Found;
      p.scripts = {r};
      return p;
    }
  std::optional<std::string> source;
  // The text before the first colon limits both searches to that source: "a:lint" considers only
  // scripts whose source is "a". Without a colon, scripts from every source compete.
  if (s.find(':') != std::string::npos) source = s.substr(0, s.find(':'));
  p.name = run_scripts::name_of_id(s);
  auto narrowed = [&](auto keep) {
    std::vector<RunScript> v;
    for (const auto& r : scripts)
      if ((!source || r.source == *source) && keep(r)) v.push_back(r);
    return v;
  };
  auto by_name = narrowed([&](const RunScript& r) { return run_scripts::name_of_id(r.id) == p.name; });
  // Called only with a non-empty list, so anything other than one match means several.
  auto settle = [&](std::vector<RunScript> v, std::string description) {
    p.kind = v.size() == 1 ? Pick::Kind::Found : Pick::Kind::Several;
    p.scripts = std::move(v);
    p.description = std::move(description);
    return p;
  };
  // Several matches by name end the search too; kind is not used to break the tie.
  if (!by_name.empty()) return settle(std::move(by_name), "named '" + p.name + "'");
  // The kind set on the check comes first, else it is derived from the name.
  p.wanted_kind = check.kind && !check.kind->empty() ? *check.kind : run_scripts::kind_of_name(p.name);
  auto by_kind = narrowed([&](const RunScript& r) { return r.kind == p.wanted_kind; });
  if (!by_kind.empty()) return settle(std::move(by_kind), "of kind '" + p.wanted_kind + "'");
  p.kind = Pick::Kind::None;
  return p;
}

Result<RunScript> resolve_script(const std::vector<RunScript>& scripts, std::string_view check_id,
                                 const project::CheckSpec& check) {
  Pick p = pick_script(scripts, check);
  if (p.kind == Pick::Kind::Found) return p.scripts.front();
  const std::string id(check_id);
  if (p.kind == Pick::Kind::Several) {
    std::vector<std::string> ids;
    for (const auto& s : p.scripts) ids.push_back(s.id);
    // The candidates' full ids are listed because an exact id is the one form that cannot be
    // ambiguous.
    return fail("check '" + id + "' names run script '" + launch_script_text(check) + "', and this repository has " +
                std::to_string(p.scripts.size()) + " " + p.description + " — point the check at one full id: " +
                launch_joined(ids, ", "));
  }
  return fail("check '" + id + "' has no script — nothing is named '" + p.name + "' and nothing is of kind '" +
              p.wanted_kind + "'; add one to package.json or .rez/run.json, or point the check at another");
}

Result<RunScript> resolve_command(std::string_view check_id, const project::CheckSpec& check,
                                  const project::Meta& meta, const fs::path& checkout) {
  const std::string id(check_id);
  const std::string script = launch_script_text(check);
  const auto t = launch_targets(meta, checkout);
  // A command word of the current target.
  if (auto through = targets::check_script(t, script)) {
    // Tested before the guard, so a target that cannot run reports its own reason.
    if (through->script.unavailable) return fail("check '" + id + "': " + *through->script.unavailable);
    if (auto no = run_scripts::guarded_refusal(through->script))
      return fail("check '" + id + "' runs the " + through->kind + " target '" + through->script.display + "', which " +
                  *no);
    return through->script;
  }
  // A run script: the whole list, or the current target's own when a bare
  // name is ambiguous across the repository.
  const auto all = runnable_scripts(meta, checkout);
  std::vector<RunScript> list = all;
  // A text with a colon already names its source and is never narrowed. For a bare name, the
  // current app's scripts replace the list as soon as they hold any match. If "lint" fits three
  // apps and one script is the current app's, that one is picked; if several are, the error lists
  // just those.
  if (script.find(':') == std::string::npos && pick_script(all, check).kind != Pick::Kind::Found) {
    const resolve::ResolvedApp* cur = t.current ? t.find(*t.current) : nullptr;
    if (cur && cur->from != "implicit")
      if (auto mine = targets::scripts_of_current_app(t, all); mine && !mine->empty() &&
                                                                pick_script(*mine, check).kind != Pick::Kind::None)
        list = std::move(*mine);
  }
  auto picked = resolve_script(list, id, check);
  if (!picked) return std::unexpected(picked.error());
  // Refused before any launch is built.
  if (auto no = run_scripts::guarded_refusal(*picked))
    return fail("check '" + id + "' names run script '" + picked->id + "', which " + *no);
  // Looks the id up in the full list, since the one picked from may have been narrowed to the
  // current app.
  auto launch = run_scripts::build_launch(all, checkout, picked->id);
  if (!launch)
    return fail("check '" + id + "' names run script '" + script + "', which this repository cannot run right now (" +
                launch.error().message +
                ") — GET /api/projects/:id/run-scripts lists the scripts it has; declare one in .rez/run.json or point "
                "the check at another");
  return std::move(*launch);
}

}  // namespace rez::checks
