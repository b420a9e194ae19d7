// The actions on a this-machine app and on the machine runtime itself.
#include <algorithm>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/project.hpp"
#include "providers/deployments/deployments.hpp"
#include "providers/deployments/jobs.hpp"
#include "service/actor_slots/actor_slots.hpp"

namespace rez::deployments {

namespace fs = std::filesystem;

// The record is a static inside the function: built on the first call, by one thread even if
// several arrive together, and alive until the program ends, so the reference may be kept.
const json::Record<MachineDeployBody>& MachineDeployBody::json_record() {
  using S = MachineDeployBody;
  static const auto r = json::record<S>("MachineDeployBody", json::field("takeOver", &S::take_over).defaulted(),
                                        json::field("name", &S::name), json::field("path", &S::path));
  return r;
}

const json::Record<TakeOverBody>& TakeOverBody::json_record() {
  static const auto r =
      json::record<TakeOverBody>("TakeOverBody", json::field("takeOver", &TakeOverBody::take_over).defaulted());
  return r;
}

// The action is plain text at this point; `control_target` decides which words it takes, so an
// unknown one gets that function's own message.
const json::Record<ControlBody>& ControlBody::json_record() {
  static const auto r = json::record<ControlBody>("ControlBody", json::field("action", &ControlBody::action));
  return r;
}

const json::Record<ExposeBody>& ExposeBody::json_record() {
  using S = ExposeBody;
  static const auto r = json::record<S>("ExposeBody", json::field("mode", &S::mode), json::field("yes", &S::yes).defaulted(),
                                        json::field("hostname", &S::hostname), json::field("ttl", &S::ttl));
  return r;
}

namespace {

// The result is dropped on purpose of the cast: the action has already happened by then, and a
// note that cannot be written does not turn it into a failure.
void note(const fs::path& root, std::string_view project_id, std::string_view tool, json::Object args) {
  (void)changelog::append(root, project_id, tool, json::Value(std::move(args)));
}

Reply busy_reply(std::string_view app) { return conflict_reply("a job of " + std::string(app) + " is running: wait for it"); }

json::Value ok_with(std::string key, json::Value v) {
  json::Object o;
  o.push_back("ok", true);
  o.push_back(std::move(key), std::move(v));
  return json::Value(std::move(o));
}

}  // namespace

// Finds or makes the project's target of the kind "this-machine", then starts a deploy job for it.
// The target is saved before the job starts, so it remains in the project even when the job is
// refused, for example because another one is running.
Replied<json::Value> deploy_this_machine(const fs::path& root, std::string_view project_id, const MachineDeployBody& body) {
  auto p = project::get(root, project_id);
  if (!p) return std::unexpected(project_error_reply(p.error().message));
  const std::optional<std::string> name = trim_opt(body.name);
  // A blank path or "." counts as no path given, so it never conflicts with the folder of an
  // existing target.
  const std::optional<std::string> path =
      body.path && !text::trim(*body.path).empty() && text::trim(*body.path) != "." ? body.path : std::nullopt;
  // Points into the list held by `p`, so `p` must stay unchanged until the target has been copied
  // out below.
  const project::DeployTarget* found = nullptr;
  // The first target of this kind wins. With a name, that name must match as well; without one, a
  // project with several such targets deploys the one listed first.
  if (p->meta.deploy)
    for (const auto& t : p->meta.deploy->targets)
      if (t.kind == "this-machine" && (!name || t.name == *name)) {
        found = &t;
        break;
      }
  project::DeployTarget target;
  if (found) {
    // An existing target keeps its folder: a target on "web" asked to deploy "api" is refused, not
    // moved. A request without a path takes the target as it stands.
    if (path && (!found->path || *found->path != *path))
      return std::unexpected(bad_request("the target '" + found->id + "' deploys " +
                                         (found->path ? *found->path : std::string("the repository's root")) +
                                         ": edit the target to change its folder"));
    target = *found;
  } else {
    // The app's name is the one given, else one made from the title, else one made from the
    // project's id. When none of the three gives a name the request is refused and nothing is
    // saved.
    std::optional<std::string> app = name;
    if (!app) app = app_id_from_title(p->meta.title);
    if (!app) app = app_id_from_title(p->meta.id);
    if (!app) return std::unexpected(bad_request("this project's title makes no app id: pass a name"));
    // The new target joins the list under the project's write lock.
    std::optional<project::DeployTarget> made;
    auto saved = project::edit(root, project_id, "deploy_targets_set", [&](project::Project& q) -> Result<json::Value> {
      std::vector<deploy_targets::TargetInput> inputs;
      // Starts from the project handed in under the lock, not from `p`, which was read earlier: a
      // target added in between would otherwise be lost.
      const project::DeployConfig deploy = q.meta.deploy.value_or(project::DeployConfig{});
      // The existing targets go through `normalise` again with their ids, so the new one is judged
      // against the whole list. It has no id of its own yet.
      for (const auto& t : deploy.targets) inputs.push_back({t.kind, t.name, t.id, t.url, t.env, t.path});
      inputs.push_back({"this-machine", *app, std::nullopt, std::nullopt, std::nullopt, body.path});
      auto list = deploy_targets::normalise(inputs);
      if (!list) return std::unexpected(std::move(list.error()));
      if (list->empty()) return fail("no target was made");
      // The new target was put in last and is taken back from the end, which relies on `normalise`
      // keeping the order.
      made = list->back();
      // Copies the section and replaces just its targets, so its other settings survive.
      project::DeployConfig next = deploy;
      next.targets = std::move(*list);
      const auto count = static_cast<std::int64_t>(next.targets.size());
      q.meta.deploy = std::move(next);
      return json::Value(json::Object{{"count", json::Value(count)}});
    });
    if (!saved) {
      const std::string& why = saved.error().message;
      // The kind of refusal is told by the wording: these openings mean bad input, anything else
      // is a project error. Whoever rewords those messages has to change this test too, or the
      // reply changes.
      const bool bad_input = why.starts_with("deploy target") || why.starts_with("a project can declare") ||
                             why == "no target was made";
      return std::unexpected(bad_input ? bad_request(why) : project_error_reply(why));
    }
    // Set whenever the edit succeeded, because the callback fills it before its one successful
    // return.
    target = *made;
  }
  // Reads the project anew, since `p` dates from before the edit and lacks a target that was just
  // made.
  auto again = project::get(root, project_id);
  if (!again) return std::unexpected(project_error_reply(again.error().message));
  auto job = deploy_targets::start_machine_deploy(root, *again, target, body.take_over);
  if (!job) return std::unexpected(std::move(job.error()));
  json::Object o;
  o.push_back("ok", true);
  o.push_back("target", json::to_value(target));
  o.push_back("job", std::move(*job));
  return json::Value(std::move(o));
}

// Deploys a target that already exists, named by its id; unlike `deploy_this_machine` it never
// adds one to the project.
Replied<json::Value> deploy_target(const fs::path& root, std::string_view project_id, std::string_view target_id,
                                   bool take_over) {
  auto found = deploy_targets::lookup(root, project_id, target_id);
  if (!found) return std::unexpected(std::move(found.error()));
  auto job = deploy_targets::start_machine_deploy(root, found->first, found->second, take_over);
  if (!job) return std::unexpected(std::move(job.error()));
  return ok_with("job", std::move(*job));
}

// An unknown target is an error, but a known one that has no job answers {"job": null}.
Replied<json::Value> latest_job(const fs::path& root, std::string_view project_id, std::string_view target_id) {
  auto found = deploy_targets::lookup(root, project_id, target_id);
  if (!found) return std::unexpected(std::move(found.error()));
  auto job = machine_jobs::get(project_id, target_id);
  return json::Value(json::Object{{"job", job ? machine_jobs::job_value(*job) : json::Value()}});
}

// Start, stop and restart run within the call and answer when done. A backup is started as a job
// and answers at once with that job, to be followed through `latest_job`.
Replied<json::Value> control_target(const fs::path& root, std::string_view project_id, std::string_view target_id,
                                    const ControlBody& body) {
  auto found = deploy_targets::lookup(root, project_id, target_id);
  if (!found) return std::unexpected(std::move(found.error()));
  const std::string app = found->second.name;
  if (body.action != "backup") {
    auto action = parse_control_action(body.action);
    if (!action) return std::unexpected(bad_request("action is start, stop, restart or backup"));
    // Refused before the runtime is asked, so an app is not stopped or restarted under a job found
    // running.
    if (machine_jobs::is_busy(app)) return std::unexpected(busy_reply(app));
    auto runtime = roror::unsupported();
    if (!runtime) return std::unexpected(runtime_error_reply(runtime.error().message));
    if (auto done = (*runtime)->control(app, *action); !done)
      return std::unexpected(runtime_error_reply(done.error().message));
    // Forgotten once the action has succeeded, so a status kept from before it is not given out
    // again.
    machine_status::forget(app);
    note(root, project_id, "control_machine",
         json::Object{{"target", json::Value(std::string(target_id))}, {"app", json::Value(app)},
                      {"action", json::Value(body.action)}});
    return json::Value(json::Object{{"ok", json::Value(true)}, {"app", json::Value(app)}, {"action", json::Value(body.action)}});
  }
  auto runtime = roror::unsupported();
  if (!runtime) return std::unexpected(runtime_error_reply(runtime.error().message));
  auto status = (*runtime)->app_status(app);
  if (!status) return std::unexpected(runtime_error_reply(status.error().message));
  // Two layers: the outer result says whether the runtime could answer, the inner one whether it
  // knows the app. A missing app is a conflict, not a runtime failure.
  if (!*status)
    return std::unexpected(conflict_reply("'" + app + "' is not deployed on this machine yet: there is nothing to back up"));
  // Taken here and entered again inside the job, so that the work and its note run under whoever
  // asked for the backup.
  const actor::Actor who = actor::current();
  roror::Runtime rt = *runtime;
  // The job may outlive this call, so it captures copies; capturing `root` by reference could
  // leave it dangling.
  const fs::path projects_root = root;
  auto job = machine_jobs::start(
      "backup", std::string(project_id), std::string(target_id), app,
      [rt, who, projects_root](const machine_jobs::MachineJob& job, machine_jobs::JobGuard guard) {
        auto scope = actor::enter_scope(who);
        auto answer = rt->backup(job.app, machine_jobs::sink_for(job.project_id, job.target_id, job.id));
        machine_status::forget(job.app);
        // Written whether the backup worked or not, with the outcome in "ok". The actions above
        // leave a note just on success.
        note(projects_root, job.project_id, "backup_machine",
             json::Object{{"target", json::Value(job.target_id)}, {"app", json::Value(job.app)},
                          {"ok", json::Value(answer.has_value())}});
        // Comes last, so once the job shows as finished the old status is forgotten and the note
        // has been attempted. The guard is held until the lambda ends.
        machine_jobs::finish(job, answer);
        (void)guard;
      });
  if (!job) return std::unexpected(conflict_reply(job.error().message));
  return ok_with("job", machine_jobs::job_value(*job));
}

// Reads from the job's kept lines or from the runtime, as the source says. The source actually
// used is sent back, so a caller that left it out sees "app".
Replied<json::Value> target_logs(const fs::path& root, std::string_view project_id, std::string_view target_id,
                                 const std::optional<std::string>& source, std::optional<std::uint64_t> lines) {
  auto found = deploy_targets::lookup(root, project_id, target_id);
  if (!found) return std::unexpected(std::move(found.error()));
  const std::string app = found->second.name;
  const std::string from = source.value_or("app");
  // 200 lines when none are asked for; 0 becomes 1 and 5000 becomes 1000. The clamp works on 64
  // bits before the cast: cast first, 4294967297 would wrap round to 1.
  const unsigned count = static_cast<unsigned>(std::clamp<std::uint64_t>(lines.value_or(200), 1, 1000));
  std::vector<std::string> out;
  if (from == "job") {
    // Without a job the list stays empty and the call still succeeds.
    if (auto job = machine_jobs::get(project_id, target_id)) {
      const auto& kept = job->lines;
      // Keeps the newest lines: of 250 with 200 asked for, it starts at 50. The comparison comes
      // first because the unsigned subtraction would wrap when there are fewer lines than asked
      // for.
      const std::size_t first = kept.size() > count ? kept.size() - count : 0;
      out.assign(kept.begin() + static_cast<long>(first), kept.end());
    }
  } else if (from == "app" || from == "build") {
    auto runtime = roror::unsupported();
    if (!runtime) return std::unexpected(runtime_error_reply(runtime.error().message));
    auto got = (*runtime)->logs(app, from == "build", count);
    if (!got) return std::unexpected(runtime_error_reply(got.error().message));
    out = std::move(*got);
  } else {
    return std::unexpected(bad_request("source is app, build or job, got '" + from + "'"));
  }
  json::Array list;
  for (auto& l : out) list.emplace_back(std::move(l));
  return json::Value(
      json::Object{{"source", json::Value(from)}, {"app", json::Value(app)}, {"lines", json::Value(std::move(list))}});
}

// Gives the refusal, or nothing when the name may be used. A name left out passes, because it is
// optional at this stage.
std::optional<Reply> check_hostname(const std::optional<std::string>& hostname) {
  const auto h = trim_opt(hostname);
  if (!h) return std::nullopt;
  // front() needs a text that is not empty, so this relies on `trim_opt` giving nothing for a
  // blank one.
  bool ok = h->size() <= 253 && h->front() != '-' && h->front() != '.';
  for (char c : *h)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.');
  if (ok) return std::nullopt;
  return bad_request("hostname is a host name: letters, digits, '.' and '-'");
}

// Takes one to four digits and a unit, so "2h" and "9999m" pass. "0h" and "05m" fall on the
// leading zero, "m" on its length, and "30" on the missing unit.
std::optional<Reply> check_ttl(const std::optional<std::string>& ttl) {
  const auto t = trim_opt(ttl);
  if (!t) return std::nullopt;
  bool ok = t->size() >= 2 && t->size() <= 5 && (t->back() == 'm' || t->back() == 'h') && (*t)[0] != '0';
  // Stops one short of the end, as the last character is the unit checked above; "3xm" fails at
  // its second character.
  for (std::size_t i = 0; ok && i + 1 < t->size(); ++i) ok = (*t)[i] >= '0' && (*t)[i] <= '9';
  if (ok) return std::nullopt;
  return bad_request("ttl is a number of minutes or hours, like 30m or 2h");
}

// The mode, a running job, the host name and the lifetime are checked in that order, before the
// runtime is reached, so a refused request changes nothing.
Replied<json::Value> expose_target(const fs::path& root, std::string_view project_id, std::string_view target_id,
                                   const ExposeBody& body) {
  auto found = deploy_targets::lookup(root, project_id, target_id);
  if (!found) return std::unexpected(std::move(found.error()));
  const std::string app = found->second.name;
  static constexpr std::string_view kModes[] = {"tailnet", "funnel", "quick", "domain"};
  if (std::find(std::begin(kModes), std::end(kModes), body.mode) == std::end(kModes))
    return std::unexpected(bad_request("mode is tailnet, funnel, quick or domain"));
  if (machine_jobs::is_busy(app)) return std::unexpected(busy_reply(app));
  if (auto bad = check_hostname(body.hostname)) return std::unexpected(std::move(*bad));
  if (auto bad = check_ttl(body.ttl)) return std::unexpected(std::move(*bad));
  auto runtime = roror::unsupported();
  if (!runtime) return std::unexpected(runtime_error_reply(runtime.error().message));
  // Passes on the trimmed texts, the same form the checks above looked at.
  auto shared = (*runtime)->expose(app, roror::ExposeRequest{body.mode, body.yes, trim_opt(body.hostname), trim_opt(body.ttl)});
  if (!shared) return std::unexpected(runtime_error_reply(shared.error().message));
  // The runtime answered, but with a refusal. Its own object becomes the body of the 409, so the
  // caller sees the details; anything that is not an object becomes an empty one. Nothing is noted
  // or forgotten.
  if (shared->refused) {
    json::Object refusal = shared->value.is_object() ? shared->value.as_object() : json::Object{};
    return std::unexpected(Reply{409, std::move(refusal)});
  }
  machine_status::forget(app);
  // Points into the runtime's answer, so the note has to be written before that answer is moved
  // into the reply below.
  const json::Value* url = shared->value.is_object() ? shared->value.find("url") : nullptr;
  note(root, project_id, "expose_machine",
       json::Object{{"target", json::Value(std::string(target_id))}, {"app", json::Value(app)},
                    {"mode", json::Value(body.mode)}, {"url", url ? *url : json::Value()}});
  return ok_with("exposure", std::move(shared->value));
}

// Without a mode the runtime gets none and decides what to withdraw, and the note records null.
// "cloudflare" is accepted here although `expose_target` does not take it.
Replied<json::Value> unexpose_target(const fs::path& root, std::string_view project_id, std::string_view target_id,
                                     const std::optional<std::string>& mode_asked) {
  auto found = deploy_targets::lookup(root, project_id, target_id);
  if (!found) return std::unexpected(std::move(found.error()));
  const std::string app = found->second.name;
  const std::optional<std::string> mode = trim_opt(mode_asked);
  static constexpr std::string_view kModes[] = {"tailnet", "funnel", "quick", "domain", "cloudflare"};
  if (mode && std::find(std::begin(kModes), std::end(kModes), *mode) == std::end(kModes))
    return std::unexpected(bad_request("mode is tailnet, funnel, quick, domain or cloudflare"));
  if (machine_jobs::is_busy(app)) return std::unexpected(busy_reply(app));
  auto runtime = roror::unsupported();
  if (!runtime) return std::unexpected(runtime_error_reply(runtime.error().message));
  auto done = (*runtime)->unexpose(app, mode);
  if (!done) return std::unexpected(runtime_error_reply(done.error().message));
  machine_status::forget(app);
  note(root, project_id, "unexpose_machine",
       json::Object{{"target", json::Value(std::string(target_id))}, {"app", json::Value(app)},
                    {"mode", mode ? json::Value(*mode) : json::Value()}});
  return ok_with("result", std::move(*done));
}

Replied<json::Value> roror_status(bool check) {
  auto runtime = roror::unsupported();
  if (!runtime) return std::unexpected(runtime_error_reply(runtime.error().message));
  auto status = (*runtime)->roror_status(check);
  if (!status) return std::unexpected(runtime_error_reply(status.error().message));
  return std::move(*status);
}

// Runs as a job under the fixed pair "machine" and "roror" where others have a project and a
// target; `roror_update_job` reads it back by the same pair, so the two must change together.
Replied<json::Value> update_roror() {
  auto runtime = roror::unsupported();
  if (!runtime) return std::unexpected(runtime_error_reply(runtime.error().message));
  roror::Runtime rt = *runtime;
  auto job = machine_jobs::start("update", "machine", "roror", std::string(machine_jobs::kRororApp),
                                 [rt](const machine_jobs::MachineJob& job, machine_jobs::JobGuard guard) {
                                   auto answer = rt->update(machine_jobs::sink_for(job.project_id, job.target_id, job.id));
                                   // Drops the status of every app, not of one, and does so before
                                   // the job is marked finished, whether the update worked or not.
                                   machine_status::forget_all();
                                   machine_jobs::finish(job, answer);
                                   (void)guard;
                                 });
  if (!job) return std::unexpected(conflict_reply(job.error().message));
  return ok_with("job", machine_jobs::job_value(*job));
}

// Answers {"job": null} when no update job is held, so asking before the first update is not an
// error.
Replied<json::Value> roror_update_job() {
  auto job = machine_jobs::get("machine", "roror");
  return json::Value(json::Object{{"job", job ? machine_jobs::job_value(*job) : json::Value()}});
}

}  // namespace rez::deployments
