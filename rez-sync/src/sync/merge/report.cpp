/*
 * Turns settled conflicts into JSON lines and appends them to one file. write picks the place from
 * the environment and hands it to append_lines, which makes the folders and writes; its error code
 * becomes a sentence in write.
 */
#include "sync/merge/report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "base/env/env.hpp"

namespace rez::conflict_report {
namespace {

std::string report_name() {
  // The time and the process id together keep the names of separate runs apart. A clock set before
  // 1970 gives a negative count, which is written as 0.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::to_string(ns < 0 ? 0 : ns) + "-" + std::to_string(::getpid()) + ".jsonl";
}

}  // namespace

Result<void, std::error_code> append_lines(const std::filesystem::path& file,
                                           const std::vector<merge::Conflict>& entries) {
  if (entries.empty()) return {};
  std::error_code ec;
  // A bare file name has no parent path, so there is no folder to make.
  if (file.has_parent_path()) {
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  std::string buffer;
  for (const auto& e : entries) {
    buffer += merge::to_json_line(e);
    buffer += '\n';
  }
  // O_APPEND keeps the lines of earlier runs when the same file is named again.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::size_t done = 0;
  while (done < buffer.size()) {
    // write may take only part of the buffer, so done marks where the next call goes on.
    const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may overwrite errno.
      const std::error_code err(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

Status write(const std::vector<merge::Conflict>& entries) {
  if (entries.empty()) return {};
  std::filesystem::path file;
  // A variable set to the empty text counts as not set.
  if (const auto named = env::given("REZ_MERGE_REPORT")) {
    file = *named;
  } else {
    const std::filesystem::path git_dir = env::given("GIT_DIR").value_or(".git");
    std::error_code ec;
    // With ec passed in, a missing or unreadable path gives false instead of an exception.
    if (!std::filesystem::is_directory(git_dir, ec))
      return fail("no repository to leave the conflict report in");
    file = git_dir / "rez-pending" / report_name();
  }
  if (auto r = append_lines(file, entries); !r)
    return fail("could not write the conflict report " + file.string() + ": " + r.error().message());
  return {};
}

}  // namespace rez::conflict_report
