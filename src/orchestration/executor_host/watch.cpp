/*
 * Turns one observation of a job into the next watch state and a single action, and builds the
 * texts that name and brief a node's seat. watch_step works on a copy of the state and does no
 * I/O; the caller has to keep the returned fsm, since idle timing, the blocked flag and heartbeat
 * pacing continue from it on the next step.
 */
#include "orchestration/executor_host/watch.hpp"

#include <algorithm>

namespace rez::executor_host {

namespace {

// Elapsed time clamped at zero, so a clock that steps back delays a heartbeat or idle block and
// cannot trigger one.
std::int64_t watch_since(std::int64_t now, std::int64_t then) { return now > then ? now - then : 0; }

// Heartbeat when none was sent within the last 30 s.
WatchAction watch_heartbeat(executor_jobs::JobFsm& fsm, std::int64_t now) {
  // With the last heartbeat at 100000, 129999 yields nothing and 130000 yields the next one.
  if (fsm.last_heartbeat_at && watch_since(now, *fsm.last_heartbeat_at) < kHeartbeatEveryMs) return WatchNone{};
  fsm.last_heartbeat_at = now;
  return WatchHeartbeat{};
}

// The lead byte gives the length of a UTF-8 sequence, so a two-byte letter becomes one '-' and not
// two. The min() keeps a sequence cut off at the end from running past the string.
std::string watch_slug(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += static_cast<char>(c);
    else out += '-';
    i += std::min(len, s.size() - i);
  }
  return out;
}

}  // namespace

// An unknown name maps to 4, which watch_step handles like working.
std::uint8_t seat_state_code(std::string_view name) {
  if (name == "idle") return 0;
  if (name == "working") return 1;
  if (name == "blocked") return 2;
  if (name == "done") return 3;
  return 4;
}

WatchStep watch_step(const executor_jobs::JobFsm& in, const WatchObservation& obs) {
  executor_jobs::JobFsm fsm = in;
  const bool blocked = in.blocked;
  // The order of the tests is the priority: an exited agent wins over a prompt, and a prompt over
  // idleness.
  if (obs.seat_code == 3) {
    fsm.idle_since.reset();
    fsm.blocked = false;
    return {fsm, WatchComplete{"failure", "agent exited without reporting"}};
  }
  if (obs.seat_code == 2 || obs.hook_code == 3) {
    fsm.idle_since.reset();
    fsm.blocked = true;
    // A block is reported only on the change into it; later blocked steps stay silent and send no
    // heartbeat.
    if (blocked) return {fsm, WatchNone{}};
    return {fsm, WatchBlock{obs.text ? *obs.text : std::string("agent needs input")}};
  }
  if (obs.seat_code == 0 || obs.hook_code == 4) {
    // The first idle step starts the clock and later ones keep it: idle since 1000 blocks at
    // 601000. A prompt block resets it, so idling after a prompt first unblocks and then gets a
    // full new period.
    const std::int64_t since = in.idle_since ? *in.idle_since : obs.now;
    fsm.idle_since = since;
    if (watch_since(obs.now, since) >= kIdleBlockMs) {
      fsm.blocked = true;
      if (blocked) return {fsm, WatchNone{}};
      return {fsm, WatchBlock{"agent idle without reporting"}};
    }
    fsm.blocked = false;
    if (blocked) return {fsm, WatchUnblock{}};
    // Must run before the return: the braces copy fsm first, so a nested call would lose the new
    // last_heartbeat_at.
    auto action = watch_heartbeat(fsm, obs.now);
    return {fsm, action};
  }
  fsm.idle_since.reset();
  fsm.blocked = false;
  if (blocked) return {fsm, WatchUnblock{}};
  auto action = watch_heartbeat(fsm, obs.now);
  return {fsm, action};
}

std::string seat_name_for_node(std::string_view workflow_id, std::string_view node_id) {
  std::string wf = watch_slug(workflow_id);
  // Slugs are pure ASCII, so cutting by bytes cannot split a character. "Run_42-alpha" and
  // "Build/Test" give "wf-run-42-a-build-test".
  if (wf.size() > 8) wf.resize(8);
  std::string name = "wf-" + wf + "-" + watch_slug(node_id);
  if (name.size() > 32) name.resize(32);
  return name;
}

std::string node_brief(const DispatchMsg& d, std::string_view history_ref) {
  std::string b = node_prompt(d);
  b += "\n\n---\n";
  b += "When you are completely done with this task, call the `rez_node_complete` MCP tool with workflowId=\"";
  b += d.workflow_id;
  b += "\", nodeId=\"";
  b += d.node_id;
  b += "\", outcome (\"success\" or \"failure\"), a summary, and \xE2\x80\x94 if you have them \xE2\x80\x94 "
       "decisions/artifacts. This is the ONLY way this workflow node is marked complete: finishing your turn or "
       "going idle without calling it leaves the node running, and this host will eventually flag it as stuck "
       "rather than assume you are done.";
  b += "\n\n";
  // The trailer hook takes the ref from MOSSGATE_HISTORY_REF in the agent's environment, so this
  // text holds only if both carry the same value.
  b += "This run's own history ref is `";
  b += history_ref;
  b += "` \xE2\x80\x94 every commit you make in this repo during this task is tagged with it automatically (a "
       "`Mossgate-Ref:` trailer); you do not need to add it yourself.";
  return b;
}

}  // namespace rez::executor_host
