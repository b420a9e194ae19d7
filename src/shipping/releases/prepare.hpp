#pragma once
// The proposal of a project's next release, nothing cut: the version (an
// explicit one, or the last release's raised by `bump`), the release it
// follows, and the notes drawn from the tasks done since, grouped by the
// level-1 section of their PRD item ("Other" last).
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

struct ReleasePrepareBody {
  std::optional<std::string> bump;
  std::optional<std::string> version;
  static const json::Record<ReleasePrepareBody>& json_record();
};

// One task the notes are drawn from; `prd` and `prdTitle` left out when
// absent.
struct ReleaseTask {
  std::string id;
  std::string title;
  std::optional<std::string> prd;
  std::optional<std::string> prdTitle;
  static const json::Record<ReleaseTask>& json_record();
};

struct ReleaseDraft {
  std::string version;
  std::optional<std::string> previous;
  std::optional<std::string> since;  // the last release's commit
  std::string changelog;
  std::vector<ReleaseTask> tasks;
};
// {version, previous (left out when none), since (null when none),
// changelog, tasks}.
json::Value draft_json(const ReleaseDraft& d);

// The next version after `previous` (none: no release yet) by "major",
// "minor" or "patch": "bump must be patch, minor or major, not '<bump>' — or
// pass `version`", "the last release's version '<previous>' is not
// MAJOR.MINOR.PATCH — pass `version` explicitly" (asked first).
Result<std::string> bump_version(const std::optional<std::string>& previous, std::string_view bump);

// The last release that went out ("cut" or "verified"): the greatest
// `createdAt`, the later one in the list on a tie; none without one.
std::optional<json::Value> latest_release(const std::vector<json::Value>& records);

Result<ReleaseDraft, api::Failure> prepare(const std::filesystem::path& root, std::string_view project_id,
                                           const ReleasePrepareBody& body);

}  // namespace rez::releases
