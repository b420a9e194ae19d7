#pragma once
// Event triggers: one watcher thread per event source (the change bus,
// deployments, pipeline runs) polls its source while an automation is
// subscribed, matches each event against every subscription's entity
// pattern and project, and hands the engine one run per event and
// automation (slot key "<source>:<event id>").
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "automations/trigger_sources/sources.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::event_sources {

namespace fs = std::filesystem;

struct SourceEvent {
  std::string id;
  std::vector<std::string> names;
  std::optional<std::string> project;
  json::Value payload;
  std::uint64_t position = 0;  // 0: the source has no positions
};

struct WatchTarget {
  std::string project;
  fs::path folder;
  auto operator<=>(const WatchTarget&) const = default;
};

struct PollBatch {
  std::vector<SourceEvent> events;
  std::vector<std::pair<std::string, std::string>> notes;  // project, text
  std::optional<std::string> warning;
};

class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual std::string kind() const = 0;         // "event:bus"
  virtual std::string source_name() const = 0;  // "bus"
  virtual std::chrono::milliseconds poll_interval() const = 0;
  virtual std::uint64_t start_position() { return 0; }
  virtual bool needs_repository() const { return false; }
  // Whether a poll waits while the kind's start budget is spent.
  virtual bool holds_for_budget() const { return false; }
  virtual void release() {}
  virtual Result<PollBatch> poll(const std::vector<WatchTarget>& targets) = 0;
  virtual bool accepts(const json::Value& payload) const {
    (void)payload;
    return true;
  }
};

// A first-in first-out list of at most 4,096 ids.
class SeenList {
 public:
  bool contains(const std::string& id) const;
  void add(std::string id);
  std::size_t size() const { return ids_.size(); }
  const std::deque<std::string>& ids() const { return ids_; }

 private:
  std::deque<std::string> ids_;
};

// One subscribed automation, kept by its source's watcher under its id.
struct WatcherState {
  std::optional<std::int64_t> last_fired_ms;
  SeenList seen;
  std::optional<std::string> project;
  std::optional<fs::path> repository;
  std::optional<std::string> entity;
  std::optional<std::string> filter;
  std::optional<std::string> note, error;
  std::int64_t error_at = 0;
  bool error_from_condition = false;
  trigger_sources::EngineHandle engine;
  std::uint64_t start_position = 0;
  std::uint64_t generation = 0;
  bool primed = false;
};

// What a poll pass reads of one subscription, copied under the watcher's
// lock so that the events are matched without it: the automation id, its
// project, entity pattern and condition, the event ids it has seen, its
// start position, generation and last fire, and whether its first pass is
// behind it.
struct WatcherCopy {
  std::string name;
  std::optional<std::string> project, entity, filter;
  SeenList seen;
  std::uint64_t start_position = 0, generation = 0;
  std::optional<std::int64_t> last_fired_ms;
  bool primed = false;
};
WatcherCopy watcher_copy(const std::string& name, const WatcherState& state);

// The watcher of one source, registered as the trigger of its kind.
class EventWatcher final : public trigger_sources::TriggerSource, public std::enable_shared_from_this<EventWatcher> {
 public:
  explicit EventWatcher(std::shared_ptr<EventSource> source) : source_(std::move(source)) {}
  std::string name() const override { return source_->kind(); }
  Status start(const automations::AutomationEntry& automation, const trigger_sources::EngineHandle& engine) override;
  void stop(const automations::AutomationEntry& automation) override;
  std::uint32_t fire_limit() const override { return 120; }
  std::optional<trigger_sources::SourceHealth> health(const automations::AutomationEntry& automation) override;
  // Whether the watcher's thread runs (the tests wait for its end).
  bool running() const;

 private:
  void loop();
  std::shared_ptr<EventSource> source_;
  mutable std::mutex mu_;
  std::map<std::string, WatcherState, std::less<>> subs_;
  bool running_ = false;
};

// How an event trigger's condition is evaluated against an event's payload
// (true, false, or why it could not be), and the entity an old table name
// stands for ("tasks_v2" -> "tasks"): the change-event rules' own, which
// the composition hands over. Without an evaluator a trigger with a
// condition refuses to start.
using FilterEvaluator = std::function<Result<bool>(const json::Value& payload, std::string_view filter)>;
using EntityAlias = std::function<std::string(std::string_view entity)>;
void set_filter_evaluator(FilterEvaluator eval);
void set_entity_alias(EntityAlias alias);
// How long a condition's failure stays in the trigger's status.
inline constexpr std::int64_t kConditionErrorMs = 600'000;

// The deployment history and the pipeline runs, which the areas that keep
// them hand over through the composition: each a poll of the records seen
// lately (old ones included), as events; none set: no events.
using RecordsPoll = std::function<Result<PollBatch>(const std::vector<WatchTarget>& targets)>;
void set_deploy_poll(RecordsPoll poll);
void set_pipeline_poll(RecordsPoll poll);

struct BusRecord {
  std::uint64_t seq = 0;
  std::string entity;
  std::optional<std::string> project, id, rid, hlc, device, source;
  std::vector<std::string> fields;
  std::optional<json::Value> data;
  std::uint64_t ts = 0;
};

// The change bus's record as its event: id "<epoch>:<seq>", the entity as
// its one name, the payload with eventId, at, hlc and device.
SourceEvent bus_event(const std::string& epoch, const BusRecord& r);

// The check of the kind "event" and the watchers of the bus, deployments
// and pipeline runs.
void register_kind();

}  // namespace rez::event_sources
