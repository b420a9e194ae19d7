/*
 * Connects the orchestration executor to the running service: it starts, reads, prompts and closes
 * seats, runs checks, inspects git checkouts and drives the tick loop. run builds the shared
 * context from RealDaemon and RealRunner, publishes it, recovers earlier work and then ticks until
 * the service stops. Ticks and jobs go to the blocking pool, because many runner methods wait on
 * coroutines, child processes or git. Grants tie the seat methods together: dispatch_seat mints
 * one for each start, and a failed start or close_seat revokes it.
 */
#include "orchestration/orch_exec/real.hpp"
#include "base/ids/ids.hpp"
#include "planning/loop_templates/loop_templates.hpp"

#include "orchestration/orch_exec/follow_up.hpp"

#include <algorithm>
#include <future>
#include <sstream>

#include "governance/agent_grants/store.hpp"
#include "seats/agent_roles/agent_roles.hpp"
#include "seats/agent_worktree/agent_worktree.hpp"
#include "seats/mail_store/store.hpp"
#include "terminals/hook_channel/registry.hpp"
#include "orchestration/orch_backend/backend.hpp"
#include "seats/seat_notes/seat_notes.hpp"
#include "seats/seats/start.hpp"
#include "seats/seats/task_link.hpp"
#include "orchestration/session_handoff_fresh/watch.hpp"
#include "seats/seats/typing.hpp"
#include "governance/standing_order/standing_order.hpp"
#include "orchestration/tab_agents/tab_agents.hpp"
#include "seats/work_record/work_record.hpp"
#include "ai/tiers/tiers.hpp"
#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "governance/grants/grants.hpp"
#include "control/state/state.hpp"
#include "files/terminal_profiles/terminal_profiles.hpp"
#include "planning/process_status/process.hpp"
#include "planning/verify/check_launch.hpp"
#include "planning/verify/check_start.hpp"
#include "proc/launch/spawn.hpp"
#include "repo/git/run.hpp"
#include "project/config/store.hpp"
#include "v2/project_records/ids.hpp"
#include "project/project_store/project.hpp"
#include "control/daemon/desktop.hpp"
#include "service/logs/logs.hpp"
#include "service/paths/spawn.hpp"
#include "service/runtime/runtime.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "terminals/pty/pty.hpp"
#include "project/project_store/handler_steps.hpp"
#include "control/errors/errors.hpp"

namespace rez::orch_exec {

namespace {

// Holds no state of its own: the backend is fetched anew for each call and its answer is passed on
// unchanged.
class RealDaemon final : public Daemon {
 public:
  Result<json::Value, zuzaro::CallError> call(std::string_view op, const json::Value& args) override {
    return orchestrations::backend()->call(op, args, zuzaro::kRequestLimit);
  }
};

// The coroutine run to its end from a thread of the blocking pool.
template <class R>
std::optional<R> real_wait(api::Async<R> a) {
  // The callback writes to a promise on this stack, and get() keeps the frame alive until it has
  // done so. An exception becomes nullopt, so callers learn that the work failed but not why.
  std::promise<std::optional<R>> done;
  auto got = done.get_future();
  std::move(a).start([&done](std::optional<R> v, std::exception_ptr e) { done.set_value(e ? std::nullopt : std::move(v)); });
  return got.get();
}

// Every live grant of the agent revoked; failures are logged.
void real_revoke_agent(const std::string& agent) {
  // One reading of the clock serves the whole sweep, and a grant that cannot be revoked does not
  // stop the others from being tried.
  const std::int64_t now = clock::now_unix_secs();
  for (const auto& g : agent_grants::list_all())
    if (g.agent == agent && agent_grants::live_at(g, now))
      if (auto done = agent_grants::revoke(g.id); !done)
        logs::warn(std::string(kLog), "could not revoke grant " + g.id + " of " + agent + ": " + done.error().message);
}

class RealRunner final : public Runner {
 public:
  explicit RealRunner(std::shared_ptr<state::ControlPlaneState> st) : st_(std::move(st)) {}

  std::int64_t now_ms() override { return clock::now_unix_ms(); }

  // Looks the name up first as an agent id, then as a preset of an agent. Known agents other than
  // claude and codex are refused; a name found in neither place goes on to resolve_program, which
  // has the last word.
  Result<ResolvedProfile> resolve_profile(const std::string& profile) override {
    const agent_cli::Descriptor* row = agent_cli::descriptor_by_id(profile);
    if (!row)
      if (auto found = agent_cli::preset_by_profile(profile)) {
        row = found->agent;
        // The person's setting for an agent is "ask" until its own settings
        // say otherwise: a profile with fewer prompts is the person's to name.
        if (found->preset->permission != agent_cli::Permission::Ask)
          return rez::fail("profile '" + profile + "' runs " + std::string(row->label) +
                           " with fewer permission prompts (" +
                           std::string(agent_cli::permission_word(found->preset->permission)) +
                           ") than the person's setting for it (ask); name the agent ('" + std::string(row->id) +
                           "') and the setting decides");
      }
    if (row && row->id != "claude" && row->id != "codex")
      return rez::fail("'" + profile + "' is " + std::string(row->label) +
                       ", which REZ does not start as an agent (50.50-D03: it is a terminal the person drives); "
                       "give the node another profile");
    auto program = terminal_profiles::resolve_program(profile);
    if (!program) return rez::fail(program.error());
    ResolvedProfile r;
    r.name = profile;
    // A program without a kind goes by the profile's name, as does the vendor when no agent row
    // was found.
    r.program = program->kind.empty() ? profile : program->kind;
    r.vendor = row ? std::string(row->id) : profile;
    return r;
  }

  // Works in a fixed order: describe the seat, replace the agent's grant, start, check that the
  // seat stayed up, and only then move the task. An error means no usable seat is left behind as
  // far as this method could stop it, and the new grant has been given up for revoking.
  Result<LaunchOutcome> dispatch_seat(const SeatDispatch& d) override {
    seats::StartAgentBody body;
    body.name = d.seat;
    body.profile = d.profile;
    if (!d.project_id.empty()) body.project_id = d.project_id;
    body.task = d.task;
    body.timeout_ms = 45000;
    if (d.loadout) body.loadout = d.loadout;
    body.parallel = d.parallel;
    // A role the role table does not hold is dropped: the seat starts without
    // one. The lookup seeds the built-in roles first, so a fresh projects
    // root holds them too.
    if (d.role && agent_roles::find(st_->root, *d.role)) body.role = d.role;
    // "isolate" names the worktree after the seat and "name:docs" uses "docs". Any other text, or
    // "name:" with only blanks after it, requests no worktree.
    if (d.worktree) {
      if (*d.worktree == "isolate") body.worktree = d.seat;
      else if (d.worktree->starts_with("name:"))
        if (auto name = text::trim(std::string_view(*d.worktree).substr(5)); !name.empty())
          body.worktree = std::string(name);
    }
    // The node's task: the seat keeps its link, and the task moves to
    // "doing" once the seat has been seen to stay up (below). References
    // that name no task are no task.
    const auto task = seats::resolve_node_task(st_->root, d.project_id, d.task_refs);
    if (task) {
      body.task_id = task->id;
      body.task_project = task->project;
    }
    // Must come before the mint: it revokes every live grant of the agent and would take the new
    // one too. It also keeps a retry from running beside a token left by an earlier attempt.
    real_revoke_agent(d.agent);
    // Records which orchestration and node the grant was made for.
    json::Object origin{{"orchestration", d.orchestration_id}, {"dispatch", d.node_id}};
    std::vector<std::string> projects;
    if (!d.project_id.empty()) projects.push_back(d.project_id);
    auto grant = agent_grants::mint(d.agent, std::vector<std::string>(std::begin(kWorkerToolsets), std::end(kWorkerToolsets)),
                                    projects, agent_grants::seat_grant_ttl_secs(), standing_order::default_order(),
                                    std::move(origin));
    if (!grant) return rez::fail(grant.error().message);
    // The worker gets its token and identity through its environment, so the grant has to exist
    // before the seat starts.
    body.spawn_env["REZ_API_TOKEN"] = grant->token;
    body.spawn_env["REZ_ACTOR"] = "agent:" + d.agent;
    for (auto& [k, v] : dispatch_env(d.orchestration_id, d.node_id, d.dispatch_id)) body.spawn_env[k] = v;
    body.spawn_env["MOSSGATE_HISTORY_REF"] = d.history_ref;
    seats::SeatStarter who{st_, "orch", std::nullopt, nullptr};
    who.profile_as_asked = true;
    // Tells the starter to leave the task alone, since mark_task_doing is called below once the
    // seat has proved to be up.
    who.moves_task_itself = true;
    auto answer = real_wait(seats::start_seat(std::move(who), std::move(body)));
    // From here on a live grant exists, so every failure must leave through this helper; a plain
    // return would leave the token valid with no seat to use it.
    auto fail = [&](std::string why) -> Result<LaunchOutcome> {
      real_revoke_agent(d.agent);
      return rez::fail(std::move(why));
    };
    // No answer at all means the start threw; a refusal arrives as an answer with another status.
    if (!answer) return fail("the seat start failed");
    auto started = json::parse(answer->body);
    if (answer->status != 200 || !started || !started->is_object()) return fail(api::error_of(*answer).message);
    std::optional<std::string> gone;
    // A good answer does not prove that the agent is still running: the program may have quit at
    // once, for example over a bad flag. A missing seat or a recorded exit code counts as a failed
    // start, and the screen text joins the message because it often holds the reason.
    if (auto live = seats::find_live(d.seat); !live) {
      gone = "its terminal is gone";
    } else if (auto t = pty::terminal_info(live->terminal_id); t && t->exit_code) {
      gone = "exit " + std::to_string(*t->exit_code) + ": " +
             std::string(text::trim(seats::read_screen_text(*live, "detection", 5)));
    }
    // The seat is stopped as well, so that its entry does not stay behind for the next attempt.
    if (gone) {
      (void)seats::stop(d.seat);
      return fail("the agent ended as it started (" + *gone + ")");
    }
    if (task) (void)seats::mark_task_doing(st_->root, *task);
    LaunchOutcome out;
    const json::Value& a = *started;
    if (const json::Value* s = a.find("sessionId"); s && s->is_string()) out.session = s->as_string();
    if (const json::Value* w = a.find("worktree"))
      if (const json::Value* p = w->find("path"); p && p->is_string()) out.worktree = p->as_string();
    const json::Value* sent = a.find("promptSent");
    const json::Value* err = a.find("promptError");
    // A prompt reported as stalled counts as sent, the same reading prompt_seat gives it. Any
    // prompt error is logged, but the start still succeeds.
    out.prompt_sent = (sent && sent->is_bool() && sent->as_bool()) ||
                      (err && err->is_string() && err->as_string().starts_with("agent_prompt_stalled"));
    if (err && err->is_string())
      logs::info_with_details(std::string(kLog), d.seat + ": the first prompt at the start: " + err->as_string());
    return out;
  }

  Result<CheckRunResult> run_check(const CheckDispatch& c) override;

  // Nullopt means that no entry exists for the seat, while an entry whose terminal has ended gives
  // alive = false and state "done". A session passed in wins over the entry's own. Without a
  // session or a hook report, report_at and idle keep their defaults.
  std::optional<SeatReading> seat_status(const std::string& seat, const std::optional<std::string>& session) override {
    auto e = seats::find_entry(seat);
    if (!e) return std::nullopt;
    SeatReading r;
    r.alive = seats::terminal_alive(*e);
    const auto t = pty::terminal_info(e->terminal_id);
    // A terminal that has exited is not reported as held, even if its hold was never released.
    r.held = t && t->held && !t->exit_code;
    r.last_activity = pty::last_activity(e->terminal_id);
    r.state = r.alive ? std::string(seats::status_name(seats::classify_state(*e).state)) : "done";
    r.session = session ? session : e->session_id;
    if (r.session)
      if (auto h = hooks::latest_for_session(*r.session)) {
        r.report_at = h->updated_at;
        r.idle = h->status == hooks::AgentStatus::Idle || h->status == hooks::AgentStatus::Done;
      }
    return r;
  }

  bool seat_in_handoff(const std::string& seat) override {
    auto live = seats::find_live(seat);
    return live && session_handoff_fresh::is_handing_off(*live);
  }

  // Nullopt is the good result here and text is the error. A stalled prompt is treated as
  // delivered, so the caller sees no failure and has no cause to type it twice.
  std::optional<std::string> prompt_seat(const std::string& seat, const std::string& text) override {
    auto typed = real_wait(seats::prompt_agent(seat, text, std::nullopt, 10000));
    if (!typed) return std::string("typing failed");
    if (*typed) return std::nullopt;
    if (typed->error().starts_with("agent_prompt_stalled")) return std::nullopt;
    return typed->error();
  }

  // Grants are revoked before the seat is stopped, so an agent that is slow to end loses its
  // access first. Without an agent name no grant is touched.
  void close_seat(const std::string& seat, const std::optional<std::string>& agent) override {
    if (agent) real_revoke_agent(*agent);
    (void)seats::stop(seat);
    revoke_seat_task(seat);
  }

  // The orchestrator's seat is found by a name derived from the project and "orch:" plus the id.
  // When no such seat is known the verdict is dropped without an error.
  void tell_verdict(const std::string& project, const std::string& orch, const std::string& verdict) override {
    const std::string seat = tab_agents::name_for(project, "orch:" + orch);
    if (!seats::state_name(seat)) return;
    tell_verdict_task(seat, "Message from REZ: " + verdict);
  }

  void resume_held_seat(const std::string& seat) override {
    if (auto e = seats::find_entry(seat)) (void)pty::release_hold(e->terminal_id);
  }
  std::optional<std::uint64_t> free_memory_mib() override { return orch_governor::free_memory_mb(); }
  std::optional<double> memory_pressure() override { return orch_governor::memory_pressure(); }

  // Asks the desktop for a background tab that does not take the focus. The delivery is posted to
  // the pool, so the caller does not wait and never learns whether it arrived.
  void show_seat_tab(const std::string& project, const std::string& seat, const std::string& label,
                     const std::string& orch) override {
    json::Object spec{{"kind", "terminal"}, {"profile", "seat"}, {"agent", seat}, {"label", label},
                      {"focus", false},     {"background", true}, {"orchId", orch}};
    json::Object payload{{"projectId", project}, {"worktree", nullptr}, {"spec", json::Value(std::move(spec))},
                         {"requestId", ids::time_counter_id()}};
    paths::post_blocking([p = json::Value(std::move(payload))] { daemon::deliver_to_desktop("center-tab://open", p); });
  }

  // When the references cannot be read, nothing is settled and only a warning is left, so the end
  // of the run itself is not held up.
  void report_task_refs(const std::string& project, const std::vector<std::string>& refs,
                        const std::string& end_word) override {
    auto found = seats::resolve_task_refs(st_->root, project, refs);
    if (!found) {
      logs::warn("seat-tasks", "the tasks of " + project + " a run ended on could not be read: " + found.error().message);
      return;
    }
    seats::settle_run_tasks(st_->root, *found, end_word);
  }
  // The tiers in force: the workspace's own, else (also when the workspace
  // does not read) the built-in ones, each as every known program takes it.
  TierTable tier_setting() override {
    std::optional<json::Value> stored;
    if (auto w = config::load_workspace(config::store_for(st_->root))) stored = w->ai.tiers;
    TierTable out;
    for (const auto& [name, tier] : tiers::tiers_in_force(stored)) {
      auto& per = out[name];
      // Gives each known program its own entry, so that apply_tier finds one for any of them.
      for (const auto& agent : tiers::known_agents()) {
        TierChoice c{tier.model, tier.effort};
        // An override replaces model and effort separately: one that sets only the effort keeps
        // the tier's model.
        if (auto o = tier.per_agent.find(std::string(agent.name)); o != tier.per_agent.end()) {
          if (o->second.model) c.model = o->second.model;
          if (o->second.effort) c.effort = o->second.effort;
        }
        // An empty text means no value, and the check comes after the overrides so that an
        // override can also clear the tier's value. With a tier model of "sonnet" and an empty
        // override, that program gets no model from the tier.
        if (c.model && c.model->empty()) c.model.reset();
        if (c.effort && c.effort->empty()) c.effort.reset();
        per[std::string(agent.name)] = std::move(c);
      }
    }
    return out;
  }
  std::optional<std::string> head_commit(const std::string& project, const std::optional<std::string>& worktree) override;
  Result<std::shared_ptr<const loop_templates::Template>> load_loop_template(const std::string& project,
                                                                             const std::string& name) override;
  Result<NodeChanges> node_changes(const std::string& project, const std::optional<std::string>& worktree,
                                   const std::optional<std::string>& base) override;
  Result<std::string> quick_ask(const std::string& project, const std::string& question) override;
  std::optional<StallSign> stall_check(const orch_jobs::Job& job) override {
    return stall_sign(job, clock::now_unix_ms());
  }
  // A "seat_event" message from the node's seat to each recipient ("lead"
  // when none is named) in the node's project.
  void report_stall(const orch_jobs::Job& job, const std::vector<std::string>& recipients,
                    const std::string& text) override {
    // Each recipient is posted to separately; one failed post is logged and the others still go
    // out.
    const std::vector<std::string> to = recipients.empty() ? std::vector<std::string>{"lead"} : recipients;
    for (const auto& r : to)
      if (auto sent = agent_mail::post(st_->root, job.project, job.seat, r, "seat_event", text); !sent)
        logs::warn(std::string(kLog), "could not tell " + r + " that " + job.orch + " " + job.node +
                                          " is stalled: " + sent.error().message);
  }
  // The seat's note in the process's table, else the newest row of its
  // work history in the project.
  std::optional<std::string> last_note(const std::string& project, const std::string& seat) override {
    return seat_notes::last_note(seat, [&]() -> std::optional<std::string> {
      // The id is checked before it becomes part of a path under the root.
      if (!project::validate_id(project)) return std::nullopt;
      auto listing = work_record::list(st_->root / project, 50);
      // Sorted newest first, so the first row that matches the seat is its latest.
      work_record::sort_by_end(listing.records, true);
      for (const auto& r : listing.records)
        if (r.seat == seat) {
          // A blank latest row ends the search: an older note would be passed off as the current
          // one.
          if (text::trim(r.body).empty()) return std::nullopt;
          return work_record::title(r);
        }
      return std::nullopt;
    });
  }
  // A returned text is the reason to hold the node back, and nullopt lets it run. Only the runner
  // "acp" is held; a node that names no runner passes.
  std::optional<std::string> spend_gate(const std::string&, const std::string&,
                                        const std::optional<std::string>& runner) override {
    if (runner && *runner == "acp")
      return std::string("the API spend could not be read (no spend meter runs here yet); nothing runs on the API "
                         "budget until it can");
    return std::nullopt;
  }

 private:
  std::shared_ptr<state::ControlPlaneState> st_;
};

}  // namespace

namespace {

// Nullopt covers both a git that could not be run and one that exited with an error; the optional
// error text tells them apart. Output is returned untrimmed, line breaks included, and each
// command has 30 seconds.
std::optional<std::string> real_git(const std::filesystem::path& folder, std::vector<std::string> args,
                                    std::string* error = nullptr) {
  auto out = git::run(folder, args, std::chrono::seconds(30));
  if (!out || !out->success) {
    if (error) *error = out ? cut(text::trim(text::lossy_utf8(out->stderr_bytes)), 300) : out.error().message;
    return std::nullopt;
  }
  return std::move(out->stdout_bytes);
}

// The project's checkout, or the named worktree of it.
Result<std::filesystem::path, std::string> real_folder(const state::ControlPlaneState& st, const std::string& project,
                                                       const std::optional<std::string>& worktree) {
  if (worktree) {
    auto opened = agent_worktree::open_for(st.root, project, *worktree);
    if (!opened) return std::unexpected(opened.error());
    // Opening a worktree by name is not taken as proof that its folder exists, so the disk is
    // checked before anything runs there.
    if (!std::filesystem::is_directory(opened->folder))
      return std::unexpected("worktree '" + opened->name + "' of project '" + project + "' is not there");
    return opened->folder;
  }
  auto dir = api::project_workdir(st.root, project, false);
  if (!dir) return std::unexpected("project '" + project + "' has no checkout to run its checks in: " + dir.error().message);
  return std::move(*dir);
}

}  // namespace

// A check that ran and failed is still a successful call, with its exit code in the result; an
// error means the check could not be run. The call blocks until the check ends, with a limit of
// ten minutes.
Result<CheckRunResult> RealRunner::run_check(const CheckDispatch& c) {
  auto doc = project::get(st_->root, c.project_id);
  if (!doc) return rez::fail(doc.error().message);
  auto eff = process_status::effective(st_->root, c.project_id);
  if (!eff) return rez::fail(eff.error().message);
  // The process in force replaces the one in the project document before the check is looked up,
  // so that the lookup and the start both use the same definitions.
  doc->process = eff->spec;
  if (auto check = checks::check_by_id(*doc, c.check_id); !check) return rez::fail(check.error().message);
  auto folder = real_folder(*st_, c.project_id, c.worktree);
  if (!folder) return rez::fail(folder.error());
  auto started = checks::start_declared(st_->root, *doc, c.check_id, *folder, c.worktree, true);
  // A run of the check still going is busy: the node looks again later.
  if (!started)
    return rez::fail((started.error().status == 409 ? "busy: " : "") + started.error().message);
  // Waits for the run begun above, so the pool thread is occupied for that whole time.
  auto ran = checks::finish_declared(st_->root, *started, std::chrono::minutes(10),
                                     "REZ orchestration check " + c.check_id);
  if (!ran) return rez::fail(ran.error().message);
  return CheckRunResult{std::move(ran->tail), std::move(ran->id), ran->exit_code};
}

Result<std::shared_ptr<const loop_templates::Template>> RealRunner::load_loop_template(const std::string& project,
                                                                                       const std::string& name) {
  // The project's own template files are read from its checkout when it has one.
  std::optional<std::filesystem::path> repo;
  // A project without a checkout is no error: repo stays empty and the name is resolved without
  // project files.
  if (auto folder = real_folder(*st_, project, std::nullopt)) repo = *folder;
  return project_templates::resolve(repo, name);
}

// Every failure gives nullopt, whether there is no project, no folder, no commit yet or a git
// error. The trim removes the line break that rev-parse prints.
std::optional<std::string> RealRunner::head_commit(const std::string& project,
                                                   const std::optional<std::string>& worktree) {
  if (project.empty()) return std::nullopt;
  auto folder = real_folder(*st_, project, worktree);
  if (!folder) return std::nullopt;
  auto out = real_git(*folder, {"rev-parse", "HEAD"});
  if (!out) return std::nullopt;
  auto t = std::string(text::trim(*out));
  if (t.empty()) return std::nullopt;
  return t;
}

// With a base, lists the files that differ between that commit and the working tree, committed or
// not, and the messages of the commits since. Without one, it compares with HEAD, so only
// uncommitted work shows and messages stay empty.
Result<NodeChanges> RealRunner::node_changes(const std::string& project, const std::optional<std::string>& worktree,
                                             const std::optional<std::string>& base) {
  auto folder = real_folder(*st_, project, worktree);
  if (!folder) return rez::fail(folder.error());
  std::string b;
  if (base) {
    b = std::string(text::trim(*base));
    // The base becomes a git argument, so only 4 to 40 hexadecimal digits are let through; a
    // branch name or text starting with a dash is refused before git sees it.
    if (b.size() < 4 || b.size() > 40 || b.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return rez::fail("'" + *base + "' is not a commit hash");
  }
  NodeChanges out;
  std::string err;
  // Keeps the first occurrence of each path, in the order git lists them.
  auto add_lines = [&](const std::string& text) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && std::find(out.files.begin(), out.files.end(), line) == out.files.end())
        out.files.push_back(line);
  };
  auto diff = real_git(*folder, {"diff", "--name-only", base ? b : std::string("HEAD")}, &err);
  if (!diff) return rez::fail(err);
  add_lines(*diff);
  // git diff leaves out files that were never added, so new ones are listed separately, without
  // the ignored ones.
  auto untracked = real_git(*folder, {"ls-files", "--others", "--exclude-standard"}, &err);
  if (!untracked) return rez::fail(err);
  add_lines(*untracked);
  // Unlike the two listings above, a failed log is not an error: the files are still returned,
  // with no messages.
  if (base)
    if (auto log = real_git(*folder, {"log", b + "..HEAD", "--format=%B%x1e"})) {
      std::string piece;
      // Messages span several lines, so the format ends each with the byte 0x1e and the split is
      // made there. The extra one appended closes a last piece without a mark; pieces that are
      // blank after trimming, such as the line break after the final message, are skipped.
      for (char ch : *log + "\x1e") {
        if (ch != '\x1e') {
          piece += ch;
          continue;
        }
        auto t = text::trim(piece);
        if (!t.empty()) out.messages.emplace_back(t);
        piece.clear();
      }
    }
  return out;
}

// One question to the small model tier, in a one-shot run that has no
// tools and an empty MCP configuration, in the project's ask folder.
Result<std::string> RealRunner::quick_ask(const std::string& project, const std::string& question) {
  const std::filesystem::path folder = st_->root / project / ".rez" / "ask";
  if (auto made = paths::create_dirs(folder); !made) return rez::fail(made.error().message);
  const std::filesystem::path mcp = folder / "mcp.json";
  // The strict flag below limits the run to the servers in this file, and it lists none.
  if (auto written = paths::write_atomic(mcp, R"({"mcpServers":{}})"); !written)
    return rez::fail(written.error().message);
  launch::Command cmd;
  // A fresh session id keeps each question apart from earlier ones. The question is not among
  // these arguments but is handed to launch::run.
  cmd.program = "claude";
  cmd.args = {"-p", "--output-format", "json", "--session-id", seats::new_uuid_v4(), "--tools", "",
              "--strict-mcp-config", "--mcp-config", mcp.string(), "--model", "haiku"};
  cmd.cwd = folder;
  cmd.new_session = true;
  launch::RunLimits limits;
  limits.timeout = std::chrono::seconds(180);
  auto ran = launch::run(std::move(cmd), limits, question);
  if (!ran) return rez::fail(ran.error());
  // Tested before the exit status, so a run that was cut off is reported as a timeout and not as a
  // general failure.
  if (ran->timed_out) return rez::fail("the model did not answer within 180 s");
  if (!ran->status.success())
    return rez::fail("the model's run failed: " + cut(text::trim(ran->err.empty() ? ran->out : ran->err), 300));
  // The answer is the "result" text of the JSON output; when the output has another shape, the
  // whole of it is returned trimmed instead of an error.
  if (auto v = json::parse(ran->out); v && v->is_object())
    if (const json::Value* r = v->find("result"); r && r->is_string()) return r->as_string();
  return std::string(text::trim(ran->out));
}

// ---- the loop

boost::asio::awaitable<void> run(std::shared_ptr<state::ControlPlaneState> st) {
  auto made = std::make_shared<ExecContext>();
  made->daemon = service_daemon();
  made->runner = real_runner(st);
  // Jobs run on the blocking pool, where waits such as the one in run_check do not hold up the
  // service's event loop.
  made->spawn = [](std::function<void()> job) { paths::post_blocking(std::move(job)); };
  auto cx = publish(made);
  // The session restore brings no seats back yet and reports at once, so
  // there is nothing to wait for before the recovery.
  co_await runtime::run_blocking([cx] { recover(*cx); });
  auto& stop = runtime::global().stop_signal();
  while (!stop.is_set()) {
    // Used as it stands when loading the governor throws, so that a failing load does not turn the
    // loop into a busy one.
    std::int64_t pause = 500;
    auto one = [cx, &pause] {
      // One bad tick is logged and the loop carries on; an exception let out here would end the
      // executor.
      try {
        const auto g = orch_governor::load();
        pause = pause_ms(g);
        tick(*cx, g);
      } catch (const std::exception& e) {
        logs::warn(std::string(kLog), std::string("a tick failed: ") + e.what());
      }
    };
    // Read before the tick, so a change made while the tick runs also cuts the wait short. The
    // wait sleeps in slices of at most 500 ms, for example 500, 500 and 200 for a pause of 1200,
    // and looks for a stop or a change between them.
    const auto changes = orch_governor::change_count();
    co_await runtime::run_blocking(std::move(one));
    // The owner's change of the governor ends the wait: its beat counts now.
    for (std::int64_t left = pause; left > 0 && !stop.is_set() && orch_governor::change_count() == changes; left -= 500)
      co_await runtime::sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(left, 500)));
  }
}

std::shared_ptr<Daemon> service_daemon() { return std::make_shared<RealDaemon>(); }
std::shared_ptr<Runner> real_runner(std::shared_ptr<state::ControlPlaneState> st) {
  return std::make_shared<RealRunner>(std::move(st));
}

}  // namespace rez::orch_exec
