#pragma once
// Starting a seat: the prepared start (name checks, the terminal
// "seat-<name>" with the agent's environment, the registry entry, the exit
// hook) and the start of POST /api/agents around it (the profile's program,
// the working folder, the wait until the agent settles, the first task).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "seats/seats/seat_parallel.hpp"
#include "seats/seats/seats.hpp"
#include "seats/seats/task_link.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::api {
class Context;
template <class R>
class Async;
template <class T>
class Later;
}  // namespace rez::api
namespace rez::http {
struct Response;
}
namespace rez::state {
struct ControlPlaneState;
}
namespace rez::agent_roles {
struct Role;
}

namespace rez::seats {

struct SeatSpawnRequest {
  std::string name;
  std::string agent;
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  std::optional<std::string> project, view, session_id, role, profile;
  std::optional<std::string> worktree;  // the agent worktree's name it works in
  std::map<std::string, std::string> env;
  // The line the terminal shows while the seat waits for its go-ahead (the
  // person's Enter or a release): the seat is held behind it until then.
  std::optional<std::string> go_ahead;
  // The first text of the terminal, before the program's own output.
  std::optional<std::string> banner;
  bool restored = false;
  // The environment carries the AI gateway's variables already (the launch
  // environment's last step); otherwise the start adds them.
  bool gateway_given = false;
  // What the seat's terminal keeps of it (its name is set from `name`).
  std::optional<seat_record::SeatMeta> seat_meta;
  // The id of the agent grant the seat runs under, kept in its entry.
  std::optional<std::string> grant_id;
};

// Opens "seat-<name>" and registers the seat; the sentence why not. Two
// starts of one name never both open a terminal: the live check and the
// registration happen under the name's own lock. A start with a go-ahead
// line is held until the go-ahead comes.
Result<SeatEntry, std::string> spawn_seat(SeatSpawnRequest req);

// The environment an agent gets: REZ_API (the bound port), REZ_API_TOKEN
// (the terminal credential, never the machine token), REZ_PROJECT,
// REZ_AGENT, REZ_VIEW, each when given.
std::map<std::string, std::string> agent_environment(const std::optional<std::string>& project,
                                                     const std::optional<std::string>& agent,
                                                     const std::optional<std::string>& view);

// agent_environment as a job of the blocking pool, awaited without holding
// a thread; an empty map when the job did not finish.
api::Async<std::map<std::string, std::string>> agent_env_job(std::optional<std::string> project,
                                                             std::optional<std::string> agent,
                                                             std::optional<std::string> view);

// The PATH value with `folder` first (':' joins on Linux); the value
// unchanged when the folder cannot be joined.
std::string prepend_to_path(const std::string& folder, const std::string& path_value);

// The files and conversation of a Claude seat, named on its command line.
struct ClaudeSessionFiles {
  std::filesystem::path system_prompt_file;
  std::filesystem::path mcp_config_file;
  std::string session_id;
  bool resume = false;
};
// For the kind "claude" exactly: appends --append-system-prompt-file FILE
// --mcp-config FILE --strict-mcp-config, then --session-id ID (or --resume ID).
void claude_launch_args(const std::string& kind, std::vector<std::string>& args, const ClaudeSessionFiles& files);

// Carrying on an earlier conversation of the agent program; with an id,
// that conversation.
struct ResumeSession {
  std::optional<std::string> id;
};

// The conversation a seat of a project starts in and what its command line
// gains for it: a Claude seat the resumed id (else `new_id()`) with its
// instructions and MCP file; any other kind the resumed conversation's own
// arguments, and the warning that it takes no claude flags. The sentence
// for an id that is not plain text (it would reach the command line).
struct SeatSession {
  std::optional<std::string> id;
  bool resumed = false;
  std::optional<std::string> warning;
};
Result<SeatSession, std::string> seat_session(const std::string& kind, std::vector<std::string>& args,
                                              const std::filesystem::path& instructions_file,
                                              const std::filesystem::path& mcp_config,
                                              const std::optional<ResumeSession>& resume,
                                              const std::function<std::string()>& new_id);

// What a seat named after an orchestration's job (a name that begins
// "orc-") starts with from that job: its arguments, its launch variables
// and its parallel settings. The composition fills the lookup from the
// executor's jobs; unset, no seat has any.
struct OrchestrationSeat {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<SeatParallel> parallel;
};
using OrchestrationLookup = std::optional<OrchestrationSeat> (*)(std::string_view seat);
void set_orchestration_lookup(OrchestrationLookup lookup);
// The job's part for that seat name; none for any other name.
std::optional<OrchestrationSeat> orchestration_seat(std::string_view seat);

// The body of POST /api/agents.
struct StartAgentBody {
  std::string name;
  std::optional<std::string> profile, project_id, role, task, instructions, place, target_pane_id;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<bool> isolate;
  std::optional<std::string> worktree, base, as_agent;
  std::optional<std::vector<std::string>> grant_toolsets;
  std::optional<std::string> tier, loadout, task_id, task_project;
  // Set by the starters of a view's own seat, never read from a body: the
  // view of the project the seat sits in, and an item within that view.
  std::optional<std::string> view, view_item;
  // Set by the system's own starters (restarts, hand-offs); never read from
  // a request body.
  std::optional<ResumeSession> resume_session;
  // The task taskId and taskProject name, once the start has checked them;
  // never read from a body.
  std::optional<SeatTask> task_link;
  // Variables the system's own starter adds to the seat's environment over
  // the agent's usual ones (an orchestration worker's ids, its own grant's
  // token); never read from a body.
  std::map<std::string, std::string> spawn_env;
  // The parallel-work fence the system's own starter chose for a Claude
  // seat (an orchestration node's); none lets the seat's role or loadout
  // choose. Never read from a body.
  std::optional<SeatParallel> parallel;
  static const json::Record<StartAgentBody>& json_record();
};

// The profile a start runs: the given one, trimmed, when it is not blank,
// else the profile of the role it names (none: `role` is null); else the
// sentence that asks for one of the two.
Result<std::string> profile_or_role(const std::optional<std::string>& profile, const agent_roles::Role* role);

// The answer of a start, its members in the order the answer gives them.
struct SeatPaneIds {
  std::string pane_id, terminal_id;
  static const json::Record<SeatPaneIds>& json_record();
};
struct SeatWorktree {
  std::string name, path, branch;
  bool created = false;
  static const json::Record<SeatWorktree>& json_record();
};
struct SeatWorker {
  std::string coordinator, state;
  static const json::Record<SeatWorker>& json_record();
};
struct SeatStartAnswer {
  json::Value agent;
  SeatPaneIds pane;
  std::string name, profile;
  std::optional<std::string> role;  // the role's id, or null
  std::optional<std::string> tier;  // the tier the command carries, when one was asked for
  json::Value loadout;                    // names only, or null
  json::Value parallel;                   // {mode, kind, teamSize, maxAgents, notes}, or null
  std::string kind;
  std::vector<std::string> args;
  std::string cwd, status;
  bool blocked = false;
  std::optional<std::string> session_id, trust;
  json::Value session_start;
  std::optional<SeatWorktree> worktree;
  std::optional<SeatWorker> worker;
  std::optional<std::string> worker_error;
  json::Value materialized, grant, vault;
  bool prompt_sent = false;
  std::optional<std::string> prompt_error, start_error;
  json::Value screen, dialog;
  std::string next;
  static const json::Record<SeatStartAnswer>& json_record();
};

// What the seat's terminal keeps of its start (the terminal's seat member).

// The window's tab for a seat: a background one for a seat that reports to
// a coordinator (its coordinator and the agent it works for, null for
// none), or a hand-off's fresh seat (the tab it opens after, or the project
// whose lead it is). Members left out when absent.
struct SeatTabSpec {
  std::string kind = "terminal", profile = "seat", agent, label;
  bool focus = false, background = true;
  std::optional<std::string> coordinator;
  std::optional<json::Value> for_agent, after, lead_of;
  static const json::Record<SeatTabSpec>& json_record();
};
struct SeatTabOpen {
  std::string project_id;
  std::optional<std::string> worktree;
  SeatTabSpec spec;
  std::string request_id;
  static const json::Record<SeatTabOpen>& json_record();
};

// Who a request comes from, as the seats it starts report to it: the seat
// its x-rez-agent header names, else "lead".
std::string caller_name(const api::Context& cx);

// POST /api/agents.
api::Async<http::Response> start_agent(api::Context& cx, const StartAgentBody& body);

// Who starts a seat outside a request (a hand-off's fresh seat): the
// coordinator its reports go to, the agent grant it narrows from (none: the
// owner's start), and the flag that stops its waits.
// The context text of a seat that sits in a view of a project: given the
// projects root, the project, the view and the item; run on the blocking
// pool. The view's owner provides it.
using ViewContext = std::function<std::string(const std::filesystem::path& root, const std::string& project,
                                              const std::string& view, const std::optional<std::string>& item)>;

struct SeatStarter {
  std::shared_ptr<state::ControlPlaneState> state;
  std::string coordinator;
  std::optional<std::string> grant_id;
  std::shared_ptr<const std::atomic<bool>> gone;
  ViewContext view_context;  // for a start with a view
  // The profile runs as asked: the person's own start from the window, or a
  // seat carrying on one that already runs. Every other start is held to
  // the permission level the person configured for the profile's agent.
  bool profile_as_asked = false;
  // The verified client of the request that asks for it ("ui" for the
  // service's own starts), and whether it came with the terminal credential.
  std::string client = "ui";
  bool by_terminal = false;
  // The caller checks the started seat on its own terms and moves the
  // seat's task to "doing" itself once the seat passes; otherwise the start
  // moves it once the seat has settled without ending.
  bool moves_task_itself = false;
};
// The start of POST /api/agents for that starter: the same checks, launch,
// wait, first task and answer.
api::Async<http::Response> start_seat(SeatStarter who, StartAgentBody body);
// A profile a start that is not the person's asks for, held to the level
// the workspace settings of the root allow for its agent; a profile that
// asks before every action is kept without reading them. Blocking.
Result<std::string> held_for_start(const std::filesystem::path& root, const std::string& profile);

}  // namespace rez::seats
