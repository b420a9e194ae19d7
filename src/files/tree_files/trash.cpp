#include "files/tree_files/trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <system_error>

#include "base/paths/paths.hpp"

namespace rez::tree_files {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> trash_refuse(const fs::path& path, std::string_view reason) {
  return fail(path.string() + " could not be moved to the Trash: " + std::string(reason));
}

std::string local_time_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// The top of the mount the path is on: the highest folder above it on the
// same device.
fs::path mount_top(const fs::path& folder, dev_t dev) {
  fs::path top = folder;
  while (top.has_parent_path() && top.parent_path() != top) {
    struct stat st {};
    if (::stat(top.parent_path().c_str(), &st) != 0 || st.st_dev != dev) break;
    top = top.parent_path();
  }
  return top;
}

// Makes <trash>/files and <trash>/info (the trash itself 0700).
Status trash_ready(const fs::path& trash) {
  std::error_code ec;
  if (!fs::exists(trash.parent_path(), ec)) fs::create_directories(trash.parent_path(), ec);
  for (const fs::path& dir : {trash, trash / "files", trash / "info"}) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fail(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return fail(dir.string() + " is not a folder");
  }
  return {};
}

// Reserves a free name in the trash by creating its info file exclusively,
// then moves the entry in; the info file goes again when the move fails.
Result<fs::path> trash_move_into(const fs::path& trash, const fs::path& path, const std::string& recorded) {
  if (auto r = trash_ready(trash); !r) return std::unexpected(r.error());
  const std::string base = path.filename().string();
  const std::string stem = fs::path(base).stem().string(), ext = fs::path(base).extension().string();
  const std::string info = "[Trash Info]\nPath=" + encode_trash_path(recorded) + "\nDeletionDate=" + local_time_now() + "\n";
  for (int n = 1; n < 10000; ++n) {
    const std::string name = n == 1 ? base : stem + "." + std::to_string(n) + ext;
    const fs::path info_path = trash / "info" / (name + ".trashinfo");
    const int fd = ::open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(std::strerror(errno));
    }
    const bool wrote = ::write(fd, info.data(), info.size()) == static_cast<ssize_t>(info.size()) && ::fsync(fd) == 0;
    const int write_err = errno;
    ::close(fd);
    if (!wrote) {
      ::unlink(info_path.c_str());
      return fail(std::strerror(write_err));
    }
    const fs::path target = trash / "files" / name;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {  // a stray entry without info: keep it, take the next name
      ::unlink(info_path.c_str());
      continue;
    }
    if (::rename(path.c_str(), target.c_str()) != 0) {
      const int err = errno;
      ::unlink(info_path.c_str());
      return fail(std::strerror(err));
    }
    return target;
  }
  return fail("the Trash holds too many entries of that name");
}

}  // namespace

std::string encode_trash_path(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

fs::path home_trash() { return paths::env_or_home("XDG_DATA_HOME", ".local/share") / "Trash"; }

Result<fs::path> move_to_trash(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return trash_refuse(path, std::strerror(errno));
  const fs::path home = home_trash();
  // The home Trash serves every entry on its own device (made when missing).
  fs::path home_probe = home;
  struct stat hs {};
  while (::stat(home_probe.c_str(), &hs) != 0 && home_probe.has_parent_path() && home_probe.parent_path() != home_probe)
    home_probe = home_probe.parent_path();
  if (hs.st_dev == st.st_dev) {
    auto moved = trash_move_into(home, path, path.string());
    if (!moved) return trash_refuse(path, moved.error().message);
    return moved;
  }
  // Another mount: its own .Trash-<uid> at the top, the path recorded
  // relative to that top.
  const fs::path top = mount_top(path.parent_path(), st.st_dev);
  const fs::path trash = top / (".Trash-" + std::to_string(::getuid()));
  const std::string rel = path.lexically_relative(top).string();
  auto moved = trash_move_into(trash, path, rel);
  if (!moved) return trash_refuse(path, moved.error().message);
  return moved;
}

}  // namespace rez::tree_files
