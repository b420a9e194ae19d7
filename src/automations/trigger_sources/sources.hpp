#pragma once
// Trigger sources: what watches for a trigger kind other than a person's
// "run" (a webhook listening, a log tail, an event subscription), the
// engine's inbox they hand their run requests and skips to, and the
// supervisor that keeps one started source per automation that needs one,
// retrying a failed start with a growing back-off, and answers each
// automation's source health. One process-wide fire limit per source key.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automations/documents.hpp"
#include "automations/registry.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::trigger_sources {

namespace fs = std::filesystem;

// A source's word on one automation: `sourceHealth` of its view.
struct SourceHealth {
  bool ok = true;
  std::optional<std::string> last_error;
  std::optional<std::int64_t> last_event_ms;
};
// {"ok", "lastError", "lastEventMs"}.
json::Value health_json(const SourceHealth& h);
// A source's word: its first message, else its second; ok without one.
SourceHealth health_of_messages(std::optional<std::int64_t> last_event, const std::optional<std::string>& first,
                                const std::optional<std::string>& second);
// Whether `p` lies inside `root` (component by component, root itself
// included); both as given, canonical when the caller made them so.
bool path_within(const fs::path& root, const fs::path& p);

// What a source hands the engine: a run of the automation for one
// occurrence (its slot key keeps it to one run), or a skip of one.
struct SourceRequest {
  std::string automation_id;
  std::string trigger_kind;  // "webhook", "log", "git", "event"
  std::string slot_key;
  json::Value payload;
  std::optional<std::string> note;
};
struct SourceSkip {
  std::string automation_id;
  std::string trigger_kind;
  std::string slot_key;
  std::string reason;
};

// A project's deploy target as a source reads it.
struct DeployTargetRef {
  std::string id;
  std::string kind;
  std::string name;
};

// The engine's inbox: sources queue into it from any thread and return at
// once; the engine drains it on its own thread. It also tells a source a
// project's repository folder.
class Inbox {
 public:
  void queue_start(SourceRequest request);
  void queue_skip(SourceSkip skip);
  std::deque<SourceRequest> take_starts();
  std::deque<SourceSkip> take_skips();
  // Waits up to `limit` for at least n queued runs and takes them (fewer
  // when the time ran out).
  std::deque<SourceRequest> wait_starts(std::size_t n, std::chrono::milliseconds limit);
  std::function<std::optional<fs::path>(std::string_view project)> repository_of;
  // A project's deploy targets; none when its document could not be read,
  // the store's sentence when it refused.
  std::function<Result<std::optional<std::vector<DeployTargetRef>>>(std::string_view project)> deploy_targets_of;
  // Called (outside the inbox's lock) after each queued item: the engine
  // wakes to drain it.
  std::function<void()> on_queued;

 private:
  std::mutex mu_;
  std::condition_variable queued_;
  std::deque<SourceRequest> starts_;
  std::deque<SourceSkip> skips_;
};
using EngineHandle = std::shared_ptr<Inbox>;

// A trigger kind's watcher, registered as the trigger of its key (the
// registry's second table).
class TriggerSource : public automations::Named {
 public:
  virtual Status start(const automations::AutomationEntry& automation, const EngineHandle& engine) = 0;
  virtual void stop(const automations::AutomationEntry& automation) = 0;
  // Fires a minute; 0: no limit of its own (30).
  virtual std::uint32_t fire_limit() const { return 0; }
  virtual std::optional<SourceHealth> health(const automations::AutomationEntry& automation) = 0;
};
void register_source(std::shared_ptr<TriggerSource> source);
std::shared_ptr<TriggerSource> source_for(std::string_view key);

// The registry key of a document's trigger: its kind, "event:<source>" for
// an event trigger; none without a trigger kind.
std::optional<std::string> registry_key(const json::Value& doc);
// The kind's name alone ("event" for every event source).
std::string kind_name(std::string_view key);
// updatedAt, "|", the compact trigger.
std::string fingerprint(const json::Value& doc);
// The wait after n failed starts: 30 s doubling, at most 300 s.
std::int64_t backoff_ms(std::uint32_t failures);

class Supervisor {
 public:
  // Starts the sources of new automations, stops those of automations that
  // went or changed, retries failed starts after their back-off.
  void sync(const std::vector<automations::AutomationEntry>& automations, const EngineHandle& engine,
            std::int64_t now_ms);
  void stop_all();
  std::optional<SourceHealth> health_of(std::string_view automation_id);
  // The time of the automation's last event, kept over later statuses.
  void note_event(std::string_view automation_id, std::int64_t at_ms);

 private:
  struct Running {
    automations::AutomationEntry automation;
    std::string fingerprint;
  };
  struct Failures {
    std::uint32_t count = 0;
    std::int64_t retry_at = 0;
  };
  struct Status_ {
    std::optional<std::int64_t> started_at, failed_at, last_event, retry_at;
    std::string kind;
    std::optional<std::string> error;
    bool failed = false;
  };
  std::mutex mu_;
  std::map<std::string, Running, std::less<>> running_;
  std::map<std::string, Failures, std::less<>> failures_;
  std::map<std::string, Status_, std::less<>> statuses_;
};

// The supervisor of the running engine, while one runs in this process.
void install(std::shared_ptr<Supervisor> supervisor);
void uninstall();
// None while no engine runs here.
std::optional<SourceHealth> source_health(std::string_view automation_id);

// The process-wide fire limit of a source key: at most the source's
// fire_limit (30 when 0) fires in a 60-second window.
bool allow_fire(std::string_view key, std::int64_t now_ms);
bool allow_fire_now(std::string_view key);

}  // namespace rez::trigger_sources
