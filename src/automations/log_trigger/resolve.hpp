#pragma once
// Where a log trigger reads: its source description turned into a reader
// (the service's own log, a local service's log, a deploy target's log, a
// file of the project, a Cloudflare Worker's errors) with its poll
// interval, and the admission of one more firing of the kind "log".
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automations/log_trigger/file_reader.hpp"
#include "automations/log_trigger/log_trigger.hpp"
#include "automations/log_trigger/remote.hpp"
#include "base/result/result.hpp"

namespace rez::log_trigger {

// The service's own in-memory log, a look at a time: only the lines not
// handed out before, never the automation engine's own (an automation
// cannot trigger itself in a loop).
struct ServiceLine {
  std::string id;
  std::string component;
  std::string message;
  std::int64_t time = 0;  // Unix ms; 0 when the entry's time is not of the exact form
  int severity = 1;       // 3 error, 2 warning, 1 information
};
// The time text of a log entry, of exactly YYYY-MM-DDTHH:MM:SS.mmmZ, as Unix
// milliseconds; 0 for any other text and for a time before 1970.
std::int64_t service_line_time(std::string_view text);
// The ring of logs::ring_snapshot as lines.
std::vector<ServiceLine> service_log_lines();

class ServiceLogSource {
 public:
  explicit ServiceLogSource(std::function<std::vector<ServiceLine>()> reader) : reader_(std::move(reader)) {}
  LogRead look();

 private:
  struct Cursor {
    std::int64_t time = 0;
    std::vector<std::string> ids;
  };
  std::function<std::vector<ServiceLine>()> reader_;
  std::optional<Cursor> cursor_;
};

// A log whose newest lines are read whole at each look (a local service's,
// a this-machine app's): its latest 500 lines, and of them the ones after
// the last look's, found by their overlap. The first look takes where the
// log stands and hands out nothing; a look that shares nothing with a full
// window says lines may have been missed. A failed look keeps the window.
inline constexpr std::size_t kTailWindow = 500;
class TailSource {
 public:
  using Tail = std::function<Result<std::vector<std::string>>(std::size_t lines)>;
  explicit TailSource(Tail tail) : tail_(std::move(tail)) {}
  Result<LogRead> look();

 private:
  Tail tail_;
  std::optional<std::vector<std::string>> last_;
};

// What the composition fills: the last lines (at most the count asked) of
// a local service's log and of a this-machine deploy target's app.
struct TailHooks {
  std::function<Result<std::vector<std::string>>(std::string_view service, std::size_t lines)> service_tail;
  std::function<Result<std::vector<std::string>>(std::string_view project, std::string_view target, std::size_t lines)>
      target_tail;
};
void set_tail_hooks(TailHooks hooks);

// The project store as the resolver reads it.
using DeployTargetRef = trigger_sources::DeployTargetRef;
struct ProjectStore {
  // The repository folder; none when the project has none; the store's
  // sentence when it could not answer.
  std::function<Result<std::optional<fs::path>>(std::string_view project)> repository_of;
  // The project's deploy targets; none when the project could not be read.
  std::function<Result<std::optional<std::vector<DeployTargetRef>>>(std::string_view project)> deploy_targets_of;
};
// The store as a running engine's inbox answers it.
ProjectStore engine_store(const trigger_sources::EngineHandle& engine);

// The engine's settings: the poll of ordinary logs, of a Worker's, and the
// longest sleep between two looks at the stop flag.
struct EngineSettings {
  std::chrono::milliseconds ordinary{30'000};
  std::chrono::milliseconds worker{60'000};
  std::chrono::milliseconds tick{250};
};

struct ResolvedSource {
  std::function<Result<LogRead>(std::int64_t now)> read;
  std::chrono::milliseconds interval{0};
};
// The reader of a trigger's source, or the sentence of what is missing.
Result<ResolvedSource> resolve_source(const std::optional<std::string>& project, const SourceSpec& source,
                                      const ProjectStore& store, const EngineSettings& settings,
                                      std::optional<LogLevel> min_level);

// Whether one more firing of a log trigger is allowed now (the fire limit
// of the kind "log").
bool admit();
inline constexpr std::uint32_t kLogFiresPerMinute = 120;

}  // namespace rez::log_trigger
