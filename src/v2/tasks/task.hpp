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
#include "v2/schedule/fields.hpp"
#include "v2/project_records/records.hpp"

namespace rez::v2_tasks {

// One line of a task's checklist; the id stays while the text does.
struct ChecklistItem {
  std::string id;
  std::string text;
  bool done = false;
  bool operator==(const ChecklistItem&) const = default;
  static const json::Record<ChecklistItem>& json_record();
};

// The same task in an outside task manager.
struct ExternalRef {
  std::string provider;
  std::string id;
  bool operator==(const ExternalRef&) const = default;
  static const json::Record<ExternalRef>& json_record();
};

// One seat's review verdict; `by` and `at` are stamped by the server.
struct Verdict {
  std::string verdict;
  std::optional<std::string> summary;
  std::optional<std::string> reviewer;
  std::optional<std::string> evidence;  // a note, or a run log's path or address
  std::string by;
  std::string at;
  bool operator==(const Verdict&) const = default;
  static const json::Record<Verdict>& json_record();
};

// The two-seat code review.
struct CodeReview {
  std::optional<Verdict> agent;
  std::optional<Verdict> human;
  bool operator==(const CodeReview&) const = default;
  static const json::Record<CodeReview>& json_record();
};

// One piece of proof that the work was done.
struct Evidence {
  std::string kind;
  std::string ref;
  std::optional<std::string> note;
  std::string at;
  bool operator==(const Evidence&) const = default;
  static const json::Record<Evidence>& json_record();
};

// A task as it is stored: read from an object only; id, title, status and
// createdAt are required; the plan keys stand beside the task's own.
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
  std::vector<ChecklistItem> checklist;
  std::optional<std::string> qa_verdict;
  std::optional<std::string> qa_note;
  std::string origin = "authored";
  std::string created_at;
  std::optional<std::string> updated_at;
  std::optional<ExternalRef> external_ref;
  std::optional<CodeReview> review;
  std::vector<Evidence> evidence;
  std::optional<std::string> parent;
  std::string kind = "task";
  std::optional<double> estimate;
  std::vector<project::Link> links;
  schedule::PlanItemFields plan;  // start, end, duration, baseline, fields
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

// A task in the form of its task file: the keys the file gave, nothing
// filled in (json::to_value and json::read give the task document's form).
json::Value to_value(const Task& t);
// A task from its task-file form; the sentence of the first fault otherwise.
Result<Task, std::string> task_from_value(const json::Value& v);

}  // namespace rez::v2_tasks
