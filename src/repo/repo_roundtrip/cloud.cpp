/*
 * Matches the builder's cloud projects to this machine: it maps their JSON fields, drops the
 * projects already linked here, derives a local id from a name and prepares a builder's body for
 * quoting. The functions do not call each other. free_project_id only asks whether an id is taken
 * and reserves nothing, so another caller can still claim the id before the project is created.
 */
#include "repo/repo_roundtrip/cloud.hpp"

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "repo/git/run.hpp"
#include "service/known_values/known_values.hpp"

namespace rez::repo_roundtrip {

// The function-local static is built on the first call, once even with several threads, and each
// later call returns the same record.
const json::Record<CloudRepo>& CloudRepo::json_record() {
  static const auto r = json::record<CloudRepo>(
      "CloudRepo", json::field("provider", &CloudRepo::provider).required(),
      json::field("url", &CloudRepo::url).required(), json::field("defaultBranch", &CloudRepo::default_branch));
  return r;
}

const json::Record<CloudProject>& CloudProject::json_record() {
  static const auto r = json::record<CloudProject>(
      "CloudProject", json::field("id", &CloudProject::id).required(),
      json::field("name", &CloudProject::name).required(), json::field("kind", &CloudProject::kind),
      json::field("repo", &CloudProject::repo));
  return r;
}

const json::Record<OpenBody>& OpenBody::json_record() {
  static const auto r = json::record<OpenBody>("CloudOpenBody", json::field("localId", &OpenBody::local_id));
  return r;
}

namespace {
constexpr std::size_t kQuotedBody = 2048;
}

std::vector<CloudProject> unlinked_cloud_projects(const std::vector<CloudProject>& cloud,
                                                  const std::vector<project::Meta>& local) {
  std::vector<CloudProject> out;
  for (const auto& c : cloud) {
    bool linked = false;
    for (const auto& m : local)
      if (m.zevireru_project_id && *m.zevireru_project_id == c.id) linked = true;
    if (!linked) out.push_back(c);
  }
  return out;
}

Result<std::string> free_project_id(std::string_view name,
                                    Result<bool> (*taken)(const std::filesystem::path&, std::string_view),
                                    const std::filesystem::path& root) {
  std::string base;
  // Starts true so leading symbols add no dash, and turns true after each dash so a run adds just
  // one. "My  App!" becomes "my-app-", then "my-app" after the trim; "Café 2" becomes "caf-2", as
  // the two bytes of "é" and the space make one run.
  bool separated = true;
  for (const unsigned char c : name) {
    if (c < 0x80 && (std::isalnum(c) || c == '_')) {
      base.push_back(static_cast<char>(std::tolower(c)));
      separated = false;
    } else if (c >= 0x80 && (c & 0xC0) == 0x80) {
      continue;  // the rest of a character already counted
    } else if (!separated) {
      base.push_back('-');
      separated = true;
    }
  }
  while (base.ends_with('-')) base.pop_back();
  if (base.size() > 64) base.resize(64);
  if (base.empty()) base = "cloud-project";
  for (int n = 1; n <= 999; ++n) {
    // A numbered candidate stays within 64 characters: the base gives way.
    const std::string suffix = n == 1 ? "" : "-" + std::to_string(n);
    // With a base of 64 characters, "-2" leaves room for 62 of them and "-999" for 60. A dash left
    // at the cut is dropped so the suffix does not double it.
    std::string head = base.substr(0, 64 - suffix.size());
    while (!suffix.empty() && head.ends_with('-')) head.pop_back();
    const std::string candidate = head + suffix;
    auto there = taken(root, candidate);
    // A failed check ends the search, since an id that could not be checked must not be handed out
    // as free.
    if (!there) return std::unexpected(std::move(there.error()));
    if (!*there) return candidate;
  }
  return fail("could not find a free project id after 1000 attempts");
}

std::string quoted_body(std::string_view body) {
  // Hiding comes before cutting: a secret lying across the 2048-byte limit would lose its end and
  // no longer match.
  const std::string hidden = git::masked(known_values::redact_known_values(body));
  return std::string(text::prefix_bytes(hidden, kQuotedBody));
}

}  // namespace rez::repo_roundtrip

REZ_JSON_RECORD(rez::repo_roundtrip::CloudRepo);
REZ_JSON_RECORD(rez::repo_roundtrip::CloudProject);
REZ_JSON_RECORD(rez::repo_roundtrip::OpenBody);
