#pragma once
// What a project made from a plan reads of it: the status of each linked
// copy (drifted from its plan document, edited since it was copied), the
// copy made again from the plan, the plan a project follows, and the
// plan's side: its documents and the projects made from it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "planning/plan_copies/copies.hpp"

namespace rez::plan_convert {

namespace fs = std::filesystem;
template <class T>
using View = Result<T, api::RecordError>;

// A copy is read against the plan its project was made from, and only
// for a document its link record says the project was given, at
// plan/<that path>; the refusal says which rule it broke.
Result<void, api::RecordError> check_copy_plan(const fs::path& root, std::string_view project_id,
                                               std::string_view copy_path, const plan_copies::Origin& origin);
// The project's documents under plan/ that can be read and carry an origin
// block, in listed order.
View<std::vector<std::string>> linked_copy_paths(const fs::path& root, std::string_view project_id);
// {path, origin {plan, path, rev}, originalRev, originalMissing, drifted,
// edited}; with `full` also `original` and `diff` (from the copy to the
// plan document as it is now; null when the original is gone, which is
// then not counted as drifted).
View<json::Object> doc_status(const fs::path& root, std::string_view project_id, std::string_view path, bool full);
// Writes the copy again from its plan document under a fresh origin and
// answers its status (without the text and the diff).
View<json::Object> refresh_doc(const fs::path& root, std::string_view project_id, std::string_view path);
// The project's documents under plan/ that can be read, in listed order.
View<std::vector<std::string>> linked_copies(const fs::path& root, std::string_view project_id);
// How many of the project's copies drifted from their documents in the
// plan; failures count as none.
std::uint64_t count_drifted_copies(const fs::path& root, std::string_view project_id, std::string_view plan_id);
// The plan's documents that can be read, in listed order.
View<std::vector<std::string>> plan_doc_paths(const fs::path& root, std::string_view plan_id);
// {plan {id, title, missing} | null, link, docs, drifted}.
View<json::Value> project_plan(const fs::path& root, std::string_view project_id);
// {links: [link row + drifted, changes, driftSummary], docs}.
View<json::Value> links(const fs::path& root, std::string_view plan_id);

}  // namespace rez::plan_convert
