/*
 * Answers the HTTP requests for agent sessions by turning a query, an id or a body into calls on
 * the session index, the resume resolver and the tab bridge. Scans, detail loading and resume
 * resolving run inside `guarded`, so an exception there becomes a 500 answer, while an expected
 * refusal travels as the error side of a Result. A resume goes through fixed stages: read the
 * body, resolve a plan, check its profile, open the tab; the first stage that refuses ends it.
 */
#include "seats/claude_sessions/routes.hpp"

#include <exception>

#include "base/clock/clock.hpp"
#include "base/json/body.hpp"
#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/mode.hpp"
#include "control/state/state.hpp"
#include "project/config/store.hpp"
#include "seats/claude_sessions/history.hpp"
#include "terminals/shells/shells.hpp"
#include "terminals/tab_bridge/open.hpp"

namespace rez::claude_sessions {

const json::Record<SessionListQuery>& SessionListQuery::json_record() {
  static const auto r = json::record<SessionListQuery>(
      "SessionListQuery", json::field("scope", &SessionListQuery::scope),
      json::field("projectId", &SessionListQuery::project_id), json::field("agent", &SessionListQuery::agent),
      json::field("order", &SessionListQuery::order), json::field("limit", &SessionListQuery::limit),
      json::field("includeEmpty", &SessionListQuery::include_empty), json::field("q", &SessionListQuery::q));
  return r;
}

const json::Record<ResumeBody>& ResumeBody::json_record() {
  // The field order is that of the body's array form, so moving a field changes what a position
  // means.
  static const auto r = json::record<ResumeBody>(
      "ResumeBody", json::field("projectId", &ResumeBody::project_id).defaulted(),
      json::field("worktree", &ResumeBody::worktree).defaulted(), json::field("fork", &ResumeBody::fork).defaulted(),
      json::field("profile", &ResumeBody::profile).defaulted());
  return r;
}

namespace {

using Id = api::Param<"id">;

// The route's own sentence for a job that failed without an answer.
template <class F>
auto guarded(std::string_view what, F f) -> decltype(f()) {
  // Whatever `f` returns passes through untouched, its own errors too; only a throw is turned into
  // a 500, with the exception's text after `what`.
  try {
    return f();
  } catch (const std::exception& e) {
    return std::unexpected(api::error_body(500, std::string(what) + e.what()));
  } catch (...) {
    return std::unexpected(api::error_body(500, std::string(what) + "unknown failure"));
  }
}

Result<SessionList, api::Failure> list(api::Context& cx, const SessionListQuery& q) {
  return guarded("session scan task panicked: ", [&]() -> Result<SessionList, api::Failure> {
    // With false the listing may come from memory, so a session begun moments ago can be absent
    // here although `detail` already finds it.
    const SessionIndex index = list_sessions(false);
    // Filled by position, in another order than SessionListQuery: `limit` goes last, after `q`.
    // The six values before it are all optional strings, so a swap could compile unnoticed.
    const ListQuery query{q.scope, q.project_id, q.agent, q.order, q.include_empty, q.q, q.limit};
    return list_answer(query, index, project_roots(cx.state().root), live_sessions(), clock::now_unix_ms());
  });
}

Result<json::Value, api::Failure> detail(api::Context& cx, const Id& id) {
  // The return type is spelled out because the two returns differ in type, and `guarded` takes its
  // own from it.
  return guarded("session detail task panicked: ", [&]() -> Result<json::Value, api::Failure> {
    const auto found = load_detail(id.value);
    if (!found)
      return std::unexpected(api::error_body(404, "no local session '" + id.value +
                                                      "' — it may have been deleted, or is outside " +
                                                      projects_dir().string()));
    return detail_answer(*found, project_roots(cx.state().root), live_sessions(), id.value);
  });
}

struct RescanAnswer {
  std::uint64_t scanned = 0, cached = 0, ms = 0;
  static const json::Record<RescanAnswer>& json_record() {
    static const auto r =
        json::record<RescanAnswer>("RescanAnswer", json::field("scanned", &RescanAnswer::scanned),
                                   json::field("cached", &RescanAnswer::cached), json::field("ms", &RescanAnswer::ms));
    return r;
  }
};

Result<RescanAnswer, api::Failure> rescan(api::Context&) {
  return guarded("rescan task panicked: ", [&]() -> Result<RescanAnswer, api::Failure> {
    const SessionIndex claude = session_index(true);
    const SessionIndex other = scan_sessions(true);
    // The scans run one after the other, so the times add up as the counts do: with s1, s2, s3 and
    // cx1 unchanged, `cached` totals 4.
    return RescanAnswer{claude.scanned + other.scanned, claude.cached + other.cached, claude.ms + other.ms};
  });
}

// Without a profile asked for: the Claude Code tab the workspace names.
std::optional<std::string> workspace_profile(const std::filesystem::path& root) {
  auto ws = config::read_workspace(config::store_for(root));
  // A workspace that cannot be read counts as one naming no such tab; the profile then stays unset
  // for `resolve_resume`.
  if (!ws) return std::nullopt;
  const auto& t = (*ws)->terminal;
  constexpr std::string_view kInteractive = "claude-interactive";
  bool named = t.default_profile == kInteractive;
  for (const auto& tab : t.tabs) named = named || tab.profile == kInteractive;
  if (named) return std::string(kInteractive);
  return std::nullopt;
}

Result<http::Response, api::Failure> resume(api::Context& cx, const Id& id) {
  const auto& req = cx.request();
  ResumeAsk ask;
  // A body that is absent, not JSON or not this record counts as none.
  if (!req.body.empty())
    if (auto b = json::read_body<ResumeBody>(std::optional<std::string_view>("application/json"), req.body)) {
      ask.project_id = b->project_id;
      ask.worktree = b->worktree;
      ask.profile = b->profile;
      ask.fork = b->fork.value_or(false);
    }
  const std::filesystem::path root = cx.state().root;
  auto resolved = guarded("resume resolve task panicked: ", [&]() -> Result<ResumePlan, api::Failure> {
    // Must come before resolving, which reads `ask`. A profile from the body wins, and the
    // workspace is then not read.
    if (!ask.profile) ask.profile = workspace_profile(root);
    auto r = resolve_resume(root, id.value, ask);
    if (auto* no = std::get_if<ResumeRefusal>(&r)) return std::unexpected(api::error_body(no->status, no->sentence));
    return std::get<ResumePlan>(std::move(r));
  });
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const ResumePlan& plan = *resolved;
  const auto launch = shells::launch_for_profile(plan.profile);
  // An agent kind that is absent is refused too, since an empty optional never equals one holding
  // "claude".
  if (!launch || launch->agent_kind != std::optional<std::string>("claude"))
    return std::unexpected(api::error_body(400, "profile '" + plan.profile + "' is not a Claude profile"));
  json::Object tab;
  tab.push_back("kind", json::Value("terminal"));
  tab.push_back("profile", json::Value(plan.profile));
  if (plan.worktree) tab.push_back("worktree", json::Value(*plan.worktree));
  tab.push_back("label", json::Value(plan.label));
  tab.push_back("focus", json::Value(true));
  tab.push_back("resumeSessionId", json::Value(id.value));
  tab.push_back("forkSession", json::Value(plan.fork));
  const std::string& actor = cx.call().actor.client;
  const tab_bridge::OpenContext where{root, actor == "ui", mode::get() == mode::ProcessMode::Headless, actor};
  auto opened = tab_bridge::open_tab(where, plan.project_id, json::Value(std::move(tab)));
  // The bridge's refusal keeps its own status and body, such as 409 `needs_desktop` from the
  // headless service.
  if (opened.status != 200) return http::Response::json_text(opened.status, json::write(opened.body));
  json::Object out;
  out.push_back("projectId", json::Value(plan.project_id));
  out.push_back("cwd", json::Value(plan.folder));
  // Only reported to the caller; the tab was opened from `tab` above. For id s1 with a fork it
  // reads `claude --resume s1 --fork-session`.
  out.push_back("command", json::Value("claude --resume " + id.value + (plan.fork ? " --fork-session" : "")));
  out.push_back("event", std::move(opened.body));
  return http::Response::json_text(200, json::write(json::Value(std::move(out))));
}

}  // namespace

void router(api::Routes& routes) {
  // The rescan path has the same shape as `:id`, but the two differ in method.
  routes.get("/api/agent-sessions", &list);
  routes.get("/api/agent-sessions/:id", &detail);
  routes.post("/api/agent-sessions/rescan", &rescan);
  routes.post("/api/agent-sessions/:id/resume", &resume);
}

}  // namespace rez::claude_sessions

REZ_QUERY_RECORD(rez::claude_sessions::SessionListQuery);
