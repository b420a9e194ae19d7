/*
 * Reads and replaces one text file in the projects root, with a hash of its bytes as the version a
 * writer must name. A write holds the process-wide mutex, re-reads the file when a hash was given,
 * and only then replaces it through a temporary sibling; read takes no lock.
 */
#include "seats/instructions/instructions.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/filesys/regular_file.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "project/project/asset_names.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::instructions {

namespace fs = std::filesystem;

namespace {

fs::path file_of_instructions(const fs::path& root) { return root / "instructions.md"; }

// The writers of this process, one at a time from the check to the rename.
std::mutex& writers_instructions() {
  static std::mutex mu;
  return mu;
}

}  // namespace

const json::Record<Current>& Current::json_record() {
  static const auto r = json::record<Current>("Instructions", json::field("hash", &Current::hash),
                                              json::field("content", &Current::content));
  return r;
}

Current read(const fs::path& root) {
  Current c;
  // A failed read leaves the content empty, so the hash below is that of the empty text, which a
  // first writer can pass as if_hash.
  if (auto bytes = filesys::read_from(file_of_instructions(root), 0)) c.content = std::move(*bytes);
  c.hash = ids::fnv1a_text(c.content);
  return c;
}

Written write(const fs::path& root, std::string_view content, const std::optional<std::string>& if_hash) {
  const fs::path file = file_of_instructions(root);
  std::lock_guard lk(writers_instructions());
  if (if_hash) {
    Current now = read(root);
    // The current text goes back with the refusal, so the caller can merge without a second read.
    if (now.hash != *if_hash) return Stale{std::move(now)};
  }
  if (auto made = paths::create_dirs(file.parent_path()); !made) return Failed{made.error().message};
  auto replaced = paths::replace_via(project::tmp_sibling_path(file), file, content, 0644);
  if (!replaced) {
    const char* step = replaced.error().step == paths::ReplaceError::Step::Replace ? "replace" : "write";
    return Failed{std::string(step) + " instructions.md: " + std::strerror(replaced.error().error)};
  }
  return ids::fnv1a_text(content);
}

}  // namespace rez::instructions
