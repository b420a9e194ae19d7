#include "lib/ipc/drop.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/env/env.hpp"
#include "base/text/text.hpp"

namespace rez::ipc::drop {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxNameChars = 120;
constexpr std::size_t kMaxExtChars = 12;
constexpr int kFolderAttempts = 100;
constexpr auto kKeep = std::chrono::seconds(86400);

std::atomic<std::uint64_t> g_counter{0};

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// One open descriptor, closed with the value.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The drops folder, made 0700 when missing, then looked at without
// following links: it must be a real folder of this user. Another user's
// folder, a link planted in its place or a file is refused, and nothing is
// written through it. The folder is held open, and what follows is made
// inside that descriptor, so a swap after the check reaches nothing.
std::expected<int, std::string> own_folder(const fs::path& dir) {
  const std::string shown = dir.string();
  auto fail = [&](const std::string& why) { return std::unexpected("create " + shown + ": " + why); };
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(os_error(errno));
  if (S_ISLNK(st.st_mode)) return fail("a symbolic link stands where the drops folder belongs");
  if (!S_ISDIR(st.st_mode)) return fail(os_error(ENOTDIR));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  struct stat held{};
  if (::fstat(fd, &held) != 0 || held.st_dev != st.st_dev || held.st_ino != st.st_ino) {
    ::close(fd);
    return fail("the folder changed while it was checked");
  }
  if (held.st_uid != ::geteuid()) {
    ::close(fd);
    return fail("the folder belongs to another user");
  }
  if ((held.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(os_error(err));
  }
  return fd;
}

// Entries last written a day ago or earlier go, with everything in them.
// Nothing here fails the drop: an entry that cannot be read, has a time in
// the future or cannot be removed (another drop removing it first) stays.
void clean_old(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const auto now = std::chrono::system_clock::now();
  for (const auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (written > now || now - written < kKeep) continue;
    std::error_code e;
    fs::remove_all(it->path(), e);
  }
}

std::int64_t now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

fs::path folder() {
  if (const auto run = env::given("XDG_RUNTIME_DIR")) {
    const fs::path p(*run);
    std::error_code ec;
    if (p.is_absolute() && fs::is_directory(p, ec)) return p / "rez-term-drops";
  }
  std::string user = "user";
  if (auto u = env::given("USERNAME"))
    user = std::move(*u);
  else if (auto v = env::given("USER"))
    user = std::move(*v);
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / ("rez-term-drops-" + user);
}

std::string name_from_header(const std::optional<std::string>& header) {
  if (!header) return {};
  for (const unsigned char c : *header)
    if (c != '\t' && (c < 32 || c > 126)) return {};
  const std::string& h = *header;
  std::string out;
  out.reserve(h.size());
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (h[i] == '%' && i + 2 < h.size() && hex_digit(h[i + 1]) >= 0 && hex_digit(h[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(h[i + 1]) * 16 + hex_digit(h[i + 2])));
      i += 2;
    } else {
      out.push_back(h[i]);
    }
  }
  return text::lossy_utf8(out);
}

std::string clean_name(std::string_view name) {
  const std::string whole = text::lossy_utf8(name);
  std::string_view last = whole;
  if (const auto cut = last.find_last_of("/\\"); cut != std::string_view::npos) last = last.substr(cut + 1);
  std::string kept;
  for (std::size_t i = 0; i < last.size();) {
    const auto d = text::decode_step(last.substr(i));
    if (!is_control(d.cp)) kept.append(last.substr(i, d.len));
    i += d.len;
  }
  std::string_view t = text::trim(kept);
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  if (t.empty()) return "dropped-file";
  if (text::char_count(t) <= kMaxNameChars) return std::string(t);
  const auto dot = t.rfind('.');
  if (dot == std::string_view::npos) return std::string(text::truncate_chars(t, kMaxNameChars));
  const std::string_view ext = text::truncate_chars(t.substr(dot + 1), kMaxExtChars);
  const std::size_t stem = kMaxNameChars - (1 + text::char_count(ext));
  return std::string(text::truncate_chars(t, stem)) + "." + std::string(ext);
}

std::expected<std::string, std::string> store(std::string_view name, std::string_view bytes) {
  const fs::path dir = folder();
  if (bytes.size() > kMaxBytes)
    return std::unexpected(std::to_string(bytes.size() >> 20) + " MB is more than a drop may carry (" +
                           std::to_string(kMaxBytes >> 20) + " MB)");
  auto opened = own_folder(dir);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const Fd folder_fd(*opened);
  clean_old(dir);

  // The drop's own sub-folder, made exclusively: an existing one is never
  // reused.
  const std::string stamp = std::to_string(now_ms());
  std::string sub_name;
  bool made = false;
  for (int attempt = 0; attempt < kFolderAttempts && !made; ++attempt) {
    sub_name = stamp + "-" + std::to_string(g_counter.fetch_add(1));
    if (::mkdirat(folder_fd.fd, sub_name.c_str(), 0700) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return std::unexpected("create " + (dir / sub_name).string() + ": " + os_error(errno));
    }
  }
  if (!made) return std::unexpected(std::string("no free folder for the drop"));
  const fs::path sub = dir / sub_name;
  const Fd sub_fd(::openat(folder_fd.fd, sub_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (sub_fd.fd < 0 || ::fchmod(sub_fd.fd, 0700) != 0) return std::unexpected("create " + sub.string() + ": " + os_error(errno));

  const std::string file_name = clean_name(name);
  const fs::path file = sub / file_name;
  const int fd = ::openat(sub_fd.fd, file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("write " + file.string() + ": " + os_error(errno));
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected("write " + file.string() + ": " + os_error(err));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected("write " + file.string() + ": " + os_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected("write " + file.string() + ": " + os_error(errno));
  return text::lossy_utf8(file.string());
}

}  // namespace rez::ipc::drop
