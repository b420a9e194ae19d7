#pragma once
// The writing steps of plan drift: tasks made or changed from plan changes,
// and the acknowledgement of the revision a project has read.
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "planning/plan_drift/engine.hpp"

namespace rez::plan_drift {

// Exactly one of a plan item's id or a plan document's path.
struct FromRef {
  std::optional<std::string> item;
  std::optional<std::string> doc;
  static const json::Record<FromRef>& json_record();
};

struct ChangeTask {
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<std::string> kind;
  std::optional<std::string> status;
  std::optional<std::string> priority;
  std::optional<json::Value> estimate;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::string> assignee;
  FromRef from;
  std::optional<std::string> task;
  bool is_new = false;  // key `new`
  static const json::Record<ChangeTask>& json_record();
};

struct TasksBody {
  std::vector<ChangeTask> tasks;
  static const json::Record<TasksBody>& json_record();
};

// Creates or changes 1 to 20 tasks of the project, each spawnedFrom its
// plan item or document; every entry is checked before any is written.
// Calls for one project run one at a time.
Read<json::Value> tasks_from_change(const fs::path& root, std::string_view project_id, const TasksBody& body);

struct AckBody {
  json::Value rev;
  static const json::Record<AckBody>& json_record();
};

// Stores the plan's revision and the followed state in the project's link
// when `rev` is the revision the drift read answers now.
Read<json::Value> ack(const fs::path& root, std::string_view project_id, const AckBody& body);

}  // namespace rez::plan_drift
