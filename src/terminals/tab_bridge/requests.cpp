/*
 * Describes how tab requests, tab scopes and the window's reports look as JSON, and reads and
 * writes them through those descriptions. Each struct hands out one field table, and the two
 * codecs choose the struct by its tag. A request is read into its typed form and straight away
 * written back, so what callers get is a JSON value in one settled shape. The worktree and scope
 * helpers then work on that written value, while a report stays typed until it is turned into a
 * value.
 */
#include "terminals/tab_bridge/requests.hpp"

#include "base/json/body.hpp"
#include "base/json/record.hpp"

namespace rez::tab_bridge {

namespace {

// The names are arrays with static storage because a string literal cannot be given directly as a
// template argument.
constexpr char kScopeName[] = "TabScope";
constexpr char kRequestName[] = "OpenTabRequest";
// The tag key shared by requests and scopes. In an object it may stand anywhere; in the array form
// the tag is the first element, as in ["run","build"].
constexpr char kKind[] = "kind";
using ScopeCodec = json::OptionalCodec<TabScope, json::Tagged<kScopeName, kKind, FunctionScope>>;
using RequestCodec = json::Tagged<kRequestName, kKind, TerminalTab, FileTab, BrowserTab, RunTab, EmulatorTab,
                                  ArtifactTab, CodeMapTab, WorkerTab, WorkflowTab, HistoryTab, GraphifyTab>;

}  // namespace

// Every key that is not required may be absent, null, or left off the end
// of the array form.
#define OPT(key, member) json::field(key, &S::member).defaulted()
// Names the codec because the scope is itself a tagged variant. Like the other field macros it
// relies on a local alias S for the struct.
#define SCOPE json::field<ScopeCodec>("scope", &S::scope).defaulted()
// The order here is both the written order and the position in the array form. Kinds that put
// other keys between these four list them by hand.
#define COMMON OPT("worktree", worktree), OPT("focus", focus), OPT("group", group), SCOPE

const json::Record<FunctionScope>& FunctionScope::json_record() {
  using S = FunctionScope;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The other tables below work the same way.
  static const auto r =
      json::record<S>("variant TabScope::Function", json::field("path", &S::path), json::field("name", &S::name));
  return r;
}

const json::Record<TerminalTab>& TerminalTab::json_record() {
  using S = TerminalTab;
  // The profile is a plain string, so an absent one is written as "" and not as null. The two
  // aliases fill the same field as the main key, so sending both spellings is refused as a
  // duplicate. The last three keys disappear from the output when unset.
  static const auto r = json::record<S>(
      "variant OpenTabRequest::Terminal", json::field("profile", &S::profile).defaulted(), OPT("worktree", worktree),
      OPT("label", label), OPT("focus", focus), OPT("prompt", prompt), OPT("group", group),
      OPT("resumeSessionId", resumeSessionId).alias("resume_session_id"),
      OPT("forkSession", forkSession).alias("fork_session"), OPT("cwd", cwd), SCOPE,
      OPT("agent", agent).skip_if_empty(), OPT("coordinator", coordinator).skip_if_empty(),
      OPT("forAgent", forAgent).skip_if_empty());
  return r;
}
const json::Record<FileTab>& FileTab::json_record() {
  using S = FileTab;
  // The line is an unsigned 32-bit number, so -1 is refused. Skipping depends on whether a value
  // is present, not on what it is: a line of 0 is still written.
  static const auto r = json::record<S>("variant OpenTabRequest::File", json::field("path", &S::path),
                                        OPT("readOnly", readOnly).alias("read_only"), COMMON,
                                        OPT("line", line).skip_if_empty(), OPT("mode", mode).skip_if_empty());
  return r;
}
const json::Record<BrowserTab>& BrowserTab::json_record() {
  using S = BrowserTab;
  // No key is required, so a request holding nothing but its kind reads with every field empty.
  static const auto r = json::record<S>("variant OpenTabRequest::Browser", OPT("url", url), OPT("worktree", worktree),
                                        OPT("focus", focus), OPT("group", group), OPT("pending", pending),
                                        OPT("title", title), OPT("preview", preview), OPT("service", service), SCOPE);
  return r;
}
const json::Record<RunTab>& RunTab::json_record() {
  using S = RunTab;
  // Only the script is required. ["run","build"] therefore reads as the script "build" with the
  // remaining fields unset.
  static const auto r = json::record<S>("variant OpenTabRequest::Run", json::field("script", &S::script),
                                        OPT("title", title), OPT("autoStart", autoStart).alias("auto_start"),
                                        OPT("worktree", worktree), OPT("focus", focus), OPT("group", group),
                                        OPT("preview", preview), SCOPE);
  return r;
}
const json::Record<EmulatorTab>& EmulatorTab::json_record() {
  using S = EmulatorTab;
  static const auto r = json::record<S>("variant OpenTabRequest::Emulator", OPT("title", title), OPT("device", device),
                                        OPT("url", url), COMMON);
  return r;
}
const json::Record<ArtifactTab>& ArtifactTab::json_record() {
  using S = ArtifactTab;
  static const auto r = json::record<S>("variant OpenTabRequest::Artifact",
                                        json::field("artifactId", &S::artifactId).alias("artifact_id"),
                                        OPT("title", title), COMMON);
  return r;
}
const json::Record<CodeMapTab>& CodeMapTab::json_record() {
  using S = CodeMapTab;
  static const auto r = json::record<S>("variant OpenTabRequest::CodeMap", OPT("title", title), COMMON);
  return r;
}
const json::Record<WorkerTab>& WorkerTab::json_record() {
  using S = WorkerTab;
  // Seven fields, of which the first two are required. ["worker","api"] supplies the name but not
  // the path and is refused, while the other five could be left off.
  static const auto r = json::record<S>("variant OpenTabRequest::Worker", json::field("name", &S::name),
                                        json::field("path", &S::path), OPT("main", main), COMMON);
  return r;
}
const json::Record<WorkflowTab>& WorkflowTab::json_record() {
  using S = WorkflowTab;
  static const auto r = json::record<S>("variant OpenTabRequest::Workflow", OPT("workflowId", workflowId),
                                        OPT("title", title), COMMON);
  return r;
}
const json::Record<HistoryTab>& HistoryTab::json_record() {
  using S = HistoryTab;
  static const auto r = json::record<S>("variant OpenTabRequest::History", OPT("initialRef", initialRef),
                                        OPT("title", title), COMMON);
  return r;
}
const json::Record<GraphifyTab>& GraphifyTab::json_record() {
  using S = GraphifyTab;
  // The graphifyScope key is plain text of its own and is separate from the common scope, so one
  // request can carry both.
  static const auto r = json::record<S>("variant OpenTabRequest::Graphify", json::field("application", &S::application),
                                        OPT("view", view), OPT("graphifyScope", graphifyScope), OPT("title", title),
                                        COMMON);
  return r;
}

const json::Record<ReportedTask>& ReportedTask::json_record() {
  using S = ReportedTask;
  static const auto r =
      json::record<S>("SeatTask", json::field("id", &S::id), json::field("project", &S::project));
  return r;
}
// Adds to OPT that an unset value is omitted from the output instead of being written as null.
#define LEFT_OUT(key, member) OPT(key, member).skip_if_empty()
const json::Record<ReportedTab>& ReportedTab::json_record() {
  using S = ReportedTab;
  // Unlike in a request, an unset scope is omitted here. The id, kind and title are required, and
  // one tab lacking any of them makes the whole report fail.
  static const auto r = json::record<S>(
      "ReportedTab", json::field("id", &S::id), json::field<ScopeCodec>("scope", &S::scope).defaulted().skip_if_empty(),
      json::field("kind", &S::kind), json::field("title", &S::title), LEFT_OUT("profile", profile),
      LEFT_OUT("session", session), LEFT_OUT("path", path), LEFT_OUT("url", url), LEFT_OUT("agentKind", agentKind),
      LEFT_OUT("hosted", hosted), LEFT_OUT("script", script), LEFT_OUT("state", state), LEFT_OUT("group", group),
      LEFT_OUT("preview", preview), LEFT_OUT("pending", pending), LEFT_OUT("application", application),
      LEFT_OUT("view", view), LEFT_OUT("agent", agent), LEFT_OUT("forAgent", forAgent),
      LEFT_OUT("coordinator", coordinator), LEFT_OUT("leadOf", leadOf), LEFT_OUT("task", task));
  return r;
}
const json::Record<ReportedWorkspace>& ReportedWorkspace::json_record() {
  using S = ReportedWorkspace;
  // The tabs may be absent, which gives an empty list, but null is refused because the list is not
  // an optional. An absent reportedAt becomes 0, and an unset worktree or activeId is written as
  // null.
  static const auto r = json::record<S>("ReportedWorkspace", json::field("workspaceKey", &S::workspaceKey),
                                        json::field("projectId", &S::projectId), OPT("worktree", worktree),
                                        OPT("activeId", activeId), json::field("tabs", &S::tabs).defaulted(),
                                        json::field("reportedAt", &S::reportedAt).defaulted());
  return r;
}
#undef LEFT_OUT
#undef COMMON
#undef SCOPE
#undef OPT

Result<json::Value, RequestFailure> read_open_request_text(std::string_view text) {
  auto read = json::read_prefix<OpenTabRequest, RequestCodec>(text);
  if (!read) {
    // Turns the reader's error into a status and a sentence that a route can send as they are. A
    // run without a script gives 422 and a text ending in "missing field `script`".
    const json::BodyFailure f = json::read_failure(read.error());
    return std::unexpected(RequestFailure{f.status, f.text});
  }
  // Writing the typed value back drops unknown keys, replaces aliases by main names and fixes the
  // key order.
  return RequestCodec::write(*read);
}

Result<json::Value> read_open_request(const json::Value& value) {
  auto read = json::from_value<OpenTabRequest, RequestCodec>(value);
  // Only the text is passed on here, since a value already parsed has no request body to give a
  // status for.
  if (!read) return fail(read.error().text());
  return RequestCodec::write(*read);
}

std::optional<std::string> request_worktree(const json::Value& request) {
  const json::Value* w = request.is_object() ? request.find("worktree") : nullptr;
  // An unset worktree is written as null, which is not a string and so counts as none. An empty
  // string is returned as it is.
  if (!w || !w->is_string()) return std::nullopt;
  return w->as_string();
}

std::optional<TabScope> request_scope(const json::Value& request) {
  const json::Value* s = request.is_object() ? request.find("scope") : nullptr;
  // Null is how the written form says that there is no scope.
  if (!s || s->is_null()) return std::nullopt;
  auto read = json::from_value<std::optional<TabScope>, ScopeCodec>(*s);
  // A scope that does not read gives the same result as no scope, so callers cannot tell the two
  // apart.
  if (!read) return std::nullopt;
  return *read;
}

Result<ReportedWorkspace> read_report(const json::Value& value) {
  auto read = json::from_value<ReportedWorkspace>(value);
  if (!read) return fail(read.error().text());
  // Moves the workspace out of the result, so its list of tabs is not copied.
  return std::move(*read);
}

// The json:: prefix matters: an unqualified call would pick this same function and never end.
json::Value to_value(const ReportedWorkspace& w) { return json::to_value(w); }

}  // namespace rez::tab_bridge

// These stand outside the namespace and so name their types in full. Each struct with a field
// table above has its line here.
REZ_JSON_RECORD(rez::tab_bridge::FunctionScope);
REZ_JSON_RECORD(rez::tab_bridge::TerminalTab);
REZ_JSON_RECORD(rez::tab_bridge::FileTab);
REZ_JSON_RECORD(rez::tab_bridge::BrowserTab);
REZ_JSON_RECORD(rez::tab_bridge::RunTab);
REZ_JSON_RECORD(rez::tab_bridge::EmulatorTab);
REZ_JSON_RECORD(rez::tab_bridge::ArtifactTab);
REZ_JSON_RECORD(rez::tab_bridge::CodeMapTab);
REZ_JSON_RECORD(rez::tab_bridge::WorkerTab);
REZ_JSON_RECORD(rez::tab_bridge::WorkflowTab);
REZ_JSON_RECORD(rez::tab_bridge::HistoryTab);
REZ_JSON_RECORD(rez::tab_bridge::GraphifyTab);
REZ_JSON_RECORD(rez::tab_bridge::ReportedTask);
REZ_JSON_RECORD(rez::tab_bridge::ReportedTab);
REZ_JSON_RECORD(rez::tab_bridge::ReportedWorkspace);
