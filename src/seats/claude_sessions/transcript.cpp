#include "seats/claude_sessions/transcript.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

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
      ZSTD_inBuffer ib{in_.data(), len_, pos_};
      ZSTD_outBuffer ob{out, cap, 0};
      const std::size_t r = ZSTD_decompressStream(dctx_.d, &ob, &ib);
      pos_ = ib.pos;
      if (ZSTD_isError(r)) {
        failed_ = true;
        return ob.pos;
      }
      if (ob.pos > 0) return ob.pos;
    }
  }

 private:
  std::size_t raw(char* out, std::size_t cap) {
    for (;;) {
      const ssize_t n = ::read(fd_, out, cap);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
  }
  int fd_;
  bool zst_;
  Dctx dctx_;
  std::vector<char> in_;
  std::size_t len_ = 0, pos_ = 0;
  bool eof_ = false, failed_ = false;
};

}  // namespace

bool for_each_line(const std::filesystem::path& path, const std::function<bool(std::string_view)>& line,
                   ReadOptions options) {
  auto file = filesys::RegularFile::open(path, options.no_links);
  if (!file) return false;
  if (options.opened) *options.opened = Opened{file->size(), file->mtime_ms()};
  const std::string name = path.filename().string();
  Source src(file->fd(), name.size() > 4 && name.ends_with(".zst"));
  std::vector<char> buf(1u << 16);
  std::string cur;
  bool too_long = false;
  for (;;) {
    const std::size_t n = src.read(buf.data(), buf.size());
    if (n == 0) break;
    std::string_view chunk(buf.data(), n);
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (nl != std::string_view::npos && cur.empty() && !too_long) {  // a whole line in the buffer: no copy
        chunk.remove_prefix(nl + 1);
        if (part.size() <= options.max_line && !line(part)) return true;
        continue;
      }
      if (!too_long) {
        if (cur.size() + part.size() > options.max_line) {
          too_long = true;
          cur.clear();
        } else {
          cur.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!too_long && !line(cur)) return true;
      cur.clear();
      too_long = false;
    }
  }
  if (!too_long && !cur.empty()) line(cur);
  return true;
}

}  // namespace rez::transcript
