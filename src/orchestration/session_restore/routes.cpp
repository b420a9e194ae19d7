/*
 * Answers the HTTP calls that show what a restore left waiting and let it go on. The GET handler
 * gathers the last report, the held terminals, the agents setting and the gate's snapshot into one
 * object. Resume and wake pass the pane to the release functions and turn the outcome into a
 * status: 404 when it does not wait and, for resume, 409 on a conflict. The handlers keep no state
 * of their own; they share the process-wide gate, whose breaker resume and reset close.
 */
#include "orchestration/session_restore/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "orchestration/session_restore/restore.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/restore_gate/restore_gate.hpp"

namespace rez::session_restore {

namespace {

struct WaitingPane {
  std::string id;
  std::optional<std::string> tab_id, project, profile;
  std::string cwd;
  std::optional<std::string> kind, conversation;
  static const json::Record<WaitingPane>& json_record() {
    static const auto r = json::record<WaitingPane>(
        "WaitingPane", json::field("id", &WaitingPane::id), json::field("tabId", &WaitingPane::tab_id),
        json::field("project", &WaitingPane::project), json::field("profile", &WaitingPane::profile),
        json::field("cwd", &WaitingPane::cwd), json::field("kind", &WaitingPane::kind),
        json::field("conversation", &WaitingPane::conversation));
    return r;
  }
};

// The pane is optional here: a body without one means all waiting panes.
struct PaneBody {
  std::optional<std::string> pane_id;
  static const json::Record<PaneBody>& json_record() {
    static const auto r = json::record<PaneBody>("PaneBody", json::field("paneId", &PaneBody::pane_id));
    return r;
  }
};

json::Value get_restore(api::Context& cx) {
  json::Array waiting;
  for (const auto& t : pty::list_terminals()) {
    // An ended terminal can still be listed as held, but nothing in it is left to release.
    if (!t.held || t.exit_code) continue;
    WaitingPane w{t.id, t.tab_id, t.project_id, t.profile, t.cwd, std::nullopt, std::nullopt};
    // Kind and conversation are filled together; an agent record with an empty kind counts as no
    // agent, and both stay unset.
    if (t.agent && !t.agent->kind.empty()) {
      w.kind = t.agent->kind;
      w.conversation = t.agent->conversation_id;
    }
    waiting.push_back(json::to_value(w));
  }
  json::Object o;
  auto last = last_report();
  // Null as long as there is no report.
  o.push_back("last", last ? std::move(*last) : json::Value(nullptr));
  o.push_back("waiting", json::Value(std::move(waiting)));
  o.push_back("settings",
              json::Value(json::Object{{"agents", terminal_restore::read_settings(cx.state().root).agents_text}}));
  o.push_back("gate", restore_gate::snapshot(*restore_gate::global()));
  return json::Value(std::move(o));
}

// {"error": sentence} with the status.
api::Failure refusal(std::uint16_t status, std::string sentence) {
  return api::Failure(api::Refusal{status, json::Object{{"error", json::Value(std::move(sentence))}}});
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

Result<json::Value, api::Failure> post_resume(api::Context& cx) {
  const std::string& text = cx.request().body;
  std::optional<std::string> pane;
  // Checked before parsing, since empty text is not valid JSON yet is allowed here.
  if (!blank(text)) {
    auto body = json::read<PaneBody>(text);
    if (!body)
      return std::unexpected(refusal(400, "the body is {\"paneId\": \"…\"} or nothing: " + body.error().detail()));
    pane = body->pane_id;
  }
  std::uint64_t released = 0;
  if (pane) {
    const auto out = release_pane(*pane);
    // Both refusals return before the breaker is closed, so a failed resume leaves the gate as it
    // was.
    if (out.kind == ReleaseOutcome::Kind::Conflict) return std::unexpected(refusal(409, out.sentence));
    if (out.kind == ReleaseOutcome::Kind::NotWaiting)
      return std::unexpected(refusal(404, "no pane '" + *pane + "' is waiting for a go-ahead"));
    released = 1;
  } else {
    // May be 0 when nothing waits or all are in conflict; that is still a success, unlike a single
    // named pane.
    released = release_all();
  }
  restore_gate::close_breaker(*restore_gate::global());
  return json::Value(json::Object{{"released", json::Value(released)}});
}

// Unlike the resume body, this one has to name its pane: a wake is for a single terminal.
struct WakeBody {
  std::string pane_id;
  static const json::Record<WakeBody>& json_record() {
    static const auto r = json::record<WakeBody>("WakeBody", json::field("paneId", &WakeBody::pane_id));
    return r;
  }
};

// Unlike resume, a wake is subject to the agents mode and the gate, so it can be put off, and it
// does not close the breaker.
Result<json::Value, api::Failure> post_wake(api::Context& cx, const WakeBody& body) {
  const auto mode = terminal_restore::agents_mode(cx.state().root);
  const auto out = wake_pane(*restore_gate::global(), mode, body.pane_id);
  switch (out.kind) {
    case WakeOutcome::Kind::NotWaiting:
      return std::unexpected(refusal(404, "no pane '" + body.pane_id + "' is waiting for a go-ahead"));
    case WakeOutcome::Kind::Released:
      return json::Value(json::Object{{"released", json::Value(std::uint64_t{1})}});
    // Being put off is no failure: the pane goes on waiting, and the caller gets 0 released with
    // the sentence to show and the retry value.
    case WakeOutcome::Kind::Deferred:
      break;
  }
  return json::Value(json::Object{
      {"released", json::Value(std::uint64_t{0})}, {"deferred", json::Value(out.sentence)}, {"retry", out.retry}});
}

// The snapshot is taken after closing, so the answer shows the gate as the reset left it.
json::Value post_gate_reset(api::Context&) {
  auto& gate = *restore_gate::global();
  restore_gate::close_breaker(gate);
  return restore_gate::snapshot(gate);
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/restore", &get_restore);
  routes.post("/api/restore/resume", &post_resume);
  routes.post("/api/restore/wake", &post_wake);
  routes.post("/api/restore/gate/reset", &post_gate_reset);
}

}  // namespace rez::session_restore
