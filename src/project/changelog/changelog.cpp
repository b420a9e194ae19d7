#include "project/changelog/changelog.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "control/actor/actor.hpp"
#include "base/json/write.hpp"
#include "base/time/time.hpp"

namespace rez::changelog {

namespace fs = std::filesystem;

namespace {

// A project id names a folder: one plain path segment.
bool plain_segment(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

std::uint64_t count_lines(int fd) {
  std::uint64_t n = 0;
  char buf[65536];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;)
    for (ssize_t i = 0; i < got; ++i) n += buf[i] == '\n';
  return n;
}

}  // namespace

fs::path file_of(const Target& t, std::string_view project_id) {
  return t.dir / std::string(project_id) / "changelog.jsonl";
}

Status append_as(const Target& t, std::string_view project_id, std::string_view action, const json::Value& args,
                 std::string_view actor) {
  if (!plain_segment(project_id)) return fail("'" + std::string(project_id) + "' is not a project id");
  const fs::path path = file_of(t, project_id);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("changelog " + path.string() + ": " + ec.message());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return fail("changelog " + path.string() + ": " + std::strerror(errno));
  // The lock keeps two writers from taking the same number.
  ::flock(fd, LOCK_EX);
  json::Object e;
  e.push_back("seq", static_cast<unsigned long long>(count_lines(fd) + 1));
  e.push_back("ts", time::now_rfc3339());
  e.push_back("action", std::string(action));
  e.push_back("args", args);
  e.push_back("actor", std::string(actor));
  std::string line = json::write(json::Value(std::move(e)));
  line.push_back('\n');
  const ssize_t wrote = ::write(fd, line.data(), line.size());
  const int werr = errno;
  ::flock(fd, LOCK_UN);
  ::close(fd);
  if (wrote != static_cast<ssize_t>(line.size()))
    return fail("changelog " + path.string() + ": " + (wrote < 0 ? std::strerror(werr) : "short write"));
  return {};
}

Status append(const Target& t, std::string_view project_id, std::string_view action, const json::Value& args) {
  return append_as(t, project_id, action, args, actor::current_name());
}

}  // namespace rez::changelog
