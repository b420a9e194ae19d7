/*
 * Turns a path into a JSON answer with the file's content: the path is checked first, then the
 * file is opened, read up to a cap and packed. check_readable_path yields a Readable, and both
 * reads hand it to open_checked, which compares device and inode again on the open descriptor.
 * Whether a file counts as text or blob is decided by its name before it is opened; read_file then
 * also refuses content with an early NUL. Refusals travel as ApiError values carrying an HTTP
 * status. Whoever calls open_checked owns the descriptor and closes it.
 */
#include "terminals/terminals/reads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include <openssl/evp.h>

#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "files/protected_paths/protected_paths.hpp"

namespace rez::terminals {
namespace {

namespace fs = std::filesystem;

// Compared with the whole file name, case included: "README" matches, "readme" does not.
constexpr std::array<std::string_view, 12> kTextNames = {"README",     "LICENSE", "LICENCE",  "CHANGELOG",
                                                         "NOTICE",     "AUTHORS", "Makefile", "Dockerfile",
                                                         "Procfile",   "Gemfile", "Rakefile", "CODEOWNERS"};
// Entries must be lower case and without the dot, because extension_of returns them in that form.
constexpr std::array<std::string_view, 68> kTextExtensions = {
    "md",   "markdown", "mdx",  "txt",  "text",   "rst",  "adoc",  "org",  "log",        "json", "jsonc", "json5",
    "toml", "yaml",     "yml",  "xml",  "csv",    "tsv",  "ini",   "conf", "cfg",        "properties", "lock",
    "ts",   "tsx",      "js",   "jsx",  "mjs",    "cjs",  "mts",   "cts",  "rs",         "py",   "go",    "java",
    "kt",   "c",        "h",    "cc",   "cpp",    "hpp",  "cs",    "rb",   "php",        "swift", "dart", "sh",
    "bash", "zsh",      "fish", "ps1",  "html",   "htm",  "css",   "scss", "sass",       "less", "sql",   "diff",
    "patch", "graphql", "gql",  "vue",  "svelte", "lua",  "pl",    "r",    "tex"};
struct BlobType {
  std::string_view ext, mime;
};
constexpr std::array<BlobType, 12> kBlobTypes = {{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
    {"pdf", "application/pdf"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
}};

api::ApiError refuse(std::uint16_t status, std::string sentence) { return api::ApiError{status, std::move(sentence)}; }

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Only the last extension counts, so "a.tar.GZ" gives "gz". A name such as ".bashrc" has no
// extension for std::filesystem, and "a." yields just a dot; both end as an empty string.
std::string extension_of(const fs::path& p) {
  const std::string ext = p.extension().string();
  return ext.empty() ? std::string() : text::ascii_lower(std::string_view(ext).substr(1));
}

std::int64_t mtime_ms(const struct stat& st) {
  const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return ms < 0 ? 0 : ms;
}

// Opens the checked file for reading without following a link put in its
// place, and makes sure it is still the file the guard looked at.
Result<int, api::ApiError> open_checked(const Readable& r, std::string_view sent) {
  // O_NOFOLLOW makes the open fail if the last component has become a link since the check.
  // O_NONBLOCK keeps a FIFO swapped in at that moment from blocking the open until a writer
  // appears.
  const int fd = ::open(r.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(refuse(500, std::string(sent) + ": " + os_error(errno)));
  struct stat st {};
  // fstat looks at the descriptor, not the path, so a later rename cannot change the answer.
  // Another regular file under the same name differs in device or inode and is refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != r.dev ||
      static_cast<std::uint64_t>(st.st_ino) != r.ino) {
    ::close(fd);
    return std::unexpected(not_a_file_error());
  }
  return fd;
}

// Reads at most `limit` bytes.
Result<std::string, api::ApiError> read_up_to(int fd, std::uint64_t limit, std::string_view sent) {
  // The descriptor stays open on return, on errors too; callers close it before they look at the
  // result.
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // The last request shrinks to what is left, so the result never exceeds the limit. With a
    // limit of 70000 and full reads, the calls ask for 65536 and then 4464 bytes.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
    const ssize_t n = ::read(fd, buf, want);
    // A signal that interrupts the read is no failure; the same request is made again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(refuse(500, std::string(sent) + ": " + os_error(errno)));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The bytes as text: a sequence cut short by the cap at the very end is
// dropped; anything else ill-formed becomes U+FFFD.
std::string decode_text(std::string_view bytes, bool cut) {
  if (text::valid_utf8(bytes)) return std::string(bytes);
  if (cut) {
    // A UTF-8 sequence has at most 4 bytes, so an unfinished one leaves at most 3 at the end.
    for (std::size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
      const auto lead = static_cast<unsigned char>(bytes[bytes.size() - k]);
      if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      // The lead byte tells the full length of the sequence; 0 means it cannot start a multi-byte
      // one. If the text ends in E2 9C, k is 2 and need is 3, so one byte is missing and both are
      // dropped.
      const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
      const std::string_view head = bytes.substr(0, bytes.size() - k);
      const std::string_view tail = bytes.substr(bytes.size() - k);
      // The tail must be the start of a well-formed sequence: completing it
      // with continuation bytes would make it valid.
      if (need > k && text::valid_utf8(head)) {
        std::string completed(tail);
        // Both ends are tried because some leads narrow the second byte: E0 accepts only A0 to BF,
        // so 80 fails and BF passes, while ED accepts only 80 to 9F, so it is the other way round.
        completed.append(need - k, '\x80');
        // Lowest continuation may be out of range after E0/ED/F0/F4; try the
        // other end of the range too.
        std::string completed_hi(tail);
        completed_hi.append(need - k, '\xBF');
        if (text::valid_utf8(completed) || text::valid_utf8(completed_hi)) return std::string(head);
      }
      break;
    }
  }
  return text::lossy_utf8(bytes);
}

std::string base64(std::string_view bytes) {
  // Every started group of 3 bytes becomes 4 characters: 8 bytes give 4 * 3 = 12. EVP_EncodeBlock
  // also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

std::string name_of(const fs::path& p) { return p.filename().string(); }

}  // namespace

std::optional<std::string> hidden_settings_path(const fs::path& path) {
  return protected_paths::hidden_settings_path(path);
}

std::vector<fs::path> hidden_folders() { return protected_paths::hidden_folders(); }

bool is_text_name(const fs::path& path) {
  const std::string name = name_of(path);
  for (auto n : kTextNames)
    if (name == n) return true;
  const std::string ext = extension_of(path);
  if (ext.empty()) return false;
  for (auto e : kTextExtensions)
    if (ext == e) return true;
  return false;
}

std::optional<std::string_view> blob_mime(const fs::path& path) {
  const std::string ext = extension_of(path);
  for (const auto& t : kBlobTypes)
    if (ext == t.ext) return t.mime;
  return std::nullopt;
}

api::ApiError not_a_file_error() { return api::ApiError{400, "path is not a regular file"}; }

Result<Readable, api::ApiError> check_readable_path(std::string_view sent) {
  // A NUL has to be refused here, since system calls take the path as a C string and would stop at
  // it, acting on a shorter path than the one sent.
  if (sent.empty() || sent.size() > kMaxPathBytes || sent.find('\0') != std::string_view::npos)
    return std::unexpected(refuse(400, "path is not a path"));
  const fs::path path{std::string(sent)};
  if (!path.is_absolute()) return std::unexpected(refuse(400, "path must be absolute: the pane's link already resolved it"));
  // Judged as sent before the file system is touched, so a hidden path gets 403 whether or not it
  // exists.
  if (auto why = hidden_settings_path(path)) return std::unexpected(refuse(403, *why));
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (ec) return std::unexpected(refuse(404, std::string(sent) + ": " + os_error(ec.value())));
  // The second look catches links with harmless names that lead into a hidden place; the first saw
  // only the spelling.
  if (auto why = hidden_settings_path(canon)) return std::unexpected(refuse(403, *why));
  struct stat st {};
  // The canonical path has its links resolved, so a link found here was put in place afterwards.
  // lstat reports it as a link, and the regular file test then refuses it.
  if (::lstat(canon.c_str(), &st) != 0) return std::unexpected(refuse(404, std::string(sent) + ": " + os_error(errno)));
  // Folders, links and everything else that is not a plain file (a FIFO or
  // a device would hold the reader forever).
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_file_error());
  Readable r;
  r.path = std::move(canon);
  r.size = static_cast<std::uint64_t>(st.st_size);
  r.mtime_ms = mtime_ms(st);
  // Device and inode identify the file for open_checked, which relies on them to notice a
  // replacement.
  r.dev = static_cast<std::uint64_t>(st.st_dev);
  r.ino = static_cast<std::uint64_t>(st.st_ino);
  return r;
}

Result<Readable, api::ApiError> check_outside_file(std::string_view path) {
  auto r = check_readable_path(path);
  if (!r) return r;
  if (!is_text_name(r->path) && !blob_mime(r->path))
    return std::unexpected(refuse(415, "this kind of file is not shown here; open it in the system app"));
  return r;
}

Result<json::Value, api::ApiError> read_file(std::string_view sent) {
  auto r = check_readable_path(sent);
  if (!r) return std::unexpected(r.error());
  if (!is_text_name(r->path))
    return std::unexpected(refuse(415, "this kind of file is not shown here; open it in your editor"));
  auto fd = open_checked(*r, sent);
  if (!fd) return std::unexpected(fd.error());
  // One byte more than the cap is requested, so a file of exactly kMaxTextBytes can be told from a
  // longer one without trusting the size seen earlier.
  auto bytes = read_up_to(*fd, kMaxTextBytes + 1, sent);
  ::close(*fd);
  if (!bytes) return std::unexpected(bytes.error());
  // An empty or short file is searched only as far as it goes.
  const std::size_t sniff = std::min(bytes->size(), kSniffBytes);
  if (std::string_view(*bytes).substr(0, sniff).find('\0') != std::string_view::npos)
    return std::unexpected(refuse(415, "this file is binary; open it in your editor"));
  const bool truncated = bytes->size() > kMaxTextBytes;
  if (truncated) bytes->resize(kMaxTextBytes);
  json::Object o;
  o.push_back("path", r->path.string());
  o.push_back("name", name_of(r->path));
  o.push_back("text", decode_text(*bytes, truncated));
  // The size found by the check, not the length of the text, so it stays the full size when the
  // text is cut.
  o.push_back("bytes", r->size);
  o.push_back("mtimeMs", r->mtime_ms);
  o.push_back("truncated", truncated);
  return json::Value(std::move(o));
}

Result<json::Value, api::ApiError> read_blob(std::string_view sent, std::optional<std::uint64_t> max) {
  auto r = check_readable_path(sent);
  if (!r) return std::unexpected(r.error());
  const auto mime = blob_mime(r->path);
  if (!mime) return std::unexpected(refuse(415, "this kind of file is not shown here; open it in the system app"));
  // The caller can lower the cap but not raise it. A max of 0 is a real cap of 0, not a missing
  // one.
  const std::uint64_t cap = max && *max < kMaxBlobBytes ? *max : kMaxBlobBytes;
  std::string content;
  bool truncated = false;
  // A blob is sent whole or not at all, unlike text: above the cap the file is not even opened,
  // and the answer has an empty base64 with truncated set.
  if (r->size > cap) {
    truncated = true;
  } else {
    auto fd = open_checked(*r, sent);
    if (!fd) return std::unexpected(fd.error());
    auto bytes = read_up_to(*fd, cap + 1, sent);
    ::close(*fd);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() > cap)
      truncated = true;  // the file grew since it was looked at
    else
      content = base64(*bytes);
  }
  json::Object o;
  o.push_back("path", r->path.string());
  o.push_back("name", name_of(r->path));
  o.push_back("mime", std::string(*mime));
  o.push_back("size", r->size);
  o.push_back("mtimeMs", r->mtime_ms);
  o.push_back("base64", std::move(content));
  o.push_back("truncated", truncated);
  return json::Value(std::move(o));
}

}  // namespace rez::terminals
