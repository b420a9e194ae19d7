/*
 * Builds the JSON view of a project's pipeline from its checkout, its document, its sessions file
 * and the Git server. build picks one of four shapes: no checkout, a document that does not load,
 * no document yet (with a proposal for one), or a configured pipeline with its stages, files and
 * version. Problems are reported as values inside the view, so build's callers have no error
 * result to handle. The Git part comes from a function that can be swapped at run time, kept in
 * one slot that a mutex guards.
 */
#include "pipeline/pipeline_routes/status.hpp"

#include <algorithm>
#include <mutex>
#include <string>

#include "repo/forgejo/ci.hpp"
#include "repo/forgejo/remotes.hpp"
#include "pipeline/spec/patch.hpp"
#include "pipeline/test_sessions/test_sessions.hpp"
#include "pipeline/spec/spec.hpp"
#include "pipeline/templates/from_targets.hpp"
#include "pipeline/templates/templates.hpp"
#include "pipeline/version/version.hpp"
#include "pipeline/workflows/files.hpp"
#include "project/pipeline_detect/pipeline_detect.hpp"
#include "repo/resolve/repo_report.hpp"
#include "repo/resolve/targets.hpp"

namespace rez::pipeline_status {

namespace fs = std::filesystem;

json::Value stage_label_objects(const std::vector<std::pair<std::string, std::string>>& pairs) {
  json::Array out;
  for (const auto& [stage, label] : pairs) out.push_back(json::Object{{"stage", stage}, {"label", label}});
  return out;
}
using namespace rez::pipeline;

namespace {

// A static inside a function is made on first use, and its creation is thread-safe, so the mutex
// is ready even for a call made while other statics are still being set up.
std::mutex& git_block_mutex() {
  static std::mutex m;
  return m;
}

// To be touched only while git_block_mutex is held. An empty slot means the forgejo default.
GitBlock& git_block_slot() {
  static GitBlock block;
  return block;
}

json::Value git_block(const std::optional<fs::path>& repo) {
  // The function is copied under the lock and called after the lock is released. A slow Git query
  // therefore holds up no other request, and a function that itself calls set_git_block does not
  // deadlock.
  GitBlock block;
  {
    std::lock_guard lock(git_block_mutex());
    block = git_block_slot();
  }
  return block ? block(repo) : forgejo::git_block(repo);
}

json::Value kinds() {
  json::Array out;
  for (const KindRow& row : kKinds) out.push_back(json::Object{{"id", row.id}, {"label", row.label}});
  return out;
}

// An absent value becomes null, so the key stays in the answer.
json::Value opt(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

json::Value lines(const std::vector<std::string>& items) {
  json::Array a;
  for (const std::string& s : items) a.emplace_back(s);
  return a;
}

// Gives one row for each entry of kStageTable, in that order. Both branches fill the same keys, so
// a client can read each row the same way.
json::Value stage_rows(const PipelineSpec& spec) {
  json::Array rows;
  for (const StageRow& row : kStageTable) {
    json::Object o{{"id", row.id}, {"label", row.label}, {"blurb", row.description},
                   {"enabled", pipeline_spec::stage_enabled(spec, row.id)}};
    // A stage without a plain Stage is shown as the manual test: "lines" counts its checklist
    // entries and "target" is set, while the command keys stay empty or null.
    if (const Stage* st = plain_stage(spec.stages, row.id)) {
      // Only these three stages show a working directory; for another plain stage the folder is
      // null even if one is set. Artifacts are likewise shown only for build.
      const bool has_folder = row.id == "checks" || row.id == "build" || row.id == "tests";
      o.push_back("runsOn", opt(st->runs_on));
      o.push_back("lines", st->run.size());
      o.push_back("run", lines(st->run));
      o.push_back("artifacts", row.id == "build" ? lines(st->artifacts) : json::Value(json::Array{}));
      o.push_back("folder", has_folder ? opt(st->working_directory) : json::Value());
      o.push_back("target", nullptr);
    } else {
      o.push_back("runsOn", nullptr);
      o.push_back("lines", spec.stages.manual_test.checklist.size());
      o.push_back("run", json::Array{});
      o.push_back("artifacts", json::Array{});
      o.push_back("folder", nullptr);
      o.push_back("target", std::string(target_id(spec.stages.manual_test.target)));
    }
    rows.push_back(std::move(o));
  }
  return rows;
}

// The stages that must run on this machine: on, with a runner label of its
// own; whether the repository's runners carry every such label (null when
// the server does not say), and the command that adds this machine as one.
json::Value host_jobs(const PipelineSpec& spec, const std::optional<fs::path>& repo) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::string_view id : {"checks", "build", "tests", "release", "publish"}) {
    // Each id in the list must have a plain stage, because the pointer is used without a check.
    const Stage& st = *plain_stage(spec.stages, id);
    if (!st.enabled || !st.runs_on) continue;
    // Only these three labels make a job count as one for this machine; a stage with another label
    // is left out.
    if (*st.runs_on != "host" && *st.runs_on != "android" && *st.runs_on != "browser") continue;
    pairs.emplace_back(std::string(id), *st.runs_on);
  }
  if (pairs.empty()) return json::Object{{"needed", false}};
  // The two are filled separately: the command needs a checkout linked to the server, and
  // "allowed" also needs the server to report its labels. What is not known stays null.
  json::Value allowed, command;
  if (repo)
    if (auto link = forgejo::preset_remote_check(*repo)) {
      command = "rez-os ci host add " + link->repo.owner + "/" + link->repo.name;
      if (auto labels = forgejo::runner_labels(*link); labels && *labels) {
        // An empty label list gives false. binary_search needs the labels sorted, so runner_labels
        // has to deliver them in order. If the stages need "host" and "android" and the runners
        // carry "browser" and "host", the missing "android" makes the result false.
        bool all = !(*labels)->empty();
        for (const auto& [stage, label] : pairs)
          all = all && std::binary_search((*labels)->begin(), (*labels)->end(), label);
        allowed = all;
      }
    }
  return json::Object{
      {"needed", true}, {"stages", stage_label_objects(pairs)}, {"allowed", std::move(allowed)}, {"command", std::move(command)}};
}

// The sessions still waiting for a verdict; a file that does not read
// counts none (the sessions routes name its fault).
std::uint64_t open_sessions(const fs::path& root, const std::string& project_id) {
  std::uint64_t n = 0;
  if (auto file = test_sessions::load_all(root, project_id))
    for (const auto& s : file->sessions) n += s.status == "open" ? 1 : 0;
  return n;
}

// What the project's applications would make of the pipeline: {spec,
// apps, notes, problem}; none when its targets do not load or define none.
std::optional<pipeline_templates::FromTargets> targets_proposal(const project::Project& project) {
  auto targets = resolve::target_working_dir_checked(project.meta, resolve::WorktreeChoice::none());
  if (!targets) return std::nullopt;
  // Neither a type nor an app is given, as in an init whose body names neither, so the proposal
  // matches what such an init would build from the targets.
  return pipeline_templates::from_targets(*targets, std::nullopt, std::nullopt);
}

json::Value proposal_json(const std::optional<pipeline_templates::FromTargets>& p) {
  if (!p) return json::Value();
  // A warning that would make init refuse is only shown here, under "problem", beside the rest of
  // the proposal.
  return json::Object{{"spec", pipeline_spec::to_json(p->spec)},
                      {"apps", lines(p->app_names)},
                      {"notes", lines(p->notes)},
                      {"problem", opt(p->warning)}};
}

// Type and app come from detection in the checkout unless the targets gave a proposal, whose
// values then win. The version file and the package manager come from detection in both cases.
json::Value suggestion(const fs::path& repo, const std::optional<pipeline_templates::FromTargets>& proposal) {
  const pipeline_detect::Detected d = pipeline_detect::detect(repo);
  json::Value version_file;
  if (auto ref = pipeline_templates::version_ref_of(d)) version_file = json::Object{{"file", ref->file}, {"key", ref->key}};
  json::Value type = d.kind ? json::Value(std::string(kind_id(pipeline_templates::kind_of(*d.kind)))) : json::Value();
  json::Value app = opt(d.app);
  if (proposal) {
    type = std::string(kind_id(proposal->spec.type));
    app = proposal->spec.app;
  }
  return json::Object{
      {"type", std::move(type)}, {"app", std::move(app)}, {"versionFile", std::move(version_file)},
      {"packageManager", opt(d.package_manager)}};
}

}  // namespace

// Calls already running keep the copy they took, so the new function applies from the next view
// on. Setting an empty one brings back the default.
void set_git_block(GitBlock block) {
  std::lock_guard lock(git_block_mutex());
  git_block_slot() = std::move(block);
}

json::Value not_connected_block() { return forgejo::not_connected_block(); }

json::Value build(const fs::path& root, const project::Project& project) {
  auto repo = resolve::project_repo_path(project.meta.repo, project.meta.working_dir, project.meta.id);
  const std::optional<fs::path> folder = repo ? std::optional<fs::path>(*repo) : std::nullopt;
  // Worked out before the first return because all four answers carry it; without a checkout the
  // folder is empty.
  json::Value git = git_block(folder);
  if (!repo)
    return json::Object{{"configured", false}, {"reason", repo.error().message}, {"kinds", kinds()}, {"git", std::move(git)}};
  auto loaded = pipeline_spec::load(*folder);
  // "invalid" sets a document that fails to load apart from one that does not exist, which is
  // handled next.
  if (!loaded)
    return json::Object{{"configured", false}, {"invalid", true}, {"reason", loaded.error().message},
                        {"kinds", kinds()}, {"git", std::move(git)}};
  if (!*loaded) {
    const std::optional<pipeline_templates::FromTargets> proposal = targets_proposal(project);
    return json::Object{{"configured", false},
                        {"reason", "this project has no .rez/pipeline.yaml yet"},
                        {"kinds", kinds()},
                        {"git", std::move(git)},
                        {"suggestion", suggestion(*folder, proposal)},
                        {"fromTargets", proposal_json(proposal)}};
  }
  const PipelineSpec& spec = **loaded;
  json::Value form = pipeline_spec::to_json(spec);
  // Channels and apps are copied out here because form itself is moved into "spec" below.
  json::Value channels = form.find("channels") ? *form.find("channels") : json::Value();
  json::Value apps = form.find("apps") ? *form.find("apps") : json::Value(json::Array{});
  // Stays null when the document names no version source or when the source cannot be read; the
  // rest of the view is still given.
  json::Value version;
  if (spec.versioning.source)
    if (auto v = version::read_version(*folder, *spec.versioning.source)) version = *v;
  json::Value host = host_jobs(spec, folder);
  // "fromTargets" is null here, as the proposal is worked out only while there is no document.
  return json::Object{{"configured", true},
                      {"path", std::string(pipeline_spec::kRelPath)},
                      {"dir", folder->string()},
                      {"spec", std::move(form)},
                      {"stages", stage_rows(spec)},
                      {"channels", std::move(channels)},
                      {"files", workflows::entries_json(workflows::file_states(*folder, spec))},
                      {"drift", lines(version::drift(*folder, spec.versioning))},
                      {"version", std::move(version)},
                      {"kinds", kinds()},
                      {"git", std::move(git)},
                      {"openSessions", open_sessions(root, project.meta.id)},
                      {"hostJobs", std::move(host)},
                      {"apps", std::move(apps)},
                      {"fromTargets", nullptr}};
}

}  // namespace rez::pipeline_status
