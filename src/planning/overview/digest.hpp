#pragma once
// How one project's plan stands, computed once from its stored items, edges,
// bugs, decisions and change log (the work digest), kept for 30 seconds, and
// the per-item states the plan views show beside each item.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "project/collections/item_states.hpp"
#include "project/collections/load.hpp"

namespace rez::overview {

enum class ItemKind { Phase, Epic, Story, Task, Question };
enum class ItemStatus { Todo, Doing, Blocked, Review, Done };
enum class ItemPriority { None, P1, P2, P3 };

// The texts refer into the stored task the item was read from, which the
// digest's `source` keeps alive: an item never outlives its digest.
struct DigestItem {
  const std::string &id, &title;
  const std::vector<std::string>& labels;
  const std::string& created_at;
  const std::string* done_at = nullptr;  // none unless the item is done
  ItemKind kind = ItemKind::Task;
  ItemStatus status = ItemStatus::Todo;
  ItemPriority priority = ItemPriority::None;
};

struct AdrEntry {
  std::string id, title, status, at;
};

struct ChangeEntry {
  std::string ts, actor, tool, summary;
};

struct CrossDependency {
  std::string project;
  std::size_t from = 0;
  std::string to;
};

struct KindTotal {
  std::uint64_t total = 0, finished = 0;
};

struct WorkDigest {
  collections::TaskList source;  // the stored items it was made from, never null
  std::vector<DigestItem> items;
  std::unordered_map<std::string_view, std::size_t> index;  // keys refer into `source`
  std::vector<std::optional<std::size_t>> parent;
  std::vector<std::uint64_t> total, done, started;
  std::vector<std::vector<std::string>> blockers;
  std::vector<CrossDependency> cross_dependencies;
  KindTotal epics, stories, tasks;
  std::uint64_t todo = 0, doing = 0, review = 0, status_done = 0, blocked = 0;  // tasks by status
  std::vector<std::size_t> issues, questions, ready;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> milestones;  // key -> finished, all
  std::map<std::string, std::uint64_t> added_per_day, done_per_day;
  std::uint64_t open_bugs[4] = {0, 0, 0, 0};  // low, medium, high, critical
  std::vector<AdrEntry> decisions;
  std::vector<ChangeEntry> recent_changes;
  std::optional<std::string> last_activity;
  std::vector<std::string> warnings;
  std::int64_t generated_secs = 0;
  std::uint32_t generated_nanos = 0;

  bool is_container(std::size_t i) const;
  // A container with tasks below it, all done; a task or question done.
  bool finished(std::size_t i) const;
};

using ItemState = collections::ItemState;

ItemKind item_kind(std::string_view text);
ItemStatus item_status(std::string_view text);
ItemPriority item_priority(std::optional<std::string_view> text);

// The comparison key of a time text: cut to 90 characters, the fraction
// after the first "." padded with zeros to six digits, ".000000" without
// one; keys compare as plain text.
std::string time_key(std::string_view ts);
// The milestone of a task's labels: "later", else the first M2/R1.3 form.
std::optional<std::string> milestone_of(const std::vector<std::string>& labels);
// The day (YYYY-MM-DD) a time text starts with, when it has its dashes.
std::optional<std::string> day_of(std::string_view ts);

Result<WorkDigest> work_digest(const std::filesystem::path& root, std::string_view project_id);
// The project's digest from the process-wide cache, made again when it is 30
// seconds old, a write through this process has been reported since, or the
// task list changed on disk.
Result<std::shared_ptr<const WorkDigest>> digest_cached(const std::filesystem::path& root, std::string_view project_id);

// Other projects' digests, each taken once for as long as this lives.
struct DigestsSeen {
  std::map<std::string, std::shared_ptr<const WorkDigest>, std::less<>> got;
};
// None when the dependency is met (its project text is no project id, or the
// target is finished there); else "{project}:{id}".
std::optional<std::string> cross_blocker(const std::filesystem::path& root, DigestsSeen& seen, const CrossDependency& dep);

Result<std::vector<ItemState>> item_states(const std::filesystem::path& root, std::string_view project_id);
// {"status": {<id>: {derivedStatus?, done?, total?, ready, blockedBy}}}.
Result<json::Value> item_states_json(const std::filesystem::path& root, std::string_view project_id);

}  // namespace rez::overview
