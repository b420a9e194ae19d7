#include "terminals/hook_channel/intake.hpp"

#include "service/bus/bus.hpp"
#include "service/bus/events.hpp"
#include "terminals/hook_channel/fields.hpp"
#include "terminals/hook_channel/store.hpp"
#include "terminals/session_titles/session_titles.hpp"
#include "base/clock/clock.hpp"
#include "base/text/text.hpp"

namespace rez::hooks {
namespace {

std::optional<std::string> trimmed_tab(const std::optional<std::string>& tab) {
  if (!tab) return std::nullopt;
  std::string_view t = text::trim(*tab);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

struct Fields {
  std::string name, cwd, session;
  std::optional<std::string> tool, trigger, prompt, message, agent_id, agent_type, notification_type;
  std::optional<std::string> tool_failure, stop_failure, reason, transcript;
  bool is_interrupt = false;
  json::Value input;  // tool_input when an object, else null
  std::optional<std::string> target;
};

std::optional<Fields> read_fields(const json::Value& ev) {
  Fields f;
  auto name = str_field(ev, {"hook_event_name", "hookEventName"});
  auto cwd = str_field(ev, {"cwd"});
  auto session = str_field(ev, {"session_id", "sessionId"});
  if (!name || !cwd || !session) return std::nullopt;
  f.name = std::move(*name);
  f.cwd = std::move(*cwd);
  f.session = std::move(*session);
  f.tool = str_field(ev, {"tool_name", "toolName"});
  if (const json::Value* in = ev.find("tool_input"); in && in->is_object()) f.input = *in;
  f.trigger = str_field(ev, {"trigger"});
  f.prompt = str_field(ev, {"prompt"});
  f.message = str_field(ev, {"message"});
  f.agent_id = str_field(ev, {"agent_id", "agentId"});
  f.agent_type = str_field(ev, {"agent_type", "agentType"});
  f.notification_type = str_field(ev, {"notification_type", "notificationType"});
  for (auto key : {"is_interrupt", "isInterrupt"})
    if (const json::Value* v = ev.find(key); v && v->is_bool()) {
      f.is_interrupt = v->as_bool();
      break;
    }
  f.tool_failure = str_field(ev, {"error", "message", "tool_response"});
  f.stop_failure = str_field(ev, {"error", "message"});
  f.reason = str_field(ev, {"reason"});
  f.transcript = str_field(ev, {"transcript_path", "transcriptPath"});
  if (f.tool) f.target = tool_target(*f.tool, f.input, f.cwd);
  return f;
}

std::optional<std::string> input_field(const json::Value& input, std::string_view key) {
  return str_field(input, {key});
}

std::optional<std::string> first_question(const json::Value& input) {
  const json::Value* qs = input.find("questions");
  if (!qs || !qs->is_array() || qs->as_array().empty()) return std::nullopt;
  const json::Value& q = qs->as_array().front();
  if (!q.is_object()) return std::nullopt;
  const json::Value* t = q.find("question");
  if (!t || !t->is_string()) return std::nullopt;
  return t->as_string();
}

// The main agent's rows; false: not accepted.
bool apply_main(StatusEntry& e, const Fields& f, std::int64_t now) {
  const std::string& n = f.name;
  const bool accepted =
      n == "SessionStart" || n == "SessionEnd" || n == "UserPromptSubmit" || n == "PreToolUse" ||
      n == "PermissionRequest" || n == "PostToolUse" || n == "PostToolUseFailure" || n == "Stop" ||
      n == "StopFailure" ||
      (n == "Notification" && f.notification_type &&
       (*f.notification_type == "idle_prompt" || *f.notification_type == "elicitation_dialog" ||
        *f.notification_type == "permission_prompt")) ||
      (n == "PostCompact" && f.trigger && *f.trigger == "manual");
  if (!accepted) return false;
  e.waiting_on.reset();
  if (n == "SessionStart") {
    e.status = AgentStatus::Idle;
  } else if (n == "SessionEnd") {
    e.status = AgentStatus::Idle;
    e.ended = !(f.reason && *f.reason == "other");
  } else if (n == "UserPromptSubmit") {
    e.status = AgentStatus::Working;
    if (!e.title)
      if (auto t = clip_some(f.prompt, 200)) e.title = std::move(t);
    e.last_error.reset();
    e.interrupted = false;
    e.subagents.clear();
    e.pending.clear();
  } else if (n == "PreToolUse") {
    if (f.tool && *f.tool == "AskUserQuestion") {
      e.status = AgentStatus::Waiting;
      e.waiting_on = "ask_user_question";
      if (auto q = clip_some(first_question(f.input), 200)) e.prompt = std::move(q);
    } else {
      e.status = AgentStatus::Working;
      e.tool = f.tool;
      e.tool_target = f.tool ? f.target : std::nullopt;
      if (f.tool && (*f.tool == "Task" || *f.tool == "Agent"))
        push_pending_task(e, input_field(f.input, "description"), input_field(f.input, "subagent_type"));
    }
  } else if (n == "PermissionRequest") {
    e.status = AgentStatus::Waiting;
    e.waiting_on = "permission_request";
    e.prompt = "Permission: " + f.tool.value_or("");
  } else if (n == "PostToolUse") {
    e.status = AgentStatus::Working;
    e.tool.reset();
    e.tool_target.reset();
  } else if (n == "PostToolUseFailure") {
    e.status = AgentStatus::Working;
    e.tool.reset();
    e.tool_target.reset();
    if (f.tool_failure)
      e.last_error = LastError{f.tool, clip_text(*f.tool_failure, 200), now};
    else
      e.last_error.reset();
  } else if (n == "Notification") {
    e.status = AgentStatus::Waiting;
    e.waiting_on = f.notification_type;
    if (auto m = clip_some(f.message, 200)) e.prompt = std::move(m);
  } else if (n == "Stop") {
    e.status = AgentStatus::Done;
    if (f.is_interrupt) e.interrupted = true;
    for (auto& s : e.subagents)
      if (s.state == SubagentState::Working) {
        s.state = SubagentState::Done;
        s.updated_at = now;
      }
  } else if (n == "StopFailure") {
    e.status = AgentStatus::Error;
    if (f.stop_failure)
      e.last_error = LastError{std::nullopt, clip_text(*f.stop_failure, 200), now};
    else
      e.last_error.reset();
  } else if (n == "PostCompact") {
    e.status = AgentStatus::Done;
  }
  e.updated_at = now;
  return true;
}

// A sub-agent's rows; false: not accepted.
bool apply_subagent(StatusEntry& e, const Fields& f, std::int64_t now) {
  const std::string& n = f.name;
  if (n != "SubagentStart" && n != "PreToolUse" && n != "PostToolUse" && n != "PostToolUseFailure" &&
      n != "SubagentStop")
    return false;
  auto it = std::find_if(e.subagents.begin(), e.subagents.end(), [&](const Subagent& s) { return s.id == *f.agent_id; });
  if (it == e.subagents.end()) {
    Subagent s;
    s.id = *f.agent_id;
    s.started_at = now;
    s.updated_at = now;
    e.subagents.push_back(std::move(s));
    it = std::prev(e.subagents.end());
  }
  Subagent& s = *it;
  const bool asks = f.tool && *f.tool == "AskUserQuestion";
  if (n == "SubagentStart") {
    std::optional<PendingTask> task;
    if (!e.pending.empty()) {
      task = std::move(e.pending.front());
      e.pending.pop_front();
    }
    auto type = f.agent_type;
    if (!type && task) type = task->subagent_type;
    s.state = SubagentState::Working;
    if (task && task->description) s.description = task->description;
    if (type) s.agent_type = std::move(type);
  } else if (n == "PreToolUse") {
    s.state = asks ? SubagentState::Waiting : SubagentState::Working;
    s.tool = f.tool;
  } else if (n == "PostToolUse" || n == "PostToolUseFailure") {
    s.state = asks ? SubagentState::Waiting : SubagentState::Working;
    s.tool.reset();
  } else {
    s.state = SubagentState::Done;
    s.tool.reset();
  }
  s.updated_at = now;
  while (e.subagents.size() > kMaxSubagents) {
    auto done = std::find_if(e.subagents.begin(), e.subagents.end(),
                             [](const Subagent& x) { return x.state == SubagentState::Done; });
    e.subagents.erase(done != e.subagents.end() ? done : e.subagents.begin());
  }
  return true;
}

}  // namespace

void adopt_tab(StatusEntry& e, const std::optional<std::string>& tab) {
  if (e.tab_id) return;
  if (auto t = trimmed_tab(tab)) e.tab_id = std::move(t);
}

bool refresh_title(const StatusEntry& e) {
  return session_titles::title_changed({e.session_id, e.transcript_path});
}

void ingest_event(const json::Value& event, const std::optional<std::string>& tab) {
  auto read = read_fields(event);
  if (!read) return;
  const Fields& f = *read;
  const std::string cwd = normal_folder(f.cwd);
  const std::int64_t now = clock::now_unix_ms();
  const bool sub = f.agent_id.has_value();

  bool existed = false;
  AgentStatus old_status = AgentStatus::Unknown;
  auto stored = update_entry({cwd, f.session}, now, [&](const std::optional<StatusEntry>& current)
                                                        -> std::optional<StatusEntry> {
    StatusEntry e = current ? *current : new_status_entry(cwd, f.session, now);
    existed = current.has_value();
    old_status = e.status;
    if (sub ? !apply_subagent(e, f, now) : !apply_main(e, f, now)) return std::nullopt;
    adopt_tab(e, tab);
    if (!e.transcript_path && f.transcript) e.transcript_path = f.transcript;
    return e;
  });
  if (!stored) return;
  const StatusEntry& e = *stored;

  if (auto t = trimmed_tab(tab)) {
    if (f.name == "SessionEnd" && !sub) {
      remove_binding_of(cwd, *t, f.session);
    } else {
      TabSession b;
      b.tab_id = *t;
      b.cwd = cwd;
      b.session_id = f.session;
      b.title = e.title;
      if (!b.title)
        if (auto old = binding(cwd, *t); old && old->session_id == f.session) b.title = old->title;
      b.last_seen = now;
      put_binding(cwd, *t, std::move(b));
    }
  }

  bool new_title = false;
  if (f.name == "Stop" || f.name == "UserPromptSubmit") new_title = refresh_title(e);
  if (new_title)
    if (auto t = session_titles::read_title({e.session_id, e.transcript_path}))
      update_entry({cwd, f.session}, now, [&](const std::optional<StatusEntry>& current) -> std::optional<StatusEntry> {
        if (!current) return std::nullopt;
        StatusEntry changed = *current;
        changed.title = t->text;
        return changed;
      });

  std::optional<EventKind> kind;
  if (!sub) {
    if (e.status == AgentStatus::Error)
      kind = EventKind::Error;
    else if (e.status == AgentStatus::Done)
      kind = e.interrupted ? EventKind::Interrupted : EventKind::Done;
    else if (e.status == AgentStatus::Waiting)
      kind = EventKind::Waiting;
    if (existed && old_status == e.status) kind.reset();
  }
  if (kind) {
    LeadStatusEvent ev;
    ev.at = now;
    ev.kind = *kind;
    ev.cwd = f.cwd;
    ev.session_id = f.session;
    ev.tab_id = e.tab_id;
    ev.title = e.title;
    if (*kind == EventKind::Waiting)
      ev.detail = e.prompt;
    else if (*kind == EventKind::Error && e.last_error)
      ev.detail = e.last_error->message;
    push_event(std::move(ev));
    bus::notify("hooks");
  } else if (new_title) {
    bus::notify("hooks");
  }
  request_save();
  bus::publish_event(std::string(kStatusesEntity), json::Value(nullptr));
}

}  // namespace rez::hooks
