#pragma once
// The hosted builder's template list: fetched from the builder, normalised,
// kept in memory under one lock and in `template-catalogue.json` of the
// per-user configuration folder; forgotten when nobody is signed in.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::templates::remote {

struct RemoteInfo {
  std::string source, status;
  std::optional<std::string> sha, repo, namespace_, updated_at, updated_by;
  static const json::Record<RemoteInfo>& json_record();
};

struct RemoteTemplate {
  json::Value manifest;  // an object
  RemoteInfo info;
  static const json::Record<RemoteTemplate>& json_record();
};

struct Snapshot {
  std::string fetched_at;
  std::vector<RemoteTemplate> templates;
  std::vector<std::string> disabled;
  static const json::Record<Snapshot>& json_record();
};

std::filesystem::path catalogue_path();

// What a fetch gave: a transport error text, or a status with its body.
struct ListResponse {
  std::optional<std::string> transport_error;
  long status = 0;
  json::Value body;
};
enum class Applied : std::uint8_t { Stored, NotSignedIn, Failed };
struct ApplyOutcome {
  Applied kind = Applied::Failed;
  std::string error;
};
ApplyOutcome apply_list_response(const ListResponse& r);
void forget();

// A copy of the latest list, none when there is none.
std::optional<Snapshot> builder_list();
std::optional<std::string> builder_error();
// Asks the builder when forced or due (90 s after a good fetch, 20 s after
// a failed one); answers the failure sentence, if any.
std::optional<std::string> refresh(bool force);

// Tests: drop the in-memory state so the next reader loads the file again.
void reset_for_tests();

}  // namespace rez::templates::remote
