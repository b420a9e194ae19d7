/*
 * Builds a pipeline document from the applications and targets a project has resolved. One
 * application is the main one and fills the checks and build stages, the versioning paths and the
 * artifacts; the others become entries of the apps list. A command is found by step_command, which
 * asks target_line first and may fall back to a package manager script, and steps left out for a
 * reason are explained in the notes. merge_generated then lays such a document over an existing
 * one.
 */
#include "pipeline/templates/from_targets.hpp"

#include <algorithm>

#include "files/run_scripts/discover.hpp"
#include "pipeline/templates/templates.hpp"
#include "project/pipeline_detect/pipeline_detect.hpp"
#include "project/targets/commands.hpp"

namespace rez::pipeline_templates {

namespace fs = std::filesystem;
using namespace rez::pipeline;

namespace {

// An empty folder means the repository root, written "." so that join_dir and line_in_folder can
// compare against one spelling.
std::string folder_of(const resolve::ResolvedApp& a) { return a.app.folder.empty() ? "." : a.app.folder; }

// The repository-relative form of an absolute folder ("." for the root).
std::string relative_to(const fs::path& root, const fs::path& folder) {
  // Purely textual, without disk access or link resolution: root /w/shop and folder
  // /w/shop/apps/web give "apps/web", and two equal paths give ".".
  const fs::path rel = folder.lexically_normal().lexically_relative(root.lexically_normal());
  const std::string s = rel.generic_string();
  return s.empty() ? "." : s;
}

// The detection of an application's folder; a folder with a package.json
// but no lock file takes the repository's package manager when a lock file
// backs it there.
pipeline_detect::Detected detect_app(const fs::path& root, const resolve::ResolvedApp& a) {
  pipeline_detect::Detected d = pipeline_detect::detect(a.dir.empty() ? root : a.dir);
  if (!d.locked && d.app) {
    const pipeline_detect::Detected top = pipeline_detect::detect(root);
    if (top.locked && top.package_manager) {
      // Both fields are taken over together, so the install lines and script lines built later
      // agree on one package manager.
      d.package_manager = top.package_manager;
      d.locked = true;
    }
  }
  return d;
}

// The command of a step: the target chosen for it, else the package
// manager's script of that name in the application's folder.
std::optional<std::string> step_command(const resolve::ResolvedTargets& t, const resolve::ResolvedApp& a,
                                        const pipeline_detect::Detected& d, std::string_view step,
                                        std::vector<std::string>& notes) {
  // A chosen target is final: when it cannot be used, the step is left out and no package manager
  // script takes its place.
  if (a.app.commands.contains(std::string(step))) return target_line(t, a, step, notes);
  // Nothing chosen: the one candidate the folder offers; several are the
  // person's choice (a note says so); with none, the package manager's.
  const std::size_t noted = notes.size();
  if (auto line = target_line(t, a, step, notes)) return line;
  // A new note means target_line found something and turned it down, for example a production
  // step. Falling back to a script here could bring that step back in, so the step ends.
  if (notes.size() != noted) return std::nullopt;
  if (d.package_manager && std::find(d.scripts.begin(), d.scripts.end(), step) != d.scripts.end())
    return pipeline_detect::run_script_line(*d.package_manager, step);
  return std::nullopt;
}

// Takes the list by value, so the caller's install lines stay usable for the next stage.
std::vector<std::string> joined(std::vector<std::string> a, const std::optional<std::string>& b) {
  if (b) a.push_back(*b);
  return a;
}

}  // namespace

std::string join_dir(std::string_view folder, std::string_view path) {
  if (folder == ".") return std::string(path);
  return std::string(folder) + "/" + std::string(path);
}

// Assumes the job already stands in app_folder. With "apps/web" as that folder, work in
// "apps/web/src" becomes a cd to "src", and work in "apps/api" goes through the workspace root.
// The parentheses make a subshell, so the cd does not carry over to the next line.
std::string line_in_folder(std::string_view app_folder, std::string_view work_folder, std::string_view command) {
  if (work_folder == app_folder) return std::string(command);
  if (app_folder == ".") return "(cd \"" + std::string(work_folder) + "\" && " + std::string(command) + ")";
  // The closing slash keeps "apps/web2" from passing as a folder inside "apps/web".
  const std::string prefix = std::string(app_folder) + "/";
  if (work_folder.starts_with(prefix))
    return "(cd \"" + std::string(work_folder.substr(prefix.size())) + "\" && " + std::string(command) + ")";
  return "(cd \"$GITHUB_WORKSPACE/" + std::string(work_folder) + "\" && " + std::string(command) + ")";
}

std::optional<std::string> target_line(const resolve::ResolvedTargets& t, const resolve::ResolvedApp& app,
                                       std::string_view kind, std::vector<std::string>& warnings) {
  const auto chosen = app.app.commands.find(std::string(kind));
  // Starts as an error because a value is needed; the branches below either assign it or return.
  Result<run_scripts::RunScript> script = std::unexpected(Error{""});
  if (chosen != app.app.commands.end()) {
    script = targets::build_script(t, app, kind, chosen->second);
  } else {
    // Nothing chosen: the candidates the folder offers, taken only when
    // there is one.
    auto found = targets::detected_command(t, app, kind);
    if (found.candidates > 1) {
      warnings.push_back(app.app.id + ": " + std::string(kind) + " has " + std::to_string(found.candidates) +
                         " candidates and none is chosen, so it is not in the pipeline — choose one in Project "
                         "settings ▸ Targets");
      return std::nullopt;
    }
    // Returns without a warning on purpose of the contract with step_command, which reads silence
    // as leave to try the package manager's script.
    if (!found.script) return std::nullopt;
    script = std::move(*found.script);
  }
  if (!script) {
    warnings.push_back(app.app.id + ": " + script.error().message);
    return std::nullopt;
  }
  // Resolved, but with nothing to run: the script's own reason is reported when it has one.
  if (script->argv.empty()) {
    warnings.push_back(app.app.id + ": " + script->unavailable.value_or("the " + std::string(kind) + " target does not resolve"));
    return std::nullopt;
  }
  if (run_scripts::guarded_refusal(*script)) {
    warnings.push_back(app.app.id + ": the " + std::string(kind) + " target '" + script->display +
                       "' is a production step, so it is not in the pipeline — a person starts it");
    return std::nullopt;
  }
  // A script without a working directory of its own runs in the application's folder.
  return line_in_folder(folder_of(app), relative_to(t.root, script->cwd.value_or(app.dir.string())), script->display);
}

std::optional<FromTargets> from_targets(const resolve::ResolvedTargets& t, std::optional<Kind> kind,
                                        const std::optional<std::string>& name) {
  std::vector<const resolve::ResolvedApp*> apps;
  for (const resolve::ResolvedApp& a : t.apps)
    if (a.from != "implicit") apps.push_back(&a);
  // Without a declared application there is nothing to build from, and the caller gets no
  // document.
  if (apps.empty()) return std::nullopt;
  FromTargets out;
  if (apps.size() >= 2) {
    if (t.current) {
      // Brings the current application to the front and keeps the order of the rest: web, api,
      // admin with api current becomes api, web, admin. Without a current one, the first listed is
      // used and the warning says so.
      std::stable_partition(apps.begin(), apps.end(), [&](const resolve::ResolvedApp* a) { return a->app.id == *t.current; });
    } else {
      out.warning = "this project has " + std::to_string(apps.size()) +
                    " applications and none is chosen: choose the one whose release and hosting this pipeline carries";
    }
  }
  const resolve::ResolvedApp& main = *apps.front();
  const pipeline_detect::Detected d = detect_app(t.root, main);
  // The caller's choice wins over the detected kind, and library is the last resort. The name
  // below follows the same pattern, ending with the application's id.
  const Kind chosen_kind = kind ? *kind : d.kind ? kind_of(*d.kind) : Kind::library;
  const std::string app = name ? *name : d.app ? *d.app : app_job_name(main.app.id);
  PipelineSpec spec = starting_document(chosen_kind, app, d);
  const std::vector<std::string> install = d.package_manager ? pipeline_detect::install_lines(d) : std::vector<std::string>{};
  std::vector<std::string> checks = install;
  for (std::string_view step : {"typecheck", "lint", "test"})
    if (auto line = step_command(t, main, d, step, out.notes)) checks.push_back(*line);
  spec.stages.checks.run = checks;
  const std::string folder = folder_of(main);
  for (Stage* st : {&spec.stages.checks, &spec.stages.build, &spec.stages.tests})
    st->working_directory = folder == "." ? std::nullopt : std::optional<std::string>(folder);
  // Other kinds keep the build lines of the starting document unless a build target was chosen.
  // When no command is found, the stage is switched off.
  if (chosen_kind == Kind::worker_web || main.app.commands.contains("build")) {
    const std::optional<std::string> build = step_command(t, main, d, "build", out.notes);
    spec.stages.build.run = joined(install, build);
    if (!build) spec.stages.build.enabled = false;
  }
  for (std::string& glob : spec.stages.build.artifacts) glob = join_dir(folder, glob);
  auto& v = spec.versioning;
  if (v.source) v.source->file = join_dir(folder, v.source->file);
  for (auto* list : {&v.also, &v.version_code})
    for (VersionRef& r : *list) r.file = join_dir(folder, r.file);
  out.app_names.push_back(main.app.id);
  for (std::size_t i = 1; i < apps.size(); ++i) {
    const resolve::ResolvedApp& other = *apps[i];
    const pipeline_detect::Detected od = detect_app(t.root, other);
    const std::vector<std::string> other_install =
        od.package_manager ? pipeline_detect::install_lines(od) : std::vector<std::string>{};
    std::vector<std::string> other_checks;
    for (std::string_view step : {"typecheck", "lint", "test"})
      if (auto line = step_command(t, other, od, step, out.notes)) other_checks.push_back(*line);
    const std::optional<std::string> other_build = step_command(t, other, od, "build", out.notes);
    AppJobs jobs;
    jobs.id = app_job_name(other.app.id);
    jobs.folder = folder_of(other);
    // Install lines are added only when a check follows them, so an application without checks
    // gets an empty list instead of a job that merely installs.
    if (!other_checks.empty()) {
      jobs.checks = other_install;
      jobs.checks.insert(jobs.checks.end(), other_checks.begin(), other_checks.end());
    }
    if (other_build) jobs.build = joined(other_install, other_build);
    spec.apps.push_back(std::move(jobs));
    // Holds the plain id, in the same order as the jobs and with the main application first, while
    // jobs.id has gone through app_job_name.
    out.app_names.push_back(other.app.id);
  }
  out.spec = std::move(spec);
  return out;
}

// Starts from the existing document and replaces just the parts that follow from the targets.
// Enabled flags, runners, the tests stage's own commands, versioning, release, publish and
// channels stay as they were. A field added to the generated part has to be copied here too, or it
// is lost in the merge.
PipelineSpec merge_generated(const PipelineSpec& existing, const PipelineSpec& generated) {
  PipelineSpec out = existing;
  out.stages.checks.run = generated.stages.checks.run;
  out.stages.checks.working_directory = generated.stages.checks.working_directory;
  out.stages.build.run = generated.stages.build.run;
  out.stages.build.artifacts = generated.stages.build.artifacts;
  out.stages.build.working_directory = generated.stages.build.working_directory;
  out.stages.tests.working_directory = generated.stages.tests.working_directory;
  out.apps = generated.apps;
  return out;
}

}  // namespace rez::pipeline_templates
