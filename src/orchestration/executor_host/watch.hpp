#pragma once
// The executor host's pure decisions over one job: the watch step that
// turns what a node's seat and its agent's hooks show into one action for
// the hub, the seat name of a node and the brief typed into it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orchestration/executor_host/messages.hpp"
#include "orchestration/executor_jobs/jobs.hpp"

namespace rez::executor_host {

inline constexpr std::int64_t kIdleBlockMs = 600000;
inline constexpr std::int64_t kHeartbeatEveryMs = 30000;
inline constexpr std::uint8_t kNoCode = 255;
// Sweeps in a row that find neither the seat nor hook state before the job
// is given up as ended.
inline constexpr std::uint32_t kGoneSweeps = 12;

struct WatchObservation {
  std::optional<std::string> text;  // the hook-reported prompt
  std::int64_t now = 0;
  std::uint8_t seat_code = kNoCode;  // 0 idle, 1 working, 2 blocked, 3 done, 4 other; 255 no seat
  std::uint8_t hook_code = kNoCode;  // the hook registry's status; 255 none
};

struct WatchNone {};
struct WatchHeartbeat {};
struct WatchBlock {
  std::string reason;
};
struct WatchUnblock {};
struct WatchComplete {
  std::string outcome, summary;
};
using WatchAction = std::variant<WatchNone, WatchHeartbeat, WatchBlock, WatchUnblock, WatchComplete>;

struct WatchStep {
  executor_jobs::JobFsm fsm;
  WatchAction action;
};

std::uint8_t seat_state_code(std::string_view state_name);
WatchStep watch_step(const executor_jobs::JobFsm& fsm, const WatchObservation& obs);

// "wf-", the first 8 characters of the workflow id, "-", the node id, each
// character not an ASCII letter or digit made "-", letters lower-cased, cut
// to 32 bytes.
std::string seat_name_for_node(std::string_view workflow_id, std::string_view node_id);

// The prompt, then the closing instructions naming the workflow, the node
// and the history reference.
std::string node_brief(const DispatchMsg& d, std::string_view history_ref);

}  // namespace rez::executor_host
