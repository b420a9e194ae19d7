#pragma once
// A pipeline release started from the checkout: the next version, every
// version file of the pipeline document bumped in one commit "release: <app>
// v<version>", the release record, the tag <app>-v<version> on that commit
// and, when the person asks, the branch and tag pushed (the push starts the
// run). Every check runs before anything is written.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"

namespace rez::releases {

struct ReleaseStartBody {
  std::optional<std::string> bump;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  bool push = false;  // null is refused, not read as false
  std::optional<std::string> benchNote;  // also read from `bench_note`
  static const json::Record<ReleaseStartBody>& json_record();
};

// {release, version, tag, commit, bumped: [{file, key, from, to}], pushed?
// (what the push did, as a sentence), next, gateAdvice?}. Blocking; the
// caller has settled who may push.
Result<json::Value, api::Failure> start_release(const std::filesystem::path& root, std::string_view project_id,
                                                const ReleaseStartBody& body);

}  // namespace rez::releases
