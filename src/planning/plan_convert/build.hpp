#pragma once
// Carrying out a planned conversion: the parent and the new projects, the
// tree, the plan's link records and the projects' plan references, the
// document copies, one task per planned item, the dependency edges and the
// workspace. Every write is journalled the moment it succeeds under the
// step that made it; the first failure stops the build with the journal
// holding everything written so far, for the roll-back.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "planning/plan_convert/journal.hpp"
#include "planning/plan_convert/plan.hpp"

namespace rez::plan_convert {

template <class T>
using Built = Result<T, api::RecordError>;

// Creates the project with the plan's project type, journals it, seeds the
// type's layout preset and, for coding projects with a repository wanted,
// makes its repository (git init) and records it.
Built<void> create_project(const fs::path& root, const ConvertPlan& plan, const std::optional<std::string>& preset,
                           Journal& journal, const std::string& step, const std::string& id, const std::string& title);

// The "dependencies" step: edges written or re-pointed, per project id.
Built<std::map<std::string, std::uint64_t>> link_dependencies(const fs::path& root, const ConvertPlan& plan,
                                                              const std::vector<std::string>& made_items,
                                                              Journal& journal);

// The whole build; `step` names the step being run, also after a failure.
// The answer {parent, projects, adopted, dependenciesElsewhere, workspace}.
Built<json::Object> build_projects(const fs::path& root, const ConvertPlan& plan, Journal& journal, std::string& step);

// Takes one journal entry back; the failure's text when it cannot.
Status undo_entry(const fs::path& root, std::string_view plan_id, const UndoEntry& entry);

// The whole conversion behind POST /api/plans/:project/convert: the
// workspace's types and spaces, the plan under the conversion lock, the
// dry run or the build with its roll-back, the changelog entry, indexing of
// the new projects, the events and the answer with the plan read back.
Built<json::Value> convert(const fs::path& root, std::string_view plan_id, const ConvertBody& body);

}  // namespace rez::plan_convert
