#include "project/project_files/project_files.hpp"

#include <unistd.h>

#include <atomic>
#include <system_error>

#include "base/filesys/replace.hpp"

namespace rez::project_files {

Status write_atomic(const std::filesystem::path& folder, const std::filesystem::path& relative,
                    std::string_view bytes) {
  static std::atomic<std::uint64_t> next{0};
  const std::filesystem::path target = folder / relative;
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return fail(target.parent_path().string() + ": " + ec.message());
  const std::filesystem::path tmp =
      target.string() + "." + std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1)) + ".tmp";
  auto staged = filesys::stage(tmp, bytes);
  if (!staged) return fail(relative.string() + ": " + std::generic_category().message(staged.error().error));
  if (auto done = filesys::commit(tmp, target); !done)
    return fail(relative.string() + ": " + std::generic_category().message(done.error().error));
  return {};
}

}  // namespace rez::project_files
