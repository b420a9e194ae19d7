#pragma once
// Whole-collection writes of a project's record collection, each one locked
// load, change and save of its document (`records/<collection>`): the
// replacement of every record (a plan import) and the owners of features.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "project/collections/fields.hpp"

namespace rez::records {

namespace fs = std::filesystem;

// The records in the given order; `next` becomes the larger of the highest
// number after a record id's last '_' and the number of records; the
// tombstones stay.
collections::RecordResult<void> replace_records(const fs::path& root, std::string_view project,
                                                std::string_view collection, std::vector<json::Value> records);
// fields.owners of every record the map names.
collections::RecordResult<void> set_owners_all(const fs::path& root, std::string_view project,
                                               std::map<std::string, json::Value> owners);
// fields.owners of one feature; an id that is not there changes nothing.
collections::RecordResult<void> set_owners(const fs::path& root, std::string_view project, std::string_view id,
                                           json::Value owners);

}  // namespace rez::records
