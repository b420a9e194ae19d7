#pragma once
// The production audit's report: sections of one-sentence lines, each with
// a status, judged from the checkout alone. The probes only read: git's
// output (30 s each, nothing on a failure) and files in the checkout.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"

namespace rez::ship_audit {

enum class LineStatus : std::uint8_t { pass, warn, block, unknown };
const json::Words<LineStatus>& json_words(LineStatus);

struct AuditLine {
  LineStatus status = LineStatus::pass;
  std::string text;
  static const json::Record<AuditLine>& json_record();
};

struct AuditSection {
  std::string id;
  std::string title;
  LineStatus status = LineStatus::pass;
  std::vector<AuditLine> lines;
  static const json::Record<AuditSection>& json_record();
};

// One page measurement, as stored and as a canary run's `perf`/`baseline`.
struct Timings {
  std::string at;
  std::string url;
  std::uint64_t ttfbMs = 0;
  std::uint64_t loadMs = 0;
  std::optional<std::uint64_t> lcpMs;
  static const json::Record<Timings>& json_record();
};

// One declared check as the audit names it.
struct CheckEntry {
  std::string id;
  std::string state;
  static const json::Record<CheckEntry>& json_record();
};
CheckEntry check_entry(std::string_view id, std::string_view state);

// A section from its lines; its status comes from them: block, else warn,
// else unknown, else pass (also without lines).
AuditSection section(std::string id, std::string title, std::vector<AuditLine> lines);

// git in `repo` under the 30-second limit: the standard output with trailing
// white space removed when git exits 0, else nothing.
std::optional<std::string> git_stdout(const std::filesystem::path& repo, const std::vector<std::string>& args);

// What git says of the working tree.
struct RepoFacts {
  bool status_failed = true;
  std::size_t uncommitted = 0;
  std::optional<std::string> branch;  // "HEAD" when detached
  std::optional<std::string> head;
  std::optional<std::int64_t> last_commit_at;  // Unix seconds
};
RepoFacts repo_facts(const std::filesystem::path& repo);

// Whether a given base is a value git reads as one and names a commit:
// "'<base>' looks like a flag, not a value — refused", "`<base>` is not a
// commit or tag of this repository".
Result<std::string> check_base(const std::filesystem::path& repo, std::string_view base);
// The given base, else the newest tag, else none.
std::optional<std::string> resolve_base(const std::filesystem::path& repo, const std::optional<std::string>& base);

AuditSection git_state_section(const std::filesystem::path& repo, const RepoFacts& facts);

// One declared check as the checks section weighs it: its latest run's
// state (green, red, running, notRun) and, for a green run, whether it
// stands for another commit or worktree.
struct CheckState {
  std::string id;
  bool required = false;
  std::string state;
  bool stale = false;
};
// The latest run of a check against HEAD: a run that names its commit is
// stale on any other; one that does not is stale when it started before the
// last commit; a run in another worktree is stale.
struct RunFacts {
  bool running = false;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> head;
  std::string started_at;
  bool other_worktree = false;
};
CheckState check_state(std::string id, bool required, const std::optional<RunFacts>& run, const RepoFacts& facts);
AuditSection checks_section(const std::vector<CheckState>& checks);

bool is_migration_file(std::string_view path);
bool names_down_migration(std::string_view text);

AuditSection migrations_section(const std::filesystem::path& repo, const std::optional<std::string>& base);
AuditSection rollback_section(const std::filesystem::path& repo, const std::optional<std::string>& base);
AuditSection observability_section(const std::filesystem::path& repo);
AuditSection auth_section(const std::filesystem::path& repo, const std::optional<std::string>& base);

// The page-timing limits of a canary.
struct PerfLimits {
  std::optional<std::uint64_t> lcp_ms, load_ms, ttfb_ms, regression_pct;
};
// Zero, one or two lines for one timing: over its limit, or more than the
// allowed share over the last good run (50% as a warning when no share is
// set, the set share as a block); a missing value with a limit is unknown.
void judge_metric(std::vector<AuditLine>& lines, const PerfLimits& limits, std::string_view name,
                  std::optional<std::uint64_t> value, std::optional<std::uint64_t> limit,
                  std::optional<std::uint64_t> last_good);

// A deploy time: trimmed, ending in "Z" or "+00:00", an RFC 3339 UTC time,
// as Unix milliseconds.
std::optional<std::int64_t> parse_since(std::string_view text);

struct ServiceProbe {
  std::string id;
  std::string state;  // managed-running, managed-stopped, unmanaged, absent
  std::string detail;
};
struct CanaryJudgement {
  std::string verdict;  // within, breached, unknown
  std::vector<AuditLine> lines;
};
CanaryJudgement judge_canary(const PerfLimits& limits, const std::optional<Timings>& timings,
                             std::optional<std::int64_t> since, const std::vector<ServiceProbe>& probes,
                             const std::optional<Timings>& baseline);

}  // namespace rez::ship_audit
