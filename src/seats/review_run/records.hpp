#pragma once
// The records of a review run: the run document kept in
// <project>/.rez/review-runs/<id>.json, its slots, dimensions, diff and
// findings, and the two request bodies (a start, a seat's report).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::review_run {

// Ranked in this order; HIGH and CRITICAL block.
enum class Severity : std::uint8_t { Low, Medium, High, Critical };
enum class SlotState : std::uint8_t { Starting, Running, Reported, Died, TimedOut, Failed };
const json::Words<Severity>& json_words(Severity);
const json::Words<SlotState>& json_words(SlotState);
std::string severity_word(Severity s);
std::string slot_state_word(SlotState s);
bool blocks(Severity s);

struct Dimension {
  std::string id, role;
  std::optional<std::string> focus;
  static const json::Record<Dimension>& json_record();
};

// The change under review.
struct Diff {
  std::string base, head;
  std::optional<std::string> worktree;
  std::string cwd;
  std::vector<std::string> paths, files;
  std::string stat, command;
  static const json::Record<Diff>& json_record();
};

// A finding as a reviewer reports it (unknown keys refused).
struct FindingIn {
  Severity severity = Severity::Low;
  std::string title, file;
  std::optional<std::uint32_t> line;
  std::string detail;
  std::optional<std::string> proof;
  double confidence = 0;
  static const json::Record<FindingIn>& json_record();
};

// A verifier's verdict (unknown keys refused).
struct VerdictIn {
  bool is_real = true;
  double confidence = 0;
  std::string reason;
  static const json::Record<VerdictIn>& json_record();
};

// The verdict kept on a blocker: is_real is the effective one.
struct Verified {
  bool is_real = true;
  double confidence = 0;
  std::string reason, seat;
  static const json::Record<Verified>& json_record();
};

// A merged finding of the run.
struct Finding {
  std::string id;
  Severity severity = Severity::Low;
  std::string title, file;
  std::optional<std::uint32_t> line;
  std::string detail;
  std::optional<std::string> proof;
  double confidence = 0;
  std::vector<std::string> dimensions;
  std::string fingerprint;
  bool blocker = false;
  std::optional<Verified> verified;
  static const json::Record<Finding>& json_record();
};

// One seat's place in the run. The key is the slot's own secret: it stays
// in the run file and is never shown to clients.
struct Slot {
  std::string id, kind;
  std::optional<std::string> dimension, focus, finding;
  std::string seat, role;
  SlotState state = SlotState::Starting;
  std::optional<std::string> reason;
  std::vector<FindingIn> findings;
  std::optional<VerdictIn> verdict;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at;
  std::string key;
  bool open() const { return state == SlotState::Starting || state == SlotState::Running; }
  static const json::Record<Slot>& json_record();
};

struct Run {
  std::string id, project, by;
  std::int64_t created_at = 0, deadline = 0;
  std::string state, verdict, why;
  std::optional<std::string> goal, profile;
  std::vector<Dimension> dimensions;
  Diff diff;
  std::vector<Slot> slots;
  std::vector<Finding> findings;
  std::optional<std::int64_t> finished_at;
  std::optional<std::string> grant;
  std::string client;
  static const json::Record<Run>& json_record();
};

// The first slot of that id, or of that finding's id; null when none.
Slot* find_slot(Run& run, std::string_view id);
Finding* find_finding(Run& run, const std::optional<std::string>& id);
const Finding* find_finding(const Run& run, const std::optional<std::string>& id);

// POST /api/projects/:id/review-runs.
struct StartBody {
  std::optional<std::string> base, head, worktree;
  std::vector<std::string> paths;
  std::optional<std::string> goal, profile;
  std::optional<std::vector<Dimension>> dimensions;
  std::optional<std::uint32_t> timeout_min;
  std::optional<std::uint64_t> wait;  // seconds
  static const json::Record<StartBody>& json_record();
};

// POST /api/projects/:id/review-runs/:rid/report: findings and verdict are
// taken as plain values and read one by one, so a bad item is named.
struct ReportBody {
  std::string slot, key;
  std::optional<std::vector<json::Value>> findings;
  std::optional<json::Value> verdict;
  static const json::Record<ReportBody>& json_record();
};

}  // namespace rez::review_run
