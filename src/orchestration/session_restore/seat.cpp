// A journal pane that was an agent seat, brought back as that seat: whether
// it may come back here, its program and the arguments that carry on its
// conversation, the first text of its terminal, its folder and variables,
// and the seat start, held behind its line until the go-ahead when there
// is a conversation to announce.
#include <algorithm>

#include "base/clock/clock.hpp"
#include "orchestration/orch_jobs/jobs.hpp"
#include "orchestration/session_restore/restore.hpp"
#include "seats/agent_roles/agent_roles.hpp"
#include "seats/agent_roles/role_meta.hpp"
#include "seats/review_run/run.hpp"
#include "seats/lead_seat/lease.hpp"
#include "v2/project_records/ids.hpp"
#include "seats/loadouts/apply.hpp"
#include "ai/tiers/tiers.hpp"
#include "project/config/store.hpp"
#include "seats/materialize/parts.hpp"
#include "seats/materialize/run.hpp"
#include "seats/seats/launcher.hpp"
#include "seats/seats/seat_parallel.hpp"
#include "seats/session_start/session_start.hpp"
#include "seats/seats/seats.hpp"
#include "seats/seats/start.hpp"
#include "seats/session_journal/files.hpp"
#include "seats/session_journal/history.hpp"
#include "ai/guards/engine.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "service/logs/logs.hpp"
#include "terminals/restore_gate/restore_gate.hpp"
#include "terminals/shells/shells.hpp"
#include "terminals/terminal_launch/launch.hpp"

namespace rez::session_restore {

namespace fs = std::filesystem;
using Kind = RestoreOutcome::Kind;

namespace {

// A seat's text when it is given and not empty.
std::optional<std::string> given(const std::optional<std::string>& v) {
  return v && !v->empty() ? v : std::nullopt;
}

bool is_retired_lead(const fs::path& root, const std::string& project, const std::string& name) {
  auto retired = lead_lease::retired_list(root, project);
  if (!retired) return false;
  return std::any_of(retired->begin(), retired->end(), [&](const auto& r) { return r.who.seat == name; });
}

// Whether the project has its record: a seat's files are its project's.
bool project_loads(const fs::path& root, const std::string& project) {
  auto file = project::project_json_path(root, project);
  std::error_code ec;
  return file && fs::is_regular_file(*file, ec);
}

std::string yellow_line(const std::string& sentence) { return "\x1b[33m[Rez] " + sentence + "\x1b[0m\r\n"; }

}  // namespace

std::optional<std::string> seat_name(const session_journal::Pane& pane) {
  if (!pane.seat || pane.seat->name.empty()) return std::nullopt;
  return pane.seat->name;
}

std::string seat_label(std::string_view name, std::string_view program, const std::optional<std::string>& session) {
  return "seat " + std::string(name) + " (" + std::string(program) + " --resume " +
         (session ? session->substr(0, 8) : std::string()) + ")";
}

RestoreOutcome restore_seat(const std::shared_ptr<restore_gate::Gate>& gate, const PaneContext& cx,
                            const session_journal::Pane& pane, RestoreReport& report) {
  // 1. Whether the seat may come back here.
  const auto name = seat_name(pane);
  if (!name) return RestoreOutcome::skipped("not a seat");
  const session_journal::SeatMeta& seat = *pane.seat;
  if (seat.grant || given(seat.for_agent))
    return RestoreOutcome::skipped("'" + *name + "' was started for an agent; its work order is rez-zuzaro's to resume");
  if (seats::find_live(*name)) return RestoreOutcome::skipped("it already has a terminal");
  const std::optional<std::string> project =
      cx.project_text == "_" ? std::nullopt : std::optional<std::string>(cx.project_text);
  if (project)
    if (auto run = review_run::run_of_seat(cx.root, *project, *name))
      return RestoreOutcome::skipped("'" + *name + "' reviewed for review run " + *run +
                                     ": a review seat does not come back, its run ends its slot");
  if (project && is_retired_lead(cx.root, *project, *name))
    return RestoreOutcome::skipped("'" + *name + "' is a retired lead: its successor leads now (its record is in Agent history)");

  // 2. Its program.
  auto profile = shells::profile_for_launch(pane.profile);
  if (!profile) return RestoreOutcome::failed("its profile cannot start: " + profile.error().message);
  if (!profile->command) return RestoreOutcome::failed("its profile cannot start: '" + pane.profile + "' starts no program");
  const std::string program = *profile->command;
  const std::string kind =
      profile->agent_kind.value_or(terminal_launch::agent_kind_of(program).value_or(profile->family.value_or(program)));
  const std::string shown = fs::path(program).filename().string();

  // 3., 4. Its conversation, and whether agents come back at all.
  const std::optional<std::string> conversation = pane.agent ? pane.agent->conversation_id : std::nullopt;
  if (cx.mode == Mode::Off) return RestoreOutcome::skipped("agents are not brought back (Settings > Terminal > Restore)");

  // 5. Whether the conversation is here, claimed once in this restore.
  bool resumable = false;
  if (conversation) {
    resumable = terminal_launch::conversation_here(kind, *conversation, pane.cwd, pane.tab_id);
    if (resumable)
      if (auto conflict = restoring_conflict(report, kind, *conversation)) return RestoreOutcome::skipped(*conflict);
  }

  // 6. The folder check.
  const bool folder_ok = project && project_loads(cx.root, *project) && folder_belongs_to_project(cx.root, *project, pane.cwd);

  // 10. The folder it works in.
  fs::path folder;
  if (folder_ok && is_pane_folder(pane.cwd)) folder = pane.cwd;
  else if (project && is_pane_folder(cx.root / *project)) folder = cx.root / *project;
  else folder = cx.root;

  // The seat's role, when it names one that exists.
  std::optional<agent_roles::Role> role;
  if (const auto role_id = given(seat.role))
    if (auto found = agent_roles::find(cx.root, *role_id)) role = std::move(*found);

  // 6. A Claude seat whose brief is gone from its project has its files
  // made again (its role's charter, its catalogue); a brief that is there
  // is the seat's own and stays as it is.
  fs::path brief = project ? cx.root / *project / ".rez" / "agents" / (*name + ".md") : fs::path();
  fs::path mcp = project ? cx.root / *project / ".rez" / "agents" / (*name + ".mcp.json") : fs::path();
  std::error_code ec;
  if (kind == "claude" && project && folder_ok && !fs::exists(brief, ec)) {
    materialize::MaterializeRequest m;
    m.root = cx.root;
    m.project_id = *project;
    m.workdir = folder;
    m.agent = *name;
    if (role) m.role = materialize::role_of(*role);
    auto made = materialize::materialize_seat(m);
    if (!made) return RestoreOutcome::skipped(made.error());
    brief = made->instructions_file;
    mcp = made->mcp_config;
  }

  // 7., 8. The arguments that carry on the conversation, or start one.
  std::vector<std::string> args = profile->args;
  if (project && !fs::is_regular_file(mcp, ec)) mcp = fs::path(pane.cwd) / ".mcp.json";
  const bool seat_files =
      kind == "claude" && folder_ok && project && fs::is_regular_file(brief, ec) && fs::is_regular_file(mcp, ec);
  std::optional<std::string> notice, fell_back, session;
  bool gate_granted = false;
  std::optional<std::string> deferral;
  if (conversation && resumable) {
    session = conversation;
    if (seat_files) {
      seats::claude_launch_args(kind, args, {brief, mcp, *conversation, true});
    } else if (auto own = agent_cli::session_args(kind, *conversation)) {
      args.insert(args.end(), own->begin(), own->end());
    }
    switch (cx.mode) {
      case Mode::Ask:
        notice = "[Rez] Restored. The seat '" + *name + "' will carry on conversation " + *conversation +
                 " when you start it from the Inbox, or press Enter here.";
        break;
      case Mode::Lazy:
        notice = "[Rez] Restored. The seat '" + *name + "' carries on conversation " + *conversation +
                 " when its tab is shown, or press Enter here.";
        break;
      default: {
        const auto d = restore_gate::wait_start(*gate, std::chrono::seconds(2));
        if (d.kind == restore_gate::Decision::Kind::admit) {
          gate_granted = true;
        } else {
          deferral = d.text;
          notice = "[Rez] Restored. The seat '" + *name + "' was not started by itself: " + d.text +
                   " It carries on conversation " + *conversation + " when its tab is shown, or press Enter here.";
        }
        break;
      }
    }
  } else if (conversation) {
    fell_back = kind + " conversation " + *conversation + " is not known on this machine; the seat starts a new one";
  }
  if (!session && seat_files) {
    session = seats::new_uuid_v4();
    seats::claude_launch_args(kind, args, {brief, mcp, *session, false});
  }

  // 9. The first text of the terminal.
  std::string banner;
  std::optional<session_history::SavedHistory> saved;
  if (cx.history) saved = session_history::read(cx.sessions, cx.session_name, pane.key);
  if (saved) {
    banner = session_history::restored_preamble(saved);
    ++report.history_panes;
    report.history_bytes += saved->text.size();
  } else {
    banner = "\x1b[2m-- restored at " +
             session_history::utc_minute_text(std::max<std::int64_t>(0, clock::now_unix_ms())) + " --\x1b[0m\r\n";
  }
  if (fell_back) banner += yellow_line(*fell_back);

  // 11. Its variables: the seat's own for its project, name and view; a
  // reviewing role's seat may not edit.
  const auto view = given(seat.view);
  auto env = seats::agent_environment(project, *name, view);
  if (profile->program_dir) env["PATH"] = agent_cli::path_with_dir(*profile->program_dir, agent_cli::fresh_path());
  // 11.2. A node's seat of an orchestration carries its job's arguments
  // and the orchestration's variables.
  if (auto job = orch_jobs::orchestration_by_id(*name)) {
    args.insert(args.end(), job->args.begin(), job->args.end());
    for (auto& [k, v] : job->env) env[k] = std::move(v);
  }
  const auto entry = role ? agent_roles::builtin_entry(*role) : std::nullopt;
  const bool read_only = entry && entry->read_only && kind == "claude";
  if (read_only) {
    (void)role_meta::restrict_git_tools(&*role, kind, args);
    env["REZ_GUARD_ACCESS"] = "read-only";
  }

  // 11.3. Its loadout and tier, composed again; a failure is a yellow line,
  // not a stop.
  const auto loadout = given(seat.loadout);
  const auto tier = given(seat.tier);
  bool lean = false;
  if (loadout || tier) {
    std::optional<std::string> problem;
    if (loadout && project) {
      auto plan = loadouts::apply(cx.root, {*name, kind, loadout, project}, args, folder);
      if (!plan) {
        problem = plan.error();
      } else {
        for (const auto& [k, v] : plan->outcome.env) env[k] = v;
        lean = plan->loadout && plan->loadout->isolation == loadouts::Isolation::Lean;
      }
    }
    if (tier && !problem) {
      auto w = config::load_workspace(config::store_for(cx.root));
      if (!w) {
        problem = w.error().message;
      } else {
        const std::vector<std::string> own = profile->args;
        auto chosen = tiers::apply_to_command(w->ai.tiers, w->ai.role_tiers, kind, own, args, tier, given(seat.role));
        if (chosen.error) problem = *chosen.error;
      }
    }
    if (problem) banner += yellow_line("its loadout or tier could not be composed again: " + *problem);
  }

  // 11.5. A Claude seat starts behind its parallel-work fence, composed
  // again: its orchestration job's settings, else those its role implies,
  // else the default of a lean loadout. A seat whose fence cannot be
  // composed is not started without it.
  if (kind == "claude") {
    std::optional<seats::SeatParallel> parallel = orch_jobs::orchestration_state_by_id(*name);
    if (!parallel) parallel = seats::seat_parallel::config_from_request(role ? std::optional(role->id) : std::nullopt);
    if (!parallel && lean) parallel = seats::seat_parallel::config_default();
    if (parallel) {
      auto fenced =
          seats::seat_parallel::run(args, env, materialize::session_folder(project, folder.string()), *parallel);
      if (!fenced)
        return RestoreOutcome::failed(
            "its parallel settings could not be composed again, so it was not started without them: " +
            fenced.error().message);
    }
  }

  // 13. A program that cannot take its arguments as they are gets a
  // launcher of its own.
  auto carried = seats::launcher_args(cx.root, *name, program, args, env);
  if (!carried) return RestoreOutcome::failed("its arguments cannot be given to " + shown + ": " + carried.error());

  // 14. The seat start.
  seats::SeatSpawnRequest req;
  req.name = *name;
  req.agent = kind;
  req.program = program;
  req.args = std::move(*carried);
  req.cwd = folder.string();
  req.project = project;
  req.view = view;
  req.session_id = session;
  req.role = given(seat.role);
  req.profile = pane.profile;
  req.worktree = given(seat.worktree_name);
  req.env = std::move(env);
  req.go_ahead = notice;
  req.banner = banner;
  req.restored = true;
  // What it started with comes back; a grant never does (a seat started
  // for an agent is not restored).
  seat_record::SeatMeta meta = seat;
  meta.grant.reset();
  meta.for_agent.reset();
  if (!meta.coordinator) meta.coordinator = "lead";
  req.seat_meta = std::move(meta);
  auto started = seats::spawn_seat(std::move(req));
  if (!started) return RestoreOutcome::failed("it could not be started: " + started.error());
  guards::mark_read_only(*name, read_only);
  logs::info_with_details("session-start", "restored seat '" + *name + "': " + shown + " in " + folder.string() +
                                               (session ? ", conversation " + *session : ""));

  // 15., 16. The gate's note and the report's entry.
  if (gate_granted) restore_gate::note_started(gate, started->terminal_id);
  std::optional<HeldPane> held;
  if (notice) {
    held = HeldPane{started->terminal_id, project, pane.tab_id, kind, pane.profile, session, folder.string(),
                    seat_label(*name, shown, session) + " in " + folder.string()};
    if (deferral) report.deferred.push_back(PaneNote{pane.key, cx.project_text, *deferral});
  }
  return RestoreOutcome{Kind::Restored, {}, std::move(held), fell_back, !notice};
}

}  // namespace rez::session_restore
