// The store of the sessions' loaded-set reports: checks and cleaning, the
// whole-file write, pruning to the newest reports, counts and summaries.
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "seats/loaded/loaded.hpp"
#include "base/filesys/leftovers.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"

namespace rez::loaded {

namespace {

constexpr std::size_t kKeptChars = 300;
constexpr std::uint64_t kMaxReportBytes = 64u << 20;

bool control_char_store(char32_t c) { return c <= 0x1F || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

// Drops control characters, puts the replacement character for bytes that do not decode, and stops
// after kKeptChars kept characters, counted as characters and not bytes; "u\x01ser" becomes "user"
// with 4 kept.
std::string clean_store(std::string_view s) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < s.size() && kept < kKeptChars;) {
    auto d = text::decode_step(s.substr(i));
    // A step of at least one byte keeps the loop moving even if decoding reports a length of zero.
    const std::size_t len = d.len ? d.len : 1;
    if (!control_char_store(d.cp)) {
      if (d.valid)
        out.append(s.substr(i, len));
      else
        text::append_utf8(out, text::kReplacement);
      ++kept;
    }
    i += len;
  }
  return out;
}

void clean_opt_store(std::optional<std::string>& v) {
  if (v) v = clean_store(*v);
}

// Tests against the distance to the maximum first, since the sum itself would wrap; the result
// sticks at the largest value.
std::uint64_t add_sat_store(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

json::Value opt_text_store(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

std::mutex& folder_mutex_store() {
  static std::mutex m;
  return m;
}
std::optional<fs::path>& folder_store() {
  static std::optional<fs::path> f;
  return f;
}

}  // namespace

bool is_session_id(std::string_view id) {
  // The id becomes a file name, and without '/' or '.' it stays a single name inside the folder.
  // The ranges are spelled out, so the locale plays no part.
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

json::Value counts(const Report& r) {
  std::uint64_t tools = 0;
  for (const auto& e : r.mcp)
    if (e.tools) tools = add_sat_store(tools, *e.tools);
  json::Object o;
  o.push_back("skills", r.skills.size());
  o.push_back("agents", r.agents.size());
  o.push_back("mcp", r.mcp.size());
  o.push_back("mcpTools", tools);
  o.push_back("memory", r.memory.size());
  o.push_back("plugins", r.plugins.size());
  o.push_back("hooks", r.hooks ? json::Value(*r.hooks) : json::Value(nullptr));
  return json::Value(std::move(o));
}

// Checks and cleaning come before the folder is touched, so a refused report leaves the session's
// earlier file as it was. The report is taken by value because it is cleaned in place, and the
// counts returned are those after cleaning.
Result<json::Value> write_report(const fs::path& dir, std::string_view session, Report r) {
  if (!is_session_id(session)) return fail("'" + std::string(session) + "' is not a session id");
  for (auto* list : {&r.skills, &r.agents, &r.mcp, &r.memory, &r.plugins}) {
    if (list->size() > kMaxEntries) return fail("at most " + std::to_string(kMaxEntries) + " entries per group");
    for (auto& e : *list) {
      e.name = clean_store(e.name);
      clean_opt_store(e.source);
      clean_opt_store(e.plugin);
    }
    // Runs after the cleaning, which can empty a name made of control characters. The size limit
    // above has already counted such entries.
    std::erase_if(*list, [](const Entry& e) { return e.name.empty(); });
  }
  for (auto* v : {&r.cwd, &r.project, &r.tab, &r.model, &r.account}) clean_opt_store(*v);
  if (r.rate_limits)
    for (auto* w : {&r.rate_limits->five_hour, &r.rate_limits->week}) {
      if (!*w) continue;
      // std::clamp would pass a NaN through, and JSON has no form for NaN or infinity.
      if (!std::isfinite((*w)->percent)) return fail(std::string("a rate-limit percent must be a number"));
      (*w)->percent = std::clamp((*w)->percent, 0.0, 100.0);
      clean_opt_store((*w)->resets_at);
    }
  r.at = time::now_rfc3339();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(dir.string() + ": " + ec.message());
  // The process id and this counter keep staged names apart between writers in several processes
  // and threads.
  static std::atomic<std::uint64_t> next{0};
  (void)filesys::remove_leftovers_once(dir);  // what killed writers left staged
  const fs::path tmp = dir / ("." + std::string(session) + "." + std::to_string(::getpid()) + "." +
                              std::to_string(next.fetch_add(1)) + ".tmp");
  const fs::path target = dir / (std::string(session) + ".json");
  auto staged = paths::replace_via(tmp, target, json::to_json(r), 0644);
  if (!staged) {
    const std::string why = std::generic_category().message(staged.error().error);
    // The message names the file whose step failed: the target for the replacing, the staged file
    // for the other steps.
    if (staged.error().step == filesys::ReplaceError::Step::Replace) return fail(target.string() + ": " + why);
    return fail(tmp.string() + ": " + why);
  }
  prune(dir);
  json::Object o;
  o.push_back("ok", true);
  o.push_back("session", std::string(session));
  o.push_back("counts", counts(r));
  return json::Value(std::move(o));
}

Result<Report> read_report(const fs::path& dir, std::string_view session) {
  if (!is_session_id(session)) return fail("'" + std::string(session) + "' is not a session id");
  const fs::path file = dir / (std::string(session) + ".json");
  auto bytes = filesys::read_regular(file, kMaxReportBytes, true);
  // Whatever kept the bytes from being read, the caller gets this one sentence; a file that reads
  // but does not parse gets its own.
  if (!bytes.bytes) return fail("no such loaded set: session '" + std::string(session) + "' has not reported one");
  auto r = json::read<Report>(*bytes.bytes);
  if (!r) return fail(file.string() + ": " + r.error().text());
  return std::move(*r);
}

void prune(const fs::path& dir) {
  const auto files = list_reports(dir);
  std::error_code ec;
  // The list is newest first, so of 206 files those at 200 to 205 go. An error is not acted on,
  // and the loop goes on to the next file.
  for (std::size_t i = kKeptReports; i < files.size(); ++i) fs::remove(files[i].path, ec);
}

std::optional<json::Value> session_summary(const fs::path& file) {
  auto r = read_report(file);
  if (!r) return std::nullopt;
  json::Object o;
  // The file name carries the session: s-1.json gives "s-1".
  o.push_back("session", file.stem().string());
  o.push_back("at", opt_text_store(r->at));
  o.push_back("project", opt_text_store(r->project));
  o.push_back("tab", opt_text_store(r->tab));
  o.push_back("cwd", opt_text_store(r->cwd));
  o.push_back("model", opt_text_store(r->model));
  o.push_back("context", r->context ? json::to_value(*r->context) : json::Value(nullptr));
  o.push_back("counts", counts(*r));
  return json::Value(std::move(o));
}

std::vector<json::Value> list_sessions(const fs::path& dir) {
  std::vector<json::Value> out;
  // A listed file that is no readable report is left out, so the result can be shorter than the
  // listing.
  for (const auto& f : list_reports(dir))
    if (auto s = session_summary(f.path)) out.push_back(std::move(*s));
  return out;
}

void remember_catalog_folder(const fs::path& dir) {
  std::lock_guard lk(folder_mutex_store());
  // The first folder stays; later calls change nothing.
  if (!folder_store()) folder_store() = dir;
}

std::optional<fs::path> catalog_folder() {
  std::lock_guard lk(folder_mutex_store());
  return folder_store();
}

}  // namespace rez::loaded
