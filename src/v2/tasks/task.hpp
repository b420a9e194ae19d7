#pragma once
// A task of a project's task list: one Markdown file `tasks/<id>.md` whose
// front matter holds the fields below (the body is the text after it) and
// the extra keys the record does not know (rank, needs, hlc and any other).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::v2_tasks {

struct Task {
  std::string id;
  std::string title;
  std::optional<std::string> body;
  std::string status;
  std::optional<std::string> priority;
  std::optional<std::string> step_id;
  std::optional<std::string> prd;
  std::optional<std::string> block_id;
  std::optional<std::string> assignee;
  std::vector<std::string> labels;
  std::optional<std::string> due;
  std::vector<json::Value> checklist;
  std::optional<std::string> qa_verdict;
  std::optional<std::string> qa_note;
  std::string origin;
  std::string created_at;  // empty when the task has none
  std::optional<std::string> updated_at;
  std::optional<json::Value> external_ref;
  std::optional<json::Value> review;
  std::vector<json::Value> evidence;
  std::optional<std::string> parent;
  std::string kind;
  std::optional<double> estimate;
  std::vector<json::Value> links;
  std::optional<std::string> start;
  std::optional<std::string> end;
  std::optional<std::uint64_t> duration;
  std::optional<json::Value> fields;
  std::optional<json::Value> baseline;
  bool operator==(const Task&) const = default;
  static const json::Record<Task>& json_record();
};

// A task with the extra front-matter keys kept beside it.
struct TaskRecord {
  Task task;
  json::Object extra;
  bool operator==(const TaskRecord&) const = default;
};
using TaskPtr = std::shared_ptr<const TaskRecord>;

json::Value to_value(const Task& t);
// A task from its JSON form; the sentence of the first fault otherwise.
Result<Task, std::string> task_from_value(const json::Value& v);

}  // namespace rez::v2_tasks
