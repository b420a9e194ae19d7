/*
 * Keeps, per project, the set of .mdx paths whose examples may run, as one small JSON file.
 * check_path turns what a caller sends into the stored spelling; change then loads the whole set
 * under a lock, edits it and saves it whole, while is_allowed loads and looks up without the lock.
 * Neither of these two normalises, so a path must go through check_path first or another spelling
 * of the same file will not match. A list that cannot be read counts as empty, so it allows
 * nothing.
 */
#include "artifacts/mdx_examples/allowed.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>

#include "base/filesys/leftovers.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::mdx_examples {

namespace fs = std::filesystem;

namespace {

// The list holds at most 200 paths of at most 400 bytes each; a file much
// larger than that is not one this module wrote.
constexpr std::uint64_t kLargestList = 1 << 20;

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A C0 or C1 control character, or DEL, anywhere in the text (C1 as its
// two UTF-8 bytes).
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // char may be signed: without the cast a UTF-8 byte such as 0xC3 would be negative and count
    // as below 0x20.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // C2 85 is caught here, while C3 A9 (é) passes. The bounds test keeps a C2 at the very end
    // from reading past the text.
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

// Expects backslashes already turned into "/", since it splits on "/" alone.
bool inside_project(std::string_view p) {
  if (p.starts_with("/") || (p.size() >= 2 && ascii_letter(p[0]) && p[1] == ':') || has_control(p)) return false;
  for (std::size_t at = 0;;) {
    const std::size_t slash = p.find('/', at);
    // For "docs//a.mdx" the segments are "docs" and then an empty one, which refuses the path; a
    // slash at the end leaves an empty last segment in the same way.
    const std::string_view seg = p.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

// The length test must come first: on a shorter text size() - 4 would wrap round to a huge
// position.
bool ends_in_mdx(std::string_view p) { return p.size() >= 4 && text::ascii_lower(p.substr(p.size() - 4)) == ".mdx"; }

// The changes of one project's list, one at a time: one of a fixed set of
// locks by the list file's path (two projects may share one; a change is a
// short read and write).
std::mutex& list_lock(const fs::path& file) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(file.string()) % locks.size()];
}

}  // namespace

Result<std::string> check_path(const std::optional<std::string>& path) {
  if (!path) return fail("send path: the .mdx file's path in the project, like docs/guide.mdx");
  std::string p = *path;
  // Done before the "./" test, so that ".\docs" loses its prefix too.
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.starts_with("./")) p.erase(0, 2);
  // Measured after the prefix is gone: "./" is empty by now and is refused here.
  if (p.empty() || p.size() > kMaxPathBytes) return fail("path must be 1 to 400 characters");
  if (!inside_project(p)) return fail("'" + p + "' is not a path inside the project");
  if (!ends_in_mdx(p)) return fail("'" + p + "' is not an .mdx file: only an .mdx file holds feedback spots");
  return p;
}

Result<fs::path> file_path(const fs::path& root, std::string_view id) {
  auto dir = project::project_dir(root, id);
  if (!dir) return std::unexpected(dir.error());
  return *dir / ".rez" / "mdx-run.json";
}

std::set<std::string> load_allowed(const fs::path& file) {
  std::set<std::string> out;
  auto read = filesys::read_regular(file, kLargestList, /*no_links=*/true);
  if (!read.bytes) return out;
  auto doc = json::parse(*read.bytes);
  if (!doc) return out;
  const json::Value* paths = doc->find("paths");
  if (!paths || !paths->is_array()) return out;
  for (const json::Value& p : paths->as_array())
    if (p.is_string()) out.insert(p.as_string());
  return out;
}

Status save_allowed(const fs::path& file, const std::set<std::string>& paths) {
  const fs::path folder = file.parent_path();
  if (std::error_code ec = paths::create_service_dirs(folder))
    return fail("cannot create " + folder.string() + ": " + ec.message());
  json::Array list;
  for (const auto& p : paths) list.emplace_back(p);  // a set: ascending byte order
  const std::string text =
      json::write_pretty(json::Object{{"format", std::string(kFormat)}, {"paths", json::Value(std::move(list))}});
  // Readers take no lock, so they depend on the list being replaced by a move and not rewritten in
  // place.
  auto r = paths::replace_via(filesys::staging_sibling(file), file, text, 0644);
  if (!r) return fail("cannot write " + file.string() + ": " + std::strerror(r.error().error));
  return {};
}

bool is_allowed(const fs::path& root, std::string_view id, std::string_view path) {
  auto file = file_path(root, id);
  return file && load_allowed(*file).contains(std::string(path));
}

Result<void, ChangeError> change(const fs::path& root, std::string_view id, const std::string& path, bool enabled) {
  auto file = file_path(root, id);
  if (!file) return std::unexpected(ChangeError{400, file.error().message});
  // Taken before the load and held until the save is done, as the set written back is built from
  // the one read.
  std::lock_guard lk(list_lock(*file));
  std::set<std::string> paths = load_allowed(*file);
  if (enabled) {
    if (paths.size() >= kMaxAllowed && !paths.contains(path))
      return std::unexpected(ChangeError{
          400, "examples are allowed in " + std::to_string(kMaxAllowed) + " files already: turn some off first"});
    paths.insert(path);
  } else {
    paths.erase(path);
  }
  if (auto saved = save_allowed(*file, paths); !saved) return std::unexpected(ChangeError{500, saved.error().message});
  return {};
}

}  // namespace rez::mdx_examples
