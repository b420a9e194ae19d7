#pragma once
// Run checkpoints: a named reading of where a project stands (what each
// declared check last said, the git checkout, the line coverage), kept in
// the project's `.rez/checkpoints/<name>.json` and compared with another;
// and the loop status of the project's live seats.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace re2 {
class RE2;
}

namespace rez::run_checkpoints {

namespace fs = std::filesystem;

struct GitReading {
  std::optional<std::string> head, branch;
  std::optional<std::int64_t> head_time_ms;
  std::uint64_t dirty_files = 0;
  static const json::Record<GitReading>& json_record();
};

struct Counts {
  std::uint64_t passed = 0, failed = 0, skipped = 0;
  bool operator==(const Counts&) const = default;
  static const json::Record<Counts>& json_record();
};

struct CheckReading {
  std::string id;
  std::optional<std::string> kind;
  std::string state;  // green, red, running, notRun
  bool stale = false;
  std::optional<std::string> at;
  std::optional<std::uint64_t> duration_ms;
  std::optional<Counts> counts;
  static const json::Record<CheckReading>& json_record();
};

struct Coverage {
  double lines_pct = 0;
  std::string source;
  std::int64_t at_ms = 0;
  static const json::Record<Coverage>& json_record();
};

struct Reading {
  std::string name;
  std::int64_t at_ms = 0;
  std::optional<std::string> note;
  GitReading git;
  std::vector<CheckReading> checks;
  std::optional<Coverage> coverage;
  static const json::Record<Reading>& json_record();
};

// 1 to 60 bytes of ASCII letters, digits, '-', '_' and '.', not first '.'.
Status check_name(std::string_view name);
Result<fs::path> dir(const fs::path& root, std::string_view project);
Status save(const fs::path& root, std::string_view project, const Reading& r);
// None: there is no such checkpoint.
Result<std::optional<Reading>> load(const fs::path& root, std::string_view project, std::string_view name);
Result<std::vector<Reading>> list(const fs::path& root, std::string_view project);
json::Value compare(const Reading& from, const Reading& to);
// The checks of `to` a comparison weighs, in order: every one that ran, and
// one that has not run only when `from` holds a run of the same id.
std::vector<const CheckReading*> weighed_checks(const std::vector<CheckReading>& from,
                                                const std::vector<CheckReading>& to);

// The readers a reading is made of.
GitReading read_git(const fs::path& repo);
std::vector<CheckReading> read_checks(const json::Value& view, std::optional<std::int64_t> head_time_ms,
                                      const std::optional<std::string>& head);
std::optional<Coverage> read_coverage(const fs::path& repo);
std::int64_t file_mtime_ms(const fs::path& path);
std::optional<Counts> counts_from_tail(const std::vector<std::string>& lines);
// A match group as an unsigned number; 0 when it did not take part, is not
// all digits (after one leading '+') or does not fit.
std::uint64_t capture_number(std::string_view group);

// A fresh reading of the project: its repository, the checks view of the
// project document's process, the coverage files.
Result<Reading> take_reading(const fs::path& root, std::string_view project, const json::Value& meta, std::string name,
                             std::optional<std::string> note);

// ---------------------------------------------------------------- loop status

struct LastCall {
  std::string tool, what;
  std::int64_t ago_ms = 0;
  bool failed = false;
  static const json::Record<LastCall>& json_record();
};

struct SeatStatus {
  std::string seat, agent, state, status, why;
  std::optional<std::string> tool;
  std::optional<std::int64_t> silent_for_ms;
  std::optional<LastCall> last_call;
  std::uint64_t calls = 0;
  static const json::Record<SeatStatus>& json_record();
};

// What a seat's row is decided from: its agent kind, its classified state
// and what it waits on when blocked, its latest hook event (how long ago,
// and the tool of a call still running), and the stall watch's finding.
struct SeatFacts {
  std::string agent, state;
  std::optional<std::string> blocked_by;
  bool hooked = false;
  std::int64_t silent_ms = 0;
  std::optional<std::string> running_tool;
  std::optional<std::string> stall;  // the stall watch's message
};
// The row's status and why, the first rule that applies winning; a seat's
// silence counts only once it is longer than the limit.
std::pair<std::string, std::string> seat_verdict(const SeatFacts& f, std::int64_t limit_ms);
// The rows that are not "ok" first, then by seat name; equal rows keep their order.
void sort_rows(std::vector<SeatStatus>& rows);

// One row per seat of the project, the stuck ones first, then by name.
std::vector<SeatStatus> seat_statuses(std::string_view project, std::int64_t limit_ms);

}  // namespace rez::run_checkpoints
