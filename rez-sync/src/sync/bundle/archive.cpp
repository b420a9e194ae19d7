#include "base/filesys/filesys.hpp"
#include "sync/bundle/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace rez::bundle {

namespace fs = std::filesystem;
using filesys::os_error;

namespace {

constexpr std::size_t kBlock = 512;


Status write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Zero-padded octal of `width - 1` digits and a NUL.
void octal(char* field, std::size_t width, std::uint64_t v) {
  for (std::size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  field[width - 1] = '\0';
}

std::array<char, kBlock> header(std::string_view name, std::uint64_t size, char type) {
  std::array<char, kBlock> h{};
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  octal(h.data() + 100, 8, 0644);
  octal(h.data() + 124, 12, size);
  octal(h.data() + 136, 12, 0);
  h[156] = type;
  std::memcpy(h.data() + 257, "ustar  ", 8);  // the GNU magic and version
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

}  // namespace

// ---------------------------------------------------------------- writer

struct ArchiveWriter::Impl {
  int fd = -1;
  ZSTD_CCtx* cctx = nullptr;
  std::vector<char> out = std::vector<char>(ZSTD_CStreamOutSize());
  ~Impl() {
    if (cctx) ZSTD_freeCCtx(cctx);
    if (fd >= 0) ::close(fd);
  }
  Status push(const char* p, std::size_t n, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{p, n, 0};
    for (;;) {
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx, &o, &in, mode);
      if (ZSTD_isError(left)) return fail(ZSTD_getErrorName(left));
      if (auto w = write_all(fd, out.data(), o.pos); !w) return w;
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) return {};
    }
  }
};

ArchiveWriter::ArchiveWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ArchiveWriter::ArchiveWriter(ArchiveWriter&&) noexcept = default;
ArchiveWriter& ArchiveWriter::operator=(ArchiveWriter&&) noexcept = default;
ArchiveWriter::~ArchiveWriter() = default;

Result<ArchiveWriter> ArchiveWriter::create(const fs::path& path) {
  auto impl = std::make_unique<Impl>();
  // A new file of its owner's only: what stood at the path (a file a killed
  // run left, a link) goes first, and a link put there after that is
  // refused rather than followed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
  impl->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (impl->fd < 0) return fail(os_error(errno));
  impl->cctx = ZSTD_createCCtx();
  if (!impl->cctx) return fail("out of memory");
  ZSTD_CCtx_setParameter(impl->cctx, ZSTD_c_compressionLevel, 3);
  return ArchiveWriter(std::move(impl));
}

Status ArchiveWriter::add(const std::string& name, const fs::path& file) {
  const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(os_error(errno));
  struct stat st{};
  if (::fstat(in, &st) != 0) {
    const int e = errno;
    ::close(in);
    return fail(os_error(e));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  Status done;
  if (name.size() >= 100) {
    // GNU long name: an "L" entry whose data is the name.
    std::string data = name + '\0';
    auto lh = header("././@LongLink", data.size(), 'L');
    done = impl_->push(lh.data(), lh.size(), ZSTD_e_continue);
    data.resize((data.size() + kBlock - 1) / kBlock * kBlock, '\0');
    if (done) done = impl_->push(data.data(), data.size(), ZSTD_e_continue);
  }
  auto h = header(name, size, '\0');
  if (done) done = impl_->push(h.data(), h.size(), ZSTD_e_continue);
  std::vector<char> buf(262144);
  std::uint64_t copied = 0;
  while (done && copied < size) {
    const ssize_t n = ::read(in, buf.data(), std::min<std::uint64_t>(buf.size(), size - copied));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      done = fail(n < 0 ? os_error(errno) : "the file " + file.string() + " became shorter while it was read");
      break;
    }
    copied += static_cast<std::uint64_t>(n);
    done = impl_->push(buf.data(), static_cast<std::size_t>(n), ZSTD_e_continue);
  }
  ::close(in);
  if (done && size % kBlock) {
    std::array<char, kBlock> pad{};
    done = impl_->push(pad.data(), kBlock - size % kBlock, ZSTD_e_continue);
  }
  return done;
}

Status ArchiveWriter::finish() {
  std::array<char, 2 * kBlock> end{};
  if (auto p = impl_->push(end.data(), end.size(), ZSTD_e_end); !p) return p;
  if (::fsync(impl_->fd) != 0) return fail(os_error(errno));
  const int fd = impl_->fd;
  impl_->fd = -1;
  if (::close(fd) != 0) return fail(os_error(errno));
  return {};
}

// ---------------------------------------------------------------- reader

struct ArchiveReader::Impl {
  int fd = -1;
  ZSTD_DCtx* dctx = nullptr;
  std::vector<char> in = std::vector<char>(ZSTD_DStreamInSize());
  std::size_t in_pos = 0, in_size = 0;
  bool eof = false;
  bool frame_done = false;
  std::uint64_t left = 0;     // data bytes of the current entry not yet read
  std::uint64_t padding = 0;  // zero bytes after them
  bool started = false;
  ~Impl() {
    if (dctx) ZSTD_freeDCtx(dctx);
    if (fd >= 0) ::close(fd);
  }
  // Exactly n decompressed bytes, or fewer only at the end of the stream.
  Result<std::size_t> pull(char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      if (in_pos == in_size && !eof) {
        const ssize_t r = ::read(fd, in.data(), in.size());
        if (r < 0) {
          if (errno == EINTR) continue;
          return fail(os_error(errno));
        }
        if (r == 0) eof = true;
        in_pos = 0;
        in_size = static_cast<std::size_t>(r);
      }
      if (in_pos == in_size && eof) {
        if (!frame_done) return fail("the compressed stream ends in the middle of a frame");
        return got;
      }
      ZSTD_inBuffer ib{in.data(), in_size, in_pos};
      ZSTD_outBuffer ob{out + got, n - got, 0};
      const std::size_t r = ZSTD_decompressStream(dctx, &ob, &ib);
      if (ZSTD_isError(r)) return fail(ZSTD_getErrorName(r));
      in_pos = ib.pos;
      got += ob.pos;
      frame_done = r == 0;
    }
    return got;
  }
  Result<void> exact(char* out, std::size_t n) {
    auto got = pull(out, n);
    if (!got) return std::unexpected(got.error());
    if (*got != n) return fail("the archive ends in the middle of an entry");
    return {};
  }
  Result<void> skip(std::uint64_t n) {
    std::array<char, 65536> sink;
    while (n > 0) {
      const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(n, sink.size()));
      if (auto e = exact(sink.data(), step); !e) return e;
      n -= step;
    }
    return {};
  }
};

ArchiveReader::ArchiveReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ArchiveReader::ArchiveReader(ArchiveReader&&) noexcept = default;
ArchiveReader& ArchiveReader::operator=(ArchiveReader&&) noexcept = default;
ArchiveReader::~ArchiveReader() = default;

Result<ArchiveReader> ArchiveReader::open(const fs::path& path) {
  auto impl = std::make_unique<Impl>();
  impl->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (impl->fd < 0) return fail("could not open " + path.string() + ": " + os_error(errno));
  unsigned char magic[4] = {};
  const ssize_t n = ::pread(impl->fd, magic, sizeof magic, 0);
  if (n != 4 || magic[0] != 0x28 || magic[1] != 0xB5 || magic[2] != 0x2F || magic[3] != 0xFD)
    return fail(path.string() + " is not a .duzozir file (it is not zstd data)");
  impl->dctx = ZSTD_createDCtx();
  if (!impl->dctx) return fail("out of memory");
  return ArchiveReader(std::move(impl));
}

bool ArchiveReader::started() const { return impl_->started; }

namespace {

// An octal numeric field (spaces and NULs around it allowed), or the
// base-256 form GNU tar uses for large values.
std::optional<std::uint64_t> number(const char* f, std::size_t width) {
  if (static_cast<unsigned char>(f[0]) & 0x80) {
    std::uint64_t v = static_cast<unsigned char>(f[0]) & 0x7F;
    for (std::size_t i = 1; i < width; ++i) {
      if (v >> 56) return std::nullopt;
      v = v << 8 | static_cast<unsigned char>(f[i]);
    }
    return v;
  }
  std::size_t i = 0;
  while (i < width && f[i] == ' ') ++i;
  std::uint64_t v = 0;
  bool any = false;
  for (; i < width && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v >> 61) return std::nullopt;
    v = v << 3 | static_cast<std::uint64_t>(f[i] - '0');
    any = true;
  }
  for (; i < width; ++i)
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  (void)any;
  return v;
}

std::string field(const char* f, std::size_t width) { return std::string(f, strnlen(f, width)); }

// The "path" of pax extended-header records ("<len> path=<value>\n").
std::optional<std::string> pax_path(std::string_view data) {
  std::optional<std::string> path;
  while (!data.empty()) {
    const auto sp = data.find(' ');
    if (sp == std::string_view::npos) break;
    std::size_t len = 0;
    for (char c : data.substr(0, sp)) {
      if (c < '0' || c > '9') return path;
      len = len * 10 + static_cast<std::size_t>(c - '0');
    }
    if (len <= sp + 1 || len > data.size()) return path;
    std::string_view rec = data.substr(sp + 1, len - sp - 1);
    if (rec.ends_with('\n')) rec.remove_suffix(1);
    if (rec.starts_with("path=")) path = std::string(rec.substr(5));
    data.remove_prefix(len);
  }
  return path;
}

}  // namespace

Result<std::optional<ArchiveEntry>> ArchiveReader::next() {
  Impl& m = *impl_;
  if (auto s = m.skip(m.left + m.padding); !s) return std::unexpected(s.error());
  m.left = m.padding = 0;
  std::optional<std::string> long_name;
  for (;;) {
    std::array<char, kBlock> h{};
    auto got = m.pull(h.data(), h.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0 && !m.started) return fail("the archive is empty");
    if (*got != h.size()) return fail("the archive ends without its closing blocks");
    m.started = true;
    if (std::all_of(h.begin(), h.end(), [](char c) { return c == '\0'; })) return std::optional<ArchiveEntry>{};
    unsigned sum = 0;
    for (std::size_t i = 0; i < h.size(); ++i) sum += i >= 148 && i < 156 ? ' ' : static_cast<unsigned char>(h[i]);
    auto stored = number(h.data() + 148, 8);
    if (!stored || *stored != sum) return fail("a tar header's checksum does not match");
    auto size = number(h.data() + 124, 12);
    if (!size) return fail("a tar header's size cannot be read");
    const char type = h[156];
    const std::uint64_t pad = (kBlock - *size % kBlock) % kBlock;
    if (type == 'L' || type == 'x' || type == 'g') {
      if (*size > (1u << 20)) return fail("a tar extended header is too large");
      std::string data(static_cast<std::size_t>(*size), '\0');
      if (auto e = m.exact(data.data(), data.size()); !e) return std::unexpected(e.error());
      if (auto e = m.skip(pad); !e) return std::unexpected(e.error());
      if (type == 'L') long_name = std::string(data.c_str());
      if (type == 'x')
        if (auto p = pax_path(data)) long_name = std::move(*p);
      continue;
    }
    ArchiveEntry e;
    e.type = type;
    e.size = *size;
    if (long_name) {
      e.name = std::move(*long_name);
    } else {
      e.name = field(h.data(), 100);
      if (std::memcmp(h.data() + 257, "ustar\0", 6) == 0) {
        std::string prefix = field(h.data() + 345, 155);
        if (!prefix.empty()) e.name = prefix + "/" + e.name;
      }
    }
    m.left = *size;
    m.padding = pad;
    return std::optional<ArchiveEntry>{std::move(e)};
  }
}

Result<std::size_t> ArchiveReader::read(char* out, std::size_t n) {
  Impl& m = *impl_;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, m.left));
  if (want == 0) return std::size_t{0};
  if (auto e = m.exact(out, want); !e) return std::unexpected(e.error());
  m.left -= want;
  return want;
}

}  // namespace rez::bundle
