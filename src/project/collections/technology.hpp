#pragma once
// A project's technology choices: the list `technology` of the project
// document, one choice per layer of the stack. Every write here takes the
// road of project::edit: the project's "project" write lock held across the
// load, the checks that read the list (the layer already taken, the record
// id, `baseUpdatedAt`), the change and the save, then one changelog entry.
// A refused write saves and journals nothing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "project/collections/fields.hpp"

namespace rez::collections {

namespace fs = std::filesystem;

// ---- the technology routes (POST …/technology, DELETE …/technology/:layer)

// One layer's choice as the technology route takes it.
struct TechLayerChoice {
  std::string layer;
  std::string choice;
  std::optional<std::string> why;
  std::vector<std::string> rejected;
  std::optional<std::string> status;  // "proposed" when none
};
// Appends the choice (layer trimmed and lower-cased, choice trimmed; "a
// layer and a choice are required" when either is blank) under a new
// "tech_<n>" id, journalled "set_technology" (with the decision's actor for
// "approved" and "rejected"). Earlier choices of the layer stay. The whole
// list after the change.
Result<json::Value, std::string> set_technology(const fs::path& root, std::string_view project_id,
                                                const TechLayerChoice& body);
// Removes every choice of exactly that layer (none is no error) and saves;
// the list that remains. Not journalled.
Result<json::Value, std::string> remove_technology_layer(const fs::path& root, std::string_view project_id,
                                                         std::string_view layer);

// ---- the record collection "technology" (…/c/technology)

// {title: the choice, fields: {layer, why, rejected, status}}; the layer is
// trimmed and lower-cased and one choice per layer is kept. The envelope
// of the new choice (id "tech_001" on), journalled "record_create".
RecordResult<json::Value> technology_create(const fs::path& root, std::string_view project_id,
                                            const json::Value& request);
// A merge patch of title and fields.{layer, why, rejected, status}; a new
// title or layer without a status sets the choice back to "proposed". The
// changed choice's envelope, journalled "record_patch"; Conflict with the
// current envelope when `baseUpdatedAt` names another write.
RecordResult<json::Value> technology_patch(const fs::path& root, std::string_view project_id,
                                           std::string_view collection, std::string_view record_id,
                                           const json::Value& request);
// Removes every choice of that id; journalled "record_delete".
RecordResult<void> technology_delete(const fs::path& root, std::string_view project_id, std::string_view record_id);
// Moves the choice to position `to` (past the end: last); the ids in their
// new order, journalled "record_move" with the position used.
RecordResult<std::vector<std::string>> technology_move(const fs::path& root, std::string_view project_id,
                                                       std::string_view record_id, std::uint64_t to);

}  // namespace rez::collections
