/*
 * Reads a release manifest and holds a published release against it. parse_manifest turns the
 * bytes into a Manifest and refuses it at the first broken rule, check_manifest_identity compares
 * that record with the release it came with, and verify_release compares sizes before it downloads
 * and hashes. The functions share no state but the two static JSON records; results pass on as
 * values, and a failure is a sentence for the reader. Files on disk sit under their own digest,
 * which lets download_verified recognise an earlier download and skip it.
 */
#include "repo/forgejo/manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "store/digest/digest.hpp"

namespace rez::forgejo {

namespace fs = std::filesystem;

namespace {

// An empty piece counts as no number, so is_semver refuses "1..3".
bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool is_release_file_name(std::string_view name) {
  // The empty test must come first, since front() needs at least one character. Refusing a leading
  // dot also rules out "." and "..", which build_file_path relies on when it uses the name as the
  // last path component.
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  // Read as unsigned char so that bytes above 127, such as those of UTF-8 letters, compare as
  // large values and fall outside every range.
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || c == '+' || c == '@';
    if (!ok) return false;
  }
  return true;
}

bool is_sha256_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_semver(std::string_view v) {
  const std::size_t suffix = v.find_first_of("-+");
  const std::string_view core = v.substr(0, suffix);
  if (suffix != std::string_view::npos && suffix + 1 >= v.size()) return false;
  const std::size_t a = core.find('.');
  if (a == std::string_view::npos) return false;
  const std::size_t b = core.find('.', a + 1);
  if (b == std::string_view::npos) return false;
  return digits(core.substr(0, a)) && digits(core.substr(a + 1, b - a - 1)) && digits(core.substr(b + 1));
}

const json::Record<ManifestFile>& ManifestFile::json_record() {
  // Built at the first call and kept for the life of the program, so the returned reference stays
  // valid. The defaulted() fields are those a manifest may leave out.
  static const auto r = json::record<ManifestFile>(
      "ManifestArtifact", json::field("name", &ManifestFile::name), json::field("kind", &ManifestFile::kind).defaulted(),
      json::field("arch", &ManifestFile::arch).defaulted(), json::field("size", &ManifestFile::size),
      json::field("sha256", &ManifestFile::sha256));
  return r;
}

const json::Record<Manifest>& Manifest::json_record() {
  static const auto r = json::record<Manifest>(
      "Manifest", json::field("app", &Manifest::app), json::field("version", &Manifest::version),
      json::field("tag", &Manifest::tag).defaulted(), json::field("sha", &Manifest::sha).defaulted(),
      json::field("artifacts", &Manifest::artifacts));
  return r;
}

Result<Manifest> parse_manifest(std::string_view bytes) {
  // Tested before the parser runs, so an oversized input costs no parsing.
  if (bytes.size() > kMaxManifestBytes) return fail("manifest.json is larger than a manifest can be");
  auto read = json::read<Manifest>(bytes);
  if (!read) return fail("manifest.json: " + read.error().text());
  Manifest m = std::move(*read);
  const std::size_t count = m.artifacts.size();
  if (count < 1 || count > kMaxManifestFiles)
    return fail("manifest.json lists " + std::to_string(count) + " files, expected 1 to " +
                std::to_string(kMaxManifestFiles));
  // The name is checked before the digest because the digest's sentence quotes the name.
  for (const ManifestFile& f : m.artifacts) {
    if (!is_release_file_name(f.name))
      return fail("manifest.json: '" + f.name + "' is not a file name this reads (letters, digits and . _ - + @, no path)");
    if (!is_sha256_hex(f.sha256)) return fail("manifest.json: the sha256 of " + f.name + " is not 64 lowercase hex digits");
  }
  // insert reports false for a name already in the set. Names must be unique because
  // verify_release finds a release's asset by name alone, and two entries would land on the same
  // asset.
  std::set<std::string> names;
  for (const ManifestFile& f : m.artifacts)
    if (!names.insert(f.name).second) return fail("manifest.json lists a file name twice");
  if (!is_semver(m.version) && !m.version.starts_with("0.0.0-"))
    return fail("manifest.json: version '" + m.version + "' is not MAJOR.MINOR.PATCH");
  return m;
}

// Compares as plain text, without reading versions as numbers: "1.2.3+a" is not "1.2.3", and a tag
// "v1.2.3" is not "1.2.3". A manifest without a tag passes whatever the release's tag is.
Status check_manifest_identity(const Manifest& m, std::string_view app, std::string_view version, std::string_view tag) {
  if (m.app != app)
    return fail("manifest.json is for the app '" + m.app + "', this pipeline's is '" + std::string(app) + "'");
  if (m.version != version)
    return fail("manifest.json says version " + m.version + ", this release is " + std::string(version));
  if (m.tag && *m.tag != tag)
    return fail("manifest.json names the tag " + *m.tag + ", this release is " + std::string(tag));
  return {};
}

// Feeds the file to the hash block by block, so memory use stays at one buffer whatever the file's
// size. An empty file gives the digest of no bytes, not a failure.
Result<std::string> sha256_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(file.string() + ": " + std::strerror(errno));
  store::digest::Sha256 sum;
  std::string buf(65536, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data came; the same read is tried again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno, and the sentence would then name the wrong
      // cause.
      const int e = errno;
      ::close(fd);
      return fail(std::strerror(e));
    }
    if (n == 0) break;
    sum.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return store::digest::hex(sum.finish());
}

Result<fs::path> build_file_path(const fs::path& root, std::string_view project_id, std::string_view sha256,
                                 std::string_view name) {
  // Both checks come before the path is put together: a name without a slash and a digest of plain
  // hex each stay a single component.
  if (!is_release_file_name(name)) return fail("'" + std::string(name) + "' is not a release file name");
  if (!is_sha256_hex(sha256)) return fail("'" + std::string(sha256) + "' is not a sha256");
  return root / std::string(project_id) / "pipeline" / "builds" / std::string(sha256) / std::string(name);
}

Status download_verified(const Server& server, std::string_view path, const fs::path& local,
                         std::string_view sha256) {
  std::error_code ec;
  // symlink_status does not follow links, so a link at this place is not taken for an earlier
  // download. A file that can't be read or has another digest is no failure here; it falls through
  // to the download.
  if (fs::is_regular_file(fs::symlink_status(local, ec)))
    if (auto have = sha256_file(local); have && *have == sha256) return {};
  auto got = download_to_file(server, path, local);
  if (!got) return std::unexpected(got.error());
  if (got->sha256 != sha256) {
    // The error code is ignored: the refusal below is returned whether or not the removal worked.
    fs::remove(local, ec);
    // The sentence shows just the last piece of the server path, so "a/b/app.zip" is reported as
    // "app.zip".
    std::string_view name = path;
    while (name.ends_with('/')) name.remove_suffix(1);
    if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
    return fail(std::string(name) + " hashes to " + got->sha256.substr(0, 12) + " on the server, the manifest says " +
                std::string(sha256.substr(0, 12)) + " — it was not kept");
  }
  return {};
}

Result<std::string> verify_release(const Server& server, const fs::path& root, std::string_view project_id,
                                   const GitRelease& release, const std::vector<ManifestFile>& files) {
  // Works in two passes. The first finds the asset for every listed file and compares sizes, so a
  // missing or wrongly sized file is reported before anything is downloaded. The second downloads
  // and hashes.
  std::uint64_t total = 0;
  // Kept in step with files: assets[i] belongs to files[i]. The pointers lead into release.assets,
  // which must not change while they are in use.
  std::vector<const ReleaseAsset*> assets;
  for (const ManifestFile& f : files) {
    total += f.size;
    const ReleaseAsset* found = nullptr;
    for (const ReleaseAsset& a : release.assets)
      if (a.name == f.name) {
        found = &a;
        break;
      }
    if (!found) return fail("the release " + release.tag_name + " is missing " + f.name);
    if (found->size != f.size)
      return fail(f.name + " on the release is " + std::to_string(found->size) + " bytes, the manifest says " +
                  std::to_string(f.size));
    assets.push_back(found);
  }
  const std::string count = std::to_string(files.size()) + " files on the Forgejo release " + release.tag_name;
  // A total of exactly kHashLimitBytes is still hashed; one byte more stops at the size check, and
  // the sentence says so.
  if (total > kHashLimitBytes) return count + ", sizes match (too large to hash here)";
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto place = build_file_path(root, project_id, files[i].sha256, files[i].name);
    if (!place) return std::unexpected(place.error());
    // Stops at the first failure. Files that were verified before it stay in place, and a later
    // call finds them by digest without downloading them again.
    if (auto ok = download_verified(server, assets[i]->path, *place, files[i].sha256); !ok)
      return std::unexpected(ok.error());
  }
  return count + ", sha256 verified";
}

}  // namespace rez::forgejo
