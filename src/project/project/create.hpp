#pragma once
// Making a new project: its first record with the starting AI lists, stored,
// journalled ("project_create") and announced. Folders, repositories,
// parents and templates are the callers' further work.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "project/project_store/new_record.hpp"
#include "v2/project_records/records.hpp"

namespace rez::project {

// Creates the project; the record as stored. Fails, writing nothing, with
// the id check's sentence, "project '<id>' already exists" or the store's
// sentence; a failed journal entry is the result although the record stays.
// Two creations of one id at once: one wins, the other finds it existing.
Result<Project> create(const std::filesystem::path& root, std::string_view id, std::string_view title,
                       const std::optional<std::string>& type);

}  // namespace rez::project
