/*
 * Checks screenshot bytes and file names, and stores a screenshot under the first free number of
 * its session and step. The store writes and syncs a temporary file, then tries to link it to one
 * numbered name after another until a link succeeds. It does not look at the image bytes itself,
 * so check_png has to run before it.
 */
#include "pipeline/session_shots/session_shots.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/paths/paths.hpp"

namespace rez::session_shots {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
// Counted with ".png". The longest name the store builds stays below it: two ids of 64, three
// hyphens' worth of at most 2, 6 digits and 4 for the suffix make 140.
constexpr std::size_t kMaxNameBytes = 200;
// Past this many shots of one step something is wrong; stop looking.
constexpr int kMaxNumber = 100000;

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool shot_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!id_char(c)) return false;
  return true;
}

// A write may take only part of the bytes, so the rest is offered again; a call interrupted by a
// signal is repeated. The sync comes last, so that a disk error shows before the file gets its
// final name.
Status write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(std::strerror(errno));
  return {};
}

}  // namespace

Status check_png(std::string_view bytes) {
  // The "<=" also refuses a bare signature with no image data after it.
  if (bytes.size() <= kPngSignature.size() || !bytes.starts_with(kPngSignature)) return fail("a screenshot is a PNG image");
  if (bytes.size() > kMaxShotBytes)
    return fail("a screenshot may be at most " + std::to_string(kMaxShotBytes) + " bytes");
  return {};
}

bool shot_name(std::string_view name) {
  if (name.size() > kMaxNameBytes || !name.ends_with(".png")) return false;
  name.remove_suffix(4);
  // Ids may hold hyphens, so only the last one marks the number: "mt_001-step-2-12" splits into
  // "mt_001-step-2" and "12".
  const std::size_t last = name.rfind('-');
  if (last == std::string_view::npos || last + 1 == name.size()) return false;
  for (char c : name.substr(last + 1))
    if (c < '0' || c > '9') return false;
  const std::string_view ids = name.substr(0, last);
  // A hyphen must remain to part the two ids: "a-1.png" leaves only "a" and is refused.
  if (ids.empty() || ids.front() == '-' || ids.find('-') == std::string_view::npos) return false;
  for (char c : ids)
    if (!id_char(c)) return false;
  return true;
}

Result<std::string> store(const fs::path& folder, std::string_view session_id, std::string_view step_id,
                          std::string_view png) {
  for (std::string_view id : {session_id, step_id})
    if (!shot_id(id)) return fail("not a session or step id: '" + std::string(id) + "'");
  if (auto made = paths::create_dirs(folder); !made) return std::unexpected(made.error());
  // The bytes go to a temporary file first; a hard link then gives them
  // their name only when no file holds it (the link fails with EEXIST), so
  // the name appears with the whole image behind it.
  static std::atomic<unsigned long> next_tmp{0};
  // The process id keeps processes apart and the counter keeps threads apart. The ".tmp" ending
  // makes shot_name refuse the file.
  const fs::path tmp = folder / (".shot-" + std::to_string(::getpid()) + "-" + std::to_string(next_tmp.fetch_add(1)) + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(tmp.filename().string() + ": " + std::strerror(errno));
  Status written = write_whole(fd, png);
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return fail(tmp.filename().string() + ": " + written.error().message);
  }
  const std::string prefix = std::string(session_id) + "-" + std::string(step_id) + "-";
  for (int n = 1; n <= kMaxNumber; ++n) {
    const std::string name = prefix + std::to_string(n) + ".png";
    // Testing and taking the name are one step here, so two stores running at once cannot both get
    // number n; the loser sees EEXIST and tries n + 1.
    if (::link(tmp.c_str(), (folder / name).c_str()) == 0) {
      ::unlink(tmp.c_str());
      return name;
    }
    if (errno != EEXIST) {
      // Copied before unlink, which may change errno.
      const std::string why = std::strerror(errno);
      ::unlink(tmp.c_str());
      return fail(name + ": " + why);
    }
  }
  ::unlink(tmp.c_str());
  return fail(prefix + "*.png: the step has no free screenshot number left");
}

}  // namespace rez::session_shots
