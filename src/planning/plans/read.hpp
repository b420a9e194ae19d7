#pragma once
// Reading plans: the projects made from a plan as link rows, the whole plan
// in one read, the one-line summary the plan list shows, and the list.
// Everything here only reads.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "v2/project_records/records.hpp"

namespace rez::plans {

namespace fs = std::filesystem;
template <class T>
using Read = Result<T, api::RecordError>;

// One project made from the plan: a plan_links record joined with the
// project it names.
struct PlanLink {
  std::string id;
  std::string project;
  std::string title;
  std::vector<std::string> items;
  std::vector<std::string> docs;
  json::Value created_at;
  json::Value updated_at;
  std::optional<std::string> acked_rev;
  bool exists = false;
  std::optional<std::string> parent_id;
  bool follows = false;
  static const json::Record<PlanLink>& json_record();
};

// The plan's link rows in record order; empty when the plan declares no
// plan_links (then no other project is listed).
Read<std::vector<PlanLink>> load_links(const fs::path& root, std::string_view plan_id);

// Queries over link rows, keeping their order.
std::vector<std::string> existing_projects(const std::vector<PlanLink>& links);
const PlanLink* link_by_id(const std::vector<PlanLink>& links, std::string_view id);
const PlanLink* first_follower(const std::vector<PlanLink>& links);
std::vector<const PlanLink*> followers(const std::vector<PlanLink>& links);

// The project's document when it is a plan; NotFound with the plan
// routes' sentences otherwise ("no plan ..." / "... is a project but not a
// plan (its type is ...)").
Read<project::Project> load_plan(const fs::path& root, std::string_view id);

// {plan, items, fields, deps, links}.
Read<json::Value> read_plan(const fs::path& root, std::string_view id);
// {id, title, parentId, createdAt, counts, projects}; never fails.
json::Value plan_summary(const fs::path& root, const project::Meta& meta);
// The number of plan changes a link has not acknowledged, as plan drift
// counts them; the plan list shows 0 until plan drift gives its counter.
using ChangeCounter = std::uint64_t (*)(const fs::path& root, std::string_view plan_id, const PlanLink& link);
void set_change_counter(ChangeCounter counter);
// The linked copies of the project whose plan original changed since they
// were copied (plan/<path> against the plan's <path> now).
std::uint64_t count_drifted(const fs::path& root, std::string_view project_id, std::string_view plan_id,
                            const std::vector<std::string>& docs);

// {plans: [summary...]}: the plans that are not archived, in listing order.
Read<json::Value> list_plans(const fs::path& root);

}  // namespace rez::plans
