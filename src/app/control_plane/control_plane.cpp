#include "app/control_plane/listen.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "files/agent_cli/agent_cli.hpp"
#include "service/bus/events.hpp"
#include "service/exec/exec.hpp"
#include "control/actor/actor.hpp"
#include "control/daemon/routes.hpp"
#include "control/daemon/desktop.hpp"
#include "service/daemon/daemon.hpp"
#include "net/http_server/http_server.hpp"
#include "service/logs/logs.hpp"
#include "service/loops/registry.hpp"
#include "control/machine_token/machine_token.hpp"
#include "service/paths/spawn.hpp"
#include "control/api/adapter.hpp"
#include "control/health/routes.hpp"
#include "app/schema/routes.hpp"
#include "control/health/health.hpp"
#include "service/pool_watch/pool_watch.hpp"
#include "ai/ai_gateway_routes/listener.hpp"
#include "ai/ai_gateway_routes/routes.hpp"
#include "orchestration/zuzaro_service/routes.hpp"
#include "orchestration/zuzaro_service/zuzaro_service.hpp"
#include "files/terminal_profiles/terminal_profiles.hpp"
#include "local/zavava_service/routes.hpp"
#include "local/zavava_service/zavava_service.hpp"
#include "orchestration/engine_node/engine_node.hpp"
#include "seats/loadouts/apply.hpp"
#include "seats/loadouts/routes.hpp"
#include "orchestration/hooks/routes.hpp"
#include "orchestration/loopguard/routes.hpp"
#include "ai/acp_gateway/routes.hpp"
#include "providers/providers_routes/routes.hpp"
#include "ui/tool_windows/routes.hpp"
#include "providers/providers/registry.hpp"
#include "ai/ai_gateway/gateway.hpp"
#include "ai/guards/routes.hpp"
#include "ai/spend/routes.hpp"
#include "ai/spend/gateway_sync.hpp"
#include "ai/spend_gateway/spend_gateway.hpp"
#include "ai/tiers_routes/routes.hpp"
#include "ai/ai_service/byok.hpp"
#include "ai/ai_service/client.hpp"
#include "ai/ai_service/routes.hpp"
#include "ai/surface_audit/routes.hpp"
#include "ai/project_rules/routes.hpp"
#include "seats/mcp_approvals/routes.hpp"
#include "seats/materialize/data_plane.hpp"
#include "seats/materialize/routes.hpp"
#include "orchestration/skill_health/routes.hpp"
#include "memory/memory/routes.hpp"
#include "memory/dodezidov/dodezidov.hpp"
#include "memory/dodezidov/routes.hpp"
#include "memory/dodezidov_sync/dodezidov_sync.hpp"
#include "memory/dodezidov_sync/routes.hpp"
#include "memory/dodezidov_hooks/recall.hpp"
#include "memory/dodezidov_hooks/routes.hpp"
#include "ui/templates/routes.hpp"
#include "ui/templates/catalogue.hpp"
#include "seats/catalog/routes.hpp"
#include "project/graphql/routes.hpp"
#include "seats/provenance/routes.hpp"
#include "ui/canvas/routes.hpp"
#include "ui/mockup_artifact/artifact.hpp"
#include "ui/mockup_artifact/routes.hpp"
#include "orchestration/session_handoff/routes.hpp"
#include "orchestration/lead_lease/routes.hpp"
#include "seats/lead_seat/lease.hpp"
#include "orchestration/orchestrations/routes.hpp"
#include "orchestration/executor_host/routes.hpp"
#include "seats/identity/identity.hpp"
#include "terminals/cloud_auth/cloud_auth.hpp"
#include "terminals/cloud_auth/oauth.hpp"
#include "service/keychain/keychain.hpp"
#include "kg/supervisor/supervisor.hpp"
#include "orchestration/zuzaro_service/supervised.hpp"
#include "terminals/tools_bundle/tools_bundle.hpp"
#include "seats/session_search/routes.hpp"
#include "planning/find/find.hpp"
#include "planning/find/routes.hpp"
#include "planning/plan_pick/routes.hpp"
#include "planning/questions/list.hpp"
#include "seats/subagent_card/routes.hpp"
#include "seats/claude_sessions/claude_sessions.hpp"
#include "seats/recorder/digest.hpp"
#include "seats/claude_sessions/routes.hpp"
#include "seats/work_history_api/routes.hpp"
#include "seats/work_record/work_record.hpp"
#include "control/router/router.hpp"
#include "project/layout/routes.hpp"
#include "project/layout/answer.hpp"
#include "project/layout/catalogue.hpp"
#include "project/layout/resolve.hpp"
#include "project/collections/type_of.hpp"
#include "project/process_doc/process_document.hpp"
#include "ui/ui_view/routes.hpp"
#include "ui/design_file/routes.hpp"
#include "repo/worktrees/routes.hpp"
#include "panels/config_routes/routes.hpp"
#include "project/skills/routes.hpp"
#include "project/project/routes.hpp"
#include "project/collections/routes.hpp"
#include "project/collections/writes.hpp"
#include "providers/scan/record.hpp"
#include "providers/tech_scan/tech_scan.hpp"
#include "planning/interactive_cards/delivery.hpp"
#include "planning/interactive_cards/inbox_answer.hpp"
#include "planning/interactive_cards/routes.hpp"
#include "planning/decisions/decisions.hpp"
#include "planning/features/rules.hpp"
#include "planning/decisions/routes.hpp"
#include "planning/feature_routes/routes.hpp"
#include "planning/overview/digest.hpp"
#include "planning/overview/routes.hpp"
#include "project/plan/routes.hpp"
#include "project/tasks/planning_counts.hpp"
#include "project/tasks/routes.hpp"
#include "project/changelog/changelog.hpp"
#include "project/changelog/routes.hpp"
#include "project/project_cache/routes.hpp"
#include "project/scaffold/routes.hpp"
#include "project/targets/routes.hpp"
#include "panels/application_routes/routes.hpp"
#include "repo/github/account.hpp"
#include "repo/github/create.hpp"
#include "repo/github/github.hpp"
#include "repo/builder/builder.hpp"
#include "repo/code_folder/code_folder.hpp"
#include "repo/code_push/pusher.hpp"
#include "project/application/application.hpp"
#include "project/config/migrate.hpp"
#include "project/config/store.hpp"
#include "project/doc_format_resolve/resolve.hpp"
#include "seats/agent_roles/agent_roles.hpp"
#include "project/project/create.hpp"
#include "project/project/delete.hpp"
#include "repo/builder/platform.hpp"
#include "project/project_state/state_doc.hpp"
#include "data_sync/project_export/project_export.hpp"
#include "data_sync/project_export/routes.hpp"
#include "files/file_storage/r2.hpp"
#include "files/store_watcher/routes.hpp"
#include "files/store_watcher/store_watcher.hpp"
#include "files/file_storage/routes.hpp"
#include "files/fs_watch/fs_watch.hpp"
#include "project/project_store/cloud.hpp"
#include "project/project_store/project.hpp"
#include "project/projects/projects.hpp"
#include "kg/triggers/triggers.hpp"
#include "v2/layout_records/process_reader.hpp"
#include "v2/project_records/records.hpp"
#include "v2/project_reads/reads.hpp"
#include "v2/quarantine/quarantine.hpp"
#include "v2/quarantine/routes.hpp"
#include "service/runtime/blocking.hpp"
#include "panels/sysbar/routes.hpp"
#include "terminals/tab_ui/routes.hpp"
#include "planning/questions/delivery.hpp"
#include "seats/seats/routes.hpp"
#include "seats/seats/seats.hpp"
#include "seats/seats/start.hpp"
#include "orchestration/orch_jobs/jobs.hpp"
#include "seats/seats/typing.hpp"
#include "seats/seats/task_link.hpp"
#include "orchestration/task_loop/routes.hpp"
#include "orchestration/run_checkpoints/routes.hpp"
#include "ai/tiers/tiers.hpp"
#include "kg/graphify/routes.hpp"
#include "project/project/engine_hooks.hpp"
#include "seats/materialize/materialize.hpp"
#include "seats/materialize/agy.hpp"
#include "base/json/record.hpp"
#include "project/stack_sets/catalogue.hpp"
#include "project/stack_sets/report.hpp"
#include "project/stack_sets/routes.hpp"
#include "terminals/terminal_control/project_folder.hpp"
#include "seats/materialize/run.hpp"
#include "seats/materialize/terminal_start.hpp"
#include "governance/memory_probe/memory_probe.hpp"
#include "planning/verify/check_exec.hpp"
#include "planning/verify/check_runs.hpp"
#include "seats/session_start/session_start.hpp"
#include "secrets/vault_refs/vault_refs.hpp"
#include "terminals/terminal_launch/launch.hpp"
#include "terminals/shells/shells.hpp"
#include "terminals/shell_pref/shell_pref.hpp"
#include "project/config/store.hpp"
#include "seats/handoff_settings/settings.hpp"
#include "seats/loadout_table/loadouts.hpp"
#include "terminals/terminal_look/terminal_look.hpp"
#include "terminals/terminal_programs/external_terminal.hpp"
#include "kg/kg_engine/kg_engine.hpp"
#include "kg/kg_watch/watches.hpp"
#include "kg/triggers/triggers.hpp"
#include "kg/history/routes.hpp"
#include "kg/kg_jobs/pipeline.hpp"
#include "kg/sources/project.hpp"
#include "planning/feature_graph/kg_source.hpp"
#include "planning/feature_scan/scan_tree.hpp"
#include "planning/plans/read.hpp"
#include "kg/kg_api/routes.hpp"
#include "kg/traverse_api/routes.hpp"
#include "kg/graph_api/routes.hpp"
#include "repo/fs_git/routes.hpp"
#include "ui/component_library/routes.hpp"
#include "ui/project_components/routes.hpp"
#include "shipping/app_update/routes.hpp"
#include "shipping/review_pack/routes.hpp"
#include "ui/storybook_service/routes.hpp"
#include "ui/storybook_service/service.hpp"
#include "ui/harness_server/routes.hpp"
#include "panels/spaces_resolve/routes.hpp"
#include "project/spaces/edit.hpp"
#include "project/spaces/records.hpp"
#include "panels/spaces_routes/routes.hpp"
#include "files/run_scripts/discover.hpp"
#include "files/run_scripts/entry.hpp"
#include "repo/project_commands/project_commands.hpp"
#include "files/run_scripts/routes.hpp"
#include "files/run_scripts/toolchains.hpp"
#include "terminals/tab_bridge/control.hpp"
#include "terminals/tab_bridge/open.hpp"
#include "terminals/tab_bridge/routes.hpp"
#include "bridge/browser_api/routes.hpp"
#include "terminals/remote_ws/routes.hpp"
#include "terminals/remote_ws/socket.hpp"
#include "bridge/remote/access.hpp"
#include "bridge/remote/routes.hpp"
#include "bridge/remote/serve.hpp"
#include "bridge/remote/web.hpp"
#include "control/doc_format/routes.hpp"
#include "artifacts/page/page.hpp"
#include "artifacts/mdx_answers/routes.hpp"
#include "artifacts/mdx_answers/store.hpp"
#include "artifacts/mdx_examples/routes.hpp"
#include "ui/mdx_check/routes.hpp"
#include "ui/mdx_convert/routes.hpp"
#include "control/release_notes/routes.hpp"
#include "control/api/service_unavailable.hpp"
#include "repo/git_ops/frame.hpp"
#include "repo/git_ops/routes.hpp"
#include "project/changelog/changelog.hpp"
#include "repo/git_panel/hooks.hpp"
#include "repo/git_panel/routes.hpp"
#include "repo/worktree_tidy/routes.hpp"
#include "repo/code_folder/routes.hpp"
#include "repo/builder_admin/links.hpp"
#include "repo/pulls/hosts.hpp"
#include "repo/pulls/pulls.hpp"
#include "repo/pulls/side.hpp"
#include "repo/repo_publish/publish.hpp"
#include "repo/repo_roundtrip/cloud.hpp"
#include "repo/repo_setup/code_location.hpp"
#include "project/project_store/handler_steps.hpp"
#include "repo/worktree_tidy/tidy.hpp"
#include "seats/agent_worktree/agent_worktree.hpp"
#include "seats/mail_store/store.hpp"
#include "terminals/pty/pty.hpp"
#include "repo/repos/routes.hpp"
#include "repo/repo_setup/routes.hpp"
#include "repo/repofs/repofs.hpp"
#include "repo/repofs/routes.hpp"
#include "planning/attachments/attachments.hpp"
#include "planning/attachments/routes.hpp"
#include "project/collections/task_checkpoint.hpp"
#include "project/mdx_gate/gate.hpp"
#include "project/changelog/changelog.hpp"
#include "files/files_top/routes.hpp"
#include "files/files_top/where.hpp"
#include "files/search_files/routes.hpp"
#include "files/search_files/search_files.hpp"
#include "files/editor_open/editor_open.hpp"
#include "files/editor_open/routes.hpp"
#include "files/open_file/open_file.hpp"
#include "files/open_file/routes.hpp"
#include "repo/git/worktree.hpp"
#include "repo/resolve/repo_report.hpp"
#include "terminals/terminals/reads.hpp"
#include "artifacts/artifacts/routes.hpp"
#include "files/files_tab/routes.hpp"
#include "kg/share/routes.hpp"
#include "kg/share/share.hpp"
#include "kg/code_api/routes.hpp"
#include "planning/plan_convert/routes.hpp"
#include "planning/plan_io/routes.hpp"
#include "providers/asana_sync/asana_sync.hpp"
#include "providers/asana_sync/routes.hpp"
#include "providers/cloudflare/secrets_store.hpp"
#include "providers/cloudflare/worker_scripts.hpp"
#include "providers/cloudflare_api/routes.hpp"
#include "providers/cloudflare_api/worker_folders_routes.hpp"
#include "providers/worker_folders/run_tabs.hpp"
#include "providers/cloudflare_d1/routes.hpp"
#include "providers/d1_local/routes.hpp"
#include "planning/plan_drift/routes.hpp"
#include "planning/plans/routes.hpp"
#include "planning/stack_flow/stack_flow.hpp"
#include "terminals/terminals/routes.hpp"
#include "orchestration/tab_agents/plain_guard.hpp"
#include "orchestration/tab_agents/routes.hpp"
#include "seats/tab_handoffs/routes.hpp"
#include "seats/session/routes.hpp"
#include "terminals/terminal_scope/routes.hpp"
#include "terminals/external_terminal/routes.hpp"
#include "control/logs/routes.hpp"
#include "artifacts/tts/routes.hpp"
#include "artifacts/unfurl/routes.hpp"
#include "artifacts/voice/routes.hpp"
#include "control/auth/routes.hpp"
#include "kg/ask/runner.hpp"
#include "panels/search/find_source.hpp"
#include "panels/search/routes.hpp"
#include "planning/prd_document/routes.hpp"
#include "terminals/previews/resolve.hpp"
#include "terminals/previews/routes.hpp"
#include "ui/ui_intel/routes.hpp"
#include "ui/mockup_library/mockup_library.hpp"
#include "ui/templates/bind.hpp"
#include "ui/templates/bindings.hpp"
#include "providers/project_auth/change.hpp"
#include "ui/templates/creation.hpp"
#include "providers/project_auth/project_auth.hpp"
#include "ui/brand_guide/routes.hpp"
#include "artifacts/audiocpp/routes.hpp"
#include "control/state/mode.hpp"
#include "data_sync/data_sync_api/routes.hpp"
#include "seats/agent_mail/routes.hpp"
#include "storedb/db/routes.hpp"
#include "storedb/migrate/copy.hpp"
#include "upgrade/bundle_rows/bundle_rows.hpp"
#include "upgrade/space_ids/space_ids.hpp"
#include "upgrade/to_db/readers.hpp"
#include "upgrade/move_to_files/routes.hpp"
#include "storedb/provision/provision.hpp"
#include "storedb/storage_boot/routes.hpp"
#include "storedb/storage_boot/storage_boot.hpp"
#include "upgrade/upgrade/routes.hpp"
#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/fault/fault.hpp"
#include "governance/agent_grants/decision.hpp"
#include "governance/agent_grants/store.hpp"
#include "governance/agent_grants/grant.hpp"
#include "automations/n8n/connect.hpp"
#include "automations/n8n/secrets.hpp"
#include "automations/n8n_engine/engine.hpp"
#include "automations/n8n_rows/rows.hpp"
#include "automations/admin/admin.hpp"
#include "governance/standing_order/standing_order.hpp"
#include "governance/seat_grants/caller.hpp"
#include "seats/seat_commits/seat_commits.hpp"
#include "governance/agent_grants/routes.hpp"
#include "seats/instructions/routes.hpp"
#include "control/legacy_tidy/routes.hpp"
#include "local/port_probe/routes.hpp"
#include "local/machines_routes/routes.hpp"
#include "local/emulator/emulator.hpp"
#include "local/emulator/routes.hpp"
#include "local/emulator/screen_stream.hpp"
#include "pipeline/pipeline_routes/routes.hpp"
#include "pipeline/pipeline_routes/releases.hpp"
#include "pipeline/test_sessions/open_run.hpp"
#include "pipeline/test_sessions/steps.hpp"
#include "pipeline/test_sessions/test_sessions.hpp"
#include "planning/questions/store.hpp"
#include "local/handbook/routes.hpp"
#include "local/tech_kb/routes.hpp"
#include "providers/scan/routes.hpp"
#include "local/health_board/routes.hpp"
#include "ssh/ssh_routes/routes.hpp"
#include "providers/mcp_oauth_routes/routes.hpp"
#include "providers/project_auth/routes.hpp"
#include "local/health_board/health_board.hpp"
#include "kg/link/store_choice.hpp"
#include "kg/kg/settings.hpp"
#include "kg/razud/razud.hpp"
#include "kg/graphify/home.hpp"
#include "kg/graphify/install.hpp"
#include "local/system_check_api/routes.hpp"
#include "repo/git_review/routes.hpp"
#include "seats/review_run/routes.hpp"
#include "shipping/releases/routes.hpp"
#include "shipping/device_installs/device_installs.hpp"
#include "shipping/releases/list.hpp"
#include "shipping/device_installs/routes.hpp"
#include "shipping/app_publish/routes.hpp"
#include "shipping/ship_audit/routes.hpp"
#include "providers/deployments/routes.hpp"
#include "local/services/routes.hpp"
#include "local/services/lifecycle.hpp"
#include "local/convex/convex.hpp"
#include "local/convex/routes.hpp"
#include "memory/dodezidov/engine_service.hpp"
#include "local/db_studio/db_studio.hpp"
#include "local/db_studio/routes.hpp"
#include "local/penpot/penpot.hpp"
#include "local/penpot/routes.hpp"
#include "local/supabase/routes.hpp"
#include "local/supabase/supabase.hpp"
#include "automations/routes.hpp"
#include "automations/automations_routes/routes.hpp"
#include "automations/engine/engine.hpp"
#include "automations/workflows_routes/routes.hpp"
#include "automations/workflow_action/workflow_action.hpp"
#include "orchestration/loop_action/loop_action.hpp"
#include "orchestration/agent_action/agent_action.hpp"
#include "orchestration/agent_action/seat_service.hpp"
#include "automations/git_hooks/routes.hpp"
#include "automations/webhook/routes.hpp"
#include "planning/checks/routes.hpp"
#include "planning/verify/routes.hpp"
#include "planning/build_lane/build_lane.hpp"
#include "planning/acceptance/acceptance.hpp"
#include "seats/session/session.hpp"
#include "planning/question_rows/rows.hpp"
#include "orchestration/session_restore/routes.hpp"
#include "planning/process_status/routes.hpp"
#include "planning/thread/routes.hpp"
#include "planning/question_bank/bank.hpp"
#include "planning/question_bank/routes.hpp"
#include "planning/charter/routes.hpp"
#include "providers/deploy_cicd/routes.hpp"
#include "control/secrets/routes.hpp"
#include "control/vault/routes.hpp"
#include "control/test_accounts/routes.hpp"
#include "secrets/test_identity/sign_in.hpp"
#include "storedb/test_account_gen/gen.hpp"
#include "storedb/vault_sync/routes.hpp"
#include "control/build_slot/routes.hpp"
#include "control/diag/routes.hpp"
#include "ui/styling_presets/routes.hpp"
#include "orchestration/change_events/routes.hpp"
#include "project/mdx_hook/mdx_hook.hpp"
#include "ui/mdx_check/check.hpp"
#include "ui/mdx_check/contract.hpp"
#include "ui/mdx_check/feedback.hpp"
#include "ui/mdx_spots/spots.hpp"

namespace rez::control_plane {

namespace asio = boost::asio;

std::uint16_t port() { return env::api_port(); }

namespace {

// The supervisor's memory engine: the managed "dodezidov" service, wanted
// while the memory switch is on and the catalogue manages the service.
supervisor::ServiceStatus memory_engine_look() {
  supervisor::ServiceStatus s;
  auto st = services::service_status("dodezidov");
  if (!st) {
    s.message = st.error().message;
    return s;
  }
  // Only the managed engine is looked for, and one engine serves every
  // projects folder.
  s.up = st->running && st->reachable;
  s.own = true;
  s.this_folder = true;
  s.keeper = st->managed ? supervisor::Keeper::ThisService : supervisor::Keeper::Outside;
  if (s.up)
    s.message = st->port ? "Answering on 127.0.0.1:" + std::to_string(*st->port) + "." : std::string("Answering.");
  else
    s.message = st->error ? *st->error : (st->installed ? "Not running." : "Not installed.");
  return s;
}

Result<std::string> memory_engine_act(Result<services::ServiceStatus> (*act)(std::string_view)) {
  auto st = act("dodezidov");
  if (!st) return fail(std::move(st.error().message));
  return std::string(st->running ? "Started." : "Stopped.");
}

// The longest request method and path a log row keeps; any client can send
// longer ones, and without a credential too.
constexpr std::size_t kLoggedMethodMax = 64;
constexpr std::size_t kLoggedPathMax = 1024;
// What a row of a caller without a credential keeps of the path and the
// answer's sentence.
constexpr std::size_t kLoggedLoosePathMax = 200;
constexpr std::size_t kLoggedLooseErrorMax = 300;

// The request-log layer's sink: server failures at level error, the client
// errors worth a look (400, 409, 422) at warn; every other answer passes
// without an entry. A caller without a credential, and any caller of a
// route not built yet, can make such rows at will: theirs are named by the
// route they matched rather than the path they sent (so a flood of paths
// folds into one row a route) and draw on a small day budget of their own
// in the log file.
// The answers the request log keeps: failures of the service, and the
// refusals a caller most needs explained.
bool logged_status(http::StatusCode status) { return status >= 500 || status == 400 || status == 409 || status == 422; }

void log_request(const router::RequestLogEntry& e) {
  if (!logged_status(e.status)) return;
  const logs::Level level = e.status >= 500 ? logs::Level::Error : logs::Level::Warn;
  const std::string method = logs::truncate_marked(e.method, kLoggedMethodMax);
  logs::More more;
  more.status = static_cast<std::uint16_t>(e.status);
  if (!e.verified || e.status == 501) {
    std::string line = method + " " + (e.pattern ? *e.pattern : std::string("(no route)"));
    std::string message = std::to_string(e.status) + " ";
    message += e.error && !e.error->empty() ? logs::truncate_marked(*e.error, kLoggedLooseErrorMax) : line;
    more.route = e.pattern;
    more.detail = json::Value(json::Object{{"path", logs::truncate_marked(e.path, kLoggedLoosePathMax)}});
    more.unverified = true;
    logs::write_entry(level, "http", line, message, std::move(more));
    return;
  }
  std::string line = method + " " + logs::truncate_marked(e.path, kLoggedPathMax);
  std::string message = std::to_string(e.status) + " ";
  message += e.error && !e.error->empty() ? *e.error : line;
  logs::write_entry(level, "http", line, message, std::move(more));
}

router::ProcessMode router_mode() {
  switch (mode::get()) {
    case mode::ProcessMode::Headless: return router::ProcessMode::Headless;
    case mode::ProcessMode::Attached: return router::ProcessMode::Attached;
    case mode::ProcessMode::Desktop: break;
  }
  return router::ProcessMode::Desktop;
}

void post_blocking(std::function<void()> job) { runtime::spawn_blocking(std::move(job)); }

std::shared_ptr<http::Service> service_for(std::shared_ptr<state::ControlPlaneState> st,
                                           router::ServiceOptions options) {
  auto r = build(std::move(st));
  // Two registrations of one method and path: a programming error that
  // must not serve.
  REZ_ASSERT(r, ("the route table cannot be built: " + r.error().message).c_str());
  return router::router_with_layers(std::move(*r), std::move(options));
}

}  // namespace

void ensure_machine_token() {
  // This run's terminal credential is drawn now, before any child starts.
  (void)machine_token::terminal_credential();
  auto made = machine_token::ensure(machine_token::secrets_file());
  std::optional<std::string> problem;
  if (!made)
    problem = made.error().message;
  else
    problem = made->store_error;
  if (made)
    for (const auto& note : made->notes) std::fprintf(stderr, "[machine-token] %s\n", note.c_str());
  if (problem) {
    std::fprintf(stderr, "[machine-token] could not persist the token: %s\n", problem->c_str());
    // The service goes on without a machine token; the health answer shows
    // why every machine-token credential is refused.
    loops::set_state(kMachineTokenRow, loops::LoopKind::Once, loops::LoopState::Failed,
                     "no machine token: " + *problem + "; until then every machine-token credential is refused");
  }
  std::fflush(stderr);
}

std::optional<json::Value> storage_boot_report() {
  auto body = storage_boot::blocked_answer();
  if (!body) return std::nullopt;
  return json::Value(std::move(*body));
}

void install_workspace_checks() {
  // A run-file entry names its shell by the shell preferences' ids.
  run_scripts::set_shell_id_check(&shell_pref::check_level_value);
  // The resume plan asks the agent session index whether a session holds a
  // conversation: one with any turn of the person or the agent.
  tab_bridge::set_session_index_lookup([](std::string_view id) -> std::optional<bool> {
    auto found = claude_sessions::find_session(id);
    if (!found) return std::nullopt;
    return found->human_turns + found->assistant_turns > 0;
  });
  // A Worker's run tabs: the Cloudflare provider names their scripts (the
  // "cloud-…" ids) and checks a tab's Worker scope; its routes open the tabs
  // through the window bridge.
  run_scripts::set_provided_scripts(&cloudflare::worker_run_script);
  tab_bridge::set_worker_check(&cloudflare::check_worker_folder);
  cloudflare_api::set_run_tab_opener([](const std::filesystem::path& root, bool person, const std::string& project,
                                        const json::Value& request) {
    const tab_bridge::OpenContext where{root, person, mode::get() == mode::ProcessMode::Headless};
    auto opened = tab_bridge::open_tab(where, project, request);
    return cloudflare_api::OpenedTab{opened.status, std::move(opened.body)};
  });
  // An artifact tab names its page by the artifacts' own id rule.
  tab_bridge::set_artifact_id_check(&artifacts::check_id);
  // A terminal tab that shows a seat names a live one of this project.
  tab_bridge::set_seat_hooks({&seats::check_agent_name, [](std::string_view name) -> std::optional<tab_bridge::LiveSeat> {
                                auto seat = seats::find_live(name);
                                if (!seat) return std::nullopt;
                                return tab_bridge::LiveSeat{seat->project, seat->terminal_id};
                              }});
  // The automations' pause questions and proposals go into the project's
  // Inbox, a store above the engines' floor.
  automation_engine::set_inbox({
      .ask = [](const std::filesystem::path& root, std::string_view project,
                const automation_engine::InboxQuestion& q) -> Result<automation_engine::InboxAsked> {
        questions::AskRequest r;
        r.question = q.title;
        r.body = q.body;
        r.priority = q.priority;
        r.source = q.key;
        for (std::size_t i = 0; i < q.options.size(); ++i)
          r.options.push_back({q.options[i].first, q.options[i].second,
                               i < q.details.size() ? std::optional<std::string>(q.details[i]) : std::nullopt,
                               std::nullopt});
        const automation_engine::InboxAsker& by = q.asker;
        r.asked_by = {by.actor, by.agent, by.view, by.tab_id, by.tab_project, by.pane_id, by.session_id, by.role, {}};
        auto asked = questions::ask(root, project, r);
        if (!asked) return std::unexpected(asked.error());
        return automation_engine::InboxAsked{asked->question.id, asked->existed, asked->question.source.value_or("")};
      },
      .read = [](const std::filesystem::path& root, std::string_view project,
                 std::string_view id) -> Result<automation_engine::InboxAnswer> {
        auto q = questions::query(root, project, id);
        if (!q) return std::unexpected(q.error());
        automation_engine::InboxAnswer a;
        a.status = q->status;
        a.source = q->source.value_or("");
        a.asked_by = {q->asked_by.actor,   q->asked_by.agent,      q->asked_by.view,      q->asked_by.tab_id,
                      q->asked_by.tab_project, q->asked_by.pane_id, q->asked_by.session_id, q->asked_by.role};
        // Only the person's answer counts.
        if (q->answer && questions::answered_at_the_window(*q->answer)) {
          a.option_ids = q->answer->option_ids;
          a.answered_at = q->answer->answered_at;
          a.answered_by = q->answer->answered_by;
        }
        else if (q->status == "answered") a.status = "open";
        return a;
      },
      .asked = [](const std::filesystem::path& root, std::string_view project, std::string_view key) {
        auto all = questions::list_raw(root, project);
        if (!all) return false;
        return std::any_of(all->begin(), all->end(), [&](const questions::QuestionData& q) { return q.source == key; });
      },
      .list = [](const std::filesystem::path& root,
                 std::string_view project) -> Result<std::vector<automation_engine::InboxItem>> {
        auto all = questions::list_raw(root, project);
        if (!all) return fail(all.error());
        std::vector<automation_engine::InboxItem> out;
        for (const auto& q : *all) out.push_back({q.id, q.status, q.source.value_or(""), q.title});
        return out;
      },
      .set_status = [](const std::filesystem::path& root, std::string_view project, std::string_view id,
                       std::string_view status) -> Result<void> {
        auto moved = questions::set_status_guarded(root, project, id, status);
        if (!moved) return std::unexpected(moved.error());
        return {};
      },
      .clear_decision =
          [](const std::filesystem::path& root, std::string_view project, std::string_view id) {
            questions::set_decision_link(root, project, id, std::nullopt, std::nullopt);
          },
  });
  machines_routes::set_grant_projects([](std::string_view grant_id) -> std::optional<std::vector<std::string>> {
    auto g = agent_grants::find_grant(grant_id);
    if (!g) return std::nullopt;
    return g->projects;
  });
  automations_routes::set_grant_projects([](std::string_view grant_id) {
    auto g = agent_grants::find_grant(grant_id);
    return g ? g->projects : std::vector<std::string>{};
  });
  automations_routes::set_grant_origin([](std::string_view grant_id) -> std::optional<std::string> {
    auto g = agent_grants::find_grant(grant_id);
    const json::Value* o = g ? g->extra.find("origin") : nullptr;
    if (o && o->is_string() && !o->as_string().empty()) return o->as_string();
    return std::nullopt;
  });
  // A workflow an agent's run starts runs its steps under that agent's live grant.
  workflow_action::set_grants(
      {[](std::string_view agent, std::string_view project) -> std::optional<workflow_action::StepGrant> {
         auto list = agent_grants::load_cached();
         const std::int64_t now = clock::now_unix_secs();
         if (list)
           for (const auto& g : *list)
             if (g.agent == agent && agent_grants::is_live(g, now) && agent_grants::covers_project(g, project))
               return workflow_action::StepGrant{g.id, g.agent, grant_meta::seat(g).has_value()};
         return std::nullopt;
       },
       [](std::string_view grant_id) {
         auto g = agent_grants::find_grant(grant_id);
         return g && grant_meta::seat(*g).has_value();
       }});
  releases::set_device_lister(&device_installs::attached_devices);
  // A Flutter app's run candidate is the line its preview starts with.
  project_commands::set_start_command([](const std::filesystem::path& folder) {
    auto words = previews::dev_command(folder, std::nullopt);
    return words ? std::optional(std::move(*words)) : std::nullopt;
  });
  run_scripts::set_android_sdk_lookup([] {
    auto [env, usable] = emulator::run_script_sdk_env();
    return run_scripts::AndroidSdkEnv{std::move(env), usable};
  });
  // Command blocks find the user's tools as the agent programs' lookup does.
  exec::set_tool_search_path([] {
    return exec::joined_search_path(agent_cli::fresh_path(),
                                    agent_cli::tool_folders("sh", agent_cli::current_search_env()));
  });
  // A new selection brings the agent files that follow its settings up to date.
  spaces::set_after_select(&mcp_servers::refresh_antigravity_later);
  // Workspaces stored under name-made ids get ids of their own form on load.
  config::set_workspace_repair(&space_ids::renumber);
  // A preset's process reads as a process spec wherever the catalogue reads it.
  layout::set_process_reader([](const json::Value& given, json::Value& kept, std::string& why) {
    auto spec = json::from_value<project::ProcessSpec>(given);
    if (!spec) why = spec.error().message;
    else kept = given;
    return spec.has_value();
  });
  // The document reads these sections through their engines' records.
  config::set_section_forms({
      .tiers = [](const json::Value& given, json::Value& kept, std::string& why) {
        auto table = tiers::read_table(given, &why);
        if (table) kept = tiers::table_value(*table);
        else if (why.starts_with("ai.tiers: ")) why.erase(0, 10);  // the document's reader names the key
        return table.has_value();
      },
      .handoff = [](const json::Value& given, json::Value& kept, std::string& why) {
        auto s = json::from_value<session_handoff_fresh::HandoffSettings>(given);
        if (!s) why = s.error().message;
        else kept = given;
        return s.has_value();
      },
      .look = [](const json::Value& given, json::Value& kept, std::string& why) {
        auto look = json::from_value<terminal_look::TerminalLook>(given);
        if (!look) why = look.error().message;
        else kept = given;
        return look.has_value();
      },
  });
  config::set_engine_checks({
      .terminal_and_ai = [](const config::Workspace& w) -> std::optional<std::string> {
        const auto& term = w.terminal;
        if (auto why = terminal_look::check_looks(term.looks, term.default_look, term.shell_looks)) return why;
        if (!external_terminal::is_known(term.external_terminal))
          return "terminal.externalTerminal is '" + term.external_terminal +
                 "'; it must be auto or the id of a terminal program REZ knows";
        if (auto why = session_handoff_fresh::validate_stored(w.ai.handoff)) return why;
        return loadouts::validate(w.ai.loadouts, w.ai.tiers);
      },
      .tiers = [](const config::Workspace& w) { return tiers::validate_settings(w.ai.tiers, w.ai.role_tiers); },
      .loadout_names = [](const std::filesystem::path& root, const config::Workspace& w,
                          const std::map<std::string, json::Value>* before) -> std::optional<std::string> {
        auto known = loadouts::known_names(root);
        if (!known) return std::nullopt;
        return loadouts::validate(w.ai.loadouts, w.ai.tiers, &*known, before);
      },
      .spaces = &spaces::validate_document,
  });
}

namespace {

// The MDX check as the project floor's slot takes it: the real checker with
// the shared contract, the caller's path and no stories.
mdx_hook::Report real_mdx_check(std::string_view text, std::optional<std::string_view> path) {
  const mdx_check::CheckReport report = mdx_check::check_source(text, mdx_check::contract(), path, {});
  mdx_hook::Report out;
  out.problems.reserve(report.problems.size());
  for (const auto& p : report.problems) out.problems.push_back({p.line, p.col, p.rule, p.message, p.fix});
  return out;
}

}  // namespace

void install_mdx_check() {
  mdx_hook::set_checker(&real_mdx_check);
  // The feedback spots: the answers read them through the MDX reader, and
  // the check reports the badly written ones.
  mdx_answers::set_spot_reader(&mdx_answers::parse_spots);
  mdx_check::set_feedback_pass(&mdx_answers::mdx_pass);
  // The mockup checks read the current component library's catalogue.
  mockup_library::set_library_source(&mockup_library::current_library);
}

namespace {

// A manual-test session's question goes into the project's Inbox, a store
// above the pipeline's floor.
// The memory sync reads a project's artifact pages through the artifacts'
// own read side.
void install_artifact_reader() {
  dodezidov_sync::set_artifact_reader([](const std::filesystem::path& root, std::string_view project_id) {
    std::vector<dodezidov_sync::ArtifactRecord> out;
    for (auto& page : artifacts::list_pages(root, project_id, dodezidov_sync::kMaxArtifactDocumentBytes))
      out.push_back(dodezidov_sync::ArtifactRecord{std::move(page.row.id), std::move(page.row.title), std::move(page.row.kind),
                                                   std::move(page.row.updated_at), std::move(page.html)});
    return out;
  });
}

void install_session_asker() {
  test_sessions::set_asker([](const std::filesystem::path& root, std::string_view project_id,
                              const test_sessions::InboxQuestion& q) -> Result<std::string> {
    questions::AskRequest r;
    r.question = q.title;
    r.body = q.body;
    r.priority = "high";
    r.options = {{"pass", "Passed", std::string("Every step works: start the release"), std::nullopt},
                 {"fail", "Failed", std::string("Something is wrong: keep the release a draft"), std::nullopt}};
    r.asked_by.actor = "cli";
    r.asked_by.role = "pipeline";
    auto asked = questions::ask(root, project_id, r);
    if (!asked) return std::unexpected(asked.error());
    return asked->question.id;
  });
  // Its answer, read back by the pipeline's read-back. A pass counts only
  // from the person: the caller the gate verified as the window, answering
  // in the Inbox.
  test_sessions::set_answer_reader([](const std::filesystem::path& root, std::string_view project_id,
                                      std::string_view id) -> Result<test_sessions::InboxAnswer> {
    auto q = questions::query(root, project_id, id);
    if (!q) return std::unexpected(q.error());
    test_sessions::InboxAnswer a;
    a.status = q->status;
    if (q->answer) {
      a.option_ids = q->answer->option_ids;
      a.text = q->answer->text;
      a.answered_by = q->answer->answered_by;
      a.by_person = questions::answered_at_the_window(*q->answer);
    }
    return a;
  });
  // The decided session's manual report goes onto the release record.
  test_sessions::set_report_filer(&pipeline_routes::record_manual_report);
  // Once the session is decided its question is settled too: answered with
  // the verdict in the decider's name, or dismissed when it was cancelled.
  test_sessions::set_closer([](const std::filesystem::path& root, std::string_view project_id, std::string_view id,
                               const test_sessions::InboxClose& close) -> Status {
    if (!close.option) {
      auto moved = questions::set_status_guarded(root, project_id, id, "dismissed");
      if (!moved) return std::unexpected(moved.error());
      return {};
    }
    questions::AnswerInput in;
    in.option_ids = {*close.option};
    in.via = "inline";
    in.answered_by = close.by;
    auto answered = questions::answer(root, project_id, id, in);
    if (!answered) return std::unexpected(answered.error());
    return {};
  });
}

void install_stack_probes() {
  // The stacks read the built-in workspace templates the spaces carry.
  stack_sets::set_builtin_templates([] {
    std::vector<json::Value> out;
    for (const auto& t : spaces::templates_builtin()) out.push_back(json::to_value(t));
    return out;
  });
  // The library's Storybook registers its MCP address in the catalogue's
  // data plane, which sits above its floor.
  const auto add_url_server = [](const std::filesystem::path& root, std::string_view id, std::string_view url) -> Status {
    auto added = materialize::add_data_entry(root, id, url, "http", {});
    if (!added) return std::unexpected(added.error());
    return {};
  };
  const auto remove_server = [](const std::filesystem::path& root, std::string_view id) {
    return materialize::remove_data_entry(root, id);
  };
  // A project's hosted Supabase entry goes into the same data plane.
  templates::set_mcp_data_plane({.add = add_url_server, .remove = remove_server});
  storybook_service::set_mcp_catalogue({
      .add = add_url_server,
      .remove = remove_server,
      .has = [](const std::filesystem::path& root, std::string_view id) {
        for (const auto& d : materialize::load_mcp_servers(root).servers)
          if (d.id == id && d.source == "data") return true;
        return false;
      },
  });
  // The stack report asks the MCP server list, the flows this build carries
  // and what an Antigravity terminal finds, all kept above the project floor.
  stack_sets::set_machine_probes({
      .mcp_servers =
          [](const std::filesystem::path& root) {
            std::vector<std::pair<std::string, std::optional<std::string>>> out;
            for (auto& d : materialize::load_mcp_servers(root).servers)
              out.emplace_back(std::move(d.id), std::move(d.requires_program));
            return out;
          },
      .project_templates =
          [](const std::filesystem::path& root) {
            std::vector<std::string> ids;
            for (const auto& e : templates::catalogue(root).entries) ids.push_back(e.manifest.id);
            return ids;
          },
      .flow_carried =
          [](std::string_view stack, std::string_view kind, std::string_view id) {
            return stack_flow::embedded_flow_file(stack, kind, id).has_value();
          },
      .agy_view = [](const std::filesystem::path& root, std::string_view project_id) -> std::optional<json::Value> {
        auto folder = terminal_control::resolve_project_folder(root, std::string(project_id));
        std::error_code ec;
        if (!folder || !std::filesystem::is_directory(*folder, ec)) return std::nullopt;
        return materialize::agy::view_json(materialize::agy::view(root, project_id, *folder));
      },
  });
}

// The cloud sign-in as the board reads it: the session saved in the
// keyring and this session's refusal record. With `fresh` and a refusal
// twice in a row or more, the back-off is cleared and the identity asked
// once (its answer set aside) before the record is read again.
health_board::AccountReading account_reading(bool fresh) {
  health_board::AccountReading r;
  auto saved = keychain::get(cloud_auth::kKeychainService, cloud_auth::kKeychainAccount);
  if (!saved || !*saved) return r;
  r.session = true;
  auto record = cloud_auth::backoff_of(**saved);
  if (fresh && record && record->count >= 2) {
    cloud_auth::backoff_clear();
    (void)cloud_auth::current_identity();
    record = cloud_auth::backoff_of(**saved);
  }
  if (record) r.refusal = std::pair<std::uint16_t, std::uint64_t>{record->status, record->count};
  return r;
}

// The service supervisor's last report on a board row's service (the rows
// of the daemons and of memory go by the supervisor's own ids), as the
// board's overlay reads it. A service up again after the supervisor
// started it carries the restarted flag until the board has shown it; the
// board's acknowledgement is the supervisor's came_back.
std::optional<health_board::SupervisorReport> supervisor_report_of(std::string_view row_id) {
  auto h = supervisor::last_event(row_id);
  if (!h) return std::nullopt;
  return health_board::SupervisorReport{h->state, h->detail, h->action.value_or(json::Value()),
                                        h->state == "up" && h->restarted};
}

// The health board's readings of the floors above its own.
void install_health_board_sources() {
  health_board::set_sources({
      .old_store_reason = &link::old_store_reason,
      .zuzaro_status = [](const std::filesystem::path& root) -> Result<json::Value> {
        auto s = zuzaro_service::settings_from_env(root);
        if (!s) return std::unexpected(s.error());
        return zuzaro_service::status(*s, zuzaro_service::machine_host());
      },
      .account = &account_reading,
      .embedder = [](const std::filesystem::path& root) {
        const auto settings = kg::load_settings(root);
        health_board::EmbedderReading r;
        if (settings.remote && !settings.remote->url.empty()) r.remote_endpoint = settings.remote->url;
        r.embed = settings.embed;
        return r;
      },
      .dodezidov_on = [](const std::filesystem::path& root) {
        (void)dodezidov::settings_from_workspace(root);
        return dodezidov::enabled();
      },
      .graphify = [] {
        const auto st = graphify::install::status(graphify::home());
        return health_board::GraphifyReading{st.installed, st.python.has_value(), st.version.value_or(""), st.pin};
      },
      .razud_version = &razud::razud_status,
      .providers_overview = &providers::registry_view,
      .supervisor_report = &supervisor_report_of,
      .supervisor_ack = [](std::string_view id) { supervisor::came_back(id); },
      // The last copy of the carried tools into the per-user folder.
      .tools_copy = [] {
        auto st = tools_bundle::status();
        return health_board::ToolsCopyStatus{std::move(st.message), st.beside};
      },
  });
}

}  // namespace

void install_project_hooks() {
  install_health_board_sources();
  // The record views and the task tree's route take their items' states from the overview's digest.
  collections::set_item_states_source(&overview::item_states);
  // A service installed, started or stopped: the board reads the services again.
  services::set_on_change(&health_board::advance_services_generation);
  services::set_arm("db_studio", db_studio::arm());
  services::set_arm("convex", convex::arm());
  services::set_instance_probe("convex", convex::instance_probe());
  services::set_arm("supabase", supabase::arm());
  services::set_arm("penpot", penpot::arm());
  services::set_arm("dodezidov", dodezidov::engine::arm());
  services::set_arm("n8n", services::n8n_arm({.base_url = &n8n::base_url,
                                              .healthy = &n8n_engine::healthy,
                                              .managed = &n8n::managed,
                                              .cli_present = &n8n_engine::cli_present,
                                              .owned_by_this_process = &n8n_engine::owned_by_this_process,
                                              .start = &n8n_engine::ensure,
                                              .stop = &n8n_engine::stop}));
  // A start of n8n through the services connects it as one press of
  // Settings › Automations would, without starting it again.
  services::set_n8n_connect([](const std::filesystem::path& root) -> Result<json::Value> {
    auto got = n8n::connect(root, n8n::vault_secrets(), false);
    if (!got) return fail(got.error().message);
    return std::move(*got);
  });
  services::set_memory_opt_in([](const std::filesystem::path& root) { return dodezidov::set_enabled(root, true); });
  // The project find and ask read the project search's one keyword index.
  find::set_keyword_source(&project_search::find_keywords);
  // The led build moves the window: the open project goes into the
  // session document GET /api/session reads.
  build_lane::set_open_project_writer([](const std::filesystem::path& root, std::string_view project_id) {
    std::lock_guard lk(session::document_lock());
    json::Object doc = session::load(root);
    doc.set("projectId", std::string(project_id));
    (void)session::save(root, doc);
  });
  // A project ask of a project without a graph index takes its context
  // from the same index.
  ask::set_retriever(&project_search::ask_context);
  test_accounts::set_generator(&test_accounts_gen::generate);
  // Signing in from the vault ends as the browser sign-in does: the same
  // pending sign-ins, code exchange and saved session.
  test_identity::set_native_sign_in({
      .saved_session = &cloud_auth::keyring_session,
      .begin = [](const std::string& url, std::string_view redirect) -> Result<test_identity::NativeSignIn::Link> {
        auto link = cloud_auth::authorize_link(url, redirect, std::nullopt);
        if (!link) return std::unexpected(link.error());
        return test_identity::NativeSignIn::Link{std::move(link->url), std::move(link->state)};
      },
      .forget = [](const std::string& state) { cloud_auth::forget_pending(state); },
      .take_pending = [](const std::string& state) { return cloud_auth::take_pending(state); },
      .exchange_code = [](const std::string& code, const std::string& verifier) {
        return cloud_auth::exchange_code(code, verifier);
      },
      .replace_session = [](const std::string& session) -> Status {
        cloud_auth::reset_cached_identity();
        return cloud_auth::keyring_session_save(session);
      },
      .signed_in =
          [](const std::string& session) {
            (void)cloud_auth::refresh_identity(session);
            cloud_auth::announce_signed_in();
          },
  });
  // A completed sign-in reaches the window and remote clients as the
  // application event "signed-in".
  static std::once_flag sign_in_heard;
  std::call_once(sign_in_heard, [] {
    cloud_auth::listen_signed_in([] { bus::publish_event("signed-in", json::Value()); });
  });
  // The studio's test account is where the installed studio answers.
  test_accounts_gen::set_studio_address([]() -> Result<std::optional<std::string>> {
    const services::ServiceStatus st = db_studio::service_status();
    if (!st.installed) return std::optional<std::string>();
    return std::optional<std::string>(st.browse_uri.value_or(st.public_uri.value_or("")));
  });
  // The Supabase accounts come from the stack's own status, while it runs.
  test_accounts_gen::set_supabase_status([]() -> Result<std::optional<json::Value>> {
    supabase::StackStatus st = supabase::status_if_present();
    if (st.kind == supabase::StackStatus::Kind::Failed) return fail(std::move(st.error));
    if (st.kind == supabase::StackStatus::Kind::Stopped) return std::optional<json::Value>();
    return std::optional<json::Value>(std::move(st.document));
  });
  // The Penpot tester is made through the design tool's own client.
  test_accounts_gen::set_penpot_client({.base_url = &penpot::base_url,
                                        .login_token = &penpot::login_and_create_token,
                                        .register_profile = &penpot::register_profile});
  install_stack_probes();
  // A task's checkpoint commits the refs of the attachments aimed at it too.
  tasks::set_attached_refs([](const std::filesystem::path& root, std::string_view pid,
                              const std::vector<std::string>& targets) {
    std::vector<std::string> refs;
    if (auto list = attachments::load_attachments(root, pid))
      for (const auto& a : *list)
        if (std::find(targets.begin(), targets.end(), a.target) != targets.end()) refs.push_back(a.ref);
    return refs;
  });
  install_session_asker();
  install_artifact_reader();
  project::set_engine_hooks({
      .mcp_server_ids =
          [](const std::filesystem::path& root) {
            return materialize::server_ids(materialize::load_mcp_servers(root));
          },
      .check_service_choices = &materialize::check_service_choices,
      .check_shell_setting = &shells::check_setting,
      .resolve_terminal_profile = &shells::resolve_profile,
      .rematerialize = &materialize::rematerialize_project,
  });
  // The agent daemon's log profile follows the unit the daemon runs as.
  terminal_profiles::set_daemon_unit_source([]() -> std::string {
    auto unit = zuzaro_service::unit_name(env::raw("REZ_ZUZARO_UNIT"));
    const std::string name = unit ? *unit : std::string("rez-zuzaro.service");
    return name.ends_with(".service") ? name.substr(0, name.size() - 8) : name;
  });
  // The process a project follows reads the layout presets and the
  // project's layout.
  api::set_process_layout_reads({
      .preset_process = [](std::string_view id) -> std::optional<json::Value> {
        auto preset = layout::presets(id);
        if (!preset || !preset->process.is_object() || preset->process.as_object().empty()) return std::nullopt;
        return preset->process;
      },
      .layout_views = [](const std::filesystem::path& root,
                         std::string_view id) -> std::optional<std::vector<std::string>> {
        auto project = project::get(root, id);
        if (!project) return std::nullopt;
        auto type = api::project_type(root, project->meta);
        if (!type) return std::nullopt;
        auto built = layout::build_for_project(*type, project->layout ? &*project->layout : nullptr);
        if (!built) return std::nullopt;
        std::vector<std::string> ids;
        for (const auto& v : built->type.views) ids.push_back(v.id);
        return ids;
      },
      .type_process = [](const std::filesystem::path& root, std::string_view id) -> std::optional<json::Value> {
        auto project = project::get(root, id);
        if (!project) return std::nullopt;
        // The preset of the type's own name (only "coding" carries one).
        auto preset = layout::presets(layout::project_type_id(project->meta));
        if (!preset || !preset->process.is_object() || preset->process.as_object().empty()) return std::nullopt;
        return preset->process;
      },
  });
}

void fill_project_readers() {
  // The split layout, the file-system side and git read projects, the
  // project list and a new document's format through the project model.
  project_reads::set_readers({&project::get, &projects::list, &projects::list_meta, &doc_format::new_document_ext});
  // A project's working-tree writes: an agent's system MDX document meets
  // the gate, and every change goes into the project's changelog.
  repofs::set_write_hooks({
      [](std::string_view path, std::string_view text, bool force) {
        auto g = mdx_gate::gate_write(path, text, true, force);
        return repofs::WriteHooks::Gate{std::move(g.refusal), std::move(g.report)};
      },
      &changelog::append,
      // A document renamed in the code folder takes its saved answers along.
      &mdx_answers::move_answers,
  });
  // A project's run scripts live in its repository, or in the worktree of
  // it a request names; their edits go to the project's changelog.
  run_scripts::set_folder_finder([](const state::ControlPlaneState& st, std::string_view id,
                                    std::string_view worktree) -> Result<std::filesystem::path> {
    auto p = project::get(st.root, id);
    if (!p) return std::unexpected(p.error());
    if (!worktree.empty()) return repofs::repository_path(*p, worktree);
    if (!p->meta.repo || text::trim(*p->meta.repo).empty()) return fail("no repository");
    const std::filesystem::path repo(*p->meta.repo);
    std::error_code ec;
    if (!repo.is_absolute() || !std::filesystem::is_directory(repo, ec)) return fail("no repository folder");
    return repo;
  });
  run_scripts::set_changelog_writer(&changelog::append);
  // The Files panel finds a project's code folder as the code routes do.
  files_top::set_code_folder_finder([](const state::ControlPlaneState& st, std::string_view id) -> Result<std::filesystem::path> {
    auto p = project::get(st.root, id);
    if (!p) return std::unexpected(std::move(p.error()));
    return repofs::resolve_root(st.root, *p, st.worktrees.get());
  });
  // The editor opens a project's file from the folder that holds its code
  // (or one of its repository's worktrees), which the repository side knows.
  editor_open::set_project_folder([](const state::ControlPlaneState& st, std::string_view id,
                                     std::string_view worktree) -> Result<std::filesystem::path> {
    auto p = project::get(st.root, id);
    if (!p) return std::unexpected(p.error());
    if (!worktree.empty()) return repofs::repository_path(*p, worktree);
    return repofs::resolve_root(st.root, *p, st.worktrees.get());
  });
  // What REZ shows as text is the terminals' list of names and extensions.
  open_file::set_listed_text([](const std::filesystem::path& p) { return terminals::is_text_name(p); });
  // A file opened in a linked worktree of a project belongs to that worktree:
  // git lists them, the repository's own checkout left out.
  open_file::set_linked_worktrees(
      [](const std::filesystem::path& root, std::string_view id) -> std::vector<std::filesystem::path> {
        std::vector<std::filesystem::path> out;
        auto p = project::get(root, id);
        if (!p) return out;
        auto repo = resolve::project_repo_path(p->meta.repo, p->meta.working_dir, id);
        if (!repo) return out;
        auto listed = git::list_worktrees(*repo);
        if (!listed) return out;
        std::error_code ec;
        const auto own = std::filesystem::canonical(*repo, ec);
        for (const auto& w : *listed) {
          std::error_code wec;
          const auto c = std::filesystem::canonical(w.path, wec);
          if (w.is_main || (!ec && !wec && c == own)) continue;
          out.emplace_back(w.path);
        }
        return out;
      });
  // The search box finds the records of database-kept projects with the
  // project find's keyword search.
  search_files::set_record_find([](const std::filesystem::path& root, const std::string& id, const std::string& q,
                                   std::size_t limit) -> Result<std::vector<search_files::RecordHit>> {
    auto found = find::keyword_search(root, q, {}, limit)(id, 0);
    if (!found) return std::unexpected(found.error());
    std::vector<search_files::RecordHit> out;
    for (auto& h : found->hits) {
      if (out.size() >= limit) break;
      search_files::RecordHit r{h.kind, h.id, h.title, h.snippet, h.origin, h.path, std::nullopt};
      if (h.line) r.line = *h.line;
      out.push_back(std::move(r));
    }
    return out;
  });
  // The copy of the projects folder into the database reads the folders
  // through the project model and the split layout.
  migrate::set_copy_readers(to_db::readers());
  // Where code goes, as the workspace document says: its code folder, clone
  // folder and project types.
  code_folder::set_workspace_reader([](const std::filesystem::path& root) -> Result<code_folder::WorkspaceFolders> {
    auto ws = config::load_workspace(config::store_for(root));
    if (!ws) return std::unexpected(ws.error());
    code_folder::WorkspaceFolders out{ws->files.code_folder, ws->github.clone_root, {}, ws->files.projects_folder_asked};
    for (const auto& t : ws->project_types) out.project_types.push_back(t.id);
    return out;
  });
  // A project pointed at a folder here, or at its clone, is checked, set and
  // saved by the project model.
  const auto project_changelog = [](const std::filesystem::path& root, std::string_view id, std::string_view tool,
                                     const json::Value& args) { return changelog::append(root, id, tool, args); };
  repo_setup::set_project_side(
      {&api::check_project_folder, &api::set_project_folder, &project::save, project_changelog});
  // A project's first commit and its publishing save the project and write
  // its changelog through the project model.
  repo_publish::set_project_side({&project::save, project_changelog,
                                  [](const std::filesystem::path& root, std::string_view id) {
                                    code_push::service_pusher(root)->start_push(std::string(id));
                                  }});
  // The builder code pusher reads a project's folders from the project
  // model: its folder, its repository, the platform project it is linked to.
  code_push::set_project_side(
      {[](const std::filesystem::path& root, std::string_view id) -> std::optional<code_push::ProjectInfo> {
         auto dir = project::project_dir(root, id);
         if (!dir) return std::nullopt;
         auto doc = project::get(root, id);
         if (!doc) return std::nullopt;
         code_push::ProjectInfo info{*dir, std::nullopt, doc->meta.zevireru_project_id};
         if (auto repo = resolve::project_repo_path(doc->meta.repo, doc->meta.working_dir, id)) info.repo = *repo;
         return info;
       },
       // A project with no builder remote yet is linked first, which puts
       // its code there.
       [](const std::filesystem::path& root, std::string_view id) -> Result<code_push::LinkResult> {
         auto linked = repo_roundtrip::link_zevireru(root, builder::zevireru(), id);
         if (!linked) return std::unexpected(linked.error());
         code_push::LinkResult out;
         if (const auto* h = linked->find("repoHint"); h && h->is_string()) out.hint = h->as_string();
         const auto flag = [&](std::string_view key) {
           const auto* v = linked->find(key);
           return v && v->is_bool() && v->as_bool();
         };
         out.pushed = flag("repoPushed");
         out.linked_or_ready = flag("repoLinked") || flag("repoReady");
         return out;
       },
       nullptr});
  // Publishing makes (or finds) the repository under the connected GitHub
  // account through the one GitHub client.
  repo_publish::set_github_side(
      {[]() -> std::optional<std::string> {
         auto t = github::token();
         if (!t) return std::nullopt;
         return t->value;
       },
       [](std::string_view token, std::string_view name, bool is_private,
          const std::optional<std::string>& description)
           -> std::expected<repo_publish::GithubRepo, repo_publish::GithubRefusal> {
         auto made = github::create_repo(github::Token{std::string(token), "secret"}, name, is_private, description);
         if (!made) return std::unexpected(repo_publish::GithubRefusal{false, std::move(made.error().message)});
         if (std::holds_alternative<github::Taken>(*made)) return std::unexpected(repo_publish::GithubRefusal{true, {}});
         const bool created = std::holds_alternative<github::Created>(*made);
         const github::CreatedRepo& r =
             created ? std::get<github::Created>(*made).repo : std::get<github::AlreadyYours>(*made).repo;
         return repo_publish::GithubRepo{r.html_url, r.clone_url, r.owner, r.name, created};
       }});
  // Pull requests go to the Git server or GitHub through their own clients;
  // an opened one is a changelog entry of its project.
  pulls::set_host_side(pulls::real_host_side());
  pulls::set_changelog_writer(project_changelog);
  // A cloud project opened here becomes a project of the project model.
  repo_roundtrip::set_project_side({&project::exists,
                                    [](const std::filesystem::path& root, std::string_view id,
                                       std::string_view title) -> Status {
                                      auto made = project::create(root, id, title, std::nullopt);
                                      if (!made) return std::unexpected(made.error());
                                      return {};
                                    },
                                    &project::save,
                                    [](const std::filesystem::path& root, std::string_view id) -> Status {
                                      auto gone = project::delete_project(root, id);
                                      if (!gone) return std::unexpected(gone.error());
                                      return {};
                                    },
                                    [](const std::filesystem::path& root,
                                       std::string_view id) -> std::optional<std::string> {
                                      auto st = project_state::load(root, id);
                                      return st.last_publish ? st.last_publish->app_id : std::nullopt;
                                    }});
  // The first-start answer is recorded in the workspace document.
  code_folder::set_answer_writer([](const std::filesystem::path& root, const std::optional<std::string>& folder) -> Status {
    auto& store = config::store_for(root);
    auto ws = config::load_workspace(store);
    if (!ws) return std::unexpected(ws.error());
    if (folder) ws->files.code_folder = *folder;
    ws->files.projects_folder_asked = true;
    return links::save_workspace(store, *ws);
  });
  // The worktree clean-up learns what is live (the running terminals and
  // agent seats, by folder), writes the project's changelog, prepares new
  // worktrees for agents and reads the workspace's autoRemoveMerged.
  worktree_tidy::set_sources({
      .live_places =
          [] {
            std::vector<worktree_tidy::LivePlace> out;
            for (const auto& e : seats::list_entries())
              if (!e.cwd.empty() && seats::terminal_alive(e)) out.push_back({"agent seat '" + e.name + "'", e.cwd});
            for (const auto& t : pty::list_terminals())
              if (!t.exit_code && !t.cwd.empty() && !t.agent) out.push_back({"a terminal", t.cwd});
            return out;
          },
      .workers =
          [](const std::filesystem::path& root, std::string_view project) {
            std::vector<worktree_tidy::AgentWorker> out;
            if (auto mail = agent_mail::load(root, project))
              for (const auto& [name, w] : (*mail)->workers)
                if (!w.cwd.empty()) out.push_back({name, w.cwd, w.state == "succeeded"});
            return out;
          },
      .changelog =
          [](const std::filesystem::path& root, std::string_view project, std::string_view action,
             const json::Value& args) { (void)changelog::append(root, project, action, args); },
      .prepare = &agent_worktree::prepare,
      .auto_remove =
          [](const std::filesystem::path& root) {
            auto ws = config::load_workspace(config::store_for(root));
            return ws ? ws->worktrees.auto_remove_merged : true;
          },
      // The project's newest work records (300 at most), each with the
      // folder its agent session ran in: a record whose session is not
      // known, or knows no folder, gives no run.
      .recent_runs =
          [](const std::filesystem::path& root, std::string_view project) {
            std::vector<worktree_tidy::RecentRun> out;
            auto listing = work_record::list(root / std::string(project), 300);
            work_record::sort_by_end(listing.records, true);
            for (const auto& r : listing.records) {
              if (!r.session || r.session->empty()) continue;
              auto session = claude_sessions::find_session(*r.session);
              if (!session || !session->cwd || session->cwd->empty()) continue;
              std::string by;
              if (r.seat && !r.seat->empty()) by = "seat:" + *r.seat;
              else if (!r.agent.empty()) by = "agent:" + r.agent;
              out.push_back({std::filesystem::path(*session->cwd), std::move(by), std::nullopt, std::nullopt});
            }
            return out;
          },
      .orch_job = [](std::string_view id) -> std::optional<worktree_tidy::OrchJob> {
        auto job = orch_jobs::find(id);
        if (!job) return std::nullopt;
        worktree_tidy::OrchJob out{job->node, std::nullopt};
        if (!job->task_refs.empty()) out.task = job->task_refs.front();
        return out;
      },
  });
  // A GitHub import makes its project, records the clone, marks an
  // application and starts the graph job through the project model and kg.
  github::set_project_side({
      &project::exists,
      [](const std::filesystem::path& root, std::string_view id, std::string_view title,
         const std::optional<std::string>& type) -> Status {
        auto made = project::create(root, id, title, type);
        if (!made) return std::unexpected(made.error());
        return {};
      },
      [](const std::filesystem::path& root, std::string_view id, std::string_view full_name,
         std::string_view repo) -> Status {
        auto placed = project::edit(root, id, "github_import", [&](project::Project& p) -> Result<json::Value> {
          p.meta.repo = std::string(repo);
          return json::Value(json::Object{{"fullName", json::Value(std::string(full_name))},
                                          {"repo", json::Value(std::string(repo))}});
        });
        if (!placed) return std::unexpected(placed.error());
        return {};
      },
      [](const std::filesystem::path& root, std::string_view id) -> Status {
        application::Patch mark;
        mark.enabled = true;
        auto marked = application::set(root, id, mark);
        if (!marked) return std::unexpected(marked.error());
        return {};
      },
      [](const std::filesystem::path& root, std::string_view id, const std::filesystem::path& folder) -> Status {
        json::Array found;
        for (const auto& p : tech_scan::repo(folder).proposals) found.push_back(json::to_value(p));
        auto recorded = scan::record_proposals(root, id, json::Value(std::move(found)));
        if (!recorded) return std::unexpected(recorded.error());
        return {};
      },
      &triggers::auto_index,
  });
  // The GitHub routes read the workspace's clone folder and scan folders.
  github::set_settings_reader([](const std::filesystem::path& root) -> Result<github::GithubSettings> {
    auto ws = config::load_workspace(config::store_for(root));
    if (!ws) return std::unexpected(ws.error());
    return github::GithubSettings{ws->github.clone_root, ws->github.scan_dirs};
  });
  // The hosted builder acts for whoever is signed in to the cloud here.
  builder::set_identity_source(&cloud_auth::current_identity);
  // So does a project's cloud copy.
  project_store::set_cloud_identity_source(&cloud_auth::current_identity);
  // A terminal's agent gets its session start from the seats' side.
  terminal_launch::set_session_start_hook(&materialize::terminal_session_start);
  // A run script that tests is capped by the machine's free memory.
  terminal_launch::set_test_worker_limit(&memory_probe::parallel_worker_limit);
  checks::set_test_worker_limit(&memory_probe::parallel_worker_limit);
  // A project's run script gets the vault-only values of the services its
  // template binds it to, whatever it had of the same name.
  terminal_launch::set_script_template_env(
      [](const std::filesystem::path& root, std::string_view project,
         const std::set<std::string, std::less<>>&) -> std::map<std::string, std::string> {
        auto meta = project::get_meta(root, project);
        if (!meta) return {};
        return templates::binding_vault_env(root, *meta, {});
      });
  // Then the keys of its sign-in, where nothing set them yet.
  terminal_launch::set_script_further_env(&project_auth::run_env);
  // A project made from a template gets the sign-in it asks for.
  templates::set_sign_in_hooks(
      {[](std::string_view recipe, const templates::Manifest& m) {
         return project_auth::check_recipe_for_template(recipe, m);
       },
       [](const std::filesystem::path& repo, const templates::Manifest& m,
          const std::optional<std::string>& recipe) -> std::optional<std::string> {
         auto done = project_auth::apply_for_new_project(repo, m, recipe);
         if (!done) return done.error().message;
         return std::nullopt;
       }});
  // A local binding is bound only to a deployment that answers.
  templates::set_local_probe_source([](std::string_view id, const std::optional<std::string>& key) {
    auto found = services::probe(id, key);
    return templates::LocalProbe{std::move(found.state), std::move(found.detail), std::move(found.url),
                                 found.admin_key_ok};
  });
  // A template's services are read from the managed local services.
  templates::set_service_state_source([](std::string_view id) -> std::optional<templates::ServiceState> {
    auto st = services::service_status(id);
    if (!st) return std::nullopt;
    return templates::ServiceState{st->running, st->installed};
  });
  // A seat named after an orchestration's job starts with the job's
  // arguments, variables and parallel settings.
  seats::set_orchestration_lookup([](std::string_view seat) -> std::optional<seats::OrchestrationSeat> {
    auto job = orch_jobs::orchestration_by_id(seat);
    if (!job) return std::nullopt;
    return seats::OrchestrationSeat{std::move(job->args), std::move(job->env), orch_jobs::orchestration_state_by_id(seat)};
  });
  // Its servers' vault references are read from the vault for its
  // project; one that cannot be given is a problem of its own.
  session_start::set_vault_resolver([](const session_start::VaultRefs& refs, const std::optional<std::string>& project)
                                        -> Result<session_start::VaultValues> {
    auto got = vault_refs::resolve_written(refs, project);
    return session_start::VaultValues{std::move(got.env), std::move(got.problems)};
  });
  // The managed n8n engine: started by the n8n client's connect too, its
  // workflows calling back with a grant of their own (agent n8n), revoked
  // when it stops.
  n8n_engine::install();
  n8n_engine::set_grant_source(
      {[]() -> Result<n8n_engine::Grant> {
         auto m = agent_grants::mint("n8n", {"automations", "automation"}, {}, std::nullopt,
                                     standing_order::default_order(), json::Object{});
         if (!m) return fail(m.error().message);
         return n8n_engine::Grant{m->grant.id, m->token};
       },
       [](const std::string& id) { (void)agent_grants::revoke(id); }});
  // n8n's MCP server goes into the projects root's own catalogue.
  n8n::set_mcp_catalogue(
      {[](const std::filesystem::path& root) {
         std::vector<n8n::McpEntry> out;
         for (const auto& d : materialize::load_mcp_servers(root).servers)
           out.push_back({d.id, d.source, d.url, d.headers});
         return out;
       },
       [](const std::filesystem::path& root, const n8n::McpEntry& e) -> Status {
         auto added = materialize::add_data_entry(root, e.id, e.url.value_or(""), "http", e.headers);
         if (!added) return fail(added.error().message);
         return {};
       }});
}

Result<std::shared_ptr<router::Router>> build(std::shared_ptr<state::ControlPlaneState> st) {
  // Every blocking job of the process, spawned ones included, goes to the
  // runtime's pool.
  paths::set_blocking_pool(&post_blocking);
  router::Options o;
  o.post_blocking = &post_blocking;
  o.request_log = &log_request;
  o.request_log_wants = &logged_status;
  o.mode = router_mode();
  // The headless service hands desktop-only requests to the registered
  // window; a window's own control plane serves them itself.
  if (o.mode == router::ProcessMode::Headless)
    o.forward_desktop = [](const http::Request& req) -> std::optional<http::Response> {
      return daemon::forward_desktop_request(req);
    };
  o.desktop_present = [] { return daemon::current_desktop().has_value(); };
  o.storage_boot_report = &storage_boot_report;
  // A refusal of a project's Git tab in a plain folder answers that folder's
  // repository record.
  o.repo_status = [root = st->root](const http::Request& head, http::Response& answer) {
    tab_agents::git_plain_guard(root, head.path, answer);
  };
  // A failure that names a stopped local service answers 503 with the
  // service and the action that starts it.
  o.service_unavailable = &api::service_unavailable_layer;
  // A request that carries an agent grant is decided by the grant's tool
  // sets, projects and standing order.
  o.gate.agent_grants = &agent_grants::authorize_request;
  // Remote tokens, remote seats' signed URLs and the owner's subject.
  o.gate.remote = remote::gate_access();
  // GET /api/remote/account-hosts asks the signed-in account's directory.
  remote::set_account_directory({[] { return cloud_auth::current_identity(); }, [] { return cloud_auth::identity_base_url(); }});
  // GET /api/remote/ptys lists the terminals' records.
  remote::set_terminal_lister([] {
    json::Array out;
    for (const auto& t : pty::list_terminals()) out.push_back(pty::info_json(t));
    return out;
  });
  o.gate.agent_grant_answer = &agent_grants::trim_answer;
  // Sign-in tokens of the hosted identity service, checked against its keys.
  o.gate.verify_identity = [](std::string_view token) -> std::optional<gate::IdentityClaims> {
    auto holder = identity::installed_verifier();
    if (!holder) return std::nullopt;
    auto r = holder->verify_token(token);
    const auto* c = std::get_if<identity::Claims>(&r);
    if (!c) return std::nullopt;
    return gate::IdentityClaims{c->sub, c->role, c->email, c->exp};
  };
  // The remote socket's "jwt" first frame is checked the same way.
  remote_ws::set_identity_verify(o.gate.verify_identity);
  // The remote socket's phone screen runs on the emulator's screen sessions.
  remote_ws::set_screen_stream(remote_ws::ScreenStream{
      [](const std::string& serial, std::uint32_t max_size, std::uint32_t bit_rate, std::uint32_t max_fps,
         remote_ws::ScreenSink sink) {
        return emulator::screen_stream::screen_manager().start(serial, {max_size, bit_rate, max_fps}, std::move(sink));
      },
      [](const std::string& serial, std::uint64_t watcher, const remote_ws::ScreenSink& sink) {
        emulator::screen_stream::screen_manager().stop(serial, watcher, sink);
      }});
  // A session's digest for the memory engine reads its transcript here.
  dodezidov_hooks::set_evidence_reader([](const std::string& session) -> std::optional<dodezidov_hooks::SessionEvidence> {
    auto found = claude_sessions::find_session(session);
    if (!found) return std::nullopt;
    auto d = work_digest::read_session_evidence(*found);
    return dodezidov_hooks::SessionEvidence{d.first_prompt, d.last_turn, d.files};
  });
  // What the memory engine holds about a mockup artifact: the same recall
  // the hooks' context uses, waited for at most the caller's limit.
  mockup_artifact::set_memory_recall([](const std::string& bank, const std::string& query, std::uint32_t max_tokens,
                                        float min_score, std::chrono::milliseconds limit) {
    return dodezidov_hooks::recall_with_timeout(bank, query, max_tokens, min_score, limit).first;
  });
  // The super-admin routes: the role of the account signed in here.
  o.gate.super_admin = []() -> std::optional<gate::SuperAdminRefusal> {
    auto role = cloud_auth::current_role();
    if (std::holds_alternative<cloud_auth::SuperAdmin>(role)) return std::nullopt;
    if (const auto* r = std::get_if<cloud_auth::Role>(&role)) return gate::SuperAdminRefusal{true, r->name};
    const std::string& why = std::get<cloud_auth::RoleFailed>(role).message;
    return gate::SuperAdminRefusal{false, why == "nobody is signed in" ? "nobody is signed in on this machine" : why};
  };
  // The start-up way out starts this app's own stopped Postgres container.
  storage_boot::set_database_starter(
      [](const std::string& url) { return provision::start_stored_database(url); });
  // A saved loadout names only what REZ or the agent programs have here.
  loadouts::set_known_names_source(&loadouts::known_names_here);
  // The health answer's "pool" member reads the work-pool watch.
  health::set_pool_readings(&pool_watch::figures);
  // The planning counts' brainstorming count reads the questions asked in
  // the project's Inbox from the questions module.
  tasks::set_asked_questions(
      [](const std::filesystem::path& root,
         std::string_view project) -> Result<std::vector<tasks::AskedQuestion>> {
        auto asked = questions::list_raw(root, project);
        if (!asked) return std::unexpected(to_error(std::move(asked.error())));
        std::vector<tasks::AskedQuestion> out;
        out.reserve(asked->size());
        for (questions::QuestionData& q : *asked) out.push_back({std::move(q.type), std::move(q.source), std::move(q.status)});
        return out;
      });
  // The graph's pipeline mirrors the feature tree through planning's source.
  kg_jobs::set_features_source(&sources::features_source());
  // A plan's node in the graph is joined to the existing projects its plan
  // links name.
  sources::set_plan_links_reader([](const std::filesystem::path& root, std::string_view plan_id) {
    std::vector<sources::PlanLinked> out;
    auto links = plans::load_links(root, plan_id);
    if (!links) return out;
    for (const auto& l : *links)
      if (l.exists) out.push_back(sources::PlanLinked{l.project, l.title});
    return out;
  });
  // An answer's delivery reads the asker's seat and prompts it through the
  // seats module.
  questions::set_seat_side(questions::SeatSide{
      [](std::string_view name) { return seats::state_name(name); },
      [](std::string name, std::string line) -> api::Async<std::optional<Status>> {
        auto seat = seats::find_live(name);
        if (!seat) co_return std::nullopt;
        auto typing = seats::type_line(std::move(*seat), std::move(line));
        auto typed = co_await typing;
        if (!typed) co_return std::optional<Status>(std::unexpected(Error{std::move(typed.error())}));
        co_return std::optional<Status>(Status{});
      }});
  // An application scan writes its features pass into the project's feature
  // tree through planning's writer.
  passes::install_feature_tree_writer();
  // A tier's change is journaled under the author the seat grants read
  // from the request.
  tiers_routes::set_author_reader(&seat_grants::request_author);
  // Notes and shares record the same author, read the same way.
  actor::set_author_reader(&seat_grants::request_author);
  // A project's Git tab journals its changes in the project's changelog and
  // marks an agent's commits with the agent's trailer.
  git_panel::set_hooks({
      .append_changelog = &changelog::append,
      .acting_agent = [](const http::Headers& headers) -> std::optional<std::string> {
        if (auto grant = seat_grants::grant_address()) return grant;
        return seat_grants::header_seat(headers);
      },
      .with_agent_trailer = &seat_commits::with_trailer,
  });
  // A share made under an agent grant answers only while that grant lives.
  share::set_grant_check([](std::string_view grant_id) {
    auto g = agent_grants::find_grant(grant_id);
    return g && agent_grants::live_at(*g, clock::now_unix_secs());
  });
  // The memory engine enters its own MCP server in the seats' catalogue.
  dodezidov::set_mcp_entry_writer([](const std::filesystem::path& root, std::string_view id, std::string_view url,
                                     std::string_view transport, const std::map<std::string, std::string>& headers)
                                      -> Result<dodezidov::McpEntry> {
    auto stored = materialize::add_data_entry(root, id, url, transport, headers);
    if (!stored) return std::unexpected(stored.error());
    return dodezidov::McpEntry{stored->id, stored->url, stored->transport};
  });
  // The service supervisor's list: the agent daemon's entry, and what is
  // watched as it is installed or switched.
  supervisor::set_zuzaro_entry(&zuzaro_service::supervised_entry);
  supervisor::set_memory_engine({
      .wanted =
          [] {
            auto entry = services::find_entry("dodezidov");
            return dodezidov::enabled() && entry && entry->lifecycle.has_value();
          },
      .status = &memory_engine_look,
      .start = [] { return memory_engine_act(&services::start); },
      .stop = [] { return memory_engine_act(&services::stop); },
  });
  zavava_service::set_install_listener([] { supervisor::watch("zavava"); });
  dodezidov::set_switch_listener([](bool on) { on ? supervisor::watch("memory") : supervisor::unwatch("memory"); });
  // The history routes narrow an agent's questions to its grant's projects,
  // read from the grant list.
  history::set_grant_scope_reader([](std::string_view grant_id) -> std::optional<history::GrantScope> {
    auto g = agent_grants::find_grant(grant_id);
    if (!g) return std::nullopt;
    return history::GrantScope{g->agent, g->projects};
  });
  // The workspace save checks the terminals', seats' and tiers' own blocks.
  install_workspace_checks();
  // A project's making, settings and switches ask the seats' MCP servers
  // and materialising and the shells' checks.
  install_project_hooks();
  // The record gate, the document format's quoting and the spec drafts
  // check MDX with the real checker.
  install_mdx_check();
  // GET /api/doc-format reads the workspace, the project and the role.
  doc_format::set_explainer([](const std::filesystem::path& root, std::optional<std::string_view> project,
                               std::optional<std::string_view> role) {
    return doc_format::explain(root, project, role,
                               [&root](std::string_view id) -> Result<std::optional<doc_format::DocFormat>> {
                                 auto found = agent_roles::find(root, id);
                                 if (!found) return std::unexpected(found.error());
                                 const auto& f = found->doc_format;
                                 if (!f) return std::nullopt;
                                 return *f == agent_roles::DocFormat::Mdx ? doc_format::Mdx : doc_format::Markdown;
                               });
  });
  // Model calls go where the provider registry says the AI gateway is.
  ai_gateway::set_active_gateway_source([] { return providers::load_registry(providers::ProviderKind::AiGateway); });
  // A project made, imported, deleted or moved in the tree through the
  // project routes reaches the knowledge graph: indexed, no longer watched
  // and forgotten, rescoped.
  project::set_graph_hooks({
      .auto_index = &triggers::auto_index,
      .forget =
          [](const std::string& id) {
            kg_watch::stop_watch(id);
            kg_engine::forget(id);
          },
      .tree_changed = &triggers::tree_changed,
  });
  // The floors below the project model read projects through it.
  fill_project_readers();
  // Decisions written through the generic record routes get their checks,
  // stamps and supersede chain.
  decisions::install_record_hooks();
  // Feature records keep their tree and links whole through every write.
  features::install_rules();
  interactive_cards::install_question_hooks();
  interactive_cards::install_delivery_hooks();
  // A worker's report through agent mail settles the task its seat was
  // started on.
  seats::install_report_step();
  // The terminals list names the project whose lead lease a terminal holds.
  terminals::set_lease_holder([](const std::filesystem::path& root, std::string_view project, const pty::TerminalInfo& t) {
    return lead_lease::held_by_terminal(root, project, t.id, t.terminal_id);
  });
  // An Asana project's task writes go on to Asana after the local write.
  collections::set_task_write_hook({&asana_sync::mirror_written, &asana_sync::mirror_deleting});
  // A provider key brought for the AI gateway goes to the account's Secrets
  // Store through the one Cloudflare client.
  ai_service::set_secrets_store([](const std::string& name, const std::string& value) {
    auto stored = cloudflare::secrets_store::store_key(name, value);
    if (!stored) return ai_service::AiAnswer{stored.error().status, json::Value(std::move(stored.error().body)), true};
    return ai_service::AiAnswer{200, std::move(*stored), false};
  });
  // The hosted AI service acts for whoever is signed in to the cloud here.
  ai_service::set_identity_source([]() -> std::optional<std::string> {
    auto who = cloud_auth::current_identity();
    return who ? *who : std::nullopt;
  });
  auto r = router::build_router(std::move(o));
  if (!r) return r;
  // The memory engine's master switch around its routes.
  (*r)->set_route_layer(routes::Layer::dodezidov_guard, &dodezidov::require_enabled);
  // A change of a project's artifacts shows up on the change bus.
  (*r)->set_route_layer(routes::Layer::artifacts_layer, &artifacts::notify_change);
  // A remote seat neither reads nor changes automations on this machine.
  (*r)->set_route_layer(routes::Layer::automations_guard, &automations_routes::route_guard);
  // An automation's agent: the daemon's call, the tab agents' seats, and the run agent's own grant.
  {
    agent_action::Setup setup = agent_action::daemon_setup();
    setup.seats = agent_action::seat_service(st);
    setup.grants.mint = [](std::string_view agent, std::string_view project,
                           std::string_view automation) -> Result<std::string> {
      auto made = agent_grants::mint(agent, {"core", "history-edit", "knowledge"}, {std::string(project)},
                                     agent_grants::seat_grant_ttl_secs(), standing_order::default_order(),
                                     json::Object{{"origin", "automation:" + std::string(automation)}});
      if (!made) return std::unexpected(made.error());
      return made->grant.id;
    };
    setup.grants.revoke_live = [](std::string_view agent) {
      if (auto g = agent_grants::find_live_grant(agent)) (void)agent_grants::revoke(g->id);
    };
    agent_action::register_action(std::move(setup));
  }
  // An automation's task loop starts its first seat the way the loop routes do.
  loop_action::register_action(
      [weak = std::weak_ptr<state::ControlPlaneState>(st)](const std::string& project,
                                                           const task_loop::NextSeat& next) -> Result<std::string> {
        auto held = weak.lock();
        if (!held) return std::unexpected(std::string("the control plane has stopped"));
        struct Wait {
          std::mutex mu;
          std::condition_variable cv;
          std::optional<Result<std::string>> got;
        };
        auto w = std::make_shared<Wait>();
        task_loop::start_stage_seat(std::move(held), project, next, task_loop::SeatAsker{})
            .start([w](std::optional<Result<std::string>> got, std::exception_ptr e) {
              std::lock_guard lk(w->mu);
              w->got = e || !got ? Result<std::string>(std::unexpected(std::string("the seat's start failed")))
                                 : std::move(*got);
              w->cv.notify_all();
            });
        std::unique_lock lk(w->mu);
        if (!w->cv.wait_for(lk, std::chrono::seconds(120), [&] { return w->got.has_value(); }))
          return std::unexpected(std::string("the seat did not start within 120 s"));
        return std::move(*w->got);
      });
  if (auto bound = api::bind_modules(**r, std::move(st), module_routers(), &project::lookup); !bound)
    return std::unexpected(bound.error());
  // Files taken on or off the quarantine list show up on the change bus.
  quarantine::announce_on_bus();
  return r;
}

std::span<const api::ModuleRouter> module_routers() {
  // Every module that serves routes, one line each; a route whose module is
  // not listed here answers 501 until its module is.
  static const api::ModuleRouter modules[] = {
      {"health", &health::router},
      {"schema", &schema::router},
      {"quarantine", &quarantine::router},
      {"sysbar", &sysbar::router},
      {"terminals", &terminals::router},
      {"seats", &seats::router},
      {"tab_agents", &tab_agents::router},
      {"tab_handoffs", &handoffs::router},
      {"session", &session::router},
      {"agent_grants", &agent_grants::router},
      {"daemon", &daemon::router},
      {"terminal_scope", &terminal_scope::router},
      {"external_terminal", &external_terminal::router},
      {"tab_ui", &tab_ui::router},
      {"skills", &skills::router},
      {"project", &project::router},
      {"collections", &collections::router},
      {"plan", &plan::router},
      {"tasks", &tasks::router},
      {"changelog", &changelog::router},
      {"project_cache", &project_cache::router},
      {"logs", &logs::router},
      {"layout", &layout::router},
      {"ui_view", &ui_view::router},
      {"design_file", &design_file::router},
      {"targets", &targets_routes::router},
      {"application_routes", &application_routes::router},
      {"github", &github::router},
      {"worktrees", &worktrees::router},
      {"scaffold", &scaffold::router},
      {"config_routes", &config::router},
      {"tts", &tts::router},
      {"unfurl", &unfurl::router},
      {"audiocpp", &audiocpp::router},
      {"storage_boot", &storage_boot::router},
      {"upgrade", &upgrade::router},
      {"db", &db::router},
      {"move_to_files", &move_to_files::router},
      {"data_sync_api", &data_sync_api::router},
      {"agent_mail", &agent_mail::router},
      {"hooks", &hooks::router},
      {"loopguard", &loopguard::router},
      {"spend", &spend::router},
      {"acp_gateway", &acp_gateway::router},
      {"providers_routes", &providers_routes::router},
      {"cloudflare_api", &cloudflare_api::router},
      {"cloudflare_d1", &cloudflare_d1::router},
      {"d1_local", &d1_local::router},
      {"tool_windows", &tool_windows::router},
      {"tiers_routes", &tiers_routes::router},
      {"ai_service", &ai_service::router},
      {"guards", &guards::router},
      {"surface_audit", &surface_audit::router},
      {"project_rules", &project_rules::router},
      {"loadouts", &loadouts::router},
      {"mcp_approvals", &mcp_approvals::router},
      {"materialize", &mcp_servers::router},
      {"skill_health", &skill_health::router},
      {"memory", &memory::router},
      {"dodezidov", &dodezidov::router},
      {"dodezidov_sync", &dodezidov_sync::router},
      {"dodezidov_hooks", &dodezidov_hooks::router},
      {"templates", &templates::router},
      {"catalog", &catalog::router},
      {"graphql", &graphql::router},
      {"provenance", &provenance::router},
      {"canvas", &canvas::router},
      {"mockup_artifact", &mockup_artifact::router},
      {"session_handoff", &session_handoff::router},
      {"lead_lease", &lead_lease::router},
      {"orchestrations", &orchestrations::router},
      {"executor_host", &executor_host::router},
      {"session_search", &session_search::router},
      {"claude_sessions", &claude_sessions::router},
      {"subagent_card", &subagent_card::router},
      {"work_history_api", &work_history_api::router},
      {"charter", &charter::router},
      {"deploy_cicd", &deploy_cicd::router},
      {"verify", &verify::router},
      {"build_lane", &build_lane::router},
      {"acceptance", &acceptance::router},
      {"checks", &checks::router},
      {"questions", &question_rows::router},
      {"question_bank", &question_bank::router},
      {"process_status", &process_status::router},
      {"thread", &thread::router},
      {"instructions", &instructions::router},
      {"styling_presets", &styling_presets::router},
      {"secrets", &secrets::router},
      {"vault", &vault::router},
      {"test_accounts", &test_accounts::router},
      {"vault_sync", &secrets_sync::router},
      {"port_probe", &port_probe::router},
      {"machines_routes", &machines_routes::router},
      {"emulator", &emulator::router},
      {"pipeline_routes", &pipeline_routes::router},
      {"legacy_tidy", &legacy_tidy::router},
      {"session_restore", &session_restore::router},
      {"diag", &diag::router},
      {"build_slot", &build_slot::router},
      {"ai_gateway_routes", &ai_gateway_routes::router},
      {"zuzaro_service", &zuzaro_service::router},
      {"zavava_service", &zavava_service::router},
      {"engine_node", &engine_node::router},
      {"change_events", &change_events::router},
      {"task_loop", &task_loop::router},
      {"run_checkpoints", &run_checkpoints::router},
      {"kg_api", &kg_api::router},
      {"traverse_api", &traverse_api::router},
      {"graph_api", &graph_api::router},
      {"fs_git", &fs_git::router},
      {"component_library", &component_library::router},
      {"project_components", &project_components::router},
      {"storybook_service", &storybook_service::router},
      {"app_update", &app_update::router},
      {"review_pack", &review_pack::router},
      {"spaces_routes", &spaces_routes::router},
      {"harness_server", &harness_server::router},
      {"spaces_resolve", &spaces_resolve::router},
      {"run_scripts", &run_scripts::router},
      {"tab_bridge", &tab_bridge::router},
      {"browser_api", &browser_api::router},
      {"remote", &remote::router},
      {"remote_ws", &remote_ws::router},
      {"doc_format", &doc_format::router},
      {"mdx_answers", &mdx_answers::router},
      {"mdx_examples", &mdx_examples::router},
      {"mdx_check", &mdx_check::router},
      {"mdx_convert", &mdx_convert::router},
      {"release_notes", &release_notes::router},
      {"git_ops", &git_ops::router},
      {"git_panel", &git_panel::router},
      {"worktree_tidy", &worktree_tidy::router},
      {"code_folder", &code_folder::router},
      {"repos", &repos::router},
      {"repo_setup", &repo_setup::router},
      {"repo_publish", &repo_publish::router},
      {"pulls", &pulls::router},
      {"repo_roundtrip", &repo_roundtrip::router},
      {"builder_admin", &builder_admin::router},
      {"repofs", &repofs::router},
      {"attachments", &attachments::router},
      {"files_top", &files_top::router},
      {"search_files", &search_files::router},
      {"editor_open", &editor_open::router},
      {"open_file", &open_file::router},
      {"artifacts", &artifacts::router},
      {"files_tab", &files_tab::router},
      {"file_storage", &file_storage::router},
      {"project_export", &project_export::router},
      {"store_watcher", &store_watcher::router},
      {"share", &share::router},
      {"code_api", &code_api::router},
      {"graphify", &graphify::routes::router},
      {"history", &history::router},
      {"interactive_cards", &interactive_cards::router},
      {"decisions", &decisions::router},
      {"feature_routes", &feature_routes::router},
      {"overview", &overview::router},
      {"plans", &plans::router},
      {"plan_convert", &plan_convert::router},
      {"plan_io", &plan_io::router},
      {"asana_sync", &asana_sync::router},
      {"plan_drift", &plan_drift::router},
      {"stack_flow", &stack_flow::router},
      {"stack_sets", &stack_sets::router},
      {"plan_pick", &plan_pick::router},
      {"find", &find::router},
      {"git_review", &git_review::router},
      {"review_run", &review_run::router},
      {"releases", &releases::router},
      {"device_installs", &device_installs::router},
      {"app_publish", &app_publish::router},
      {"ship_audit", &ship_audit::router},
      {"deployments", &deployments::router},
      {"services", &services::router},
      {"db_studio", &db_studio::router},
      {"supabase", &supabase::router},
      {"convex", &convex::router},
      {"penpot", &penpot::router},
      {"handbook", &handbook::router},
      {"tech_kb", &tech_kb::router},
      {"scan", &scan::router},
      {"health_board", &health_board::router},
      {"ssh_routes", &ssh_routes::router},
      {"mcp_oauth_routes", &mcp_oauth_routes::router},
      {"project_auth", &project_auth::router},
      {"system_check_api", &system_check_api::router},
      {"automations", &automations::router},
      {"automations_routes", &automations_routes::router},
      {"workflows_routes", &workflows_routes::router},
      {"n8n_rows", &n8n_rows::router},
      {"admin", &admin::router},
      {"git_hooks", &git_hooks::router},
      {"webhook", &webhook::router},
      {"prd_document", &prd_document::router},
      {"search", &project_search::router},
      {"voice", &voice::router},
      {"auth", &auth::router},
      {"previews", &previews::router},
      {"ui_intel", &ui_intel::router},
      {"brand_guide", &brand_guide::router},
  };
  return modules;
}

namespace {
// PUT /api/remote/serve starts the serve listener with the application over
// this state.
void install_listener_app(const std::shared_ptr<state::ControlPlaneState>& st) {
  remote::set_listener_app([weak = std::weak_ptr<state::ControlPlaneState>(st)]() -> std::shared_ptr<http::Service> {
    auto held = weak.lock();
    return held ? make_remote_service(std::move(held)) : nullptr;
  });
}
}  // namespace

std::shared_ptr<http::Service> make_service(std::shared_ptr<state::ControlPlaneState> st) {
  install_listener_app(st);
  return service_for(std::move(st), router::ServiceOptions{http::Listener::Loopback, {}});
}

std::shared_ptr<http::Service> make_remote_service(std::shared_ptr<state::ControlPlaneState> st) {
  install_listener_app(st);
  // What no route takes is a file of the web client.
  router::Handler fallback = [](router::Call& c) { return remote::static_files(c.request); };
  return service_for(std::move(st), router::ServiceOptions{http::Listener::Remote, std::move(fallback)});
}

asio::awaitable<Status> listen(asio::ip::tcp::acceptor listener, std::shared_ptr<state::ControlPlaneState> st,
                               std::shared_ptr<http::Service> service, std::shared_ptr<runtime::Event> shutdown) {
  // The per-process services that belong with the control plane (half-made
  // projects, the file and store watchers, the spend-gateway sync, the
  // local model gateway) start here once their areas exist.
  if (!service) service = make_service(st);
  spend::set_gateway_sync({&spend_gateway::connected, &spend_gateway::sync_now});
  ai_gateway_routes::route_service_calls();
  boost::system::error_code ec;
  auto ep = listener.local_endpoint(ec);
  if (!ec) {
    std::fprintf(stderr, "[rez] control plane listening on http://%s:%u\n", ep.address().to_string().c_str(),
                 static_cast<unsigned>(ep.port()));
    std::fflush(stderr);
  }
  // The local disk is the file storage from here; stored R2 credentials
  // are checked beside the server and take over once they pass.
  r2::init(st->root);
  // What an import killed half-way left in its staging folder goes.
  project_export::remove_staging_leftovers(st->root);
  // With a shared database a bundle goes into the projects' rows and comes from them.
  project_export::set_database_projects(bundle_rows::hooks());
  // A bundle carries the check runs as their store reads and writes them.
  project_export::set_checks_text([](const json::Value& doc) -> Result<std::string> {
    auto read = json::from_value<checks::ChecksDoc>(doc);
    if (!read) return fail(read.error().message);
    return checks::runs_text(*read);
  });
  project_export::set_brainstorm_rounds([] {
    std::vector<std::string> ids;
    for (const auto& r : question_bank::rounds()) ids.push_back(r.id);
    return ids;
  });
  auto server = http_server::Server::create(std::move(listener), std::move(service), http::Listener::Loopback,
                                            http_server::Limits::from_env());
  auto ex = co_await asio::this_coro::executor;
  auto stopper = [server, shutdown]() -> asio::awaitable<void> {
    co_await shutdown->wait();
    server->shutdown();
  };
  asio::co_spawn(ex, std::move(stopper), fault::report("control plane stopper"));
  // The spend-gateway sync and the local model gateway start beside the
  // server, not before it: no answer of the control plane waits for them.
  asio::post(ex, [shutdown, root = st->root] {
    fs_watch::start(root);
    store_watcher::start(root);
    spend_gateway::start();
    ai_gateway_routes::start(shutdown);
  });
  std::string failure = co_await server->run();
  if (!failure.empty()) co_return fail("serve: " + failure);
  co_return Status{};
}

}  // namespace rez::control_plane
