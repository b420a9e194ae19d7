#pragma once
// Asking the window to open and close a project's centre tabs, and the
// mirror of what each window reports it shows.
//
// open_tab is the one door for every open request, whoever makes it (the
// centre-tabs route, a session's fork or resume, a Worker's run tab): it
// checks the request against the project, fills in defaults, stamps a
// request id and sends the window "center-tab://open"; it never waits for
// the tab.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::tab_bridge {

// What an open or close gives: the status and the body to answer with.
struct TabAnswer {
  std::uint16_t status = 200;
  json::Value body;
};

// Who asks, and where: the projects root, whether the caller is the
// person's own window (the actor "ui"), its actor name, and whether an undelivered event is
// a refusal (the headless service; a window's own control plane is not).
struct OpenContext {
  std::filesystem::path root;
  bool person = false;
  bool headless = true;
  std::string actor = "unknown";  // the caller's actor name ("ui", "cli", "agent:<name>", …)
};

// request is the OpenTabRequest object ({"kind": …}). Blocking (the project
// load, the delivery): run on the pool.
TabAnswer open_tab(const OpenContext& cx, const std::string& project_id, const json::Value& request);
TabAnswer close_tab(const OpenContext& cx, const std::string& project_id, const std::string& tab_id);

// The last step of every request to the window: the event is sent; the
// headless service without a window answers 409 needs_desktop, else 200
// {ok, delivered} and the request id when one is given.
TabAnswer deliver_event(const OpenContext& cx, const std::string& event, json::Value payload,
                        std::optional<std::string> request_id = std::nullopt);
// The working folder of (project, worktree): the worktree's when one is
// named (not blank), else the project's own; the sentence when neither
// resolves.
Result<std::filesystem::path> working_folder(const OpenContext& cx, const std::string& project_id,
                                             const std::optional<std::string>& worktree);
// {"error": sentence} with the status.
TabAnswer refusal(std::uint16_t status, std::string sentence);

// "req_<unix ms>_<n>", n a process-wide counter from 0.
std::string next_request_id();
// The trimmed address when it parses with scheme http or https, else the
// sentence that refuses it.
struct UrlCheck {
  bool ok = false;
  std::string text;  // the address, or the refusal
};
UrlCheck check_url(std::string_view text);

// The sentence refusing a file tab's mode other than preview, split or
// source.
std::optional<std::string> check_file_mode(std::string_view mode);
// The project's preview address for a browser tab without url: only with
// preview set, and only when the project has one; else the sentence.
Result<std::string> preview_url(const std::optional<std::string>& project_preview, bool preview);
// Whether the profile starts the Claude agent (its catalogue agent kind).
bool is_claude_profile(std::string_view profile);
// The Worker check of a folder of the working folder (a tab's scope, a
// worker tab): none, or the sentence refusing it, through the check the
// composition installs (reading wrangler configurations is the Cloudflare
// provider's); unset, every Worker folder is refused.
std::optional<std::string> check_worker_folder(const std::filesystem::path& root, std::string_view folder,
                                               std::string_view name);
using WorkerCheck = std::optional<std::string> (*)(const std::filesystem::path& working_folder,
                                                   std::string_view folder, std::string_view name);
void set_worker_check(WorkerCheck check);

// ---- what the floors above add to the open checks

// What a kind's own check sees: who asks, the project, its working folder
// (resolved on first use) and the request in the event's form, which the
// check may complete.
struct KindRequest {
  const OpenContext& cx;
  const std::string& project_id;
  json::Value& spec;
  std::function<Result<std::filesystem::path>()> folder;
};
// None to go on, or the refusal to answer.
using KindCheck = std::function<std::optional<TabAnswer>(KindRequest&)>;
// Puts a kind's check in place of the built-in one, for a module that knows
// the kind better (installed at start).
void set_kind_check(std::string kind, KindCheck check);

// The title of a run tab without one: the script's label, else its id.
std::string run_tab_title(const std::filesystem::path& folder, std::string_view id);

// The artifact id rule; unset, an id must be a plain file name.
using ArtifactIdCheck = Status (*)(std::string_view id);
void set_artifact_id_check(ArtifactIdCheck check);

// The seats a terminal tab may show, from the floor that keeps them: the
// sentence refusing an agent name (none when usable), and the live seat of
// a name (its project and its terminal's id) or none.
struct LiveSeat {
  std::optional<std::string> project;
  std::string terminal_id;
};
struct SeatHooks {
  std::optional<std::string> (*check_name)(std::string_view name) = nullptr;
  std::optional<LiveSeat> (*find_live)(std::string_view name) = nullptr;
};
void set_seat_hooks(SeatHooks hooks);

// The report mirror: a window's report of one workspace, kept under its
// workspaceKey with the project of the path and reportedAt (Unix ms).
// "workspaceKey must be a non-empty text" and the like for a bad report.
TabAnswer record_report(const std::string& project_id, const json::Value& report);
// Whether a new report of a workspace changes what it shows: another active
// tab, or a tab list that differs in length or in a tab's id, title or
// state (an address alone is no change).
struct ReportedWorkspace;
bool workspace_changed(const ReportedWorkspace& before, const ReportedWorkspace& now);
// {workspaces: [...]} of the project, in the order they were first reported.
json::Value reported_workspaces(const std::string& project_id);

}  // namespace rez::tab_bridge
