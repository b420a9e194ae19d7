#pragma once
// A project's release cut: the version checked, a version already released
// refused, the record written to the `releases` collection with the newest
// commit, and the commit marked with the annotated tag v<version>. The bench
// gate advises on the way and never refuses. Checking and writing run under
// one lock per project, so two cuts of one version cannot both pass.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"

namespace rez::releases {

struct ReleaseCutBody {
  std::string version;
  std::optional<std::string> notes;
  std::optional<bool> tag;
  std::optional<bool> publish;
  std::optional<std::string> url;
  std::optional<std::string> benchNote;
  std::optional<std::string> bench_note;
  static const json::Record<ReleaseCutBody>& json_record();
};

struct ReleaseCut {
  json::Value release;  // the record as stored after the cut
  std::optional<std::string> tagged;
  std::optional<std::string> gate_advice;
};

// "this project declares no `releases` collection — apply the coding
// preset (…) or declare one with PATCH /api/projects/:id/collections".
inline constexpr std::string_view kNoReleases =
    "this project declares no `releases` collection \u2014 apply the coding preset (POST "
    "/api/projects/:id/layout/preset) or declare one with PATCH /api/projects/:id/collections";
inline constexpr std::string_view kNotProbed = "not probed \u2014 no URL (cut with publish: true, or pass url)";

// A record's version: its `version` field when a non-empty text, else its
// title; none without either.
std::optional<std::string> record_version(const json::Value& record);

// The cut (blocking). 400 for a version that is not MAJOR.MINOR.PATCH or a
// tag asked for without a repository, 404 without a `releases`
// collection, 409 {error, record} carrying the release of that version.
Result<ReleaseCut, api::Failure> cut(const std::filesystem::path& root, std::string_view project_id,
                                     const ReleaseCutBody& body);

// The smoke outcome recorded: no failure → "verified" and "GET <url> → 200"
// ("?" without a url); a failure → "failed" with it as `smoke`; the url
// stored when given.
Result<json::Value, api::Failure> record_smoke(const std::filesystem::path& root, std::string_view project_id,
                                               std::string_view release_id, const std::optional<std::string>& url,
                                               const std::optional<std::string>& failure);
// A merge of `fields` into the release's fields.
Result<json::Value, api::Failure> patch_release(const std::filesystem::path& root, std::string_view project_id,
                                                std::string_view release_id, json::Object fields);
// `smoke` says the release was not probed; its status stays.
Result<json::Value, api::Failure> mark_not_probed(const std::filesystem::path& root, std::string_view project_id,
                                                  std::string_view release_id);

}  // namespace rez::releases
