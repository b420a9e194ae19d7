/*
 * Creates the target's missing parent folders, stages the bytes in a sibling path and commits that
 * over the target, stopping at the first step that fails.
 */
#include "project/project_files/project_files.hpp"

#include <unistd.h>

#include <atomic>
#include <system_error>

#include "base/filesys/leftovers.hpp"
#include "base/filesys/replace.hpp"

namespace rez::project_files {

Status write_atomic(const std::filesystem::path& folder, const std::filesystem::path& relative,
                    std::string_view bytes) {
  const std::filesystem::path target = folder / relative;
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  // This message carries the parent folder's full path; the two failures below begin with the
  // relative path, which the test checks.
  if (ec) return fail(target.parent_path().string() + ": " + ec.message());
  const std::filesystem::path tmp = filesys::staging_sibling(target);
  auto staged = filesys::stage(tmp, bytes);
  if (!staged) return fail(relative.string() + ": " + std::generic_category().message(staged.error().error));
  if (auto done = filesys::commit(tmp, target); !done)
    return fail(relative.string() + ": " + std::generic_category().message(done.error().error));
  return {};
}

}  // namespace rez::project_files
