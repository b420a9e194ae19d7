#pragma once
// The agent action: an automation hands its prompt to an agent, of the
// agent daemon rez-zuzaro (a prompt submitted to a named agent, or one of
// its schedules woken) or seated in a terminal of the automation's project
// under a grant of its own (a tab agent). The start only sets the work
// going; the run is followed by its link until the agent answers or
// reports, for at most four hours. Registered into the automations' action
// registry by the composition.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automations/registry.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "local/zuzaro/zuzaro.hpp"

namespace rez::agent_action {

inline constexpr std::int64_t kReportWithinSecs = 14400;
inline constexpr std::size_t kPromptLimit = 100000;
inline constexpr std::size_t kPromptReserve = 400;

// The action object of kind "agent".
struct AgentSpec {
  std::string kind;
  std::optional<std::string> role;
  std::optional<std::string> profile;
  std::string prompt;
  std::string worktree = "new";
  std::string via = "tab";
  std::optional<std::string> agent;
  std::optional<std::string> schedule;
  static const json::Record<AgentSpec>& json_record();
};

// "au-" and the first 8 hex digits of the text's SHA-256.
std::string short_id(std::string_view text);
// "aur-" and the id without its "au-".
std::string run_agent_name(std::string_view id);

// The daemon's one call (zuzaro::rpc).
using Rpc = std::function<Result<json::Value, zuzaro::RpcFailure>(std::string_view op, const json::Value& args,
                                                                  const std::optional<std::string>& key)>;

// A tab agent's seat, as the seats above this floor keep them.
struct LaunchRequest {
  std::string seat, project, prompt, grant_id;
  std::optional<std::string> role, profile;
  bool worktree = true;
};
struct Launched {
  std::string pane;
  std::optional<std::string> worktree;
};
struct LaunchFailure {
  bool failed = true;  // false: the run could not be made here (unavailable)
  std::string sentence;
};
struct SeatState {
  enum class Kind : std::uint8_t { Working, Dialog, Asked, Reported, Ended } kind = Kind::Working;
  std::string text;  // the dialog, the question, the report or why it ended
  bool success = false;
  std::vector<std::string> files;
  std::optional<std::string> work;
};
struct SeatService {
  std::function<Result<Launched, LaunchFailure>(const LaunchRequest&)> launch;
  std::function<SeatState(std::string_view seat, std::optional<std::string_view> project)> state;
  std::function<void(std::string_view seat)> stop;
};

// The agent grants: a run agent's grant made and revoked.
struct Grants {
  std::function<Result<std::string>(std::string_view agent, std::string_view project, std::string_view origin)> mint;
  std::function<void(std::string_view agent)> revoke_live;
};

struct Setup {
  Rpc rpc;
  SeatService seats;
  Grants grants;
  std::function<std::int64_t()> now_ms;
};

std::shared_ptr<automations::AutomationAction> make_action(Setup setup);
void register_action(Setup setup);
// The daemon's own call and the clock, for a setup the composition fills.
Setup daemon_setup();

}  // namespace rez::agent_action
