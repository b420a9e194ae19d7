#pragma once
// The recorder's memory between passes: the sessions it recorded and when,
// and the sessions it heard of and has not finished with, with their caps,
// eviction order and retry schedule.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "seats/recorder/recorder.hpp"

namespace rez::recorder {

struct PendingSession {
  std::string agent, session;
  std::optional<std::int64_t> first_attempt_at;
  std::uint32_t attempts = 0;
  std::int64_t next_attempt_at = 0;
  std::int64_t last_seen = 0;
  bool ended = false;
  std::optional<RunRecord> seat_end;
  std::optional<RunReport> done_report;
};

inline constexpr std::size_t kRecordedCap = 5000;
inline constexpr std::size_t kPendingCap = 2000;

struct Tables {
  std::mutex m;
  std::map<std::string, std::int64_t> recorded;
  std::map<std::string, PendingSession> pending;
};
Tables& tables();

// These take the tables with their lock held by the caller.
void remember_recorded(Tables& t, const std::string& agent, const std::string& session, std::int64_t at);
PendingSession& pending_entry(Tables& t, const std::string& agent, const std::string& session, std::int64_t at);
void touch_pending(Tables& t, const std::string& agent, const std::string& session, std::int64_t at);
// Counts the attempt; keeps the entry for a later try (true) while it is
// within five attempts and an hour of the first, else drops it (false).
bool retry_later(Tables& t, PendingSession entry, std::int64_t now, std::int64_t delay);
// 60 s shifted left by the earlier attempts (at most 5 shifts), at most 30 min.
std::int64_t retry_delay(std::uint32_t attempts);

}  // namespace rez::recorder
