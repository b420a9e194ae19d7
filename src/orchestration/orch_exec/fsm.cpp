/*
 * Turns one pass's observations into the next watch state and an ordered action list. A pass
 * starts from a copy of the old state, reads old values from `s` and writes new ones to `n`, so
 * untouched fields carry over. The checks run by precedence: ended terminal, ask hold, start-up,
 * dialog, loop, then lifting of old blocks. What remains goes to the idle or the silence check,
 * which may end in a heartbeat.
 */
#include "orchestration/orch_exec/fsm.hpp"

#include <cmath>
#include <limits>

namespace rez::orch_exec::fsm {

std::string minutes_text(std::int64_t ms) {
  // 89,999 ms gives "a minute" and 90,000 ms gives "2 minutes"; zero and negative spans also read
  // "a minute".
  const double m = std::round(static_cast<double>(ms) / 60000.0);
  std::int64_t n = 0;
  if (std::isnan(m)) n = 0;
  else if (m >= 9.2e18) n = std::numeric_limits<std::int64_t>::max();
  else if (m <= -9.2e18) n = std::numeric_limits<std::int64_t>::min();
  else n = static_cast<std::int64_t>(m);
  if (n >= 2) return std::to_string(n) + " minutes";
  return "a minute";
}

std::string_view kind_name(Action::Kind k) {
  switch (k) {
    case Action::Kind::Heartbeat: return "heartbeat";
    case Action::Kind::Block: return "block";
    case Action::Kind::Unblock: return "unblock";
    case Action::Kind::Nudge: return "remind";
    case Action::Kind::SendFirstPrompt: return "sendPrompt";
    case Action::Kind::Mail: return "stallNotice";
    case Action::Kind::Complete: return "complete";
  }
  return "";
}

namespace {

using K = Action::Kind;

struct Pass {
  const State& s;
  const Input& in;
  const Limits& l;
  State n;
  std::vector<Action> out;
  bool fresh = false;
  void push(K k, std::string reason = {}, std::string message = {}) {
    out.push_back(Action{k, std::move(reason), std::move(message)});
  }
  // Goes to the front because an Unblock has to precede a SendFirstPrompt already queued in the
  // same pass.
  void first(K k) { out.insert(out.begin(), Action{k, {}, {}}); }
  void block(std::string reason, std::string message) {
    n.blocked = reason;
    push(K::Block, std::move(reason), std::move(message));
  }

  // Needs fresh activity as well as elapsed time, so a silent seat gets no heartbeat; a
  // `last_heartbeat` of 0 counts as due.
  void heartbeat_check() {
    if (in.hold == Hold::None && fresh && !n.blocked &&
        (s.last_heartbeat == 0 || in.now - s.last_heartbeat >= l.heartbeat_ms)) {
      n.last_heartbeat = in.now;
      push(K::Heartbeat);
    }
  }

  // Idle time runs from the later of the idle start and the last reminder. With the default
  // limits, a seat idle from 0 s is reminded at 120 s and 240 s, then blocked at 840 s.
  void reminder_check() {
    n.idle_since = s.idle_since ? *s.idle_since : in.now;
    if (n.blocked) return heartbeat_check();
    const std::int64_t since = std::max(s.nudged_at.value_or(0), *n.idle_since);
    const std::int64_t idle_for = in.now - since;
    if (s.nudges < l.max_nudges) {
      if (idle_for >= l.ask_after_ms) {
        n.nudges = s.nudges + 1;
        n.nudged_at = in.now;
        push(K::Nudge);
        return;
      }
      return heartbeat_check();
    }
    if (idle_for >= l.stall_after_ms) {
      block("stalled", "stalled: idle for " + minutes_text(idle_for) + " after it was reminded to report");
      return;
    }
    heartbeat_check();
  }

  void silence_check() {
    n.idle_since.reset();
    // A `last_activity` of 0 means none was seen yet, so there is no silence to measure.
    if (!n.blocked && n.last_activity > 0 && in.now - n.last_activity >= l.silent_ms) {
      block("stalled", "stalled: no output for " + minutes_text(in.now - n.last_activity));
      return;
    }
    heartbeat_check();
  }

  void reported_or_remind() {
    if (in.reported) {
      n.idle_since.reset();
      heartbeat_check();
    } else {
      reminder_check();
    }
  }

  void run() {
    const std::int64_t activity = std::max(in.output_at, in.report_at);
    // Must compare with the old state before the merge below, which keeps `last_activity` from
    // moving backwards.
    fresh = activity > s.last_activity;
    n.last_activity = std::max(s.last_activity, activity);
    if (in.screen == Screen::Ended) {
      push(K::Complete, "failure", "the agent's terminal ended without a report");
      return;
    }
    if (in.hold == Hold::Ask) {
      n.idle_since.reset();
      return;
    }
    if (!in.started) {
      if (in.screen == Screen::Dialog) {
        if (!s.blocked) {
          // A block for another reason is lifted first, on fresh activity; the next pass then
          // finds no block and records the dialog.
          block("dialog", "its terminal waits on a dialog before it can start: answer it there");
        } else if (*s.blocked != "dialog" && fresh) {
          n.blocked.reset();
          first(K::Unblock);
        }
        return;
      }
      if (in.screen == Screen::Prompt) push(K::SendFirstPrompt);
      if (s.blocked && (*s.blocked == "dialog" || fresh || in.screen == Screen::Prompt)) {
        n.blocked.reset();
        first(K::Unblock);
      }
      if (in.screen == Screen::Unknown && !n.blocked && n.last_activity > 0 &&
          in.now - n.last_activity >= l.silent_ms)
        block("stalled", "stalled: it never reached its prompt, and has been silent for " +
                             minutes_text(in.now - n.last_activity));
      return;
    }
    if (in.screen == Screen::Dialog) {
      n.idle_since.reset();
      if (s.blocked && *s.blocked == "dialog") return;
      // The old block is released before the new reason is set, so one pass can emit Unblock, then
      // Block.
      if (s.blocked) push(K::Unblock);
      block("dialog", "its terminal waits on a dialog only a person answers: answer it there");
      return;
    }
    const bool looping = in.loop_key && (in.screen == Screen::Working || fresh);
    if (looping) {
      if (s.blocked && *s.blocked == "looping" && s.mailed == in.loop_key) return;
      if (s.blocked) push(K::Unblock);
      block("looping", "stalled: " + in.loop_detail);
      // Mail goes out once per loop key: if the seat pauses and resumes with the same key, it is
      // blocked again without a second Mail.
      if (s.mailed != in.loop_key) push(K::Mail, {}, in.loop_detail);
      n.mailed = in.loop_key;
      return;
    }
    if (!s.blocked) {
      // The hold is not recorded in the state, so only the action is emitted.
      if (in.hold == Hold::Other) push(K::Unblock);
    } else if (*s.blocked == "dialog") {
      n.blocked.reset();
      push(K::Unblock);
    } else if (*s.blocked == "looping") {
      n.blocked.reset();
      if (!in.loop_key) n.mailed.reset();
      push(K::Unblock);
    } else if (*s.blocked == "stalled") {
      // Without a working screen or fresh activity a stall stands, and the pass ends with no
      // action.
      if (in.screen != Screen::Working && !fresh) return;
      n.blocked.reset();
      n.idle_since.reset();
      push(K::Unblock);
    }
    switch (in.screen) {
      case Screen::Prompt: return reported_or_remind();
      case Screen::Working: return silence_check();
      case Screen::Unknown:
        if (!in.idle) return silence_check();
        return reported_or_remind();
      default: return;
    }
  }
};

}  // namespace

Step step(const State& s, const Input& in, const Limits& l) {
  Pass p{s, in, l, s, {}};
  p.run();
  return Step{std::move(p.n), std::move(p.out)};
}

}  // namespace rez::orch_exec::fsm
