#pragma once
// The loaded catalogue: one report file per Claude Code session, written by
// the workbench's add-on inside Claude Code, named after the session.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::loaded {

namespace fs = std::filesystem;

struct Window {
  double percent = 0;
  std::optional<std::string> resets_at;  // RFC 3339
  static const json::Record<Window>& json_record();
};

struct RateLimits {
  std::optional<Window> five_hour;
  std::optional<Window> week;
  static const json::Record<RateLimits>& json_record();
};

// How full the session's context window is; each member only when reported.
struct Context {
  std::optional<double> percent;
  std::optional<std::uint64_t> tokens;
  std::optional<std::uint64_t> window;
  static const json::Record<Context>& json_record();
};

// One thing a session loaded, by the name the agent program shows.
struct Entry {
  std::string name;
  std::optional<std::string> source, plugin;
  std::optional<std::uint64_t> tools, tokens;
  static const json::Record<Entry>& json_record();
};

// A session's report of what it loaded; unknown members are skipped, a
// missing list reads as empty.
struct Report {
  std::optional<std::string> at;  // the service's time of the store
  std::optional<std::string> cwd;
  std::optional<std::string> project;
  std::optional<std::string> tab;  // the window tab of the session's terminal
  std::optional<std::string> model;
  std::optional<Context> context;
  std::vector<Entry> skills, agents, mcp, memory, plugins;
  std::optional<std::uint64_t> hooks;
  std::optional<RateLimits> rate_limits;
  std::optional<std::string> account;  // the Claude configuration folder of the session
  static const json::Record<Report>& json_record();
};

// <projects root>/.rez-catalog/loaded
fs::path catalog_loaded_dir(const fs::path& root);

struct ReportFile {
  fs::path path;
  std::int64_t modified_ns = 0;  // since the Unix epoch
};

// The folder's entries whose extension is "json" and whose name does not
// begin with ".", newest first (a stable sort of the folder's order); an
// unreadable folder gives none, an entry whose times cannot be read is left
// out.
std::vector<ReportFile> list_reports(const fs::path& dir);

// One report file read whole; none when it cannot be read or is not a report.
std::optional<Report> read_report(const fs::path& file);

// ---- the store of the reports (blocking file work)

inline constexpr std::size_t kMaxEntries = 2000;
inline constexpr std::size_t kKeptReports = 200;

// 1 to 64 bytes of ASCII letters, digits, '-' and '_'.
bool is_session_id(std::string_view id);
// Checks and cleans the report, stamps it, writes <session>.json whole and
// prunes; {"ok": true, "session", "counts"} or the sentence.
Result<json::Value> write_report(const fs::path& dir, std::string_view session, Report report);
// "no such loaded set: session '{}' has not reported one" when missing.
Result<Report> read_report(const fs::path& dir, std::string_view session);
// The newest kKeptReports stay.
void prune(const fs::path& dir);
json::Value counts(const Report& r);
std::optional<json::Value> session_summary(const fs::path& file);
std::vector<json::Value> list_sessions(const fs::path& dir);

// The folder the catalogue resolved first (set once per process); none
// before the catalogue has first resolved a scope.
void remember_catalog_folder(const fs::path& dir);
std::optional<fs::path> catalog_folder();

}  // namespace rez::loaded
