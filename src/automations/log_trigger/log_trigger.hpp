#pragma once
// The log trigger: one reader thread per automation polls its log (a file
// of its project), groups the matching lines by kind and hands one run to
// the engine for each kind that reached its threshold, with the line's
// fingerprint and redacted samples as the payload.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "automations/log_trigger/groups.hpp"
#include "automations/trigger_sources/sources.hpp"
#include "base/json/value.hpp"

namespace rez::log_trigger {

struct SourceSpec {
  std::string type;
  std::optional<std::string> id, path;
};

// What a reader's view shows.
struct ReaderStatus {
  std::optional<std::int64_t> last_match_ms;
  std::optional<std::string> last_error, note;
  std::uint64_t polls = 0;
};

// The run's payload of one fired group, at most 15,360 bytes (long samples
// cut to 300 bytes, then samples dropped).
json::Value match_payload(const FiredGroup& g, const SourceSpec& source, const std::optional<std::string>& project);
// "log:<fingerprint>:<firstAt>:<type>:<id, else path, else empty>".
std::string event_key(const FiredGroup& g, const SourceSpec& source);

// The poll interval and the longest sleep of the readers started from now
// on (the tests shorten them).
void set_pacing(std::chrono::milliseconds interval, std::chrono::milliseconds tick);

// The trigger source "log" and the document check of the kind "log".
void register_kind();

}  // namespace rez::log_trigger
