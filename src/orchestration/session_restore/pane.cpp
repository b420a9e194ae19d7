// One journal pane brought back: what it comes back as (not at all, a
// failure carried to the next restart, a terminal started at once or held
// for a go-ahead) and the terminal itself.

#include <algorithm>

#include "base/clock/clock.hpp"
#include "base/paths/paths.hpp"
#include "control/machine_token/machine_token.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "orchestration/session_restore/restore.hpp"
#include "repo/code_folder/code_folder.hpp"
#include "repo/resolve/targets.hpp"
#include "v2/project_records/ids.hpp"
#include "v2/project_records/records.hpp"
#include "seats/session_journal/files.hpp"
#include "seats/session_journal/history.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/restore_gate/restore_gate.hpp"
#include "terminals/shells/shells.hpp"
#include "terminals/terminal_launch/holder.hpp"
#include "terminals/terminal_launch/launch.hpp"

namespace rez::session_restore {

namespace fs = std::filesystem;
using Kind = RestoreOutcome::Kind;

namespace {

// Accepts "shell" itself or anything after the "shell:" prefix, so "shell:x" counts and "shellx"
// does not. restore_pane gives these panes looser folder rules than agents and run scripts.
bool is_shell_profile(std::string_view profile) { return profile == "shell" || profile.starts_with("shell:"); }

// An empty seat name or tab id is left unset, so the busy message is not built from a blank name.
agent_cli::BusyPlace where_of(const pty::TerminalInfo& t) {
  agent_cli::BusyPlace p{std::nullopt, std::nullopt, t.id, t.cwd};
  if (t.seat && !t.seat->name.empty()) p.seat = t.seat->name;
  if (t.tab_id && !t.tab_id->empty()) p.tab_id = *t.tab_id;
  return p;
}

using Launch = terminal_launch::Launch;

// Builds a fresh launch through spawn_request and cuts an error down to its message text.
// restore_pane calls it first with the pane's own profile and again with "shell" when it has to
// fall back, so nothing of the first launch carries over into the second.
Result<Launch, std::string> compose(const PaneContext& cx, const session_journal::Pane& pane, const std::string& id,
                                    std::string_view profile, const std::optional<std::string>& script) {
  auto l = terminal_launch::compose({cx.root}, spawn_request(cx, pane, id, std::string(profile), script));
  if (!l) return std::unexpected(std::move(l.error().message));
  // The project's variable reaches every terminal the restore brings back,
  // with a tab or without.
  if (cx.project_text != "_") l->spec.env["REZ_PROJECT_ID"] = cx.project_text;
  l->spec.slot = pane.slot;
  return std::move(*l);
}

// The dim line a terminal opens with when no saved history is read. A clock before 1970 is clamped
// to 0, and the line ends in CR LF because it goes to a terminal as it stands.
std::string restored_at_now() {
  return "\x1b[2m-- restored at " + session_history::utc_minute_text(std::max<std::int64_t>(0, clock::now_unix_ms())) +
         " --\x1b[0m\r\n";
}

}  // namespace

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool is_pane_folder(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

// A seat keeps a fixed id: the seat "lead" is always "seat-lead". A tab gets a random suffix, so
// bringing the same tab back again does not aim at the id used before. A pane with neither falls
// back on its journal key.
std::string terminal_id(const session_journal::Pane& pane) {
  if (auto name = seat_name(pane)) return "seat-" + *name;
  if (pane.tab_id) return *pane.tab_id + "-r" + machine_token::random_hex(3);
  return "restored-" + pane.key;
}

// A lead-in outranks the mode. restore_pane passes the gate's refusal text here, so a pane
// deferred in Auto gets the sentence about its tab being shown and not the one about the Inbox.
std::string start_hint(Mode mode, const std::optional<std::string>& lead_in) {
  if (lead_in) return *lead_in + " It starts when its tab is shown, or press Enter here.";
  if (mode == Mode::Lazy) return "It starts when its tab is shown, or press Enter here.";
  return "It starts when you start it from the Inbox, or press Enter here.";
}

// A project text of "_" means no project, so project_id stays unset. compose and restore_pane test
// the same marker and have to agree with this.
terminal_launch::SpawnRequest spawn_request(const PaneContext& cx, const session_journal::Pane& pane,
                                            const std::string& id, std::string profile,
                                            const std::optional<std::string>& script) {
  terminal_launch::SpawnRequest r;
  r.id = id;
  r.profile = std::move(profile);
  r.cols = pane.cols;
  r.rows = pane.rows;
  if (cx.project_text != "_") r.project_id = cx.project_text;
  r.worktree = cx.worktree;
  r.tab_id = pane.tab_id;
  r.script = script;
  r.slot = pane.slot;
  return r;
}

std::vector<std::string> waiting_lines(const std::vector<HeldPane>& held) {
  std::vector<std::string> out;
  out.reserve(held.size());
  for (const auto& h : held) out.push_back("- " + h.what);
  return out;
}

// Tells whether a folder lies in one of the places a project works in: its folder under root, its
// worktrees or its recorded code folder. Both sides are made canonical first, so a symlink or ".."
// is judged by where it leads. What cannot be resolved counts as not belonging.
bool folder_belongs_to_project(const fs::path& root, std::string_view project, const fs::path& folder) {
  // The name is joined to root below. An empty name would make root itself a candidate and ".."
  // its parent, and then nearly any folder would pass.
  if (project.empty() || project == "." || project == ".." || project.find_first_of("/\\") != std::string_view::npos)
    return false;
  std::error_code ec;
  // canonical needs the folder to exist, so one that was deleted since the journal was written
  // ends here as false.
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return false;
  std::vector<fs::path> candidates{root / project, code_folder::worktrees_dir(root, project)};
  std::optional<fs::path> own;  // the project's own folder, when its record says
  std::optional<project::Meta> meta;
  // The record is read with a limit of 4 << 20 = 4194304 bytes. If any of the three steps yields
  // nothing, meta stays empty and just the two candidates above are tried.
  if (auto file = project::project_json_path(root, project))
    if (auto text = session_journal::read_small_file(*file, 4u << 20))
      if (auto m = project::read_meta_only(*text)) meta = std::move(*m);
  if (meta) {
    auto code = code_folder::resolve(root, *meta);
    // Without a resolved code folder the base is root, which repeats the worktrees candidate
    // already in the list; a duplicate does no harm.
    const fs::path base = code && *code ? **code : root;
    candidates.push_back(code_folder::worktrees_dir(base, project));
    own = resolve::project_code_folder(*meta);
  }
  const fs::path home = fs::canonical(paths::home_dir(), ec);
  // ec is overwritten by the next canonical call, so the answer about the home folder is kept
  // apart.
  const bool home_known = !ec;
  if (own) {
    const fs::path co = fs::canonical(*own, ec);
    // A code folder that holds the home folder would let a seat work
    // anywhere in it.
    if (!ec && !(home_known && paths::is_within(home, co))) candidates.push_back(co);
  }
  for (const auto& c : candidates) {
    const fs::path cc = fs::canonical(c, ec);
    if (ec) continue;
    // Compares whole path components: the candidate must be used up before the first difference.
    // With the candidate /w/p1, the folder /w/p1/src belongs and /w/p10 does not, although a plain
    // string prefix would accept it.
    auto [a, b] = std::mismatch(cc.begin(), cc.end(), canonical.begin(), canonical.end());
    if (a == cc.end()) return true;
  }
  return false;
}

// Returns the message for the first running terminal that has this conversation, or nothing.
// Exited and held terminals do not count, nor does the one named by leave_out.
std::optional<std::string> conversation_elsewhere(std::string_view kind, std::string_view id,
                                                  const std::optional<std::string>& leave_out) {
  for (const auto& t : pty::list_terminals()) {
    if (t.exit_code || t.held || (leave_out && t.id == *leave_out)) continue;
    if (t.agent && t.agent->kind == kind && t.agent->conversation_id && *t.agent->conversation_id == id)
      return agent_cli::conversation_busy_message(kind, id, where_of(t));
  }
  return std::nullopt;
}

// Asks the running terminals first, then enters the pair in the report. The entry is a side
// effect: a second call with the same pair and report is a conflict, so a pane may ask just once.
// This also catches a pane that is merely held, which conversation_elsewhere passes over.
std::optional<std::string> restoring_conflict(RestoreReport& report, std::string_view kind, std::string_view id) {
  if (auto live = conversation_elsewhere(kind, id, std::nullopt)) return live;
  if (!report.conversations.insert({std::string(kind), std::string(id)}).second)
    return "The " + std::string(kind) + " conversation " + std::string(id) +
           " is already being restored in another pane; it is not resumed a second time.";
  return std::nullopt;
}

// Works in two halves. The first settles what the pane becomes, through the mode, the conversation
// check, the gate and a trial of the holder. The second fills in the launch and spawns it. Nothing
// is spawned before the end, so an early return leaves no terminal behind.
RestoreOutcome restore_pane(const std::shared_ptr<restore_gate::Gate>& gate, const PaneContext& cx,
                            const session_journal::Pane& pane, RestoreReport& report) {
  // An agent seat comes back as its seat, with its own settings, which a
  // plain terminal does not carry.
  if (pane.seat) return restore_seat(gate, cx, pane, report);
  const std::optional<std::string> project =
      cx.project_text == "_" ? std::nullopt : std::optional<std::string>(cx.project_text);

  if (pane.tab_id) {
    // Worktree and run flag are compared as well as the tab, so a run script and a shell of the
    // same tab do not block each other.
    for (const auto& t : pty::list_terminals())
      if (!t.exit_code && t.tab_id == pane.tab_id && t.project_id == project && t.worktree == cx.worktree &&
          t.is_run == pane.script.has_value())
        return RestoreOutcome::skipped("it already has a terminal");
  }

  const std::string id = terminal_id(pane);
  const auto plan = shells::launch_for_profile(pane.profile);
  // An unknown profile has no plan and so no agent kind; it is compose below that supplies the
  // error text for it.
  std::optional<std::string> agent_kind = plan ? plan->agent_kind : std::nullopt;
  std::optional<std::string> fell_back, notice;
  // plain_shell says the launch was replaced by a shell, gate_granted that the gate let this start
  // through, and holder_failed that the pane had to wait but could not.
  bool person_started = false, plain_shell = false, held = false, gate_granted = false, holder_failed = false;
  std::optional<std::string> deferral;
  struct Session {
    std::string kind, id;
    std::vector<std::string> args;
  };
  std::optional<Session> session;
  std::optional<Launch> launch;

  if (!pane.script && plan && plan->person_drives) {
    fell_back = pane.profile + " is started by the person";
    person_started = true;
  } else {
    auto c = compose(cx, pane, id, pane.profile, pane.script);
    if (!c) {
      // A run script gets no shell in its place: the failure is returned, while other profiles go
      // on with the error as their fall-back reason.
      if (pane.script) return RestoreOutcome::failed("the run script cannot be started: " + c.error());
      fell_back = c.error();
    } else {
      launch = std::move(*c);
    }
  }
  if (!launch) {
    // The shell is the last resort, so when it was the profile that failed there is nothing left
    // to try.
    if (pane.profile == "shell") return RestoreOutcome::failed(fell_back.value_or("the shell could not be composed"));
    auto c = compose(cx, pane, id, "shell", std::nullopt);
    if (!c) return RestoreOutcome::failed(c.error());
    launch = std::move(*c);
    plain_shell = true;
    agent_kind.reset();
  } else if (pane.script) {
    if (cx.mode == Mode::Off) return RestoreOutcome::skipped("run scripts are not brought back (Settings > Terminal > Restore)");
    // Auto leaves the pane unheld for now, and the gate below may still hold it. Ask and Lazy wait
    // for the person.
    held = cx.mode != Mode::Auto;
  } else if (agent_kind) {
    const auto conversation = pane.agent ? pane.agent->conversation_id : std::nullopt;
    if (cx.mode == Mode::Off) return RestoreOutcome::skipped("agents are not brought back (Settings > Terminal > Restore)");
    if (conversation) {
      auto args = agent_cli::session_args(*agent_kind, *conversation);
      if (!args) {
        // Just the notice is set here. The launch still holds the agent until the terminal part
        // below swaps in a shell.
        notice = *agent_kind + " cannot be resumed from here; a shell instead";
      } else if (!terminal_launch::conversation_here(*agent_kind, *conversation, pane.cwd, pane.tab_id)) {
        notice = *agent_kind + " conversation " + *conversation + " is not known on this machine; a shell instead";
      } else {
        session = Session{*agent_kind, *conversation, std::move(*args)};
        held = cx.mode != Mode::Auto;
      }
    } else {
      // A new conversation waits in Lazy alone. In Ask and Auto it starts at once, and as session
      // stays empty the gate is not asked.
      held = cx.mode == Mode::Lazy;
    }
  }

  // Done before the gate, so a pane that is skipped as a duplicate takes up no admission.
  if (session)
    if (auto conflict = restoring_conflict(report, session->kind, session->id)) return RestoreOutcome::skipped(*conflict);

  if (cx.mode == Mode::Auto && !held && !plain_shell && (session || pane.script)) {
    // Anything but an admission turns into waiting, not into a failure, and the gate's text
    // becomes the reason shown to the person.
    const auto d = restore_gate::wait_start(*gate, std::chrono::seconds(2));
    if (d.kind == restore_gate::Decision::Kind::admit) {
      gate_granted = true;
    } else {
      held = true;
      deferral = d.text;
    }
  }

  if (held) {
    std::optional<std::string> why = terminal_launch::holder_missing();
    if (!why && launch->spec.program) {
      // The trial runs on a copy because the real hold comes later, once the message and the
      // session arguments are known.
      pty::SpawnSpec trial = launch->spec;
      if (auto h = terminal_launch::hold(trial, ""); !h) why = h.error().message;
    }
    if (why) {
      // A pane that cannot wait must not run without its go-ahead, so it becomes a shell with a
      // notice on how to start the work by hand.
      held = false;
      holder_failed = true;
      gate_granted = false;
      if (pane.script) {
        notice = "The run script " + *pane.script + " was not started: " + *why +
                 ". Run it from the Run panel when you want it.";
      } else if (session) {
        // Joined with single spaces into a line to type: the kind claude with the arguments
        // --resume and c1 gives "claude --resume c1".
        std::string line = session->kind;
        for (const auto& a : session->args) line += " " + a;
        notice = session->kind + " was not started: " + *why + ". To carry on its conversation, type: " + line;
      } else if (agent_kind) {
        notice = *agent_kind + " was not started: " + *why + ". Type " + *agent_kind + " to start it.";
      } else {
        notice = "Nothing was started: " + *why + ".";
      }
      session.reset();
    }
  }

  // ---- the terminal
  std::vector<std::string> notes;
  if (notice) {
    notes.push_back(*notice);
    fell_back = notice;
    // The launch so far would run the agent or the script, so it is composed anew as a shell.
    // session and agent_kind are cleared with it, or their arguments would end up on the shell's
    // command line.
    auto c = compose(cx, pane, id, "shell", std::nullopt);
    if (!c) return RestoreOutcome::failed(c.error());
    launch = std::move(*c);
    plain_shell = true;
    held = false;
    session.reset();
    agent_kind.reset();
  } else if (person_started) {
    // Tested ahead of fell_back, which is set as well in this case and would word it as a failure
    // to open.
    notes.push_back(pane.profile +
                    " is a terminal you drive yourself, so a restart does not start it again: this is a shell in its "
                    "folder, type its name to start it");
  } else if (fell_back) {
    notes.push_back(pane.profile + " could not be opened (" + *fell_back + "); a shell instead");
  }

  auto& spec = launch->spec;
  // Judges the profile in the journal, whereas plain_shell says a shell took the place of
  // something else. An agent that fell back is therefore still held to the project's folders.
  const bool plain_shell_pane = is_shell_profile(pane.profile) && !pane.script;
  std::string folder;
  // An agent or run script of a project keeps its saved folder only inside that project; otherwise
  // the composed folder is used, or none. A shell pane may return to any folder that exists.
  if (is_pane_folder(pane.cwd) && (!project || plain_shell_pane || folder_belongs_to_project(cx.root, *project, pane.cwd)))
    folder = pane.cwd;
  else if (spec.cwd && is_pane_folder(*spec.cwd))
    folder = *spec.cwd;
  spec.cwd = folder.empty() ? std::nullopt : std::optional<std::string>(folder);
  // The folder the shell had moved to wins over the one it was opened in, but not when the profile
  // fell back to another shell.
  if (plain_shell_pane && !plain_shell && pane.live_cwd && is_pane_folder(*pane.live_cwd)) spec.cwd = *pane.live_cwd;

  // Set this late because each fall-back above replaces the whole launch, and the spec with it.
  spec.env["REZ_RESTORED"] = "1";
  spec.restored = true;
  spec.slot = pane.slot;
  spec.script = pane.script;

  std::string banner;
  std::optional<session_history::SavedHistory> saved;
  // Without saved text, or with history off, the banner is just the time line.
  if (cx.history) saved = session_history::read(cx.sessions, cx.session_name, pane.key);
  if (saved) {
    banner = session_history::restored_preamble(saved);
    ++report.history_panes;
    report.history_bytes += saved->text.size();
  } else {
    banner = restored_at_now();
  }
  // Notes follow the history in yellow, each ended by CR LF so that the next begins at the left
  // edge.
  for (const auto& n : notes) banner += "\x1b[33m[Rez] " + n + "\x1b[0m\r\n";
  spec.banner = banner;

  std::optional<HeldPane> held_pane;
  const std::string shown_folder = folder.empty() ? "." : folder;
  if (held && spec.program) {
    const std::string when = start_hint(cx.mode, deferral);
    // Picks the wording that points to the Inbox; the other wordings end with the hint from
    // start_hint.
    const bool plain_ask = !deferral && cx.mode == Mode::Ask;
    HeldPane hp{id, project, pane.tab_id, "", pane.profile, std::nullopt, folder, ""};
    std::string message;
    std::vector<std::string> args = spec.args;
    if (pane.script) {
      message = plain_ask ? "[Rez] Restored. The run script " + *pane.script +
                                " is stopped; it starts when you start it from the Inbox, or press Enter here."
                          : "[Rez] Restored. The run script " + *pane.script + " is stopped. " + when;
      hp.kind = "script";
      hp.what = "run script " + *pane.script + " in " + shown_folder;
    } else if (session) {
      message = plain_ask ? "[Rez] Restored. " + session->kind + " will carry on conversation " + session->id +
                                " when you start it from the Inbox, or press Enter here."
                          : "[Rez] Restored. " + session->kind + " carries on conversation " + session->id +
                                " later. " + when;
      hp.kind = session->kind;
      hp.conversation_id = session->id;
      hp.what = session->kind + " --resume " + session->id + " in " + shown_folder;
      // The resume arguments have to be in place before hold is called, since hold gets the
      // complete command.
      args.insert(args.end(), session->args.begin(), session->args.end());
      spec.agent = pty::AgentRef{session->kind, session->id};
    } else {
      const std::string kind = agent_kind.value_or(pane.profile);
      message = "[Rez] Restored. " + kind + " starts a new conversation later. " + when;
      hp.kind = kind;
      hp.what = kind + " (a new conversation) in " + shown_folder;
    }
    spec.args = std::move(args);
    // Can still fail after the trial went well. The pane is then reported as failed, and nothing
    // has been spawned yet.
    if (auto h = terminal_launch::hold(spec, message); !h)
      return RestoreOutcome::failed("it cannot wait for a go-ahead: " + h.error().message);
    held_pane = std::move(hp);
  } else if (session) {
    spec.args.insert(spec.args.end(), session->args.begin(), session->args.end());
    spec.agent = pty::AgentRef{session->kind, session->id};
  }
  // Turns shell integration off for agents and never back on if the composed spec had it off.
  if (spec.program) spec.no_shell_integration = spec.no_shell_integration || agent_kind.has_value();

  // The spec is moved away here, and the reference into launch must not be read afterwards.
  auto started = pty::spawn_terminal(id, std::move(spec), pane.script.has_value());
  if (!started) return RestoreOutcome::failed("it could not be started: " + started.error());
  (void)pty::answer_queries(id);
  // The gate hears of a start once the spawn has succeeded, and just for starts it admitted
  // itself.
  if (gate_granted) restore_gate::note_started(gate, id);
  // A deferred pane whose holder failed became a shell and does not wait, so it is left out of
  // this list.
  if (held_pane && deferral) report.deferred.push_back(PaneNote{pane.key, cx.project_text, *deferral});
  // A fall-back still counts as restored and carries its reason. The shell that replaces a pane
  // unable to wait is not reported as started at once.
  RestoreOutcome out{Kind::Restored, {}, held_pane, fell_back, !held_pane && !holder_failed};
  return out;
}

}  // namespace rez::session_restore
