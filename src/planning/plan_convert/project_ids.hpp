#pragma once
// The projects a conversion names: the id a new project gets (asked for,
// or made from its title), the existing project named in a request, and
// the texts of a stored JSON list.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "v2/project_records/records.hpp"

namespace rez::plan_convert {

using TakenIds = std::set<std::string, std::less<>>;

// The requested id trimmed when one is given (400 when invalid, 409 when
// taken in this request or stored), else a slug of the title (at most 40
// characters; "project" when nothing is left), then slug-2, slug-3, ...
// The chosen id joins `taken`.
Result<std::string, api::RecordError> pick_project_id(const std::filesystem::path& root,
                                                      const std::optional<std::string>& requested,
                                                      std::string_view title, TakenIds& taken);
// The project named by the request field `label` ("existing", "parent",
// "adopt"): 404 when it is not a project, 400 when it is a plan.
Result<project::Project, api::RecordError> load_existing_project(const std::filesystem::path& root, std::string_view id,
                                                                 std::string_view label);
// Sets (or, with none, clears) the plan a project was made from, under the
// project's write lock: an unchanged reference writes nothing; a change is
// saved and journalled "project_set_plan" {plan}. A lock wait that runs
// out fails and writes nothing.
Status set_project_plan(const std::filesystem::path& root, std::string_view project_id,
                        const std::optional<project::PlanRef>& plan);
// The texts of a JSON array in order, other elements left out; none for
// any other value.
std::vector<std::string> string_list(const json::Value& v);

}  // namespace rez::plan_convert
