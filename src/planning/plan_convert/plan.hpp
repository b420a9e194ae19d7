#pragma once
// A conversion request and what it plans: the body POST
// /api/plans/:project/convert reads, and the complete, self-contained plan
// of the projects, tasks, copies, dependencies, parent and workspace it
// would make. The planner checks everything and reads what it needs; it
// writes nothing, so a refusal leaves every store as it was.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"

namespace rez::plan_convert {

namespace fs = std::filesystem;

// ---- the request

struct ProjectSpec {
  std::optional<std::string> title;
  std::optional<std::string> id;
  std::optional<std::string> existing;
  std::vector<std::string> items;
  std::optional<std::vector<std::string>> docs;  // none: every document of the plan
  static const json::Record<ProjectSpec>& json_record();
};

struct ParentSpec {
  std::optional<std::string> title;
  std::optional<std::string> id;
  std::optional<std::string> existing;
  static const json::Record<ParentSpec>& json_record();
};

struct WorkspaceSpec {
  std::optional<std::string> name;
  std::optional<std::string> existing;
  static const json::Record<WorkspaceSpec>& json_record();
};

struct ConvertBody {
  std::optional<std::string> layout;
  std::optional<std::string> target;
  std::vector<ProjectSpec> projects;
  std::optional<std::string> title;
  std::optional<std::string> id;
  std::optional<std::string> existing;
  std::vector<std::string> items;
  std::optional<std::vector<std::string>> docs;
  std::optional<ParentSpec> parent;
  std::vector<std::string> adopt;
  std::optional<WorkspaceSpec> workspace;
  std::optional<std::string> project_type;
  std::optional<bool> repo;
  bool dry_run = false;
  static const json::Record<ConvertBody>& json_record();
};

// ---- the plan

struct ProjectRef {
  std::string id;
  std::string title;
  bool existing = false;
  static const json::Record<ProjectRef>& json_record();
};

struct TaskPlan {
  std::string item;
  std::string title;
  std::vector<std::string> path;  // the ancestors' titles, topmost first
  bool already = false;
  static const json::Record<TaskPlan>& json_record();
};

struct SkippedItem {
  std::string item;
  std::string title;
  std::string why;
  static const json::Record<SkippedItem>& json_record();
};

struct DocCopy {
  std::string from;
  std::string to;
  std::string rev;
  bool replaces = false;
  static const json::Record<DocCopy>& json_record();
};

struct DependencyPlan {
  std::string item;
  std::string on;
  std::string on_title;
  std::string lands;  // "here", another project's id, "plan" or another plan's id
  static const json::Record<DependencyPlan>& json_record();
};

struct ElsewhereDependency {
  std::string project;
  std::string item;
  std::string on;
  std::string on_title;
  std::string lands;
  static const json::Record<ElsewhereDependency>& json_record();
};

struct WorkspacePlan {
  std::optional<std::string> id;  // none: a new space
  std::string name;
  std::vector<std::string> members;
  static const json::Record<WorkspacePlan>& json_record();
};

struct ProjectPlan {
  std::string id;
  std::string title;
  bool existing = false;
  std::optional<std::string> link;
  std::vector<std::string> items;
  std::vector<TaskPlan> tasks;
  std::vector<SkippedItem> skipped;
  std::vector<DocCopy> docs;
  std::optional<std::string> parent_id;
  std::vector<DependencyPlan> dependencies;
  static const json::Record<ProjectPlan>& json_record();
};

struct ConvertPlan {
  std::string plan;
  std::string layout;
  std::optional<ProjectRef> parent;
  std::vector<ProjectPlan> projects;
  std::vector<ProjectRef> adopt;
  std::optional<WorkspacePlan> workspace;
  std::string project_type;
  bool repo = true;
  std::uint64_t rev = 0;
  std::vector<ElsewhereDependency> elsewhere;
  static const json::Record<ConvertPlan>& json_record();
};

// A space of the workspace as the planner sees it.
struct SpaceInfo {
  std::string id;
  std::string name;
  std::vector<std::string> members;
};

inline constexpr std::size_t kMaxProjectsPerConvert = 20;
inline constexpr std::size_t kMaxItemsPerConvert = 10000;

// Every check of the request, in order, the first refusal answering;
// the plan otherwise. Reads only.
Result<ConvertPlan, api::RecordError> plan_conversion(const fs::path& root, std::string_view plan_id,
                                                      const ConvertBody& body,
                                                      const std::vector<std::string>& project_types,
                                                      const std::vector<SpaceInfo>& spaces);

// ---- shared with the builder

// One dependency of a plan: `item` waits on `on`, which lives in
// `on_plan` when that is given (another plan), else in the same plan.
struct PlanDependency {
  std::string item;
  std::string on;
  std::optional<std::string> on_plan;
  std::string dep_type;
  std::int64_t lag = 0;
};
Result<std::vector<PlanDependency>, api::RecordError> dependencies_of(const fs::path& root, std::string_view plan_id);

// Plan item id -> the (project, task) pairs made from it, over the
// projects named (each read once, missing ones passed over).
struct Holder {
  std::string project;
  std::string task;
};
using SpawnedIndex = std::vector<std::pair<std::string, std::vector<Holder>>>;
Result<SpawnedIndex, api::RecordError> spawned_index(const fs::path& root, std::string_view plan_id,
                                                     const std::vector<std::string>& project_ids);
const std::vector<Holder>* holders_of(const SpawnedIndex& index, std::string_view item);

// The first list, then what the second adds, in its order.
std::vector<std::string> union_texts(const std::vector<std::string>& first, const std::vector<std::string>& second);

inline std::unexpected<api::RecordError> refuse(api::RecordError::Kind kind, std::string text) {
  return std::unexpected(api::RecordError{kind, std::move(text), {}});
}

}  // namespace rez::plan_convert
