/*
 * Describes the JSON form of the loaded-set reports and reads them back from a folder. The
 * json_record functions say how a Report and its nested types are keyed, and json::read works from
 * that in read_report. list_reports scans the folder and sorts by modification time, and its
 * newest-first order is what lets callers keep or examine just the front of the list. Failures in
 * both come back as missing results, not as errors.
 */
#include "seats/loaded/loaded.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/json/record.hpp"
#include "base/json_file/json_file.hpp"

namespace rez::loaded {

// Every optional key may be left out, also where the array form ends.
const json::Record<Window>& Window::json_record() {
  // percent is the one key here without a default; resetsAt may be absent.
  static const auto r = json::record<Window>("Window", json::field("percent", &Window::percent),
                                             json::field("resetsAt", &Window::resets_at).defaulted().skip_if_empty());
  return r;
}

const json::Record<RateLimits>& RateLimits::json_record() {
  static const auto r =
      json::record<RateLimits>("RateLimits", json::field("fiveHour", &RateLimits::five_hour).defaulted().skip_if_empty(),
                               json::field("week", &RateLimits::week).defaulted().skip_if_empty());
  return r;
}

const json::Record<Context>& Context::json_record() {
  static const auto r =
      json::record<Context>("Context", json::field("percent", &Context::percent).defaulted().skip_if_empty(),
                            json::field("tokens", &Context::tokens).defaulted().skip_if_empty(),
                            json::field("window", &Context::window).defaulted().skip_if_empty());
  return r;
}

const json::Record<Entry>& Entry::json_record() {
  static const auto r = json::record<Entry>(
      "Entry", json::field("name", &Entry::name), json::field("source", &Entry::source).defaulted().skip_if_empty(),
      json::field("plugin", &Entry::plugin).defaulted().skip_if_empty(),
      json::field("tools", &Entry::tools).defaulted().skip_if_empty(),
      json::field("tokens", &Entry::tokens).defaulted().skip_if_empty());
  return r;
}

const json::Record<Report>& Report::json_record() {
  using T = Report;
  static const auto r = json::record<T>(
      "Report", json::field("at", &T::at).defaulted(), json::field("cwd", &T::cwd).defaulted(),
      json::field("project", &T::project).defaulted(), json::field("tab", &T::tab).defaulted(),
      json::field("model", &T::model).defaulted(), json::field("context", &T::context).defaulted(),
      json::field("skills", &T::skills).defaulted(), json::field("agents", &T::agents).defaulted(),
      json::field("mcp", &T::mcp).defaulted(), json::field("memory", &T::memory).defaulted(),
      json::field("plugins", &T::plugins).defaulted(), json::field("hooks", &T::hooks).defaulted(),
      json::field("rateLimits", &T::rate_limits).defaulted().skip_if_empty(),
      json::field("account", &T::account).defaulted().skip_if_empty());
  return r;
}

fs::path catalog_loaded_dir(const fs::path& root) { return root / ".rez-catalog" / "loaded"; }

std::vector<ReportFile> list_reports(const fs::path& dir) {
  std::vector<ReportFile> out;
  std::error_code ec;
  // One error code serves opening and stepping: a folder that cannot be opened gives no entries,
  // and a failed step ends the scan with what was gathered so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    // The leading dot also marks the files write_report stages, so a half-written report is not
    // listed.
    if (name.starts_with(".") || p.extension() != ".json") continue;
    struct stat st{};
    // A file may vanish between the listing and this call, for instance when another store prunes;
    // it is then passed over.
    if (::stat(p.c_str(), &st) != 0) continue;
    // Seconds and nanoseconds join into one number, so 2 s and 5 ns give 2000000005, and files
    // stored within the same second can still sort apart.
    out.push_back({p, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ReportFile& a, const ReportFile& b) { return a.modified_ns > b.modified_ns; });
  return out;
}

std::optional<Report> read_report(const fs::path& file) {
  auto text = json_file::read_text(file);
  // The outer test is for a failed read, the inner one for a read that gave no text.
  if (!text || !*text) return std::nullopt;
  auto r = json::read<Report>(**text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace rez::loaded

REZ_JSON_RECORD(rez::loaded::Window);
REZ_JSON_RECORD(rez::loaded::RateLimits);
REZ_JSON_RECORD(rez::loaded::Context);
REZ_JSON_RECORD(rez::loaded::Entry);
REZ_JSON_RECORD(rez::loaded::Report);
