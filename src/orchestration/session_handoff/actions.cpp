#include "orchestration/session_handoff/actions.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "base/ids/ids.hpp"
#include "seats/agent_worktree/agent_worktree.hpp"
#include "seats/claude_sessions/claude_sessions.hpp"
#include "governance/seat_grants/seat_grants.hpp"
#include "seats/seats/end.hpp"
#include "seats/seats/seats.hpp"
#include "orchestration/session_handoff_fresh/keys.hpp"
#include "orchestration/session_handoff_fresh/run.hpp"
#include "seats/handoff_settings/settings.hpp"
#include "orchestration/session_handoff_fresh/tab.hpp"
#include "orchestration/session_handoff_fresh/codex.hpp"
#include "orchestration/session_handoff_fresh/terminal_session.hpp"
#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/json_file/json_file.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/api/helpers.hpp"
#include "control/gate/gate.hpp"
#include "control/state/state.hpp"
#include "files/terminal_profiles/terminal_profiles.hpp"
#include "net/http/http.hpp"
#include "control/daemon/desktop.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "files/agent_launch/agent_launch.hpp"
#include "project/config/store.hpp"
#include "project/project_store/project.hpp"
#include "terminals/pty/pty.hpp"

namespace rez::session_actions {

// GET /api/session-actions: the rows narrowed to a tab, a worktree and a
// project (each trimmed; empty counts as absent).
struct ActionListQuery {
  std::optional<std::string> tab;
  std::optional<std::string> worktree;
  std::optional<std::string> project;
  static constexpr bool kQuery = true;
  static const json::Record<ActionListQuery>& json_record();
};

const json::Record<ActionListQuery>& ActionListQuery::json_record() {
  static const auto r = json::record<ActionListQuery>("ActionListQuery", json::field("tab", &ActionListQuery::tab),
                                                      json::field("worktree", &ActionListQuery::worktree),
                                                      json::field("project", &ActionListQuery::project));
  return r;
}

const json::Record<SessionTargetFields>& SessionTargetFields::json_record() {
  using S = SessionTargetFields;
  static const auto r = json::record<S>(
      "SessionTargetFields", json::field("target", &S::target).defaulted(), json::field("project", &S::project),
      json::field("worktree", &S::worktree), json::field("profile", &S::profile));
  return r;
}

const json::Record<DoBody>& DoBody::json_record() {
  using B = DoBody;
  static const auto r = json::record<B>("DoBody", json::field("label", &B::label),
                                        json::field("mechanical", &B::mechanical).defaulted(),
                                        json::field("waitSecs", &B::wait_secs), json::flatten(&B::session));
  return r;
}

const json::Record<ActionOneQuery>& ActionOneQuery::json_record() {
  using Q = ActionOneQuery;
  static const auto r = json::record<Q>("ActionOneQuery", json::field("target", &Q::target).defaulted(),
                                        json::field("project", &Q::project), json::field("worktree", &Q::worktree),
                                        json::field("profile", &Q::profile));
  return r;
}

namespace {

namespace hf = session_handoff_fresh;

http::Response sentence_actions(std::uint16_t status, std::string text) {
  return api::error_reply(status, std::move(text));
}

// What the target names: the session's terminal as a hand-off source.
struct Row {
  seats::SeatEntry source;
  bool is_seat = false;                   // a live registered seat
  std::optional<SeatNames> seat;          // the seat the session belongs to, registered or not
  std::optional<std::string> tab;         // the tab the terminal shows in
  std::optional<std::string> conversation;
  bool live = false;                      // a terminal holds the conversation now
  std::optional<std::string> profile;     // the terminal profile it was opened with
  std::optional<std::string> worktree;
  std::optional<std::string> title;
  std::optional<std::string> why;         // why the conversation is not known, when it is not
};

// The agent program's catalogue id (claude, codex, antigravity, gemini,
// opencode, pi) for the kind a terminal or seat reports.
std::string family_of(const std::string& kind) {
  if (const auto* d = agent_cli::descriptor_by_name(kind)) return std::string(d->id);
  return kind;
}

// The agent program a terminal profile starts, when it starts one the
// catalogue knows.
std::optional<std::string> actions_profile_family(const std::optional<std::string>& profile) {
  if (!profile || profile->empty()) return std::nullopt;
  auto program = terminal_profiles::resolve_program(*profile);
  if (!program || program->kind.empty() || !agent_cli::descriptor_by_name(program->kind)) return std::nullopt;
  return family_of(program->kind);
}

std::optional<std::string> actions_text_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  if (!m || !m->is_string() || m->as_string().empty()) return std::nullopt;
  return m->as_string();
}

// The names of the seat record a terminal was started with.
std::optional<SeatNames> actions_seat_names(const std::optional<seat_record::SeatMeta>& seat) {
  if (!seat || seat->name.empty()) return std::nullopt;
  SeatNames out{seat->name, {}};
  if (seat->for_agent && !seat->for_agent->empty()) out.also.push_back(*seat->for_agent);
  if (seat->grant && seat->grant->agent && !seat->grant->agent->empty()) out.also.push_back(*seat->grant->agent);
  return out;
}

// The conversation's title as the session index keeps it.
std::optional<std::string> actions_index_title(const std::optional<std::string>& conversation) {
  if (!conversation || conversation->empty()) return std::nullopt;
  if (auto s = claude_sessions::find_session(*conversation); s && !s->title.empty()) return s->title;
  return std::nullopt;
}

// What the terminal itself knows: whether it runs, its profile, worktree,
// label and seat.
void fill_from_terminal(Row& r) {
  auto t = pty::terminal_info(r.source.terminal_id);
  if (!t) return;
  r.live = !t->exit_code;
  if (t->profile && !t->profile->empty()) r.profile = t->profile;
  r.worktree = t->worktree;
  if (auto names = actions_seat_names(t->seat)) {
    if (r.seat && r.seat->name == names->name)
      r.seat->also = std::move(names->also);
    else if (!r.seat)
      r.seat = std::move(names);
  }
  if (auto title = actions_index_title(r.conversation))
    r.title = std::move(title);
  else if (!t->label.empty())
    r.title = t->label;
}

std::optional<std::string> tab_of(const std::string& terminal) {
  if (auto t = pty::terminal_info(terminal)) return t->tab_id;
  return std::nullopt;
}

Row seat_row(const seats::SeatEntry& e) {
  Row r;
  r.source = e;
  r.is_seat = seats::is_registered(e.name);
  r.seat = SeatNames{e.name, {}};
  r.tab = tab_of(e.terminal_id);
  r.conversation = e.session_id;
  fill_from_terminal(r);
  return r;
}

// The conversation an agent's tab holds, when its terminal does not record
// it: Claude Code's from its terminal's hook records, Codex's from the
// first rollout written in its folder after the terminal started,
// Antigravity's from the session history (the only one touched in its
// folder since the tab opened, 250 ms of slack); else the sentence why it
// is not known. A tab without a terminal (`terminal` empty, start 0) has
// no hook records or start to go by.
struct Conversation {
  std::optional<std::string> id;
  std::optional<std::string> why;
};
Conversation find_conversation(const std::string& family, const std::string& cwd, const std::string& terminal,
                               std::int64_t started_at) {
  if (family == "claude" || family == "codex") {
    if (!terminal.empty()) {
      if (family == "claude") {
        if (auto id = hf::claude_session_for_terminal(cwd, terminal)) return {*id, std::nullopt};
      } else if (auto file = hf::find_codex_rollout_default(terminal, cwd, started_at)) {
        if (auto id = agent_cli::codex_session_id_from_file_name(file->filename().string()))
          return {*id, std::nullopt};
      }
    }
    return {std::nullopt, "no " + family +
                              " conversation is known for this tab: nothing has been said in it yet, or it was "
                              "opened in another folder"};
  }
  if (family == "antigravity") {
    std::vector<std::string> ids;
    for (const auto& s : claude_sessions::list_sessions().rows)
      if (s.agent == "antigravity" && s.cwd && paths::same_path(*s.cwd, cwd, false) &&
          s.modified_at + 250 >= started_at)
        ids.push_back(s.id);
    if (ids.size() == 1) return {ids.front(), std::nullopt};
    if (ids.empty()) return {std::nullopt, "no Antigravity conversation has been started in this tab's folder since the tab opened"};
    return {std::nullopt, std::to_string(ids.size()) +
                              " Antigravity conversations were touched in this folder since the tab opened, so REZ "
                              "cannot tell which is this tab's: resume one from the Sessions list"};
  }
  return {std::nullopt, "REZ cannot tell which " + family + " conversation this is"};
}

// The row of a terminal that runs (or ran) an agent program; none for a
// terminal of a plain shell.
std::optional<Row> actions_terminal_row(const pty::TerminalInfo& t, const std::optional<std::string>& project) {
  if (auto e = seats::find_by_terminal(t.id); e && seats::terminal_alive(*e)) return seat_row(*e);
  std::string kind;
  if (t.agent && !t.agent->kind.empty())
    kind = t.agent->kind;
  else if (auto f = actions_profile_family(t.profile))
    kind = *f;
  else
    return std::nullopt;
  Row r;
  r.source.name = hf::tab_seat_name(t.tab_id.value_or(t.id));
  r.source.terminal_id = t.id;
  r.source.agent = kind;
  r.source.cwd = t.cwd;
  r.source.project = t.project_id ? t.project_id : project;
  r.tab = t.tab_id;
  if (t.agent && t.agent->kind == kind) r.conversation = t.agent->conversation_id;
  if (!r.conversation || r.conversation->empty()) {
    auto found = find_conversation(family_of(kind), t.cwd, t.id, t.started_at);
    r.conversation = std::move(found.id);
    r.why = std::move(found.why);
  }
  r.source.session_id = r.conversation;
  fill_from_terminal(r);
  return r;
}

http::Response actions_not_found(const std::string& target) {
  return sentence_actions(404, "nothing is called '" + target +
                                   "': a seat, a tab of a project, a terminal or a session id (rez sessions lists "
                                   "them)");
}

// What the caller names, with what narrows it.
struct Lookup {
  std::string target;
  std::optional<std::string> project, worktree, profile;
};

// A tab the system runs no terminal for: described from its project, its
// worktree and the profile that would start it.
std::optional<Result<Row, http::Response>> actions_tab_without_terminal(const std::filesystem::path& root,
                                                                         const Lookup& q) {
  if (!q.project || !q.profile) return std::nullopt;
  auto family = actions_profile_family(q.profile);
  if (!family) return std::nullopt;
  auto known = project::exists(root, *q.project);
  if (!known) return std::unexpected(sentence_actions(400, known.error().message));
  if (!*known) return std::unexpected(sentence_actions(404, "no such project: " + *q.project));
  std::filesystem::path folder = root / *q.project;
  if (q.worktree) {
    auto opened = agent_worktree::open_for(root, *q.project, *q.worktree);
    if (!opened) return std::unexpected(sentence_actions(400, opened.error()));
    folder = opened->folder;
  }
  Row r;
  r.source.name = hf::tab_seat_name(q.target);
  r.source.agent = *family;
  r.source.cwd = folder.string();
  r.source.project = q.project;
  r.tab = q.target;
  r.profile = q.profile;
  r.worktree = q.worktree;
  auto found = find_conversation(*family, r.source.cwd, "", 0);
  r.conversation = std::move(found.id);
  r.source.session_id = r.conversation;
  r.why = std::move(found.why);
  return r;
}

// The approval level the person allows an agent program: its own mode in
// the workspace's agent settings, else their default mode (an unknown word
// is the lowest); the skip level when the workspace cannot be read.
agent_cli::Permission actions_allowed_level(const std::filesystem::path& root, const std::string& family) {
  auto loaded = config::load_workspace(config::store_for(root));
  if (!loaded) return agent_cli::Permission::Skip;
  const auto& agents = loaded->terminal.agents;
  return agent_launch::configured_permission(family, {.permission = agents.permission, .per_agent = &agents.per_agent});
}

// A conversation no terminal holds, named by its id: from the session
// index, else from the agents' session history read afresh. It is resumed
// with the family's profile at the approval level the person allows, in
// the folder it ran in.
Result<Row, http::Response> actions_conversation_row(const std::filesystem::path& root, const Lookup& q) {
  const std::string& id = q.target;
  auto found = claude_sessions::find_session(id);
  if (!found) {
    for (auto& row : claude_sessions::list_sessions(true).rows)
      if (row.id == id) {
        found = std::move(row);
        break;
      }
  }
  if (!found) return std::unexpected(actions_not_found(id));
  const std::string family = found->agent.empty() ? std::string("claude") : found->agent;
  const auto* entry = agent_cli::descriptor_by_id(family);
  if (!entry) return std::unexpected(sentence_actions(409, "no profile starts " + family));
  std::error_code ec;
  if (!found->cwd || found->cwd->empty() || !std::filesystem::is_directory(*found->cwd, ec))
    return std::unexpected(sentence_actions(409, "the folder this session ran in is not there any more"));
  Row r;
  r.source.name = hf::tab_seat_name(id);
  r.source.agent = family;
  r.source.cwd = *found->cwd;
  r.source.project = q.project;
  if (!r.source.project)
    if (auto m = claude_sessions::project_for_cwd(*found->cwd, claude_sessions::project_roots(root)))
      r.source.project = m->project_id;
  r.source.session_id = id;
  r.conversation = id;
  r.profile = std::string(agent_cli::find_variant(*entry, actions_allowed_level(root, family)).profile);
  r.worktree = q.worktree;
  if (!found->title.empty()) r.title = found->title;
  return r;
}

// A live seat by name, terminal or session; else a tab (narrowed by
// project and worktree), a terminal id or a terminal's conversation, a
// running terminal before one that has ended; else a tab without a
// terminal when the project and profile describe it.
Result<Row, http::Response> resolve(const std::filesystem::path& root, const Lookup& q) {
  const std::string& target = q.target;
  const auto& project = q.project;
  if (auto e = seats::find_live(target)) return seat_row(*e);
  if (auto e = seats::find_by_terminal(target); e && seats::terminal_alive(*e)) return seat_row(*e);
  if (auto e = seats::find_by_session(target); e && seats::terminal_alive(*e)) return seat_row(*e);
  if (auto e = hf::tab_session(target, std::nullopt, project)) {
    Row r;
    r.source = *e;
    r.tab = tab_of(e->terminal_id);
    r.conversation = target;
    fill_from_terminal(r);
    return r;
  }
  auto terminals = pty::list_terminals();
  // Running terminals first: a tab whose terminal ended and was opened
  // again is the running one.
  std::stable_partition(terminals.begin(), terminals.end(), [](const pty::TerminalInfo& t) { return !t.exit_code; });
  std::optional<pty::TerminalInfo> found;
  std::set<std::string> projects;
  for (const auto& t : terminals) {
    if (!tab_matches(TabRow{t.tab_id, t.project_id, t.worktree}, target, project, q.worktree)) continue;
    projects.insert(t.project_id.value_or(""));
    if (!found) found = t;
  }
  if (projects.size() > 1)
    return std::unexpected(sentence_actions(409, std::to_string(projects.size()) + " projects have a tab '" + target +
                                             "': say which with project"));
  if (found) {
    if (auto r = actions_terminal_row(*found, project)) return *r;
    return std::unexpected(sentence_actions(409, "tab '" + target + "' does not run a coding agent"));
  }
  for (const auto& t : terminals) {
    if (t.id != target) continue;
    if (auto r = actions_terminal_row(t, project)) return *r;
    return std::unexpected(sentence_actions(409, "terminal '" + target + "' does not run a coding agent"));
  }
  for (const auto& t : terminals)
    if (t.agent && t.agent->conversation_id == target)
      if (auto r = actions_terminal_row(t, project); r && r->conversation == target) return *r;
  if (auto r = actions_tab_without_terminal(root, q)) return std::move(*r);
  return actions_conversation_row(root, q);
}

// A conversation that is not known and carries no sentence of its own.
constexpr const char* kNoConversation =
    "nothing has been said in this session yet, so there is no conversation to resume or fork";

std::optional<std::string> fork_summary_refusal(const Row& row) {
  const std::string& family = row.source.agent;
  if (family != "claude" && family != "codex")
    return "a fork with a summary starts a seat, and REZ starts seats of Claude Code and Codex only, not " + family;
  // A Codex seat names no conversation of its own: its rollout is found.
  if (family == "claude" && (!row.conversation || row.conversation->empty())) return row.why.value_or(kNoConversation);
  if (!row.source.project)
    return std::string(
        "the hand-off document is written into a project's folder, and this terminal belongs to no project");
  return std::nullopt;
}


// The arguments that carry on (or branch off) the conversation `id`; none
// for a program that cannot, or an id that is not plain text.
std::optional<std::vector<std::string>> action_session_args(const std::string& family, bool fork,
                                                            const std::string& id) {
  if (!agent_cli::plain_session_id(id)) return std::nullopt;
  if (family == "claude") {
    std::vector<std::string> a{"--resume", id};
    if (fork) a.emplace_back("--fork-session");
    return a;
  }
  if (family == "codex") return std::vector<std::string>{fork ? "fork" : "resume", id};
  if (family == "antigravity" && !fork) return std::vector<std::string>{"--conversation", id};
  return std::nullopt;
}

// The command line that resumes or forks the conversation in a terminal:
// the profile's program, its own arguments and the session's.
std::optional<std::string> command_line(const std::string& family, const std::optional<std::string>& profile,
                                        bool fork, const std::optional<std::string>& id) {
  if (!profile || !id) return std::nullopt;
  auto program = terminal_profiles::resolve_program(*profile);
  if (!program || program->program.empty()) return std::nullopt;
  auto extra = action_session_args(family, fork, *id);
  if (!extra) return std::nullopt;
  std::string line = std::filesystem::path(program->program).filename().string();
  for (const auto& a : program->args) line += " " + a;
  for (const auto& a : *extra) line += " " + a;
  return line;
}


// Whether the program can do the action on this row; the 409 sentence why not.
std::optional<std::string> capability_refusal(const Row& row, const std::string& action) {
  if (action == "fork-summary") return fork_summary_refusal(row);
  const std::string family = family_of(row.source.agent);
  if (family == "gemini")
    return std::string("Gemini CLI resumes by list position (`--resume <number>` or `latest`), never by session id, "
                       "and keeps no record REZ can read");
  if (family == "antigravity" && action == "fork")
    return std::string("Antigravity CLI has no fork: its only way back into a conversation is `agy --conversation "
                       "<id>`, which continues the same one");
  if (!row.conversation || row.conversation->empty()) return row.why.value_or(kNoConversation);
  if (family != "claude" && family != "codex" && family != "antigravity")
    return "REZ cannot " + action + " a session of " + family + ": it names its conversations in no way REZ reads";
  return std::nullopt;
}

// Who asks, as far as the checks go.
struct Asker {
  std::optional<std::string> agent;  // an agent under its grant
  std::optional<std::string> grant;
  std::string client;                // "ui" for the window
};

std::optional<std::string> agent_action_refusal(const Asker& who, const std::string& action, const Row& row) {
  if (who.agent && action == "fork")
    return std::string("an agent forks with a summary (summary: true): that starts a seat under your own grant, "
                       "while a plain fork opens a terminal with the owner's rights");
  if (action == "resume" && family_of(row.source.agent) == "antigravity" && (who.agent || who.client != "ui"))
    return std::string("an Antigravity (agy) terminal is started only by the owner's own press of Resume session in "
                       "the window: agents use Antigravity only through ACP on a Google API key, and never an agy "
                       "terminal on the owner's consumer plan (50.66-Q03, 50.50-D03)");
  return std::nullopt;
}

// A seat's session is resumed by the owner alone: the window ends the
// seat's terminal and opens the conversation in a tab of the owner's, so an
// agent resuming a seat would open a terminal with the owner's rights.
std::optional<std::string> seat_held_refusal(const Asker& who, const std::string& action, const Row& row) {
  if (action != "resume" || !who.agent || !row.seat) return std::nullopt;
  return std::string("this is a seat an agent started and its owner holds it: fork it, or stop it and start it "
                     "again with rez_agent_start");
}

// What the caller may not do to the row, before what the program cannot.
std::optional<std::string> actions_refusal_for(const Asker& who, const std::string& action, const Row& row) {
  if (auto no = agent_action_refusal(who, action, row)) return no;
  if (auto no = seat_held_refusal(who, action, row)) return no;
  return capability_refusal(row, action);
}

// The listing's form of a row, with what `who` may do to it.
json::Value row_json(const Row& row, const Asker& who) {
  const std::string family = family_of(row.source.agent);
  json::Object o;
  auto opt = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
  o.push_back("tabId", opt(row.tab));
  o.push_back("family", family);
  o.push_back("profile", opt(row.profile));
  const bool has_id = row.conversation && !row.conversation->empty();
  o.push_back("sessionId", has_id ? json::Value(*row.conversation) : json::Value(nullptr));
  o.push_back("why", has_id ? json::Value(nullptr) : json::Value(row.why.value_or(kNoConversation)));
  o.push_back("live", row.live);
  o.push_back("seat", row.seat ? json::Value(row.seat->name) : json::Value(nullptr));
  o.push_back("cwd", row.source.cwd);
  json::Object actions;
  for (const char* a : {"resume", "fork", "fork-summary"}) {
    const auto no = actions_refusal_for(who, a, row);
    json::Object one;
    one.push_back("ok", !no);
    one.push_back("reason", opt(no));
    actions.push_back(a, json::Value(std::move(one)));
  }
  o.push_back("actions", json::Value(std::move(actions)));
  json::Object commands;
  commands.push_back("resume", opt(command_line(family, row.profile, false, row.conversation)));
  commands.push_back("fork", opt(command_line(family, row.profile, true, row.conversation)));
  o.push_back("commands", json::Value(std::move(commands)));
  return json::Value(std::move(o));
}

// Every agent terminal, running or ended, narrowed by tab, project and
// worktree.
json::Array list_tabs(const std::optional<std::string>& tab, const std::optional<std::string>& worktree,
                      const std::optional<std::string>& project, const Asker& who) {
  json::Array out;
  for (const auto& t : pty::list_terminals()) {
    if (tab && t.tab_id != tab) continue;
    if (project && t.project_id != project) continue;
    if (worktree && t.worktree != worktree) continue;
    if (auto r = actions_terminal_row(t, std::nullopt)) out.push_back(row_json(*r, who));
  }
  return out;
}

// The session indexes built again, not answered from what was kept.
void actions_refresh_indexes() { (void)claude_sessions::list_sessions(true); }

// Who asks: an agent under its grant, or the client its credential says.
Asker actions_asker(api::Context& cx) {
  Asker who{std::nullopt, std::nullopt, cx.call().actor.client};
  if (const auto& seat_of = cx.call().seat)
    if (const auto* a = std::get_if<gate::Agent>(&*seat_of)) {
      who.agent = a->agent;
      who.grant = a->grant_id;
    }
  return who;
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = std::string(text::trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

// The first 80 characters of the label, trimmed; none when that is empty.
std::optional<std::string> tab_label(const std::optional<std::string>& label) {
  if (!label) return std::nullopt;
  auto t = std::string(text::trim(text::truncate_chars(*label, 80)));
  if (t.empty()) return std::nullopt;
  return t;
}

// The window's "center-tab://open" of a terminal on the conversation.
json::Value open_tab_payload(const Row& row, const std::string& session, bool fork,
                             const std::optional<std::string>& label, const std::optional<std::string>& after) {
  auto opt = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
  json::Object spec;
  spec.push_back("kind", "terminal");
  spec.push_back("profile", opt(row.profile));
  spec.push_back("label", opt(label));
  spec.push_back("resumeSessionId", session);
  spec.push_back("forkSession", fork);
  spec.push_back("after", opt(after));
  spec.push_back("focus", true);
  json::Object o;
  o.push_back("projectId", opt(row.source.project));
  o.push_back("worktree", opt(row.worktree));
  o.push_back("spec", json::Value(std::move(spec)));
  o.push_back("requestId", ids::time_counter_id());
  return json::Value(std::move(o));
}

// Ends the live terminal of a resumed session and waits, 100 ms at a time
// and at most 5 s, until no running terminal has its id.
void end_for_resume(const std::string& terminal) {
  pty::close_terminal(terminal);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto t = pty::terminal_info(terminal);
    if (!t || t->exit_code) return;
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

api::Async<http::Response> resume_or_fork(const std::string& action, const Row& row, const DoBody& body) {
  const bool fork = action == "fork";
  const std::string family = family_of(row.source.agent);
  const std::string session = *row.conversation;
  if (fork && !row.source.project)
    co_return sentence_actions(409, "this session belongs to no project, so there is no tab to open the fork in");
  std::optional<std::string> label = tab_label(body.label);
  if (fork && !label) {
    if (row.title)
      label = *row.title + " (fork)";
    else if (const auto* d = agent_cli::descriptor_by_id(family))
      label = std::string(d->label) + " (fork)";
    else
      label = "agent (fork)";
  }
  auto sending = api::on_pool([row, session, fork, family, label]() -> std::optional<std::pair<bool, bool>> {
    bool ended = false;
    if (!fork && row.live) {
      ended = true;
      // A registered seat is ended as a stop: the supervisor is told first,
      // so it does not resume the seat in a terminal of its own beside the
      // one the window opens, its run is recorded and its grant goes. The
      // window hears of its tab's close before it is asked to open the
      // conversation again.
      if (row.is_seat) {
        recorder::EndReason reason;
        reason.kind = recorder::EndReason::Kind::Closed;
        reason.closed_by = "resume";
        (void)seats::end_seat(row.source.name, std::move(reason), seats::TabCloseNote::Now);
        (void)seat_grants::revoke_seat_access(row.source.name);
      }
      end_for_resume(row.source.terminal_id);
      actions_refresh_indexes();
    }
    if (!row.source.project) return std::nullopt;
    if (!fork && row.tab) {
      json::Object p;
      p.push_back("projectId", *row.source.project);
      p.push_back("tabId", *row.tab);
      p.push_back("sessionId", session);
      p.push_back("profile", row.profile ? json::Value(*row.profile) : json::Value(nullptr));
      return std::pair{ended, daemon::deliver_to_desktop("center-tab://resume", json::Value(std::move(p)))};
    }
    return std::pair{ended, daemon::deliver_to_desktop(
                                "center-tab://open", open_tab_payload(row, session, fork, label,
                                                                      fork ? row.tab : std::nullopt))};
  });
  auto sent = co_await sending;
  if (!sent) co_return sentence_actions(500, sent.error());
  if (!*sent) co_return sentence_actions(409, "this session belongs to no project, so there is no tab to open it in");
  auto opt = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
  json::Object o;
  o.push_back("ok", true);
  o.push_back("delivered", (*sent)->second);
  if (!fork) o.push_back("ended", (*sent)->first);
  o.push_back("action", action);
  o.push_back("sessionId", session);
  o.push_back("family", family);
  o.push_back("profile", opt(row.profile));
  o.push_back("tabId", opt(row.tab));
  o.push_back("command", opt(command_line(family, row.profile, fork, row.conversation)));
  co_return http::Response::json_text(200, json::write(json::Value(std::move(o))));
}

api::Async<http::Response> do_action(api::Context& cx, const DoBody& body, api::Param<"action"> path_action) {
  const std::string action = path_action.value;
  if (action != "resume" && action != "fork" && action != "fork-summary")
    co_return sentence_actions(404, "the actions are resume, fork and fork-summary");
  const std::string target(text::trim(body.session.target));
  if (target.empty() || target.size() > 128)
    co_return sentence_actions(400, "target is a seat name, a tab id, a terminal id or a session id");
  const Lookup lookup{target, trimmed_or_none(body.session.project), trimmed_or_none(body.session.worktree),
                      trimmed_or_none(body.session.profile)};
  // The session indexes are built afresh before the target is looked up,
  // so a conversation said a moment ago is known by its title.
  auto resolving = api::on_pool([root = cx.state().root, lookup] {
    actions_refresh_indexes();
    return resolve(root, lookup);
  });
  auto resolved = co_await resolving;
  if (!resolved) co_return sentence_actions(500, resolved.error());
  if (!*resolved) co_return std::move(resolved->error());
  const Row row = **resolved;
  const Asker who = actions_asker(cx);
  const std::optional<std::string>& agent = who.agent;
  const std::optional<std::string>& caller_grant = who.grant;
  if (auto no = agent_action_refusal(who, action, row)) co_return sentence_actions(403, *no);
  if (agent)
    if (auto no = agent_scope_refusal(*agent, row.seat)) co_return sentence_actions(403, *no);
  if (action == "resume" && agent && row.seat && row.seat->answers_to(*agent))
    co_return sentence_actions(409, "that session is you: resuming it would end this process. Fork it with a "
                                    "summary to branch off, or ask the owner");
  if (auto no = seat_held_refusal(who, action, row)) co_return sentence_actions(409, *no);
  if (auto no = capability_refusal(row, action)) co_return sentence_actions(409, *no);
  if (action != "fork-summary") {
    auto acting = resume_or_fork(action, row, body);
    co_return co_await acting;
  }
  // Nobody is there to write the document of a session without a live
  // terminal: the system writes it.
  const bool mechanical = body.mechanical || !seats::terminal_alive(row.source);
  auto w = config::load_workspace(config::store_for(cx.state().root));
  if (!w) co_return sentence_actions(500, w.error().message);
  const hf::HandoffSettings settings = hf::settings_of(w->ai.handoff);
  const std::string from = row.is_seat ? row.source.name : "tab-" + row.tab.value_or(row.conversation.value_or(target));
  const std::string key = hf::fork_key(row.source);
  if (hf::claim(key) != hf::Claim::Claimed) co_return sentence_actions(409, "a fork of '" + from + "' is already being made");
  hf::HandoffRequest req;
  req.reason = "fork";
  req.caller_grant = caller_grant;
  req.wait = std::chrono::seconds(std::clamp<std::uint64_t>(body.wait_secs.value_or(settings.wait_secs), 5, 3600));
  req.fork = hf::ForkSpec{std::nullopt, row.tab, mechanical};
  hf::HandoffSeat old = row.is_seat ? hf::capture_seat(row.source) : hf::HandoffSeat{row.source, row.source.agent,
                                                                                      std::nullopt, false};
  if (!row.is_seat)
    if (auto t = pty::terminal_info(row.source.terminal_id); t && t->profile && !t->profile->empty())
      old.profile = *t->profile;
  hf::start_claimed_handoff(cx.shared_state(), std::move(req), std::move(old), key, "handoff");
  json::Object o;
  o.push_back("ok", true);
  o.push_back("started", true);
  o.push_back("action", "fork-summary");
  o.push_back("from", from);
  o.push_back("sessionId", row.conversation ? json::Value(*row.conversation) : json::Value(nullptr));
  o.push_back("mechanical", mechanical);
  o.push_back("next", "GET /api/ai/handoff lists it under recent when the fresh session runs");
  co_return http::Response::json_text(200, json::write(json::Value(std::move(o))));
}

}  // namespace

// GET /api/session-actions: what each live agent terminal can do.
api::Async<http::Response> list_route(api::Context& cx, ActionListQuery q) {
  auto listing = api::on_pool([tab = trimmed_or_none(q.tab), worktree = trimmed_or_none(q.worktree),
                               project = trimmed_or_none(q.project),
                               who = actions_asker(cx)] { return list_tabs(tab, worktree, project, who); });
  auto listed = co_await listing;
  json::Object o;
  o.push_back("tabs", listed ? json::Value(std::move(*listed)) : json::Value(json::Array{}));
  co_return http::Response::json_text(200, json::write(json::Value(std::move(o))));
}

// GET /api/session-actions/one: the row of one target.
api::Async<http::Response> one_route(api::Context& cx, ActionOneQuery q) {
  const std::string target(text::trim(q.target));
  if (target.empty() || target.size() > 128)
    co_return sentence_actions(400, "target is a seat name, a tab id, a terminal id or a session id");
  const Lookup lookup{target, trimmed_or_none(q.project), trimmed_or_none(q.worktree), trimmed_or_none(q.profile)};
  auto finding = api::on_pool([root = cx.state().root, lookup,
                               who = actions_asker(cx)]() -> Result<json::Value, http::Response> {
    auto row = resolve(root, lookup);
    if (!row) return std::unexpected(std::move(row.error()));
    return row_json(*row, who);
  });
  auto found = co_await finding;
  if (!found) co_return sentence_actions(500, found.error());
  if (!*found) co_return std::move(found->error());
  co_return http::Response::json_text(200, json::write(**found));
}

bool SeatNames::answers_to(std::string_view agent) const {
  return agent == name || std::find(also.begin(), also.end(), agent) != also.end();
}

std::optional<std::string> workflow_of_seat(std::string_view seat) {
  if (!seat.starts_with("orc-")) return std::nullopt;
  std::filesystem::path file = paths::rez_config_dir() / "orch-jobs.json";
  if (const auto v = env::raw("REZ_ORCH_JOBS"); v && !text::trim(*v).empty()) file = std::string(text::trim(*v));
  auto jobs = json_file::load_array_or_default(file);
  if (!jobs) return std::nullopt;
  for (const auto& job : *jobs) {
    const auto agent = actions_text_at(job, "agent");
    if (agent && *agent == seat) return actions_text_at(job, "orch");
  }
  return std::nullopt;
}

std::optional<std::string> agent_scope_refusal(std::string_view agent, const std::optional<SeatNames>& seat) {
  if (!seat)
    return std::string("an agent may act on its own session and on a seat of its orchestration; this one is a "
                       "person's terminal");
  if (seat->answers_to(agent)) return std::nullopt;
  // A worker of an orchestration acts on the seats of its own one.
  if (agent.starts_with("orw-")) {
    const auto theirs = workflow_of_seat(seat->name);
    const auto mine = workflow_of_seat("orc-" + std::string(agent.substr(4)));
    if (theirs && mine && *theirs == *mine) return std::nullopt;
  }
  return "an agent may act on its own session and on a seat of its own orchestration; '" + seat->name +
         "' is neither";
}

void router(api::Routes& routes) {
  routes.get("/api/session-actions", &list_route);
  routes.get("/api/session-actions/one", &one_route);
  routes.post("/api/session-actions/:action", &do_action);
}

bool tab_matches(const TabRow& row, std::string_view target, const std::optional<std::string>& project,
                 const std::optional<std::string>& worktree) {
  if (!row.tab_id || *row.tab_id != target) return false;
  if (project && row.project != project) return false;
  return !worktree || row.worktree == worktree;
}

}  // namespace rez::session_actions

REZ_JSON_RECORD(rez::session_actions::SessionTargetFields);
REZ_JSON_RECORD(rez::session_actions::DoBody);
REZ_QUERY_RECORD(rez::session_actions::ActionOneQuery);
REZ_QUERY_RECORD(rez::session_actions::ActionListQuery);
