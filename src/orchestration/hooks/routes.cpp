#include "orchestration/hooks/routes.hpp"
#include "service/after_answer/after_answer.hpp"

#include <mutex>

#include "governance/agent_grants/store.hpp"
#include "terminals/hook_channel/fields.hpp"
#include "terminals/hook_channel/install.hpp"
#include "terminals/hook_channel/intake.hpp"
#include "terminals/hook_channel/registry.hpp"
#include "terminals/hook_channel/store.hpp"
#include "kg/context/hooks.hpp"
#include "memory/dodezidov_hooks/dodezidov_hooks.hpp"
#include "orchestration/hooks/mdx_feedback.hpp"
#include "orchestration/hooks/stall_step.hpp"
#include "seats/lead_seat/view.hpp"
#include "governance/seat_grants/caller.hpp"
#include "orchestration/loopguard/routes.hpp"
#include "memory/dodezidov_hooks/recall.hpp"
#include "seats/agent_changes/capture.hpp"
#include "seats/recorder/recorder.hpp"
#include "seats/seats/seats.hpp"
#include "orchestration/session_handoff_fresh/watch.hpp"
#include "ai/guards/engine.hpp"
#include "ai/guards/journal.hpp"
#include "ai/guards/routes.hpp"
#include "orchestration/hooks/skill_uses.hpp"
#include "base/json/body.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/machine_token/machine_token.hpp"
#include "control/state/state.hpp"
#include "project/config/store.hpp"
#include "project/project_store/project.hpp"
#include "project/collections/task_checkpoint.hpp"
#include "project/projects/projects.hpp"
#include "service/runtime/blocking.hpp"
#include "control/errors/errors.hpp"

namespace rez::hooks {

// GET /api/hooks/events: the events after the sequence number `since` (all
// when absent).
struct HookEventsQuery {
  std::optional<std::uint64_t> since;
  static constexpr bool kQuery = true;
  static const json::Record<HookEventsQuery>& json_record();
};

const json::Record<HookEventsQuery>& HookEventsQuery::json_record() {
  static const auto r = json::record<HookEventsQuery>("HookEventsQuery", json::field("since", &HookEventsQuery::since));
  return r;
}
namespace {

struct SeatCheckCell {
  std::mutex m;
  SeatCredentialCheck check;
};
SeatCheckCell& seat_check() {
  static SeatCheckCell* c = new SeatCheckCell();
  return *c;
}

std::optional<std::string> header(const api::Context& cx, std::string_view name) {
  return header_text(cx.request().headers.get(name));
}

api::Failure bad_token() { return api::error_body(401, "bad hook token"); }

// The most values a hook's payload may hold: an agent's hook sends an event
// of a few dozen members, with a tool's input and answer as texts.
constexpr std::size_t kHookValuesMax = 50'000;

// Whether JSON text holds more than `most` values, counted cheaply before
// any is built: every opening bracket and every separating comma outside
// a string starts one.
bool hooks_routes_values_over(std::string_view text, std::size_t most) {
  std::size_t n = 1;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if ((c == ',' || c == '[' || c == '{') && ++n > most)
      return true;
  }
  return false;
}

// The intake's own token, looked at from the request's head: a poster
// without it is refused before its body is read.
std::optional<http::Response> claude_hook_head(const http::Request& head) {
  auto token = header_text(head.headers.get("x-rez-hook-token"));
  if (token && check_token(*token)) return std::nullopt;
  return api::error_reply(401, "bad hook token");
}

// A post that names a seat must carry that seat's own credential: its grant
// token, or this run's terminal credential.
bool seat_credential_ok(const api::Context& cx) {
  auto seat = header(cx, "x-rez-seat");
  if (!seat || text::trim(*seat).empty()) return true;
  auto presented = header(cx, "x-rez-seat-token");
  if (!presented || presented->empty()) return false;
  if (machine_token::equal_constant_time(*presented, machine_token::terminal_credential())) return true;
  SeatCredentialCheck check;
  {
    auto& c = seat_check();
    std::lock_guard lk(c.m);
    check = c.check;
  }
  if (check) return check(text::trim(*seat), *presented);
  // The grant store: a live grant of that token whose seat is the named one.
  auto grant = agent_grants::find_by_token(*presented);
  return grant && grant_meta::seat(*grant) == text::trim(*seat);
}

// The loop guard's context from the hook's headers: each trimmed, kept
// when 1 to 120 bytes of visible ASCII, spaces or tabs.
std::optional<std::string> hooks_routes_context(const api::Context& cx, std::string_view name) {
  auto v = header(cx, name);
  if (!v) return std::nullopt;
  std::string_view t = text::trim(*v);
  if (t.empty() || t.size() > 120) return std::nullopt;
  return std::string(t);
}

// The loop guard's observation of the event: the text it hands the agent.
// The observation is handed over to the guard, which keeps its texts.
std::optional<std::string> loop_guard_text(const api::Context& cx,
                                           std::optional<loopguard::HookObservation> observation) {
  if (!observation) return std::nullopt;
  loopguard::TurnContext turn{hooks_routes_context(cx, "x-rez-seat"), hooks_routes_context(cx, "x-rez-tab"),
                              hooks_routes_context(cx, "x-rez-orch"), hooks_routes_context(cx, "x-rez-orch-node")};
  const bool post_tool = observation->event == "PostToolUse";
  auto text = loopguard::observe(std::move(*observation), turn, loopguard::services_for(cx.state().root));
  if (!post_tool) return std::nullopt;
  return text;
}

// The event a post names; a post without one is a PostToolUse.
std::string hooks_routes_event(const json::Value& payload) {
  const json::Value* e = payload.find("hook_event_name");
  return e && e->is_string() ? e->as_string() : std::string("PostToolUse");
}

// The guards' part of one hook call, for the seat or tab that posted: the
// answer before a tool runs, the edited files after it, the turn check at
// a stop.
json::Value guard_turn(const api::Context& cx, const json::Value& payload, const std::string& event) {
  guards::HookCaller caller;
  caller.seat = hooks_routes_context(cx, "x-rez-seat");
  if (auto access = header(cx, "x-rez-access")) caller.read_only = text::trim(*access) == "read-only";
  if (caller.seat && guards::seat_is_read_only(*caller.seat)) caller.read_only = true;
  std::optional<std::string> project;
  if (const json::Value* cwd = payload.find("cwd"); cwd && cwd->is_string() && !cwd->as_string().empty())
    project = loopguard::project_for_path(cx.state().root, cwd->as_string());
  guards::Settings settings;
  std::optional<std::filesystem::path> project_folder;
  if (project)
    if (auto meta = project::get_meta(cx.state().root, *project)) {
      if (meta->guards) settings = *meta->guards;
      project_folder = meta->working_dir ? std::filesystem::path(*meta->working_dir) : cx.state().root / *project;
    }
  const guards::PreToolCall call{payload,  caller, project, hooks_routes_context(cx, "x-rez-orch"),
                                 hooks_routes_context(cx, "x-rez-orch-node"), settings, project_folder,
                                 cx.request().client_gone};
  if (event == "PreToolUse") return guards::pre_tool_answer(call);
  if (event == "Stop") return guards::stop_answer(call);
  if (event == "UserPromptSubmit") return guards::prompt_answer(call);
  guards::after_tool(call);
  return json::Value(json::Object{});
}

Result<json::Value, api::Failure> claude_hook(api::Context& cx) {
  const auto& req = cx.request();
  // The guards, the loop guard, the memory engine and the graph's push all
  // read the project listing and the workspace settings: one event reads
  // each once, and the listing is kept between events while the projects
  // folder is unchanged.
  projects::ListingScope one_listing(projects::ListingScope::Reuse::Kept);
  config::ReadingScope one_reading;
  auto token = header(cx, "x-rez-hook-token");
  if (!token || !check_token(*token)) return std::unexpected(bad_token());
  if (!seat_credential_ok(cx)) return std::unexpected(bad_token());
  if (hooks_routes_values_over(req.body, kHookValuesMax))
    return std::unexpected(api::Failure(api::ApiError{
        413, "the hook payload holds more than " + std::to_string(kHookValuesMax) + " values"}));
  auto payload = json::read_body<json::Value>(req.headers.get("content-type"), req.body);
  if (!payload) return std::unexpected(api::Failure(api::from_body(std::move(payload.error()))));
  ingest_event(*payload, header(cx, "x-rez-tab"));
  // A file the session wrote is named in its memory digest.
  dodezidov_hooks::note_tool_write(*payload);
  // The edits of an edit tool or a shell call go to the change store's
  // writer threads; the intake never waits for them.
  agent_changes::enqueue_hook(cx.state().root, *payload,
                              {hooks_routes_context(cx, "x-rez-seat"), hooks_routes_context(cx, "x-rez-orch"),
                               hooks_routes_context(cx, "x-rez-orch-node"), hooks_routes_context(cx, "x-rez-dispatch")});
  // A seat's own hook names its agent session: the seat learns its id.
  if (auto seat = header(cx, "x-rez-seat"); seat && !text::trim(*seat).empty())
    if (const json::Value* sid = payload->find("session_id"); sid && sid->is_string() && !sid->as_string().empty())
      seats::set_session(text::trim(*seat), sid->as_string());
  // The guard hooks: skill health follows the turn.
  {
    auto trimmed = [&](std::string_view name) -> std::optional<std::string> {
      auto v = header(cx, name);
      if (!v || text::trim(*v).empty()) return std::nullopt;
      return std::string(text::trim(*v));
    };
    record_skill_uses(cx.state().root, *payload,
                      {trimmed("x-rez-seat"), trimmed("x-rez-orch"), trimmed("x-rez-orch-node")});
  }
  // A retired session's hooks get the lead lease's answer alone.
  if (auto answer = lead_lease::hook_answer(cx.state().root, seat_grants::hook_caller(req.headers, *payload), *payload))
    return std::move(*answer);
  // The detached jobs below and the recorder's wake-up are handed on once
  // the answer is on its way: none of them changes it.
  // A session's end (or a stop, or a compaction the person asked for) may be
  // captured into the memory engine; the capture runs detached, and only
  // when the engine's auto capture is on (asked here, not in the task).
  if (dodezidov_hooks::capture_event(*payload) && dodezidov_hooks::auto_capture_enabled(cx.state().root))
    after_answer::defer([root = cx.state().root, captured = *payload]() mutable {
      runtime::spawn_blocking([root = std::move(root), captured = std::move(captured)] {
        dodezidov_hooks::auto_retain(root, captured, &dodezidov_hooks::retain_session_digest);
      });
    });
  // A turn that stopped in a project checkpointed per turn: its work is
  // committed detached, the hook answered without waiting for git.
  if (const json::Value* e = payload->find("hook_event_name"); e && e->is_string() && e->as_string() == "Stop")
    after_answer::defer([root = cx.state().root, hook = *payload]() mutable {
      runtime::spawn_blocking([root = std::move(root), hook = std::move(hook)] { tasks::on_stop_hook(root, hook); });
    });
  // A turn that stopped or a session that ended may be a run to record now.
  recorder::hook_event(*payload);
  if (recorder::ends_turn(*payload)) after_answer::defer([] { recorder::wake(); });
  // One reading of the payload serves the loop guard and the stall watch.
  auto observation = loopguard::parse_hook_event(*payload);
  if (auto seat = hooks_routes_context(cx, "x-rez-seat")) stall_watch_step(cx.state().root, *seat, *payload, observation);
  std::optional<std::string> guard_text = loop_guard_text(cx, std::move(observation));
  json::Value answer(json::Object{});
  const std::string event_name = hooks_routes_event(*payload);
  if (event_name == "PreToolUse" || event_name == "PostToolUse" || event_name == "Stop" || event_name == "UserPromptSubmit")
    answer = guards::merge_answers(std::move(answer), guard_turn(cx, *payload, event_name));
  if (auto handoff = session_handoff_fresh::precompact_answer(cx.state().root, *payload)) answer = std::move(*handoff);
  if (guard_text) answer = add_context(std::move(answer), *guard_text, "PostToolUse");
  // The knowledge graph's push: its text joins the answer's context.
  if (event_name == "SessionStart" || event_name == "UserPromptSubmit" || event_name == "PostToolUse") {
    json::Value kg = context::hook_reply(cx.state().root, *payload);
    if (const auto* out = kg.find("hookSpecificOutput"))
      if (const auto* text = out->find("additionalContext"); text && text->is_string())
        answer = add_context(std::move(answer), text->as_string(), event_name);
  }
  // What the project's memory holds for a new session or a prompt, after it.
  if (event_name == "SessionStart" || event_name == "UserPromptSubmit") {
    // The block goes in the context; the answer's other members stay.
    json::Value with_memory = dodezidov_hooks::inject_context(cx.state().root, *payload, answer);
    if (with_memory != answer)
      if (const auto* out = with_memory.find("hookSpecificOutput")) {
        json::Value kept = *out;
        if (!answer.is_object()) answer = json::Value(json::Object{});
        answer.as_object().set("hookSpecificOutput", std::move(kept));
      }
  }
  // An agent's own .mdx write that left problems in a document the system
  // manages: the problems go back for the agent to fix.
  if (event_name == "PostToolUse")
    if (auto feedback = mdx_feedback_for_event(*payload, cx.state().root))
      answer = add_context(std::move(answer), *feedback, event_name);
  return answer;
}

Result<json::Value, api::Failure> hook_events(api::Context&, const HookEventsQuery& q) {
  auto [seq, events] = events_since(q.since.value_or(0));
  json::Array list;
  list.reserve(events.size());
  for (const auto& e : events) list.push_back(json::to_value(e));
  json::Object o;
  o.push_back("seq", seq);
  o.push_back("events", json::Value(std::move(list)));
  return json::Value(std::move(o));
}

// The system's hook into the project's folders; once the project loads the
// answer is {"ok": true}, whether or not a hook was written.
Result<json::Value, api::Failure> project_claude_hooks(api::Context& cx, const api::Project& p) {
  auto meta = project::get_meta(cx.state().root, p.id);
  if (!meta) {
    const std::string& sentence = meta.error().message;
    return std::unexpected(
        api::error_body(sentence));
  }
  ensure_for_project(meta->repo, meta->working_dir, p.id);
  return json::Value(json::Object{{"ok", true}});
}

}  // namespace

std::optional<std::string> header_text(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  for (unsigned char c : *raw)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  return std::string(*raw);
}

void set_seat_credential_check(SeatCredentialCheck check) {
  auto& c = seat_check();
  std::lock_guard lk(c.m);
  c.check = std::move(check);
}

void router(api::Routes& routes) {
  // On the blocking pool: a PreCompact event's answer reads the settings.
  routes.post("/api/hooks/claude", &claude_hook);
  routes.head_check("POST", "/api/hooks/claude", &claude_hook_head);
  routes.get("/api/hooks/events", &hook_events, api::Runs::WhereRead);
  routes.post("/api/projects/:id/claude-hooks", &project_claude_hooks);
}

}  // namespace rez::hooks

REZ_QUERY_RECORD(rez::hooks::HookEventsQuery);
