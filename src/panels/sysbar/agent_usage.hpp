#pragma once
// How much of each agent account's plan windows (five hours, a week) is
// spent, read from what the agent programs left on disk: the Claude Code
// session reports of the loaded catalogue and Codex's session logs. No
// vendor is asked.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::sysbar {

namespace fs = std::filesystem;

struct UsageWindow {
  double percent = 0;                    // 0 to 100, one decimal
  std::optional<std::string> resets_at;  // RFC 3339
  bool reset_since = false;              // the reset time is known and not later than now
  bool operator==(const UsageWindow&) const = default;
  static const json::Record<UsageWindow>& json_record();
};

struct AccountUsage {
  std::string agent;    // "claude" or "codex"
  std::string account;  // the agent's configuration folder, home-relative
  std::optional<UsageWindow> five_hour;
  std::optional<UsageWindow> week;
  std::optional<std::string> at;
  std::string source;
  bool operator==(const AccountUsage&) const = default;
  static const json::Record<AccountUsage>& json_record();
};

struct AgentUsageReply {
  std::vector<AccountUsage> accounts;
  std::optional<std::string> error;
  static const json::Record<AgentUsageReply>& json_record();
};

// The percent clamped to 0..100 and rounded to one decimal; resetSince when
// the text is an RFC 3339 time at or before now.
UsageWindow usage_window(double percent, std::optional<std::string> resets_at, std::int64_t now_ms);

struct CodexWindows {
  std::optional<UsageWindow> five_hour;
  std::optional<UsageWindow> week;
  bool operator==(const CodexWindows&) const = default;
};

// The windows of one session-log line's payload ("rate_limits" with
// "primary" and "secondary"); base_ms is what "resets_in_seconds" counts
// from. None when neither window is there.
std::optional<CodexWindows> codex_windows(const json::Value& payload, std::int64_t base_ms, std::int64_t now_ms);

// The path with the home folder written "~"; the home compares without its
// trailing slashes, with backslashes as "/" and A to Z lower-cased.
std::string home_relative(std::string_view path, std::string_view home);

// Where the readings come from.
struct UsageSources {
  fs::path projects_root;
  std::string home;
  fs::path codex_sessions;
  std::int64_t now_ms = 0;  // Unix milliseconds
};

// The Claude accounts, newest report first, then at most one Codex account.
std::vector<AccountUsage> read_agent_usage(const UsageSources& from);
// The same for the projects root with this user's home, Codex folder and clock.
std::vector<AccountUsage> read_agent_usage(const fs::path& projects_root);

}  // namespace rez::sysbar
