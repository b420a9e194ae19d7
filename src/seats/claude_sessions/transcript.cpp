/*
 * Feeds a transcript to a callback line by line in bounded memory, whether it is plain or
 * zstd-compressed. The source hides the difference: it hands out plain bytes and returns 0 once
 * nothing more can be had. The line loop splits those bytes at line feeds and carries an
 * unfinished line over from one buffer to the next. The file stays open through the whole loop,
 * because the source works on its descriptor.
 */
#include "seats/claude_sessions/transcript.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/filesys/regular_file.hpp"

namespace rez::transcript {
namespace {

struct Dctx {
  ZSTD_DCtx* d = nullptr;
  ~Dctx() {
    if (d) ZSTD_freeDCtx(d);
  }
};

// Bytes of the file, decompressed when it is a zstd stream.
class Source {
 public:
  // A plain file needs neither the context nor the input buffer, so both are made only for zstd.
  // If the context cannot be made, read() returns 0 at once.
  Source(int fd, bool zst) : fd_(fd), zst_(zst) {
    if (zst_) {
      dctx_.d = ZSTD_createDCtx();
      in_.resize(ZSTD_DStreamInSize());
    }
  }
  // Bytes read into out (0 at the end or on failure).
  std::size_t read(char* out, std::size_t cap) {
    if (!zst_) return raw(out, cap);
    if (!dctx_.d || failed_) return 0;
    // zstd may take in input without giving any output yet, for instance while reading a frame
    // header. The loop goes on until there is output, because callers take 0 as the end.
    for (;;) {
      if (pos_ == len_) {
        if (eof_) return 0;
        len_ = raw(in_.data(), in_.size());
        pos_ = 0;
        if (len_ == 0) {
          eof_ = true;
          return 0;
        }
      }
      // The input view starts at pos_, so compressed bytes left over when out filled up are used
      // by the next call before more is read.
      ZSTD_inBuffer ib{in_.data(), len_, pos_};
      ZSTD_outBuffer ob{out, cap, 0};
      const std::size_t r = ZSTD_decompressStream(dctx_.d, &ob, &ib);
      pos_ = ib.pos;
      if (ZSTD_isError(r)) {
        // Bytes decoded ahead of the error are still handed out; failed_ makes the next call
        // return 0.
        failed_ = bad_ = true;
        return ob.pos;
      }
      if (ob.pos > 0) return ob.pos;
    }
  }

  // Whether a read or the decompression failed (rather than the file ending).
  bool bad() const { return bad_; }

 private:
  std::size_t raw(char* out, std::size_t cap) {
    for (;;) {
      const ssize_t n = ::read(fd_, out, cap);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) bad_ = true;
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
  }
  int fd_;
  bool zst_;
  Dctx dctx_;
  std::vector<char> in_;
  std::size_t len_ = 0, pos_ = 0;
  bool eof_ = false, failed_ = false, bad_ = false;
};

}  // namespace

bool for_each_line(const std::filesystem::path& path, const std::function<bool(std::string_view)>& line,
                   ReadOptions options) {
  auto file = filesys::RegularFile::open(path, options.no_links);
  if (!file) return false;
  if (options.opened) *options.opened = Opened{file->size(), file->mtime_ms()};
  const std::string name = path.filename().string();
  // The size test means that a file named just ".zst" is read as plain text.
  Source src(file->fd(), name.size() > 4 && name.ends_with(".zst"));
  std::vector<char> buf(1u << 16);
  std::string cur;
  bool too_long = false;
  std::uint64_t left = options.max_bytes;
  std::size_t skipped = 0;
  const auto count = [&] {
    if (options.skipped) *options.skipped = skipped + (src.bad() ? 1 : 0);
  };
  for (;;) {
    // The smaller value is taken in 64 bits before the cast, so a huge max_bytes cannot wrap. With
    // max_bytes 70000 the first read asks for 65536 bytes and, if that comes back full, the next
    // for 4464.
    const std::size_t n = left == 0 ? 0 : src.read(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left)));
    if (n == 0) break;
    left -= n;
    std::string_view chunk(buf.data(), n);
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      // The view points into buf, which the next read overwrites, so the callback must copy what
      // it wants to keep.
      if (nl != std::string_view::npos && cur.empty() && !too_long) {  // a whole line in the buffer: no copy
        chunk.remove_prefix(nl + 1);
        if (part.size() > options.max_line) ++skipped;
        else if (!line(part)) return count(), true;
        continue;
      }
      if (!too_long) {
        // Checked before appending, so cur never grows past max_line. With max_line 10, 8 bytes
        // held and 5 more arriving, the line is dropped and counted once; too_long then discards
        // the rest up to its line feed.
        if (cur.size() + part.size() > options.max_line) {
          too_long = true;
          ++skipped;
          cur.clear();
        } else {
          cur.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!too_long && !line(cur)) return count(), true;
      cur.clear();
      too_long = false;
    }
  }
  // Nothing follows this line, so the callback's answer does not matter. A line cut short by
  // max_bytes comes through here too.
  if (!too_long && !cur.empty()) line(cur);
  count();
  return true;
}

}  // namespace rez::transcript
