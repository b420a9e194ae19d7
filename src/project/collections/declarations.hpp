#pragma once
// A project's collection declarations as the /collections routes show and
// change them: the view of every collection with its record count, the
// check that a change does not lower a human gate, and the replacement of
// the declared list (validated, gated, refusing to drop a collection that
// still holds records unless forced, its records dropped with it, stored and
// journalled once under the project's lock).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "project/collections/fields.hpp"

namespace rez::project {
struct CollectionSpec;
struct Project;
}  // namespace rez::project

namespace rez::collections {

namespace fs = std::filesystem;

// The number of records the collection holds now (0 for a name that is
// neither built in nor declared).
RecordResult<std::uint64_t> count_records(const fs::path& root, const project::Project& p, std::string_view collection);
// Removes every record of a declared collection and its document.
RecordResult<void> drop_records(const fs::path& root, std::string_view project_id, std::string_view collection);

// {builtin: [...], custom: [...], inherited}: each declaration's JSON form
// with builtin and count.
RecordResult<json::Value> collections_view(const fs::path& root, const project::Project& p);

// The sentence of the first human gate the change lowers, if any: a
// dropped collection or field carrying humanOnly values, a humanOnly value
// made open, an opening field added or re-pointed, a status field
// re-pointed while the collection holds records.
std::optional<std::string> gate_lowering(const std::vector<project::CollectionSpec>& before,
                                         const std::vector<project::CollectionSpec>& after,
                                         const std::function<bool(std::string_view)>& holds_records);

// Replaces the project's declared list with `specs` and answers the view.
// action: the changelog's tool ("collections_set", "collections_patch",
// "collections_remove").
// Refusals: 400 a broken declaration rule, 403 a lowered gate from a seat
// other than the person's window, 409 a dropped collection holding records,
// else the failure's sentence (404 when it says "no such").
Result<json::Value, api::ApiError> set_collections(const fs::path& root, std::string_view project_id,
                                                   std::vector<project::CollectionSpec> specs, bool force,
                                                   std::string_view action);

}  // namespace rez::collections
