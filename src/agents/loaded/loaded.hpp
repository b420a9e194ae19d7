#pragma once
// The loaded catalogue: one report file per Claude Code session, written by
// the workbench's add-on inside Claude Code, named after the session.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"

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
  std::optional<std::int64_t> tokens;
  std::optional<std::int64_t> window;
  static const json::Record<Context>& json_record();
};

// The members of a report the service reads; the others are skipped.
struct Report {
  std::optional<std::string> at;
  std::optional<std::string> account;  // the Claude configuration folder of the session
  std::optional<std::string> tab;      // the window tab of the session's terminal
  std::optional<Context> context;
  std::optional<RateLimits> rate_limits;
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

}  // namespace rez::loaded
