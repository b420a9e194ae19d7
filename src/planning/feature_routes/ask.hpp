#pragma once
// The feature ask: one question about a feature answered from its pack
// alone, as an ask job polled through the ask routes.
#include <filesystem>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::feature_routes {

// {jobId, sessionId} of the started job, or the refusal's sentence: an
// empty question, another ask running for the project, a feature that is
// not there (its job then ends failed with the same sentence).
Result<json::Value> start_ask(const std::filesystem::path& root, std::string_view project_id, std::string_view feature_id,
                              std::string_view question);

}  // namespace rez::feature_routes
