/*
 * Gathers how much of their five-hour and weekly limits the agent accounts have used, from files
 * already on disk. read_agent_usage runs claude_accounts over the loaded reports and then
 * codex_account over the newest session logs; both append to one vector, so Claude rows come
 * before the Codex row. Both build their windows through usage_window with the same now_ms, so the
 * rows are judged at one moment. A source that cannot be read or holds no window is skipped
 * without an error.
 */
#include "panels/sysbar/agent_usage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "files/tail_scan/tail_scan.hpp"
#include "seats/loaded/loaded.hpp"
#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "seats/codex_sessions/codex_sessions.hpp"
#include "panels/sysbar/readings.hpp"

namespace rez::sysbar {

const json::Record<UsageWindow>& UsageWindow::json_record() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; the two records below work the same way.
  static const auto r = json::record<UsageWindow>("UsageWindow", json::field("percent", &UsageWindow::percent),
                                                  json::field("resetsAt", &UsageWindow::resets_at).skip_if_empty(),
                                                  json::field("resetSince", &UsageWindow::reset_since));
  return r;
}

const json::Record<AccountUsage>& AccountUsage::json_record() {
  static const auto r = json::record<AccountUsage>(
      "AccountUsage", json::field("agent", &AccountUsage::agent), json::field("account", &AccountUsage::account),
      json::field("fiveHour", &AccountUsage::five_hour).skip_if_empty(),
      json::field("week", &AccountUsage::week).skip_if_empty(), json::field("at", &AccountUsage::at),
      json::field("source", &AccountUsage::source));
  return r;
}

const json::Record<AgentUsageReply>& AgentUsageReply::json_record() {
  static const auto r =
      json::record<AgentUsageReply>("AgentUsageReply", json::field("accounts", &AgentUsageReply::accounts),
                                    json::field("error", &AgentUsageReply::error).skip_if_empty());
  return r;
}

namespace {

// Nanoseconds count forward from secs, so dropping their remainder rounds down before 1970 too:
// secs -1 with 999 ms gives -1.
std::int64_t instant_ms(const time::Instant& t) { return t.secs * 1000 + static_cast<std::int64_t>(t.nanos / 1'000'000); }

// Floor of a millisecond time in seconds.
std::int64_t secs_of(std::int64_t ms) { return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); }

std::optional<std::int64_t> strict_int(const json::Value* v) {
  std::int64_t out = 0;
  if (!v || !v->is_integer() || !v->get_i64(out)) return std::nullopt;
  return out;
}

}  // namespace

UsageWindow usage_window(double percent, std::optional<std::string> resets_at, std::int64_t now_ms) {
  UsageWindow w;
  w.percent = round1(std::clamp(percent, 0.0, 100.0));
  // NaN is neither below 0 nor above 100, so the clamp does not settle it; it is shown as 0.
  if (std::isnan(percent)) w.percent = 0;
  if (resets_at) {
    auto t = time::parse_timestamp(*resets_at);
    // A reset exactly at now_ms counts as past. Text that does not parse gives false here but is
    // still passed on in resets_at.
    w.reset_since = t && instant_ms(*t) <= now_ms;
  }
  w.resets_at = std::move(resets_at);
  return w;
}

// Gives nullopt when neither slot holds a usable percentage, which windows_of_log reports to its
// scan as no result. base_ms is the moment relative resets count from, now_ms the moment resets
// are judged against.
std::optional<CodexWindows> codex_windows(const json::Value& payload, std::int64_t base_ms, std::int64_t now_ms) {
  const json::Value* limits = payload.find("rate_limits");
  if (!limits || !limits->is_object()) return std::nullopt;
  CodexWindows out;
  for (const char* slot : {"primary", "secondary"}) {
    const json::Value* e = limits->find(slot);
    double used = 0;
    if (!e || !e->is_object()) continue;
    const json::Value* u = e->find("used_percent");
    if (!u || !u->is_number() || !u->get_f64(used)) continue;

    std::optional<std::string> reset;
    // An absolute reset time wins if it is in the range the time code can write; otherwise the
    // relative one is tried.
    if (auto at = strict_int(e->find("resets_at")); at && *at >= time::kMinSecs && *at <= time::kMaxSecs) {
      reset = time::rfc3339_from_secs(*at);
    } else if (auto in = strict_int(e->find("resets_in_seconds"))) {
      std::int64_t sum = 0;
      // With base_ms 1700000000500 and 600 seconds the reset is 1700000600. An overflowing sum
      // leaves the window without a reset time.
      if (!__builtin_add_overflow(secs_of(base_ms), *in, &sum)) reset = time::rfc3339_from_secs(sum);
    }
    // The slot name only supplies a default length; a primary slot that states 10080 minutes is
    // filed as the week.
    const std::int64_t minutes =
        strict_int(e->find("window_minutes")).value_or(std::string_view(slot) == "primary" ? 300 : 10080);
    auto window = usage_window(used, std::move(reset), now_ms);
    auto& target = minutes > 360 ? out.week : out.five_hour;
    // Primary is read first, so it keeps the place when both slots fall on the same side of 360
    // minutes.
    if (!target) target = std::move(window);
  }
  if (!out.five_hour && !out.week) return std::nullopt;
  return out;
}

// Folding case and slashes serves the comparison only; the remainder is cut from the original path
// and keeps its spelling. With home "/home/me/", "/Home/Me/.Codex" becomes "~/.Codex".
std::string home_relative(std::string_view path, std::string_view home) {
  auto fold = [](std::string_view s) {
    std::string o(s);
    for (auto& c : o) {
      if (c == '\\') c = '/';
      else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return o;
  };
  std::string_view h = home;
  while (!h.empty() && (h.back() == '/' || h.back() == '\\')) h.remove_suffix(1);
  const std::string nh = fold(h);
  // A home of "/" is trimmed to nothing and would match every path, so the path is returned whole.
  if (nh.empty()) return std::string(path);
  // fold changes bytes one for one, so the length of the folded home is also a valid cut in the
  // unfolded path.
  if (path.size() < nh.size() || fold(path.substr(0, nh.size())) != nh) return std::string(path);
  std::string_view rest = path.substr(nh.size());
  // The match must end at a separator: with home "/home/me", "/home/me2" leaves "2" and stays
  // unchanged.
  if (!rest.empty() && rest[0] != '/' && rest[0] != '\\') return std::string(path);
  return "~" + std::string(rest);
}

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::size_t kTail = 524'288;

void claude_accounts(const UsageSources& from, std::vector<AccountUsage>& out) {
  const std::int64_t cutoff_ns = (from.now_ms - 8 * kDayMs) * 1'000'000;
  for (const auto& file : loaded::list_reports(loaded::catalog_loaded_dir(from.projects_root))) {
    // Stopping here relies on list_reports giving the newest first; in another order, recent
    // reports after an old one would be lost.
    if (file.modified_ns < cutoff_ns) break;
    auto report = loaded::read_report(file.path);
    if (!report || !report->rate_limits) continue;
    const auto& limits = *report->rate_limits;
    // Checked before the account is claimed, so a newer report without windows does not hide an
    // older one that has them.
    if (!limits.five_hour && !limits.week) continue;
    std::string account = report->account && !report->account->empty() ? *report->account : "~/.claude";
    account = home_relative(account, from.home);
    // The first report seen for an account wins. The comparison comes after shortening, so
    // "/home/me/.claude" and a report with no account share one row.
    if (std::any_of(out.begin(), out.end(), [&](const AccountUsage& a) { return a.account == account; })) continue;
    AccountUsage a;
    a.agent = "claude";
    a.account = std::move(account);
    if (limits.five_hour) a.five_hour = usage_window(limits.five_hour->percent, limits.five_hour->resets_at, from.now_ms);
    if (limits.week) a.week = usage_window(limits.week->percent, limits.week->resets_at, from.now_ms);
    a.at = report->at;
    const std::string session = file.path.stem().string();
    a.source = "Claude Code session " + std::string(text::truncate_chars(session, 8));
    out.push_back(std::move(a));
  }
}

// A folder's entries, sorted by name descending; none when it cannot be read.
std::vector<fs::path> entries_descending(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A missing folder, or a plain file where a folder is expected, sets ec and yields no entries.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.filename() > b.filename(); });
  return out;
}

struct LogFile {
  fs::path path;
  std::int64_t modified_ns = 0;
};

// Walks year, month and day folders by descending name, then ranks the logs found by modification
// time.
std::vector<LogFile> newest_logs(const fs::path& sessions) {
  std::vector<LogFile> taken;
  for (const auto& year : entries_descending(sessions)) {
    for (const auto& month : entries_descending(year)) {
      for (const auto& day : entries_descending(month)) {
        std::error_code ec;
        for (fs::directory_iterator it(day, ec), end; !ec && it != end; it.increment(ec)) {
          const fs::path& p = it->path();
          if (p.extension() != ".jsonl") continue;
          struct stat st{};
          if (::stat(p.c_str(), &st) != 0) continue;
          taken.push_back({p, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec});
        }
        // Tested only after a whole day, because entries within a folder come in no set order.
        // Days of 20 and 15 logs give 35 and end the walk.
        if (taken.size() > 31) goto done;
      }
    }
  }
done:
  std::stable_sort(taken.begin(), taken.end(),
                   [](const LogFile& a, const LogFile& b) { return a.modified_ns > b.modified_ns; });
  if (taken.size() > 8) taken.resize(8);
  return taken;
}

// The last 512 KiB of a file as text, invalid UTF-8 replaced.
std::optional<std::string> tail_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::int64_t>(in.tellg());
  if (size < 0) return std::nullopt;
  // The cut can fall inside a line or a UTF-8 character, so the first line of the text may be
  // broken.
  const std::int64_t from = size > static_cast<std::int64_t>(kTail) ? size - static_cast<std::int64_t>(kTail) : 0;
  in.seekg(from);
  std::string bytes(static_cast<std::size_t>(size - from), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The file may shrink between measuring and reading; only the bytes that arrived are kept.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return text::lossy_utf8(bytes);
}

std::optional<CodexWindows> windows_of_log(const std::string& text, std::int64_t modified_ms, std::int64_t now_ms) {
  std::optional<CodexWindows> out;
  // Rounded down so that the nanoseconds below are never negative: -1500 ms becomes -2 seconds and
  // 500000000 nanoseconds.
  const std::int64_t fallback_secs = modified_ms >= 0 ? modified_ms / 1000 : -((-modified_ms + 999) / 1000);
  const time::Instant fallback{fallback_secs,
                               static_cast<std::uint32_t>((modified_ms - fallback_secs * 1000) * 1'000'000)};
  tail_scan::codex_rate_limits(text, fallback, [&](const json::Value& payload, time::Instant at) {
    // Each call replaces out, and the returned flag tells the scan whether this payload gave a
    // window. The payload's own time is the base for its relative reset.
    out = codex_windows(payload, instant_ms(at), now_ms);
    return out.has_value();
  });
  return out;
}

// Adds at most one row, from the first of the newest logs that yields a window.
void codex_account(const UsageSources& from, std::vector<AccountUsage>& out) {
  for (const auto& log : newest_logs(from.codex_sessions)) {
    auto text = tail_text(log.path);
    if (!text) continue;
    const std::int64_t secs = log.modified_ns >= 0 ? log.modified_ns / 1'000'000'000
                                                   : -((-log.modified_ns + 999'999'999) / 1'000'000'000);
    // Keeps the modification time within what rfc3339_from_secs is given for the row's time below.
    if (secs < time::kMinSecs || secs > time::kMaxSecs) continue;
    const std::int64_t modified_ms = log.modified_ns / 1'000'000;
    auto windows = windows_of_log(*text, modified_ms, from.now_ms);
    if (!windows) continue;
    AccountUsage a;
    a.agent = "codex";
    const fs::path parent = from.codex_sessions.parent_path();
    // The account is the folder holding the sessions folder: "/home/me/.codex/sessions" gives
    // "~/.codex".
    a.account = parent.empty() ? "~/.codex" : home_relative(parent.string(), from.home);
    a.five_hour = std::move(windows->five_hour);
    a.week = std::move(windows->week);
    a.at = time::rfc3339_from_secs(secs);
    a.source = "Codex's newest session";
    out.push_back(std::move(a));
    return;
  }
}

}  // namespace

std::vector<AccountUsage> read_agent_usage(const UsageSources& from) {
  std::vector<AccountUsage> out;
  claude_accounts(from, out);
  codex_account(from, out);
  return out;
}

// Fills in this machine's home, Codex sessions folder and current time; the overload above takes
// them all from its caller.
std::vector<AccountUsage> read_agent_usage(const fs::path& projects_root) {
  return read_agent_usage(
      UsageSources{projects_root, paths::home_dir().string(), codex_sessions::sessions_dir(), clock::now_unix_ms()});
}

}  // namespace rez::sysbar

REZ_JSON_RECORD(rez::sysbar::UsageWindow);
REZ_JSON_RECORD(rez::sysbar::AccountUsage);
REZ_JSON_RECORD(rez::sysbar::AgentUsageReply);
