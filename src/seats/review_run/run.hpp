#pragma once
// A review run's life: where its file is, how it is made, read, listed and
// saved, the phase step that carries it from reviewing through verifying to
// done, the slot bookkeeping, the reports, and the merge of the reviewers'
// findings. Every error is a sentence; every read-modify-write of a run file
// is taken under one process-wide lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.hpp"
#include "seats/review_run/records.hpp"

namespace rez::review_run {

namespace fs = std::filesystem;

// Every refusal and failure is a sentence (Error::message).
template <class T>
using Said = Result<T>;

inline constexpr std::size_t kMaxDimensions = 6;
inline constexpr std::size_t kMaxVerified = 12;  // the most blockers a run verifies
inline constexpr std::size_t kMaxMerged = 60;
inline constexpr std::size_t kMaxReportFindings = 40;
inline constexpr double kRefuteConfidence = 0.8;

// The six read-only reviewing roles, in the order the refusal names them.
const std::vector<std::string>& reviewing_roles();

// ---- the store
// <root>/<project>/.rez/review-runs, after the project id rule.
Said<fs::path> runs_dir(const fs::path& root, std::string_view project);
// "'<id>' is not a review run id", the folder's error, "project <p> has no
// review run <id>", "review run <id> cannot be read: <message>".
Said<Run> load(const fs::path& root, std::string_view project, std::string_view id);
// The run written whole (two-space indent) over its file.
Said<void> save(const fs::path& root, const Run& run);
// A new run's file, made only where no file is: a taken id gets a fresh one
// (the run's seats renamed with it) and the write is tried again.
Said<Run> create(const fs::path& root, Run run, const std::function<std::string()>& fresh_id);
// Every readable run of the project, newest first.
std::vector<Run> list(const fs::path& root, std::string_view project);

// The run's pretty file text.
std::string file_text(const Run& run);
// "rv" and 8 lowercase hex digits.
std::string fresh_run_id();
// Renames the run and its seats to the id.
void rename_run(Run& run, const std::string& id);

// The id of the project's run whose slot `seat` holds ("<run>-r<n>" or
// "<run>-v<n>"), when there is one: such a seat never comes back after a
// restart, its driver ends its slot instead.
std::optional<std::string> run_of_seat(const fs::path& root, std::string_view project, std::string_view seat);

// ---- making a run
Said<Run> new_run(std::string_view project, std::string_view by, const StartBody& body, Diff diff, std::int64_t now);
std::vector<Slot> reviewer_slots(const std::vector<Dimension>& dimensions, std::string_view run_id, std::int64_t now);

// ---- the phase step
struct Outcome {
  std::string verdict, why;
};
std::optional<Outcome> outcome(const Run& run);
std::string slot_failure_text(const Slot& slot);
// The failure text of every slot of that kind that did not report.
std::vector<std::string> run_lines(const std::vector<Slot>& slots, std::string_view kind);
// The step taken on the run as it is (no file); whether it became done.
Said<bool> step(Run& run, std::int64_t now);
// load, step, save under the review lock.
Said<std::pair<bool, Run>> advance(const fs::path& root, std::string_view project, std::string_view id,
                                   std::int64_t now);

// ---- slot bookkeeping, each under the review lock
Said<Run> mark_started(const fs::path& root, std::string_view project, std::string_view id, std::string_view slot,
                       const Said<void>& started, std::int64_t now);
struct SlotEnd {
  std::string slot;
  SlotState state = SlotState::Died;
  std::string reason;
};
Said<Run> end_slots(const fs::path& root, std::string_view project, std::string_view id,
                    const std::vector<SlotEnd>& ends, std::int64_t now);

// ---- reports
std::optional<std::string> check_findings(const std::vector<FindingIn>& findings);
std::optional<std::string> check_verdict(const VerdictIn& verdict);
Verified verified_from(const VerdictIn& verdict, std::string_view seat);
// The body's findings and verdict read as records; the sentence of the
// first that does not fit.
struct ReadReport {
  std::optional<std::vector<FindingIn>> findings;
  std::optional<VerdictIn> verdict;
};
Said<ReadReport> read_report(const ReportBody& body);
// The report applied to the run as it is (no file).
Said<void> accept_report(Run& run, std::string_view caller, std::string_view slot, std::string_view key,
                         const ReadReport& report, std::int64_t now);
// load, accept, save under the review lock.
Said<Run> apply_report(const fs::path& root, std::string_view project, std::string_view id, std::string_view caller,
                       std::string_view slot, std::string_view key, const ReadReport& report, std::int64_t now);

// ---- the merge
std::string normalize_path(std::string_view path);
// The pieces between the characters that are not ASCII letters or digits,
// of at least 2 bytes and not a stop word (compared byte for byte).
std::vector<std::string> keywords(std::string_view text);
// The keywords of the title with its ASCII capitals lowered, distinct and sorted.
std::set<std::string> title_words(std::string_view title);
std::string fingerprint(const Finding& f);
struct Reported {
  std::string dimension;
  std::vector<FindingIn> findings;
};
std::vector<Finding> merge_findings(const std::vector<Reported>& reports);

// ---- answers: the run without keys, grant and client, with its counts
std::size_t blocker_count(const Run& run);
std::size_t verified_blocker_count(const Run& run);
json::Value detail_json(const Run& run);
json::Value summary_json(const Run& run);

}  // namespace rez::review_run
