/*
 * Answers POST /api/session-actions/:action by turning a loosely named target into one `Row`,
 * deciding whether the caller may act on it, and starting a fork through `session_handoff_fresh`.
 * `resolve` builds the row on a pool thread, `scope_refusal` and `fork_summary_refusal` judge it,
 * and `do_action` turns each refusal into a JSON `error` sentence with its status. The checks run
 * before the fork key is claimed, because from the claim on the handler goes straight to
 * `start_claimed_handoff`. The reply reports a start, since the hand-off's outcome is not awaited.
 */
#include "agents/session_handoff/actions.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>

#include "agents/seats/seats.hpp"
#include "agents/session_handoff_fresh/keys.hpp"
#include "agents/session_handoff_fresh/run.hpp"
#include "agents/session_handoff_fresh/settings.hpp"
#include "agents/session_handoff_fresh/tab.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/errors.hpp"
#include "control/gate/gate.hpp"
#include "control/state/state.hpp"
#include "net/http/http.hpp"
#include "project/config/store.hpp"
#include "terminals/pty/pty.hpp"

namespace rez::session_actions {

const json::Record<DoBody>& DoBody::json_record() {
  using B = DoBody;
  static const auto r = json::record<B>(
      "DoBody", json::field("target", &B::target).required(), json::field("project", &B::project),
      json::field("worktree", &B::worktree), json::field("profile", &B::profile), json::field("label", &B::label),
      json::field("mechanical", &B::mechanical).defaulted(), json::field("waitSecs", &B::wait_secs));
  return r;
}

namespace {

namespace hf = session_handoff_fresh;

// The sentence goes through the JSON writer, so quotes in a target echoed back to the caller are
// escaped.
http::Response sentence_actions(std::uint16_t status, std::string text) {
  return http::Response::json_text(status, json::write(json::Value(json::Object{{"error", std::move(text)}})));
}

// What the target names: the session's terminal as a hand-off source.
struct Row {
  seats::SeatEntry source;
  bool is_seat = false;                   // a live registered seat
  std::optional<std::string> tab;         // the tab the terminal shows in
  // Can be unset: a tab whose terminal carries no agent, or an agent without a conversation yet,
  // leaves it so.
  std::optional<std::string> conversation;
};

std::optional<std::string> tab_of(const std::string& terminal) {
  if (auto t = pty::terminal_info(terminal)) return t->tab_id;
  return std::nullopt;
}

Row seat_row(const seats::SeatEntry& e) {
  Row r;
  r.source = e;
  // Asked separately because a lookup by terminal or session can yield an entry whose name is not
  // registered; such a row is treated as a person's terminal from here on.
  r.is_seat = seats::is_registered(e.name);
  r.tab = tab_of(e.terminal_id);
  r.conversation = e.session_id;
  return r;
}

// A live seat by name, terminal or session; else a live terminal holding
// the conversation; else a tab (narrowed by project) with a live terminal.
Result<Row, http::Response> resolve(const std::string& target, const std::optional<std::string>& project) {
  if (auto e = seats::find_live(target)) return seat_row(*e);
  // Both this lookup and the next check that the terminal is alive, so an entry left by a dead one
  // falls through to the later, wider searches.
  if (auto e = seats::find_by_terminal(target); e && seats::terminal_alive(*e)) return seat_row(*e);
  if (auto e = seats::find_by_session(target); e && seats::terminal_alive(*e)) return seat_row(*e);
  if (auto e = hf::tab_session(target, std::nullopt, project)) {
    Row r;
    r.source = *e;
    r.tab = tab_of(e->terminal_id);
    // `target` was matched as a conversation here, so it is the conversation; `is_seat` stays
    // false.
    r.conversation = target;
    return r;
  }
  std::optional<pty::TerminalInfo> found;
  std::set<std::string> projects;
  for (const auto& t : pty::list_terminals()) {
    // With a project given, terminals of no project are skipped too, since an empty optional
    // differs from a set one.
    if (t.exit_code || t.tab_id != target || (project && t.project_id != project)) continue;
    // A terminal without a project counts as the project "", so a tab `t1` in `p1` and another
    // `t1` in no project make two and lead to the 409. Two live terminals of one tab in one
    // project count once, and the first listed is taken.
    projects.insert(t.project_id.value_or(""));
    if (!found) found = t;
  }
  if (projects.size() > 1)
    return std::unexpected(sentence_actions(409, std::to_string(projects.size()) + " projects have a tab '" + target +
                                             "': say which with project"));
  if (!found)
    return std::unexpected(sentence_actions(404, "nothing is called '" + target +
                                             "': a seat, a tab of a project, a terminal or a session id (rez "
                                             "sessions lists them)"));
  Row r;
  r.source.name = hf::tab_seat_name(target);
  r.source.terminal_id = found->id;
  // Falls back step by step: an empty kind with profile `codex` gives `codex`; with neither kind
  // nor profile it is `claude`. `fork_summary_refusal` later judges the family by this value.
  r.source.agent = found->agent && !found->agent->kind.empty() ? found->agent->kind : found->profile.value_or("claude");
  r.source.cwd = found->cwd;
  r.source.project = found->project_id ? found->project_id : project;
  r.tab = target;
  if (found->agent) r.conversation = found->agent->conversation_id;
  // Must follow the line above, which may have just set the conversation.
  r.source.session_id = r.conversation;
  return r;
}

// An agent may act on its own session only (orchestrations come later).
std::optional<std::string> scope_refusal(const std::optional<std::string>& agent, const Row& row) {
  if (!agent) return std::nullopt;
  // Comes before the name comparison, because a tab's row carries a name derived from its tab id,
  // and an agent of the same name must not match it.
  if (!row.is_seat) return "an agent may act on its own session and on a seat of its orchestration; this one is a "
                           "person's terminal";
  if (*agent == row.source.name) return std::nullopt;
  return "an agent may act on its own session and on a seat of its own orchestration; '" + row.source.name +
         "' is neither";
}

std::optional<std::string> fork_summary_refusal(const Row& row) {
  const std::string& family = row.source.agent;
  // The family is judged first, as the conversation rule below differs between the two families: a
  // `claude` row without a conversation is refused, a `codex` one passes.
  if (family != "claude" && family != "codex")
    return "a fork with a summary starts a seat, and REZ starts seats of Claude Code and Codex only, not " + family;
  // A Codex seat names no conversation of its own: its rollout is found.
  if (family == "claude" && (!row.conversation || row.conversation->empty()))
    return std::string("nothing has been said in this session yet, so there is no conversation to resume or fork");
  if (!row.source.project)
    return std::string(
        "the hand-off document is written into a project's folder, and this terminal belongs to no project");
  return std::nullopt;
}

api::Async<http::Response> do_action(api::Context& cx, const DoBody& body) {
  const std::string action(cx.param("action").value_or(""));
  if (action != "resume" && action != "fork" && action != "fork-summary")
    co_return sentence_actions(404, "the actions are resume, fork and fork-summary");
  if (action != "fork-summary")
    co_return api::render(api::error_new(501, "not_implemented",
                                         "POST /api/session-actions/" + action + " is not built yet"));
  const std::string target(text::trim(body.target));
  // Measured in bytes after trimming: 128 pass, 129 are refused, and a target of blanks counts as
  // empty.
  if (target.empty() || target.size() > 128)
    co_return sentence_actions(400, "target is a seat name, a tab id, a terminal id or a session id");
  std::optional<std::string> project;
  // A blank project is treated as not given, so the search covers all projects.
  if (body.project && !text::trim(*body.project).empty()) project = std::string(text::trim(*body.project));
  // The lambda copies both strings, so the pool thread does not depend on this frame's variables.
  auto resolving = api::on_pool([target, project] { return resolve(target, project); });
  auto resolved = co_await resolving;
  // Two layers of result: the outer error means the pool call failed, the inner one is the
  // finished 404 or 409 response from `resolve`.
  if (!resolved) co_return sentence_actions(500, resolved.error());
  if (!*resolved) co_return std::move(resolved->error());
  const Row row = **resolved;
  // Who asks: an agent under its grant acts on its own seat only.
  std::optional<std::string> agent;
  std::optional<std::string> caller_grant;
  // For callers other than an agent both values stay unset, which `scope_refusal` reads as
  // unrestricted.
  if (const auto& seat_of = cx.call().seat)
    if (const auto* a = std::get_if<gate::Agent>(&*seat_of)) {
      agent = a->agent;
      caller_grant = a->grant_id;
    }
  // Scope is checked before state, so an agent outside its scope gets 403 even where the session
  // could not be forked anyway.
  if (auto no = scope_refusal(agent, row)) co_return sentence_actions(403, *no);
  if (auto no = fork_summary_refusal(row)) co_return sentence_actions(409, *no);
  // Nobody is there to write the document of a session without a live
  // terminal: the system writes it.
  const bool mechanical = body.mechanical || !seats::terminal_alive(row.source);
  auto w = config::load_workspace(config::store_for(cx.state().root));
  if (!w) co_return sentence_actions(500, w.error().message);
  const hf::HandoffSettings settings = hf::settings_of(w->ai.handoff);
  // A tab `t1` reads `tab-t1`; without a tab the conversation stands in, then the target as typed.
  const std::string from = row.is_seat ? row.source.name : "tab-" + row.tab.value_or(row.conversation.value_or(target));
  const std::string key = hf::fork_key(row.source);
  // Taken after the workspace has loaded, so a failed load leaves no claim behind. A second
  // request for the same source gets 409 while the first holds the key.
  if (hf::claim(key) != hf::Claim::Claimed) co_return sentence_actions(409, "a fork of '" + from + "' is already being made");
  hf::HandoffRequest req;
  req.reason = "fork";
  req.caller_grant = caller_grant;
  // The configured wait is clamped like the caller's: 2 becomes 5, 10000 becomes 3600.
  req.wait = std::chrono::seconds(std::clamp<std::uint64_t>(body.wait_secs.value_or(settings.wait_secs), 5, 3600));
  req.fork = hf::ForkSpec{std::nullopt, row.tab, mechanical};
  hf::HandoffSeat old = row.is_seat ? hf::capture_seat(row.source) : hf::HandoffSeat{row.source, row.source.agent,
                                                                                      json::Value(nullptr), false};
  // A tab's terminal may run under a profile named differently from its agent family; a non-empty
  // one wins. Seats keep what `capture_seat` recorded.
  if (!row.is_seat)
    if (auto t = pty::terminal_info(row.source.terminal_id); t && t->profile && !t->profile->empty())
      old.profile = *t->profile;
  // `req` and `old` are moved away here, so the reply below is built from `row`, `from` and
  // `mechanical` only.
  hf::start_claimed_handoff(cx.shared_state(), std::move(req), std::move(old), key, "handoff");
  json::Object o;
  o.push_back("ok", true);
  o.push_back("started", true);
  o.push_back("action", "fork-summary");
  o.push_back("from", from);
  o.push_back("sessionId", row.conversation ? json::Value(*row.conversation) : json::Value(nullptr));
  // Reports the effective choice: true also when the caller sent false but the terminal is no
  // longer alive.
  o.push_back("mechanical", mechanical);
  o.push_back("next", "GET /api/ai/handoff lists it under recent when the fresh session runs");
  co_return http::Response::json_text(200, json::write(json::Value(std::move(o))));
}

}  // namespace

void router(api::Routes& routes) {
  routes.post("/api/session-actions/:action", &do_action);
  // The rows of this module served later, each with the work that serves it.
  routes.later({"GET /api/session-actions", "GET /api/session-actions/one"}, "Tab agents and work records");
}

}  // namespace rez::session_actions

REZ_JSON_RECORD(rez::session_actions::DoBody);
