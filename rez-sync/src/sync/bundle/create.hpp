#pragma once
// Making one sync bundle: for each chosen project with something new, its
// git history since `from` as a git bundle, then the manifest, the checksum
// list and its signature, packed into one .duzozir file or left as a
// bundle folder. All of it is staged beside the output and moved into place
// in one rename: the output is absent or whole. Each project's sync lock is
// held from reading its head to the end of its git bundle (waiting up to
// 30 s for a sync or checkpoint of it), so what the bundle carries is what
// its manifest names.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.hpp"
#include "sync/guard/scan.hpp"
#include "sync/keys/keys.hpp"
#include "sync/records/records.hpp"

namespace rez::bundle {

struct ProjectSpec {
  std::string id;
  std::filesystem::path repo;
  std::optional<std::string> from;
};

struct BundleRequest {
  std::vector<ProjectSpec> projects;
  std::string chain;
  std::filesystem::path out;
  keys::KeyPair key;
  std::string name;
  std::string version;
  std::uint64_t seq = 0;
  bool folder = false;
  bool guard = false;
};

struct CreatedBundle {
  std::string path;
  std::string bundle_id;
  std::string chain;
  std::string kind;
  std::map<std::string, sync::records::ProjectEntry> projects;
  std::uint64_t seq = 0;
  std::uint64_t bytes = 0;
};

struct CreateError {
  enum class Kind { Git, Io, Secrets, Nothing, Project, Request };
  Kind kind = Kind::Io;
  std::string message;
  std::vector<guard::GuardHit> findings;  // Secrets
  std::string text() const;
};
std::string_view kind_name(CreateError::Kind k);

Result<CreatedBundle, CreateError> create(const BundleRequest& request);

}  // namespace rez::bundle
