#pragma once
// A Cloudflare Worker's logs as a log trigger's lines: the telemetry query
// of one Worker over a time range, and one event of its answer as a line.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "automations/log_trigger/file_reader.hpp"
#include "automations/log_trigger/lines.hpp"
#include "base/json/value.hpp"

namespace rez::log_trigger {

// The query body: the Worker's events of [from, to], newest first, of the
// levels the trigger's minimum level asks for.
json::Value build_query(const std::string& worker, std::optional<LogLevel> min_level, std::int64_t from,
                        std::int64_t to);

struct RemoteLogLine {
  std::string id;
  std::optional<std::int64_t> timestamp;
  std::string message;
  std::optional<LogLevel> level;
};
// One event of the answer, or none for one without "$metadata" or message.
std::optional<RemoteLogLine> parse_event(const json::Value& event);

// The Worker's new lines a poll at a time: each range overlaps the last by
// two minutes and an event seen already is not handed out again.
class WorkerReader {
 public:
  WorkerReader(std::string worker, std::optional<LogLevel> min_level)
      : worker_(std::move(worker)), min_level_(min_level) {}
  Result<LogRead> read(std::int64_t now);

 private:
  std::string worker_;
  std::optional<LogLevel> min_level_;
  std::optional<std::int64_t> newest_;
  std::set<std::string> seen_;
  std::uint32_t empty_polls_ = 0;
  bool noted_ = false;
};

}  // namespace rez::log_trigger
