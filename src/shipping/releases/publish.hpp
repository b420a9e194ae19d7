#pragma once
// A verified release sent to the project's remote channels, one channel
// after the other in the order asked: r2 (the bucket, latest.json for the
// newest release) and github. Every check runs before anything is read or
// uploaded; a channel that fails does not stop the next one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"

namespace rez::releases {

struct ReleasePublishBody {
  std::optional<std::vector<std::string>> channels;
  bool dryRun = false;
  static const json::Record<ReleasePublishBody>& json_record();
};

// {version, dryRun, outcomes}; a real publish also records each outcome on
// the release and journals pipeline_publish. Blocking; the caller has
// settled who may publish.
Result<json::Value, api::Failure> publish_release(const std::filesystem::path& root, std::string_view project_id,
                                                  std::string_view version, const ReleasePublishBody& body);

}  // namespace rez::releases
