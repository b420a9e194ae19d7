#pragma once
// A project's work as one flat list of actions with a done state: the
// tickable entries of its guide steps (task blocks and checklist items,
// ticked in state.json) followed by its task records (task blocks' own
// records and questions left out), with the totals, the first undone entry
// and the current step. The count form answers the totals alone (counted
// by the list's own rule over the same records: a folder store's come from
// its task cache) and keeps them a short while, keyed by everything a write
// changes; the full form
// carries a weak entity tag that changes with the project's task, state and
// project documents, so a poll whose tag still holds costs no list.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/etag/etag.hpp"
#include "net/http/http.hpp"
#include "v2/project_records/records.hpp"
#include "v2/tasks/task.hpp"

namespace rez::tasks {

namespace fs = std::filesystem;

// One tickable entry of a guide step.
struct Tickable {
  std::string id;
  std::string text;
  std::optional<std::string> detail;
  std::string kind;  // "task" or "checklist"
};
// The step's tickable entries in block order: a task block gives itself; a
// checklist block one entry per element of `items` (a text: id
// "<block>:<index>"; an object: its text `id`, else the same); nothing else.
std::vector<Tickable> tickables(const project::Step& step);

// Where the project's task records are kept.
struct Backend {
  enum class Kind { Internal, Asana } kind = Kind::Internal;
  std::string project_id;
  // The project's task records in their order, or the listing's sentence.
  Result<std::vector<v2_tasks::TaskPtr>> list(const fs::path& root) const;
};
// The project's task store, or the sentence that says what an Asana project
// still lacks, in this order: its workspace, its linked project, the
// machine's ASANA_TOKEN. An Asana project lists from its own task store.
Result<Backend> backend_for(const project::Meta& meta);

// The ids of the project's task blocks no task record is anchored to yet,
// in guide order.
Result<std::vector<std::string>> unlifted_blocks(const fs::path& root, std::string_view id,
                                                              const project::Project& project);

// The totals: {total, done, nextIndex (null when every entry is done),
// currentStep}.
struct TaskSummary {
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::optional<std::uint64_t> next_index;
  std::int64_t current_step = 0;
  bool operator==(const TaskSummary&) const = default;
  static const json::Record<TaskSummary>& json_record();
};

// The summary alone (count form), or the summary followed by `tasks`.
Result<TaskSummary> task_counts(const fs::path& root, std::string_view id);
Result<json::Value> task_document(const fs::path& root, std::string_view id);

// What the full list depends on, and its weak entity tag.
etag::EtagInput tasks_etag_input(std::string_view id);
std::string tasks_etag(const fs::path& root, std::string_view id);

// What GET /api/projects/:id/tasks answers: a failure sentence, not
// modified (with the tag), or the body with the tag when one was computed.
struct NotModified {
  std::string tag;
};
struct Body {
  std::string json;
  std::optional<std::string> tag;
};
using TaskListOutcome = std::variant<std::string, NotModified, Body>;
TaskListOutcome task_list_step(const fs::path& root, std::string_view id, const http::Headers& headers, bool count,
                               bool unlifted);

}  // namespace rez::tasks
