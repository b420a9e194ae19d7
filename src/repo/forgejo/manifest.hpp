#pragma once
// The files of a release as its `manifest.json` names them: the manifest's
// checks (size, names, digests, version), its identity against the
// release, and the check of a published release's files against it (sizes,
// then each file downloaded into the project's store of build files by its
// SHA-256). The service trusts a release's files only through the manifest.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "repo/forgejo/ci.hpp"

namespace rez::forgejo {

inline constexpr std::size_t kMaxManifestBytes = 1048576;
inline constexpr std::size_t kMaxManifestFiles = 64;
inline constexpr std::uint64_t kHashLimitBytes = 1073741824;

// One file of a release as the manifest lists it.
struct ManifestFile {
  std::string name;
  std::string kind;                 // empty when the manifest names none
  std::optional<std::string> arch;  // none when absent or null
  std::uint64_t size = 0;
  std::string sha256;
  static const json::Record<ManifestFile>& json_record();
};
// The manifest: other keys (the writer's schema, ref, run, builtAt) are
// skipped.
struct Manifest {
  std::string app;
  std::string version;
  std::optional<std::string> tag;  // only for a build of a release tag
  std::string sha;                 // may be empty
  std::vector<ManifestFile> artifacts;
  static const json::Record<Manifest>& json_record();
};

// 1 to 200 bytes of ASCII letters, digits and . _ - + @, not starting with ".".
bool is_release_file_name(std::string_view name);
// 64 of 0-9 a-f.
bool is_sha256_hex(std::string_view s);
// MAJOR.MINOR.PATCH, each a number, a -pre-release or +build suffix allowed.
bool is_semver(std::string_view v);

// The manifest read whole ("manifest.json: " and the reader's sentence
// when it does not read), then checked: 1 to 64 files, each name a release
// file name and once, each digest 64 lowercase hex digits, the version
// MAJOR.MINOR.PATCH or a "0.0.0-" build.
Result<Manifest> parse_manifest(std::string_view bytes);
// That the manifest is this release's: its app, its version and its tag
// (when it names one).
Status check_manifest_identity(const Manifest& m, std::string_view app, std::string_view version, std::string_view tag);

// The SHA-256 of a file, read in blocks of 64 KiB.
Result<std::string> sha256_file(const std::filesystem::path& file);
// <root>/<project>/pipeline/builds/<sha256>/<name>, for a checked name and digest.
Result<std::filesystem::path> build_file_path(const std::filesystem::path& root, std::string_view project_id,
                                              std::string_view sha256, std::string_view name);
// Nothing to do when the file at `local` has the digest; else the download
// to it, removed again when its digest differs.
Status download_verified(const Server& server, std::string_view path, const std::filesystem::path& local,
                         std::string_view sha256);
// "<n> files on the Forgejo release <tag>, sha256 verified" (or, past
// 1 GiB in all, "…, sizes match (too large to hash here)"), or what
// differs.
Result<std::string> verify_release(const Server& server, const std::filesystem::path& root,
                                   std::string_view project_id, const GitRelease& release,
                                   const std::vector<ManifestFile>& files);

}  // namespace rez::forgejo
