#pragma once
// The project's `releases` record collection, which the pipeline's
// read-back and release start write into.
#include <filesystem>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "pipeline/test_sessions/records.hpp"

namespace rez::pipeline_routes {

// Makes the project declare `releases`: nothing when the collections that
// apply hold it, else the coding-full preset's declaration is added (the
// inherited ones kept as the project's own). "the coding preset has no
// releases collection" when that preset lacks it.
Status ensure_releases_collection(const std::filesystem::path& root, std::string_view project_id);

// A release record's version: its fields' `version` when that is a text
// that is not empty, else its title.
std::string record_version(const json::Value& record);

// The decided session's manual report on the release record of its version
// ({session, stage: manual-test, reports with it appended}, and for a fail
// the status failed and a smoke sentence): the record as changed, or null
// when there is no such record or the change is refused. Best effort.
json::Value record_manual_report(const std::filesystem::path& root, std::string_view project_id,
                                 const test_sessions::Session& session, std::string_view note);

}  // namespace rez::pipeline_routes
