#pragma once
// The typed forms of what passes between the service and the window about
// centre tabs: a request to open a tab (eleven kinds, tagged by `kind`),
// the Worker scope a tab belongs to, and the window's report of one
// workspace's tabs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::tab_bridge {

// The Worker a tab is filed under: its repository-relative folder and the
// name its wrangler configuration gives it.
struct FunctionScope {
  static constexpr std::string_view json_tag = "function";
  std::string path;
  std::string name;
  bool operator==(const FunctionScope&) const = default;
  static const json::Record<FunctionScope>& json_record();
};
using TabScope = std::variant<FunctionScope>;

// ---- the eleven kinds of OpenTabRequest, in their declaration order

struct TerminalTab {
  static constexpr std::string_view json_tag = "terminal";
  std::string profile;  // absent: empty
  std::optional<std::string> worktree, label;
  std::optional<bool> focus;
  std::optional<std::string> prompt, group, resumeSessionId;
  std::optional<bool> forkSession;
  std::optional<std::string> cwd;
  std::optional<TabScope> scope;
  std::optional<std::string> agent, coordinator, forAgent;  // left out when absent
  static const json::Record<TerminalTab>& json_record();
};
struct FileTab {
  static constexpr std::string_view json_tag = "file";
  std::string path;
  std::optional<bool> readOnly;
  std::optional<std::string> worktree;
  std::optional<bool> focus;
  std::optional<std::string> group;
  std::optional<TabScope> scope;
  std::optional<std::uint32_t> line;  // left out when absent
  std::optional<std::string> mode;    // left out when absent
  static const json::Record<FileTab>& json_record();
};
struct BrowserTab {
  static constexpr std::string_view json_tag = "browser";
  std::optional<std::string> url, worktree;
  std::optional<bool> focus;
  std::optional<std::string> group;
  std::optional<bool> pending;
  std::optional<std::string> title;
  std::optional<bool> preview;
  std::optional<std::string> service;
  std::optional<TabScope> scope;
  static const json::Record<BrowserTab>& json_record();
};
struct RunTab {
  static constexpr std::string_view json_tag = "run";
  std::string script;
  std::optional<std::string> title;
  std::optional<bool> autoStart;
  std::optional<std::string> worktree;
  std::optional<bool> focus;
  std::optional<std::string> group;
  std::optional<bool> preview;
  std::optional<TabScope> scope;
  static const json::Record<RunTab>& json_record();
};
struct EmulatorTab {
  static constexpr std::string_view json_tag = "emulator";
  std::optional<std::string> title, device, url, worktree;
  std::optional<bool> focus;
  std::optional<std::string> group;
  std::optional<TabScope> scope;
  static const json::Record<EmulatorTab>& json_record();
};
struct ArtifactTab {
  static constexpr std::string_view json_tag = "artifact";
  std::string artifactId;
  std::optional<std::string> title, worktree;
  std::optional<bool> focus;
  std::optional<std::string> group;
  std::optional<TabScope> scope;
  static const json::Record<ArtifactTab>& json_record();
};
struct CodeMapTab {
  static constexpr std::string_view json_tag = "code-map";
  std::optional<std::string> title, worktree;
  std::optional<bool> focus;
  std::optional<std::string> group;
  std::optional<TabScope> scope;
  static const json::Record<CodeMapTab>& json_record();
};
struct WorkerTab {
  static constexpr std::string_view json_tag = "worker";
  std::string name, path;
  std::optional<std::string> main, worktree;
  std::optional<bool> focus;
  std::optional<std::string> group;
  std::optional<TabScope> scope;
  static const json::Record<WorkerTab>& json_record();
};
struct WorkflowTab {
  static constexpr std::string_view json_tag = "workflow";
  std::optional<std::string> workflowId, title, worktree;
  std::optional<bool> focus;
  std::optional<std::string> group;
  std::optional<TabScope> scope;
  static const json::Record<WorkflowTab>& json_record();
};
struct HistoryTab {
  static constexpr std::string_view json_tag = "history";
  std::optional<std::string> initialRef, title, worktree;
  std::optional<bool> focus;
  std::optional<std::string> group;
  std::optional<TabScope> scope;
  static const json::Record<HistoryTab>& json_record();
};
struct GraphifyTab {
  static constexpr std::string_view json_tag = "graphify";
  std::string application;
  std::optional<std::string> view, graphifyScope, title, worktree;
  std::optional<bool> focus;
  std::optional<std::string> group;
  std::optional<TabScope> scope;
  static const json::Record<GraphifyTab>& json_record();
};
using OpenTabRequest = std::variant<TerminalTab, FileTab, BrowserTab, RunTab, EmulatorTab, ArtifactTab, CodeMapTab,
                                    WorkerTab, WorkflowTab, HistoryTab, GraphifyTab>;

// A request read from body text (positions in its failures) or from a value
// already parsed (none), written back in the event's form: `kind` first,
// the kind's keys in their order under their main names, absent ones null
// but a terminal's agent, coordinator and forAgent and a file's line and
// mode, which are left out.
struct RequestFailure {
  std::uint16_t status = 422;
  std::string text;
};
Result<json::Value, RequestFailure> read_open_request_text(std::string_view text);
Result<json::Value> read_open_request(const json::Value& value);

// The two common fields of a request of any kind, from its written form.
std::optional<std::string> request_worktree(const json::Value& request);
std::optional<TabScope> request_scope(const json::Value& request);

// ---- the window's report

struct ReportedTask {
  std::string id;
  std::string project;
  static const json::Record<ReportedTask>& json_record();
};
struct ReportedTab {
  std::string id;
  std::optional<TabScope> scope;
  std::string kind, title;
  std::optional<std::string> profile, session, path, url, agentKind, hosted, script, state, group;
  std::optional<bool> preview, pending;
  std::optional<std::string> application, view, agent, forAgent, coordinator, leadOf;
  std::optional<ReportedTask> task;
  static const json::Record<ReportedTab>& json_record();
};
struct ReportedWorkspace {
  std::string workspaceKey, projectId;
  std::optional<std::string> worktree, activeId;
  std::vector<ReportedTab> tabs;
  std::int64_t reportedAt = 0;
  static const json::Record<ReportedWorkspace>& json_record();
};
Result<ReportedWorkspace> read_report(const json::Value& value);
json::Value to_value(const ReportedWorkspace& w);

}  // namespace rez::tab_bridge
