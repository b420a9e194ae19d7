/*
 * Follows a growing text file inside a project by polling it. Opening checks the path and resolves
 * the project's folder; each look then repeats the path guard, compares the file's size with the
 * stored offset, reads the difference, splits it into lines and caps the batch. The first look at
 * a file that exists just records its end, whereas a file that was missing is read from its start
 * once it appears. The offset, the unfinished last line and the mode carry over from one look to
 * the next, so looks on one reader must not overlap.
 */
#include "automations/log_trigger/file_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "automations/trigger_sources/sources.hpp"
#include "base/text/text.hpp"

namespace rez::log_trigger {

namespace {

// The note in read_new_lines spells this limit out as 1024 KB, so the two have to change together.
constexpr std::uint64_t kLookBytes = 1'048'576;
constexpr std::size_t kLookLines = 5'000;


std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

// The project's folder must exist, but the file need not: a log that has not been written yet can
// be opened and waited for.
Result<FileReader> FileReader::open(const fs::path& project_root, const std::string& path) {
  const fs::path rel(path);
  bool plain = !path.empty() && rel.is_relative() && path.find('\\') == std::string::npos;
  // Comparing whole path parts refuses "a/../b" but accepts a name such as "a..b".
  for (const auto& part : rel)
    if (part == "..") plain = false;
  if (!plain) return fail(path + " is not a path inside the project");
  std::error_code ec;
  fs::path root = fs::canonical(project_root, ec);
  if (ec) return fail("the project's folder " + project_root.string() + " cannot be read: " + ec.message());
  FileReader r;
  r.path_ = path;
  // The root is stored resolved because guard compares it with resolved paths; a root that itself
  // went through a link would otherwise not match.
  r.root_ = std::move(root);
  if (auto g = r.guard(); !g) return std::unexpected(g.error());
  return r;
}

Result<void> FileReader::guard() const {
  const fs::path full = root_ / path_;
  std::error_code ec;
  // symlink_status does not follow the link, so a dangling link counts as present and is refused
  // when canonical fails on it.
  if (fs::symlink_status(full, ec).type() != fs::file_type::not_found && !ec) {
    const fs::path c = fs::canonical(full, ec);
    if (ec || !trigger_sources::path_within(root_, c))
      return fail(path_ + " leads outside the project (a symbolic link?), and a log trigger reads only inside it");
    return {};
  }
  // For a file that is not there, the folder is judged instead. weakly_canonical resolves the part
  // that exists, so the folder may be missing as well.
  const fs::path parent = fs::weakly_canonical(full.parent_path(), ec);
  if (ec || !trigger_sources::path_within(root_, parent)) return fail(path_ + " is outside the project");
  return {};
}

Result<LogRead> FileReader::read_new_lines() {
  if (auto g = guard(); !g) return std::unexpected(g.error());
  LogRead out;
  const std::string full = (root_ / path_).string();
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) {
      partial_.clear();
      offset_ = 0;
      // The note appears on the look that loses the file; later looks stay silent while it is
      // missing. A file missing on the very first look also moves to Waiting, so its content is
      // read from the start when it is created.
      if (mode_ == Mode::Tracking) out.note = path_ + " is gone; waiting for it to come back";
      mode_ = Mode::Waiting;
      return out;
    }
    return fail(path_ + " cannot be read: " + errno_text(e));
  }
  // A FIFO, a folder or a device is refused from its metadata alone: it is
  // never opened, so nothing blocks on it.
  if (!S_ISREG(st.st_mode)) return fail(path_ + " is not a file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (mode_ == Mode::StartAtEnd) {
    offset_ = size;
    mode_ = Mode::Tracking;
    return out;
  }
  if (mode_ == Mode::Waiting) {
    partial_.clear();
    offset_ = 0;
  } else if (size < offset_) {
    out.note = path_ + " was rotated or cut; reading it from its start";
    partial_.clear();
    offset_ = 0;
  }
  mode_ = Mode::Tracking;
  // A file cut to nothing returns here too, with the rotation note and no lines. An unfinished
  // line stays in partial_ until more bytes arrive.
  if (size == offset_) return out;
  std::uint64_t start = offset_;
  if (size - offset_ > kLookBytes) {
    out.note = path_ + " grew by more than " + std::to_string((size - offset_) / 1024) +
               " KB since the last look; reading only the newest 1024 KB";
    // The skipped bytes would have continued the held partial line, so joining it to what is read
    // now would make up a line that was never written.
    partial_.clear();
    start = size - kLookBytes;
  }
  // The path may have changed since the stat above: O_NONBLOCK keeps the open from hanging on a
  // FIFO, and the fstat below checks the type of what was really opened.
  const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(path_ + " cannot be opened: " + errno_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return fail(path_ + " is not a file");
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(size - start));
  std::size_t got = 0;
  while (got < bytes.size()) {
    // pread may return less than asked, so the loop goes on until the size seen by stat is
    // reached. Zero means the file shrank meanwhile, and what was read so far is kept. Bytes
    // appended since the stat wait for the next look.
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path_ + " cannot be read: " + errno_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  // Moved only after the reads succeeded, so a failed look leaves these bytes to be read again. It
  // counts the bytes held in partial_ as read.
  offset_ = start + got;
  log_read::split_lines(partial_, bytes, out);
  log_read::cap_batch(out);
  return out;
}

namespace log_read {

// With "ab" in carry and "c\nde" in bytes, the batch gets "abc" and carry keeps "de".
void split_lines(std::string& carry, std::string_view bytes, LogRead& batch) {
  constexpr std::size_t kCarry = 65'536;
  carry.append(bytes);
  std::size_t from = 0;
  for (std::size_t nl; (nl = carry.find('\n', from)) != std::string::npos; from = nl + 1) {
    std::string_view line(carry.data() + from, nl - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) batch.lines.push_back(LogLine{std::nullopt, text::lossy_utf8(line), std::nullopt});
  }
  carry.erase(0, from);
  // Tested after the complete lines are taken out, so the limit applies to an unfinished line and
  // not to a long one that has its newline.
  if (carry.size() > kCarry) {
    batch.lines.push_back(LogLine{std::nullopt, text::lossy_utf8(std::string_view(carry).substr(0, kCarry)), std::nullopt});
    carry.clear();
  }
}

// Tries the longest overlap first. For before [a, b, c] and now [b, c, d], three lines do not
// match but two do, which leaves [d]. Equal lists give nothing, and lists without overlap give all
// of now.
std::vector<std::string> new_tail_lines(const std::vector<std::string>& before, const std::vector<std::string>& now) {
  const std::size_t k = std::min(before.size(), now.size());
  for (std::size_t d = k; d >= 1; --d)
    if (std::equal(before.end() - static_cast<std::ptrdiff_t>(d), before.end(), now.begin()))
      return std::vector<std::string>(now.begin() + static_cast<std::ptrdiff_t>(d), now.end());
  return now;
}

void cap_batch(LogRead& batch) {
  if (batch.lines.size() <= kLookLines) return;
  const std::size_t dropped = batch.lines.size() - kLookLines;
  batch.lines.erase(batch.lines.begin(), batch.lines.begin() + static_cast<std::ptrdiff_t>(dropped));
  // This note replaces one set earlier in the same look.
  batch.note = std::to_string(dropped) + " older lines of this look were passed over (more than " +
               std::to_string(kLookLines) + " at once)";
}

}  // namespace log_read

}  // namespace rez::log_trigger
