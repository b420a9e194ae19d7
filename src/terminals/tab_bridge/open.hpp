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
// person's own window (the actor "ui"), and whether an undelivered event is
// a refusal (the headless service; a window's own control plane is not).
struct OpenContext {
  std::filesystem::path root;
  bool person = false;
  bool headless = true;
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

// The check of a tab's Worker scope: the folder confined below the working
// folder, a directory whose wrangler configuration names that Worker; none,
// or the sentence refusing it. Reading the configuration is the Cloudflare
// provider's: the composition installs it; unset, a scope is refused 501.
using WorkerCheck = std::optional<std::string> (*)(const std::filesystem::path& working_folder,
                                                   std::string_view folder, std::string_view name);
void set_worker_check(WorkerCheck check);

// The report mirror: a window's report of one workspace, kept under its
// workspaceKey with the project of the path and reportedAt (Unix ms).
// "workspaceKey must be a non-empty text" and the like for a bad report.
TabAnswer record_report(const std::string& project_id, const json::Value& report);
// {workspaces: [...]} of the project, in the order they were first reported.
json::Value reported_workspaces(const std::string& project_id);

}  // namespace rez::tab_bridge
