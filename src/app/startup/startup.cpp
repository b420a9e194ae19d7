#include "app/startup/startup.hpp"

#include <array>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <optional>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "app/root_files/root_files.hpp"
#include "local/handbook/handbook.hpp"
#include "control/auth/claims.hpp"
#include "seats/identity/identity.hpp"
#include "orchestration/change_events/change_events.hpp"
#include "orchestration/change_events/loop.hpp"
#include "orchestration/loopguard/monitor.hpp"
#include "automations/artifacts_trigger.hpp"
#include "memory/dodezidov_sync/loop.hpp"
#include "storedb/vault_sync/loop.hpp"
#include "planning/plan_drift/loop.hpp"
#include "automations/script_action/script.hpp"
#include "automations/workflow_action/workflow_action.hpp"
#include "automations/n8n_action/n8n_action.hpp"
#include "automations/n8n_events/n8n_events.hpp"
#include "automations/engine/loop.hpp"
#include "automations/schedule/schedule.hpp"
#include "automations/webhook/webhook.hpp"
#include "automations/log_trigger/log_trigger.hpp"
#include "automations/log_trigger/resolve.hpp"
#include "automations/event_sources/records.hpp"
#include "repo/forgejo/ci.hpp"
#include "providers/deployments/jobs.hpp"
#include "repo/forgejo/forgejo.hpp"
#include "service/known_values/known_values.hpp"
#include "base/text/text.hpp"
#include "automations/event_sources/event_sources.hpp"
#include "automations/git_trigger/git_trigger.hpp"
#include "automations/artifacts_watch/artifacts_watch.hpp"
#include "pipeline/pipeline_routes/watcher.hpp"
#include "orchestration/driver/run_loop.hpp"
#include "orchestration/seat_restart/loop.hpp"
#include "terminals/hook_channel/store.hpp"
#include "orchestration/orch_exec/real.hpp"
#include "orchestration/executor_host/session.hpp"
#include "orchestration/session_handoff_fresh/watch.hpp"
#include "orchestration/zuzaro_service/zuzaro_service.hpp"
#include "kg/kg/backend.hpp"
#include "kg/link/store_choice.hpp"
#include "kg/supervisor/loop.hpp"
#include "planning/interactive_cards/store.hpp"
#include "artifacts/audiocpp/audiocpp.hpp"
#include "local/emulator/emulator.hpp"
#include "local/services/lifecycle.hpp"
#include "providers/deployments/deployments.hpp"
#include "control/preview_registry/registry.hpp"
#include "terminals/previews/run.hpp"
#include "planning/question_bank/bank.hpp"
#include "project/layout/sweep.hpp"
#include "ui/templates/creation.hpp"
#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/paths/paths.hpp"
#include "app/control_plane/control_plane.hpp"
#include "control/machine_token/machine_token.hpp"
#include "service/logs/logs.hpp"
#include "service/loops/supervise.hpp"
#include "data_sync/bundles/follow.hpp"
#include "data_sync/mod/mod.hpp"
#include "data_sync/sync_loop/sync_loop.hpp"
#include "kg/kg_jobs/pipeline.hpp"
#include "kg/kg_watch/watches.hpp"
#include "kg/triggers/rev_poller.hpp"
#include "secrets/vault/local_file.hpp"
#include "secrets/vault/vault.hpp"
#include "service/pool_watch/pool_watch.hpp"
#include "repo/code_push/pusher.hpp"
#include "seats/agent_changes/capture.hpp"
#include "seats/agent_changes/changes_loop.hpp"
#include "seats/recorder/pass.hpp"
#include "seats/seat_watch/seat_watch.hpp"
#include "bridge/remote/serve.hpp"
#include "bridge/remote/settings.hpp"
#include "service/remote_slot/slot.hpp"
#include "service/runtime/runtime.hpp"
#include "service/runtime/blocking.hpp"
#include "shipping/releases/interrupted.hpp"
#include "terminals/shells/shells.hpp"
#include "app/startup/remote_boot.hpp"
#include "ssh/live/loop.hpp"
#include "terminals/agent_state/loop.hpp"
#include "terminals/terminal_events/tick_loop.hpp"
#include "terminals/tools_bundle/tools_bundle.hpp"
#include "zid/tree/tree.hpp"
#include "automations/n8n/connect.hpp"
#include "automations/n8n_engine/engine.hpp"
#include "planning/verify/check_start.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/project.hpp"

namespace rez::startup {

namespace {
std::atomic<bool> g_starting{true};

// An automation's declared check goes the one road every check run takes:
// looked up, a second run of one still going refused, its command resolved
// in the repository, its run opened, and closed with its end journalled.
script_action::CheckHooks automation_check_hooks() {
  script_action::CheckHooks h;
  h.begin = [](const std::filesystem::path& root, std::string_view project, const std::filesystem::path& repo,
               std::string_view check_id) -> Result<script_action::CheckBegun> {
    auto p = project::get(root, project);
    if (!p) return std::unexpected(p.error());
    auto started = checks::start_declared(root, *p, check_id, repo, std::nullopt);
    if (!started) return fail(started.error().message);
    return script_action::CheckBegun{started->run.id, std::move(started->launch)};
  };
  h.finish = [](const std::filesystem::path& root, std::string_view project, std::string_view run_id,
                const std::vector<std::string>& tail, std::optional<int> exit_code, std::uint64_t duration_ms) {
    (void)checks::finish_run(root, project,
                             checks::FinishedRun{std::string(run_id), tail,
                                                 exit_code ? std::optional<std::int32_t>(*exit_code) : std::nullopt,
                                                 duration_ms});
    (void)changelog::append(root, project, "check_done",
                            json::Value(json::Object{{"runId", std::string(run_id)},
                                                     {"exitCode", exit_code ? json::Value(static_cast<std::int64_t>(*exit_code))
                                                                            : json::Value()}}));
  };
  return h;
}

std::shared_ptr<runtime::Event>& prepared_event() {
  static auto ev = std::make_shared<runtime::Event>();
  return ev;
}

// The handbook folder brought in step with the copy this program ships; a
// failure is logged and start-up goes on.
void seed_handbook() {
  if (auto seeded = handbook::seed(); !seeded) {
    std::fprintf(stderr, "[handbook] seed: %s\n", seeded.error().message.c_str());
    std::fflush(stderr);
  }
}
}  // namespace

bool starting() { return g_starting.load(); }

std::shared_ptr<runtime::Event> prepared() { return prepared_event(); }

// What the deployment and pipeline event triggers read: every target's
// newest machine job, and a project's runs on the machine's Git server.
void fill_event_polls() {
  // An event trigger's condition reads as a change-event rule's does.
  event_sources::set_filter_evaluator(
      [](const json::Value& payload, std::string_view filter) { return change_events::eval_filter(payload, filter); });
  event_sources::set_entity_alias([](std::string_view entity) { return change_events::translate_table(entity); });
  event_sources::set_deploy_poll([](const std::vector<event_sources::WatchTarget>&) -> Result<event_sources::PollBatch> {
    std::vector<event_sources::deploy_events::DeployState> states;
    for (auto& j : machine_jobs::all()) {
      event_sources::deploy_events::DeployState s;
      s.project = j.project_id;
      s.target_id = j.target_id;
      s.app = j.app;
      s.kind = j.kind;
      s.status = j.status;
      s.started_at = j.started_at;
      s.finished_at = j.finished_at;
      s.error = j.error;
      if (j.result)
        if (const json::Value* v = j.result->find("version"); v && v->is_string()) s.version = v->as_string();
      s.lines = std::move(j.lines);
      states.push_back(std::move(s));
    }
    return event_sources::deploy_events::poll(states);
  });
  event_sources::set_pipeline_poll([](const std::vector<event_sources::WatchTarget>& targets)
                                       -> Result<event_sources::PollBatch> {
    auto runs_of = [](const event_sources::WatchTarget& t)
        -> Result<std::vector<event_sources::pipeline_events::PipelineRun>> {
      // A refusal never carries a vault value, and is at most 300 characters.
      auto said = [](std::string_view why) {
        return fail(std::string(text::truncate_chars(known_values::redact_known_values(why), 300)));
      };
      auto server = forgejo::server();
      if (!server) return said(server.error().message);
      if (!*server)
        return fail("no Git server is configured on this machine: turn on the `git` use in REZ OS Setup, or set "
                    "FORGEJO_URL and FORGEJO_ACCESS_TOKEN");
      auto repo = forgejo::remote_urls(t.folder, **server);
      if (!repo)
        return fail("this project's repository has no remote on the machine's Git server; add the `rez-os` remote "
                    "and push");
      auto runs = forgejo::runs(forgejo::Link{**server, *repo}, 20);
      if (!runs) return said(runs.error().message);
      std::vector<event_sources::pipeline_events::PipelineRun> out;
      for (const auto& r : *runs)
        out.push_back({r.workflow, r.title, r.event, r.git_ref, r.sha, r.status, r.url, r.created,
                       static_cast<std::int64_t>(r.id), static_cast<std::int64_t>(r.index)});
      return out;
    };
    return event_sources::pipeline_events::poll(runs_of, targets);
  });
}

// Where the log triggers read the tails of this machine's logs: a local
// service's, and a this-machine deploy target's app.
log_trigger::TailHooks log_tails(const std::filesystem::path& root) {
  log_trigger::TailHooks h;
  h.service_tail = [](std::string_view id, std::size_t lines) -> Result<std::vector<std::string>> {
    auto text = services::logs(id, lines);
    if (!text) return std::unexpected(text.error());
    std::vector<std::string> out;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      out.emplace_back(line);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    return out;
  };
  h.target_tail = [root](std::string_view project, std::string_view target,
                         std::size_t lines) -> Result<std::vector<std::string>> {
    auto got = deployments::target_logs(root, project, target, std::nullopt, lines);
    if (!got) {
      const json::Value* e = got.error().body.find("error");
      return fail(e && e->is_string() ? e->as_string() : std::string("the target's log could not be read"));
    }
    std::vector<std::string> out;
    if (const json::Value* lines = got->find("lines"); lines && lines->is_array())
      for (const auto& l : lines->as_array())
        if (l.is_string()) out.push_back(l.as_string());
    return out;
  };
  return h;
}

storage_boot::StoreBootReport decide_store(const std::filesystem::path& root) { return storage_boot::decide(root); }

void prepare(const std::filesystem::path& root, std::uint16_t port, bool serving) {
  // The identity key set's holder, read by every sign-in token check, and
  // the check GET /api/whoami asks through the control plane's slot.
  identity::install_verifier(std::make_shared<identity::Verifier>(identity::key_set_url(), identity::key_cache_path()));
  auth::install_token_check([](std::string_view token) -> std::variant<auth::Identity, auth::Refused> {
    auto holder = identity::installed_verifier();
    if (!holder) return auth::Refused::UnknownKey;
    auto r = holder->verify_token(token);
    if (const auto* c = std::get_if<identity::Claims>(&r)) return auth::Identity{c->sub, c->email, c->role};
    return static_cast<auth::Refused>(static_cast<std::uint8_t>(std::get<identity::Outcome>(r)));
  });
  // The machine token the window and the tools present (made when
  // missing), and the hook and root files, before the control plane serves:
  // in a serving process they run on the blocking pool beside the routes'
  // build (a first start writes and flushes the token), and the caller waits
  // for prepared() before the restore starts a pane and before the control
  // plane accepts a request. The saved hook tables, the hook scripts and
  // endpoint.json with this run's token come before the control plane
  // serves; only the process that holds the service lock gets there. An
  // agent opened in the projects folder itself finds the hook and the
  // built-in MCP server there too: what is missing is added, once a start,
  // after the hook's files. The handbook seed (a first start writes and
  // flushes every page) is announced here, so the handbook's routes wait
  // for it, and runs after the first answer, in the start-up sweeps.
  if (serving) {
    // This run's terminal credential is drawn now, before any child starts.
    (void)machine_token::terminal_credential();
    handbook::seed_pending();
    // Two jobs, so the one's flushes do not queue behind the other's.
    auto done = prepared_event();
    auto left = std::make_shared<std::atomic<int>>(2);
    // Each job counts as done when it ends, by a throw too: the serve
    // path's wait for prepared() never hangs on a job that failed.
    auto prepare_job = [done, left](std::function<void()> job) {
      runtime::spawn_blocking([done, left, job = std::move(job)] {
        struct Counted {
          std::shared_ptr<runtime::Event> done;
          std::shared_ptr<std::atomic<int>> left;
          ~Counted() {
            if (left->fetch_sub(1) == 1) done->set();
          }
        } counted{done, left};
        job();
      });
    };
    prepare_job([] { control_plane::ensure_machine_token(); });
    prepare_job([root, port] {
      hooks::start(port);
      root_files::ensure_and_log(root);
    });
  } else {
    control_plane::ensure_machine_token();
    seed_handbook();
    prepared_event()->set();
  }
  g_starting.store(false);
}

void stop_services(const state::ControlPlaneState& st) {
  // Every preview's server, and all its group started, ends with the service.
  if (st.previews) previews::stop_all(*st.previews);
  // The hook tables as they are at stop, and no staging file of the loop
  // guard's book left beside it.
  hooks::stop();
  loopguard::stop_saving_ahead();
  // The repository watches' threads end with the service.
  kg_watch::stop_all();
  // An index job still running ends before the process tears down.
  (void)kg_jobs::drain(std::chrono::seconds(10));
  data_sync::stop(std::chrono::seconds(10));
  // The audio engine this service started goes with it.
  audiocpp::stop();
  // So does the phone it booted.
  emulator::stop_all();
  // And the n8n engine it started, with its group and its grant.
  n8n_engine::stop();
  n8n_engine::stop_mcp_http();
}

}  // namespace rez::startup

namespace rez::remote {

boost::asio::awaitable<void> boot(std::shared_ptr<state::ControlPlaneState> st) {
  auto load = [] { return load_settings(); };
  auto load_job = runtime::run_blocking(std::move(load));
  auto settings = co_await std::move(load_job);
  if (!settings.serve.enabled) co_return;
  remote_slot::stop_serving();
  auto r = start_serving(settings.serve, serve_port(settings.serve), control_plane::make_remote_service(st));
  if (!r) {
    std::fprintf(stderr, "[remote] could not start serving: %s\n", r.error().c_str());
    std::fflush(stderr);
  }
}

}  // namespace rez::remote

namespace rez::loops {

namespace asio = boost::asio;

namespace {
// The loop of an area that has no work of its own yet: it waits for the
// process's stop signal.
Body waits_for_stop() {
  return []() -> asio::awaitable<void> { co_await runtime::global().stop_signal().wait(); };
}
// The loops and jobs of subsystems not built yet, and what their rows say
// while they wait: a loop waits for the stop signal, a job is done at once.
constexpr std::array<std::pair<const char*, const char*>, 0> kWaiting{};
std::optional<std::string> waits_for(std::string_view name) {
  for (const auto& [loop, subsystem] : kWaiting)
    if (name == loop) return std::string("waits for ") + subsystem;
  return std::nullopt;
}

// The hand-off watch: a pass after every full poll interval, run on the
// blocking pool; the stop signal is looked at every half second.
Body handoff_watch(std::shared_ptr<state::ControlPlaneState> st) {
  return [st]() -> asio::awaitable<void> {
    const auto setting = env::raw("REZ_HANDOFF_POLL_MS");
    const auto interval = session_handoff_fresh::poll_interval(setting ? setting->c_str() : nullptr);
    const auto step = session_handoff_fresh::poll_step(interval);
    const auto stopped = [] { return runtime::global().stop_signal().is_set(); };
    for (;;) {
      for (auto left = interval; left.count() > 0; left -= std::chrono::milliseconds(500)) {
        co_await runtime::sleep_for(std::min(left, std::chrono::milliseconds(500)));
        if (stopped()) co_return;
      }
      auto pass = [st, step] { session_handoff_fresh::watch_pass(st, step); };
      co_await runtime::run_blocking(std::move(pass));
    }
  };
}

// The card expiry: the register armed from the stored cards, then every
// 5 s (after the previous pass ended) the questions of cards whose time has
// come settled; the stop signal is looked at every half second.
Body card_expiry(std::filesystem::path root) {
  return [root]() -> asio::awaitable<void> {
    const auto stopped = [] { return runtime::global().stop_signal().is_set(); };
    auto arm = [root] { interactive_cards::register_all_expiries(root); };
    co_await runtime::run_blocking(std::move(arm));
    for (;;) {
      for (int half = 0; half < 10; ++half) {
        co_await runtime::sleep_for(std::chrono::milliseconds(500));
        if (stopped()) co_return;
      }
      auto pass = [root] { (void)interactive_cards::expiry_sweep(root); };
      co_await runtime::run_blocking(std::move(pass));
    }
  };
}

// The document-revision poller: at its start and then every 20 s the idle
// graphs evicted and the open projects' revisions read, a change asking
// for a "rev" job; the stop signal is looked at every half second.
Body kg_doc_rev_poller(std::filesystem::path root) {
  return [root]() -> asio::awaitable<void> {
    const auto stopped = [] { return runtime::global().stop_signal().is_set(); };
    auto poller = std::make_shared<triggers::RevPoller>(triggers::rev_poller(root));
    for (;;) {
      auto pass = [root, poller] { triggers::rev_poll_pass(root, *poller, clock::monotonic_ms()); };
      co_await runtime::run_blocking(std::move(pass));
      for (auto left = std::chrono::milliseconds(triggers::kRevPollEvery); left.count() > 0;
           left -= std::chrono::milliseconds(500)) {
        co_await runtime::sleep_for(std::min(left, std::chrono::milliseconds(500)));
        if (stopped()) co_return;
      }
    }
  };
}

struct Step {
  const char* name;
  enum { Loop, Job } form;
};
constexpr Step kSteps[] = {
    {"zavava", Step::Job},           {"service-supervisor", Step::Loop}, {"tools-bundle", Step::Job},
    {"remote-boot", Step::Job},      {"executor-host", Step::Loop},      {"orch-exec", Step::Loop},
    {"card-expiry", Step::Loop},     {"ssh-live", Step::Loop},           {"handoff-watch", Step::Loop},
    {"kg-doc-rev-poller", Step::Loop}, {"startup-sweeps", Step::Job},    {"questions-sweep", Step::Job},
    {"memory-sync", Step::Loop},     {"secrets-sync", Step::Loop},       {"vault-init", Step::Job},
    {"change-events", Step::Loop},   {"plan-drift", Step::Loop},         {"n8n-register", Step::Job},
    {"checkpoint-pusher", Step::Loop}, {"pipeline-watcher", Step::Loop}, {"seat-watch", Step::Loop},
    {"seat-supervisor", Step::Loop}, {"terminal-events", Step::Loop},    {"agent-state", Step::Loop},
    {"automations", Step::Loop},     {"task-loops", Step::Loop},         {"recorder", Step::Loop},
};
}  // namespace

const std::vector<std::string>& start_order() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& s : kSteps) v.emplace_back(s.name);
    v.emplace_back("data-sync");
    v.emplace_back("data-sync-loop");
    return v;
  }();
  return names;
}

void start_all(std::shared_ptr<state::ControlPlaneState> st, const std::filesystem::path& root) {
  pool_watch::start();
  // The zavava loop makes the graph service's switch; openers of a project's
  // graph wait for its decision.
  kg::set_hold();
  kg::arm_decision();
  // The machine's shells, detected once now, so the first terminal or
  // shells list does not wait for their version probes.
  runtime::spawn_blocking([] { (void)shells::detected(); });
  for (const auto& step : kSteps) {
    std::string name = step.name;
    if (name == "remote-boot") {
      spawn_task(name, LoopKind::Once, [st]() -> asio::awaitable<void> {
        auto boot = remote::boot(st);
        co_await std::move(boot);
      });
    } else if (name == "startup-sweeps") {
      spawn_once(name, [root] {
        // The handbook seed the start announced first: its routes wait for it.
        startup::seed_handbook();
        if (auto swept = layout::sweep_overlays(root); !swept)
          logs::warn("layout", "the layout overlay sweep stopped: " + swept.error().message);
        (void)templates::sweep_half_made(root);
        for (const auto& settled : releases::settle_interrupted_starts(root)) logs::warn("releases", settled);
      });
    } else if (name == "questions-sweep") {
      // The Brainstorm-tab records lifted into question items once, while
      // the workspace says the lift is still to do; tried again every start
      // until it goes through.
      spawn_once(name, [root] {
        auto lifted = question_bank::brainstorm_sweep(root);
        if (!lifted)
          logs::warn("questions", "v21 sweep failed (it will retry next start): " + lifted.error().message);
        else if (*lifted > 0)
          logs::info_with_details("questions",
                                  "v21: lifted " + std::to_string(*lifted) + " Brainstorm-tab record(s) into question items");
      });
    } else if (name == "zavava") {
      // Where the knowledge graph reads and writes from here on, decided
      // once; then the agent daemon's unit learns where the graph daemon's
      // folder is. A run that keeps the old stores has no graph daemon to
      // tell it of, and leaves the unit unread.
      spawn_once(name, [root] {
        link::connect_at_start(root);
        if (!link::old_store_reason()) zuzaro_service::refresh_unit_at_start(root);
        // The source reader's grammars and its twelve queries, checked once.
        if (auto ok = tree::self_test(); !ok)
          logs::warn("kg", "the source reader's self-test failed: " + ok.error().message);
      });
    } else if (name == "tools-bundle") {
      spawn_once(name, [] { tools_bundle::install(); });
    } else if (name == "vault-init") {
      spawn_once(name, [] {
        vault::open_backend();
        vault::start_openbao();
      });
    } else if (name == "card-expiry") {
      spawn_loop(name, card_expiry(root));
    } else if (name == "kg-doc-rev-poller") {
      spawn_loop(name, kg_doc_rev_poller(root));
    } else if (name == "handoff-watch") {
      spawn_loop(name, handoff_watch(st));
    } else if (name == "change-events") {
      spawn_loop(name, change_events::change_loop(root));
    } else if (name == "automations") {
      // The built-in kinds are known before the engine is built.
      artifacts_trigger::register_kind();
      webhook::register_kind();
      log_trigger::register_kind();
      log_trigger::set_tail_hooks(startup::log_tails(root));
      startup::fill_event_polls();
      event_sources::register_kind();
      n8n_events::register_source();
      git_trigger::register_kind();
      artifacts_watch::register_kind();
      script_action::register_action();
      script_action::set_check_hooks(startup::automation_check_hooks());
      workflow_action::register_action();
      n8n_action::register_action();
      schedule::register_check();
      spawn_loop(name, automation_engine::engine_loop(root));
    } else if (name == "n8n-register") {
      // The n8n MCP server's registration refreshed, the agents' n8n
      // variables read once.
      spawn_once(name, [root] { n8n::startup_register(root); });
    } else if (name == "plan-drift") {
      spawn_loop(name, plan_drift::drift_loop(root));
    } else if (name == "pipeline-watcher") {
      spawn_loop(name, pipeline_routes::watcher_loop(root));
    } else if (name == "memory-sync") {
      spawn_loop(name, dodezidov_sync::memory_sync_loop(root));
    } else if (name == "secrets-sync") {
      spawn_loop(name, secrets_sync::sync_loop());
    } else if (name == "recorder") {
      recorder::start_loop(root);
      // Edits are captured from the hooks as they come, and the stores'
      // old patches pruned; off, it says so once.
      agent_changes::start_loop(root);
    } else if (name == "checkpoint-pusher") {
      code_push::start_sweeps(root);
    } else if (name == "executor-host") {
      spawn_loop(name, [st]() -> asio::awaitable<void> {
        auto running = executor_host::run(st);
        co_await std::move(running);
      });
    } else if (name == "orch-exec") {
      spawn_loop(name, [st]() -> asio::awaitable<void> {
        auto running = orch_exec::run(st);
        co_await std::move(running);
      });
    } else if (name == "service-supervisor") {
      spawn_loop(name, supervisor::run_loop(root));
    } else if (name == "seat-supervisor") {
      spawn_loop(name, seat_restart::body(st));
    } else if (name == "task-loops") {
      spawn_loop(name, driver::body(st));
    } else if (name == "seat-watch") {
      spawn_loop(name, seat_watch::body());
    } else if (name == "terminal-events") {
      spawn_loop(name, terminal_events::tick_loop_body());
    } else if (name == "agent-state") {
      spawn_loop(name, agent_state::loop_body());
    } else if (name == "ssh-live") {
      spawn_loop(name, ssh_live::loop_body());
    } else if (auto waiting = waits_for(name)) {
      if (step.form == Step::Job) {
        set_state(name, LoopKind::Once, LoopState::Done, std::move(waiting));
      } else {
        spawn_loop(name, waits_for_stop());
        set_state(name, LoopKind::Loop, LoopState::Running, std::move(waiting));
      }
    }
  }
  data_sync::bundles::set_full_pass(&bundles::follow_pass_here);
  data_sync::start(root);
}

}  // namespace rez::loops
