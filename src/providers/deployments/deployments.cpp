/*
 * Keeps a project's list of deploy targets and starts deploys of the this-machine ones. A new list
 * goes through normalise, then set stores it under the project's write lock after asking the
 * runtime about the this-machine targets it leaves out. A deploy goes from lookup to
 * start_machine_deploy, which settles the source folder, checks whose app already holds the name,
 * and hands the work to a machine job. Inner failures are plain sentences; the reply functions
 * turn them into a status and an error object, in places choosing the status from the wording.
 */
#include "providers/deployments/deployments.hpp"

#include <set>
#include <system_error>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "project/deploy_rules/deploy_rules.hpp"
#include "project/project_store/project.hpp"
#include "project/changelog/changelog.hpp"
#include "providers/deployments/jobs.hpp"
#include "repo/resolve/repo_report.hpp"
#include "repo/resolve/targets.hpp"
#include "service/actor_slots/actor_slots.hpp"
#include "service/known_values/known_values.hpp"

namespace rez::deployments {

namespace fs = std::filesystem;

namespace {

Reply reply(std::uint16_t status, std::string text) {
  json::Object body;
  body.push_back("error", std::move(text));
  return Reply{status, std::move(body)};
}

std::string masked(std::string_view text) { return known_values::redact_known_values(text); }

}  // namespace

Reply project_error_reply(std::string_view text) {
  // The status hangs on the wording of messages made elsewhere, so rewording one of them changes a
  // 404 into a 400. The second test needs both fragments: "No such file" about some other file
  // stays a 400.
  const bool missing = text.starts_with("no such project") ||
                       (text.find("project.json") != std::string_view::npos &&
                        text.find("No such file") != std::string_view::npos);
  return reply(missing ? 404 : 400, masked(text));
}

Reply conflict_reply(std::string_view text) { return reply(409, masked(text)); }

Reply runtime_error_reply(std::string_view text) {
  static constexpr std::string_view kMissing[] = {"rez-roror is not installed", "could not run", "gave up",
                                                  "not an executable file", "needs Linux"};
  bool missing = false;
  // A fragment counts wherever it stands in the sentence, so text put in front of the runtime's
  // message does not change the status.
  for (auto f : kMissing) missing = missing || text.find(f) != std::string_view::npos;
  return reply(missing ? 503 : 422, masked(text));
}

Reply bad_request(std::string_view text) { return reply(400, std::string(text)); }

Reply not_found_reply(std::string_view text) { return reply(404, std::string(text)); }

// The match is exact: "Start" or "stop " gives none, and the caller has to refuse it.
std::optional<roror::ControlAction> parse_control_action(std::string_view text) {
  if (text == "start") return roror::ControlAction::Start;
  if (text == "stop") return roror::ControlAction::Stop;
  if (text == "restart") return roror::ControlAction::Restart;
  return std::nullopt;
}

// Works byte by byte, so each byte of a non-ASCII letter counts as a gap: "Café 1" gives "caf-1".
// A name without ASCII letters or digits gives an empty string, which callers must handle.
std::string slug_of(std::string_view name) {
  std::string out;
  bool gap = false;
  for (char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) {
      gap = true;
      continue;
    }
    // The '-' is written only once a kept character follows, so a run of gaps makes one and none
    // is left at the end: " My  App! " gives "my-app".
    if (gap && !out.empty()) out += '-';
    gap = false;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

std::optional<std::string> trim_opt(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t(text::trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> app_id_from_title(std::string_view title) {
  std::string out = slug_of(title);
  // The cut can fall just after a '-': 39 letters, a space and a word leave 39 letters and '-',
  // which the loop below takes off again. By then only an empty result can fail is_app_id.
  if (out.size() > 40) out.resize(40);
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (!deploy_targets::is_app_id(out)) return std::nullopt;
  return out;
}

}  // namespace rez::deployments

namespace rez::deploy_targets {

namespace fs = std::filesystem;
using deployments::bad_request;
using deployments::conflict_reply;
using deployments::project_error_reply;
using deployments::runtime_error_reply;

const json::Record<TargetInput>& TargetInput::json_record() {
  using S = TargetInput;
  // The strings are the keys of the JSON form. The record is built once, on the first call, and
  // shared by later ones.
  static const auto r = json::record<S>("TargetInput", json::field("id", &S::id), json::field("kind", &S::kind),
                                        json::field("name", &S::name), json::field("url", &S::url),
                                        json::field("env", &S::env), json::field("path", &S::path));
  return r;
}

const json::Record<TargetsBody>& TargetsBody::json_record() {
  static const auto r = json::record<TargetsBody>("TargetsBody", json::field("targets", &TargetsBody::targets));
  return r;
}

namespace {

using deployments::slug_of;
using deployments::trim_opt;

Status check_list(const std::vector<project::DeployTarget>& list) {
  std::vector<deployments::Target> targets;
  targets.reserve(list.size());
  // The braces fill the Target by position, so the order here has to follow the order of its
  // fields.
  for (const auto& t : list) targets.push_back({t.id, t.kind, t.name, t.url, t.env, t.path});
  return deployments::check_targets(targets);
}

// What the runtime says of an app a new list leaves out: a note, none, or
// the refusal of the change.
Result<std::optional<std::string>> dropped_note(const project::DeployTarget& old) {
  // A runtime that cannot be had does not block the change: there is nobody to ask, so the person
  // gets a note instead of a refusal.
  auto runtime = roror::unsupported();
  if (!runtime)
    return std::optional<std::string>(old.name +
                                      " may keep running on this machine (rez-roror is not installed here, so it "
                                      "could not be asked)");
  // Here the runtime exists but gave no answer. The app might be shared, so the change is refused
  // rather than let a shared app lose its target unnoticed.
  auto status = (*runtime)->app_status(old.name);
  if (!status)
    return fail("could not ask this machine whether '" + old.name + "' is shared (" + status.error().message +
                "): try again before taking the target out");
  // The runtime knows no such app, so nothing is left running and there is nothing to note.
  if (!*status) return std::optional<std::string>();
  std::vector<std::string> modes;
  if (const auto* ex = (*status)->find("exposures"); ex && ex->is_array())
    for (const auto& e : ex->as_array())
      if (const auto* m = e.is_object() ? e.find("mode") : nullptr; m && m->is_string()) modes.push_back(m->as_string());
  // One exposure with a mode is enough to refuse. Entries that are not objects or have no string
  // mode were passed over above.
  if (!modes.empty())
    return fail("'" + old.name + "' is shared (" + text::join(modes, ", ") +
                ") from this machine: stop sharing it (the target's Share list) before taking the target out");
  return std::optional<std::string>(old.name + " keeps running on this machine; `rez-roror app rm " + old.name +
                                    "` stops it and removes it");
}

}  // namespace

// Allows 1 to 40 characters: "web-2" and "a--b" pass, "Web", "-web" and "web_2" do not.
bool is_app_id(std::string_view s) {
  if (s.empty() || s.size() > 40 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

Result<std::vector<project::DeployTarget>> normalise(const std::vector<TargetInput>& inputs) {
  // All given ids are collected before any id is made, so a made id cannot take one that stands
  // later in the list. Equal given ids are not sorted out here; they reach check_list as sent.
  std::set<std::string> taken;
  for (const auto& in : inputs)
    if (in.id) taken.insert(std::string(text::trim(*in.id)));
  std::vector<project::DeployTarget> out;
  out.reserve(inputs.size());
  for (const auto& in : inputs) {
    project::DeployTarget t;
    t.kind = std::string(text::trim(in.kind));
    t.name = std::string(text::trim(in.name));
    t.url = trim_opt(in.url);
    t.env = trim_opt(in.env);
    t.path = trim_opt(in.path);
    // "." is stored as no path, the same as blank. start_machine_deploy then tries the folder of
    // the application that names the target before it falls back to the repository's root.
    if (t.path && *t.path == ".") t.path.reset();
    if (auto given = trim_opt(in.id)) {
      t.id = *given;
    } else {
      std::string base = t.kind;
      if (const std::string slug = slug_of(t.name); !slug.empty()) base += "-" + slug;
      // The base is cut before a number is added. Cutting afterwards could take the number off
      // again and leave two targets with the same id.
      if (base.size() > 60) base.resize(60);
      while (!base.empty() && base.back() == '-') base.pop_back();
      std::string id = base;
      // With "this-machine-web-2" given elsewhere in the list, two targets named "web" get
      // "this-machine-web" and "this-machine-web-3".
      for (unsigned n = 2; taken.contains(id); ++n) id = base + "-" + std::to_string(n);
      taken.insert(id);
      t.id = std::move(id);
    }
    out.push_back(std::move(t));
  }
  if (auto ok = check_list(out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// The name has to match as well as the id, because the runtime knows the app by its name. Renaming
// target "a" from "web" to "shop" counts as dropping "web", which would otherwise stay on the
// machine without a word.
bool dropped_machine_target(const std::vector<project::DeployTarget>& next, const project::DeployTarget& old) {
  if (old.kind != "this-machine") return false;
  for (const auto& t : next)
    if (t.kind == "this-machine" && t.id == old.id && t.name == old.name) return false;
  return true;
}

Result<json::Value> set(const fs::path& root, std::string_view project_id, const TargetsBody& body) {
  // Done before the lock is taken, since it needs nothing from the stored project; a bad list
  // fails here at once.
  auto next = normalise(body.targets);
  if (!next) return std::unexpected(std::move(next.error()));
  std::vector<std::string> notes;
  // Read, checked against the runtime, changed and saved under the
  // project's write lock: two replacements never lose one another.
  auto saved = project::edit(root, project_id, "deploy_targets_set", [&](project::Project& p) -> Result<json::Value> {
    // A copy, so that the other deploy settings are kept and p stays untouched until every dropped
    // target has passed.
    project::DeployConfig deploy = p.meta.deploy.value_or(project::DeployConfig{});
    for (const auto& old : deploy.targets) {
      if (!dropped_machine_target(*next, old)) continue;
      auto n = dropped_note(old);
      // One refused target refuses the whole replacement, including the targets already passed.
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n) notes.push_back(std::move(**n));
    }
    // Copied, not moved: the answer below still lists the targets from next.
    deploy.targets = *next;
    p.meta.deploy = std::move(deploy);
    return json::Value(json::Object{{"count", json::Value(static_cast<std::int64_t>(next->size()))}});
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  json::Object o;
  o.push_back("ok", true);
  json::Array list;
  for (const auto& t : *next) list.push_back(json::to_value(t));
  o.push_back("targets", json::Value(std::move(list)));
  if (!notes.empty()) {
    json::Array ns;
    for (auto& n : notes) ns.emplace_back(std::move(n));
    o.push_back("notes", json::Value(std::move(ns)));
  }
  return json::Value(std::move(o));
}

Replied<std::pair<project::Project, project::DeployTarget>> lookup(const fs::path& root, std::string_view project_id,
                                                                    std::string_view target_id) {
  auto p = project::get(root, project_id);
  if (!p) return std::unexpected(project_error_reply(p.error().message));
  // Points into p, so it is good only while p holds its targets.
  const project::DeployTarget* found = nullptr;
  if (p->meta.deploy)
    for (const auto& t : p->meta.deploy->targets)
      if (t.id == target_id) {
        found = &t;
        break;
      }
  const std::string tid(target_id);
  // The checks run from the general to the particular: project, target, kind, app id. A missing
  // project or target is a 404, a target of the wrong sort a 400.
  if (!found) return std::unexpected(deployments::not_found_reply("this project has no deploy target '" + tid + "'"));
  if (found->kind != "this-machine")
    return std::unexpected(
        bad_request("'" + tid + "' is a " + found->kind + " target; only a this-machine target runs here"));
  if (!is_app_id(found->name))
    return std::unexpected(bad_request("deploy target '" + tid + "': '" + found->name + "' is not an app id"));
  // Copied out before p is moved into the pair, because found points into p.
  project::DeployTarget target = *found;
  return std::pair{std::move(*p), std::move(target)};
}

Result<fs::path> source_folder(const fs::path& repo, const std::optional<std::string>& folder) {
  const bool root_only = !folder || folder->empty() || *folder == ".";
  // This looks at the text alone. Links can still lead elsewhere, which is why the resolved path
  // is checked again below.
  if (!root_only && !deployments::is_repo_folder(*folder))
    return fail("the path '" + *folder + "' must be a folder inside the repository (relative, no '..')");
  std::error_code ec;
  // Both sides must be canonical for the comparison below, or a repository reached through a link
  // would seem not to hold its own folders.
  const fs::path canon_repo = fs::canonical(repo, ec);
  if (ec) return fail("the repository " + repo.string() + " is not readable: " + ec.message());
  const fs::path joined = root_only ? canon_repo : canon_repo / *folder;
  const fs::path canon = fs::canonical(joined, ec);
  if (ec) return fail("there is no folder '" + (root_only ? std::string(".") : *folder) + "' in the repository");
  // For repository /r/app, the folder "web" gives "web" and the root gives ".". If "web" is a link
  // to /srv/x, the result is "../../srv/x" and is refused.
  const auto rel = canon.lexically_relative(canon_repo);
  if (rel.empty() || *rel.begin() == "..")
    return fail("the path '" + (root_only ? std::string(".") : *folder) + "' leaves the repository");
  if (!fs::is_directory(canon, ec)) return fail(canon.string() + " is not a folder");
  return canon;
}

namespace {

// Whether a path lies in (or is) a folder, part by part.
bool under(const fs::path& p, const fs::path& folder) {
  // Purely textual, so it also works for folders that are gone. Going by parts keeps /r/app2 out
  // of /r/app: the relative path is "../app2", although the plain string prefix matches.
  const auto rel = p.lexically_normal().lexically_relative(folder.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// The folder of the first application whose deploy list names the target.
std::optional<std::string> app_folder_of(const project::Project& project, std::string_view target_id) {
  // When the applications cannot be resolved the target simply has no folder of its own here, and
  // the deploy uses the repository's root.
  auto resolved = resolve::target_working_dir_checked(project.meta, resolve::WorktreeChoice::none());
  if (!resolved) return std::nullopt;
  for (const auto& a : resolved->apps)
    for (const auto& d : a.app.deploy)
      if (d == target_id) return a.app.folder;
  return std::nullopt;
}

}  // namespace

Replied<json::Value> start_machine_deploy(const fs::path& root, const project::Project& project,
                                          const project::DeployTarget& target, bool take_over) {
  // Everything that can be refused up front is checked before the job starts, so the caller gets a
  // reply with a status instead of a job that fails later.
  auto repo = resolve::project_repo_path(project.meta.repo, project.meta.working_dir, project.meta.id);
  if (!repo) return std::unexpected(project_error_reply(repo.error().message));
  // The target's own path wins, then the application's folder; with neither, source_folder takes
  // the root.
  const std::optional<std::string> folder = target.path ? target.path : app_folder_of(project, target.id);
  auto source = source_folder(*repo, folder);
  if (!source) return std::unexpected(project_error_reply(source.error().message));
  auto runtime = roror::unsupported();
  if (!runtime) return std::unexpected(runtime_error_reply(runtime.error().message));
  auto status = (*runtime)->app_status(target.name);
  if (!status) return std::unexpected(runtime_error_reply(status.error().message));
  // Stays false when the runtime has no such app, names no project folder for it, or built it from
  // this same source folder.
  bool request_take_over = false;
  if (*status) {
    const json::Value* from = (*status)->find("project");
    if (from && from->is_string()) {
      const std::string existing = from->as_string();
      std::error_code ec, rec;
      const fs::path canon_existing = fs::canonical(existing, ec);
      const fs::path repo_canon = fs::canonical(*repo, rec);
      if (!ec && canon_existing == *source) {
        // An update of the same app.
      } else if (ec) {
        // The old folder cannot be resolved, so only its text can be compared, against the
        // repository's path both as stored and as resolved. With repository /r/app, a vanished
        // /r/app/old still counts as this project's.
        const bool ours = under(fs::path(existing), *repo) || (!rec && under(fs::path(existing), repo_canon));
        if (!take_over && !ours)
          return std::unexpected(conflict_reply(
              "an app called '" + target.name + "' runs on this machine, built from " + existing +
              ", which is gone, so REZ cannot tell whether it is this project's: give this target another name, or if "
              "it is this project's app, deploy again with {\"takeOver\": true}"));
        // Set even when the caller did not ask for it: an app from this repository is taken over
        // without a question, since only its folder has changed.
        request_take_over = true;
      } else {
        // If the repository itself cannot be resolved, the app does not count as ours and the
        // caller must ask for the take-over.
        const bool ours = !rec && under(canon_existing, repo_canon);
        if (!take_over && !ours)
          return std::unexpected(conflict_reply("an app called '" + target.name + "' from another project (" +
                                                existing + ") runs on this machine already: give this target another name"));
        request_take_over = true;
      }
    }
  }
  // Read now and entered again inside the job, so that its work and its changelog entry run under
  // the actor who asked.
  const actor::Actor who = actor::current();
  // The job's function takes its own copies of these, since it must not depend on the references
  // passed to this call.
  roror::Runtime rt = *runtime;
  const fs::path src = *source;
  const fs::path projects_root = root;
  auto job = machine_jobs::start(
      "deploy", project.meta.id, target.id, target.name,
      [rt, who, src, projects_root, request_take_over](const machine_jobs::MachineJob& job, machine_jobs::JobGuard guard) {
        auto scope = actor::enter_scope(who);
        const auto sink = machine_jobs::sink_for(job.project_id, job.target_id, job.id);
        sink("deploying " + src.string() + " to this machine as '" + job.app + "'");
        auto answer = rt->deploy(job.app, roror::DeployRequest{src, request_take_over}, sink);
        // Runs whether the deploy worked or not. This and the changelog entry come before finish,
        // so both are done by the time the job is marked finished.
        machine_status::forget(job.app);
        json::Object args;
        args.push_back("target", job.target_id);
        args.push_back("app", job.app);
        args.push_back("ok", answer.has_value());
        // Null goes into the changelog when the deploy failed or its answer has no version; "ok"
        // tells the two apart.
        const json::Value* version = answer && answer->is_object() ? answer->find("version") : nullptr;
        args.push_back("version", version ? *version : json::Value());
        (void)changelog::append(projects_root, job.project_id, "deploy_machine", json::Value(std::move(args)));
        machine_jobs::finish(job, answer);
        (void)guard;
      });
  // Any failure to start the job is answered as a 409, whatever its sentence says.
  if (!job) return std::unexpected(conflict_reply(job.error().message));
  return machine_jobs::job_value(*job);
}

// Takes the same path as a deploy by hand but keeps only the sentence of a refusal, dropping its
// status.
Result<json::Value> deploy_for_loop(const fs::path& root, std::string_view project_id, std::string_view target_id) {
  auto text_of = [](const Reply& r) {
    const json::Value* e = r.body.find("error");
    return e && e->is_string() ? e->as_string() : std::string("the deploy could not start");
  };
  auto found = lookup(root, project_id, target_id);
  if (!found) return fail(text_of(found.error()));
  // A loop does not ask for a take-over: an app of the same name from outside this repository ends
  // in a failure that a person has to settle.
  auto job = start_machine_deploy(root, found->first, found->second, false);
  if (!job) return fail(text_of(job.error()));
  return std::move(*job);
}

}  // namespace rez::deploy_targets
