/*
 * Keeps each project file in one of two forms: the plain file itself, or a small JSON pointer
 * beside its place whose SHA-256 names a blob under the store's root. Writing picks the form by
 * size and type, stores the new form first and then removes the other. Reading goes the opposite
 * way: plain file, then pointer, then blob, with the hash checked on the last step. The two forms
 * can coexist briefly, and the plain file wins while they do. Blobs are shared by digest, so
 * removing a project file leaves its blob behind.
 */
#include "store/blob/blob.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "store/digest/digest.hpp"
#include "store/text/names.hpp"

namespace rez::store::blob {

namespace {

// Takes what follows the last dot, lowercased: "archive.tar.GZ" gives "gz". No dot, or a dot at
// the very end, gives an empty string.
std::string ext_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return rez::text::ascii_lower(name.substr(dot + 1));
}

bool one_of(const std::string& e, std::initializer_list<const char*> list) {
  for (auto x : list)
    if (e == x) return true;
  return false;
}

Result<std::string, std::error_code> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // read() goes on to the pointer on this code alone, so absence has to stay distinct from a
    // file that is there but cannot be opened.
    if (!fs::exists(p, ec)) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    return std::unexpected(ec ? ec : std::make_error_code(std::errc::permission_denied));
  }
  std::ostringstream ss;
  // For an empty file this sets failbit on ss, not on in, so the result is an empty string and not
  // an error.
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
  return std::move(ss).str();
}

// Uppercase hex is refused so that one content has one spelling. The digest becomes part of a blob
// path, and this form also keeps separators and dots out of it.
bool is_digest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// The kind decides which members carry meaning. For IoError a prepared io_text takes precedence
// over the message of the system code.
std::string BlobError::text() const {
  switch (kind) {
    case Kind::NotFetched:
      return name + " is a large file this machine has not fetched yet (blob " + digest + "); it arrives with sync";
    case Kind::HashMismatch:
      return "the cached blob " + digest + " does not match its hash";
    case Kind::IoError:
      return io_text.empty() ? code.message() : io_text;
  }
  return io_text;
}

std::uint64_t threshold_value(const char* text, std::uint64_t fallback) {
  if (!text) return fallback;
  std::string_view s = text;
  // from_chars does not accept a leading '+', so one is dropped here; a second one fails the digit
  // check below.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return fallback;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // All-digit text can still overflow 64 bits: "99999999999999999999" ends here with the fallback,
  // not with a clamped value.
  if (ec != std::errc() || p != s.data() + s.size()) return fallback;
  return v;
}

namespace {
std::uint64_t blob_threshold_setting(const char* name, std::uint64_t fallback) {
  const auto v = env::raw(name);
  // An unset variable is passed on as null, which selects the fallback. The pointer refers into v,
  // so v has to live through the call.
  return threshold_value(v ? v->c_str() : nullptr, fallback);
}
}  // namespace

BlobStore::BlobStore(fs::path root)
    : root_(std::move(root)),
      binary_(blob_threshold_setting("REZ_BLOB_BINARY_BYTES", kDefaultBinaryBytes)),
      any_(blob_threshold_setting("REZ_BLOB_ANY_BYTES", kDefaultAnyBytes)) {}

fs::path pointer_path(const fs::path& path) {
  fs::path p = path;
  // Appends to the file name without a separator and keeps the old extension: cover.png becomes
  // cover.png.ptr.json, so cover.png and cover.jpg get separate pointers.
  p += ".ptr.json";
  return p;
}

// A listed extension settles the answer without a look at the bytes, so x.json stays text even
// with a NUL inside. Content counts just for names with an unlisted extension or none, where a NUL
// in the first 8000 bytes means binary.
bool is_binary(std::string_view file_name, std::string_view bytes) {
  std::string e = ext_of(file_name);
  if (!e.empty()) {
    if (one_of(e, {"c",   "h",   "md",  "js",  "ts",  "rs",  "py",   "sh",   "txt",  "htm",   "css",  "mjs",
                   "tsx", "jsx", "svg", "xml", "yml", "csv", "ino",  "sql",  "ps1",  "bat",   "log",  "ini",
                   "cfg", "cpp", "hpp", "json", "html", "yaml", "toml", "jsonl", "tldraw"}))
      return false;
    if (one_of(e, {"gz",  "7z",  "db",   "png",  "jpg",  "gif",  "bmp",  "ico",  "pdf",  "zip",  "tar",  "zst",
                   "mp3", "wav", "ogg",  "m4a",  "aac",  "mp4",  "mov",  "mkv",  "apk",  "bin",  "ttf",  "otf",
                   "glb", "jpeg", "webp", "avif", "flac", "webm", "wasm", "woff", "woff2", "sqlite"}))
      return true;
  }
  return bytes.substr(0, 8000).find('\0') != std::string_view::npos;
}

// This table is shorter than the lists in is_binary: "gz" is known there as binary but gets the
// general type here.
std::string mime_for(std::string_view file_name) {
  static const std::pair<const char*, const char*> table[] = {
      {"md", "text/markdown"},   {"png", "image/png"},        {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},      {"webp", "image/webp"},      {"svg", "image/svg+xml"},   {"pdf", "application/pdf"},
      {"mp3", "audio/mpeg"},     {"wav", "audio/wav"},        {"ogg", "audio/ogg"},       {"m4a", "audio/mp4"},
      {"mp4", "video/mp4"},      {"webm", "video/webm"},      {"htm", "text/html"},       {"html", "text/html"},
      {"json", "application/json"}, {"txt", "text/plain"},    {"zip", "application/zip"},
  };
  std::string e = ext_of(file_name);
  for (auto& [x, m] : table)
    if (e == x) return m;
  return "application/octet-stream";
}

std::vector<std::string> list_files(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list, and an error on the way ends the loop with
  // the names found so far. Subfolders are not entered.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // symlink_status does not follow links, so a link to a regular file is left out as well.
    if (!fs::is_regular_file(it->symlink_status(e2))) continue;
    std::string name = rez::text::lossy_utf8(it->path().filename().string());
    if (name.find(".tmp.") != std::string::npos) continue;
    out.push_back(std::move(name));
  }
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

const rez::json::Record<Pointer>& Pointer::json_record() {
  // Built on the first call and shared afterwards. The field order fixes both the written text and
  // the meaning of the array form, so moving a field changes the file format.
  static const auto r = rez::json::record<Pointer>(
      "Pointer", rez::json::field("rezBlob", &Pointer::rez_blob), rez::json::field("sha256", &Pointer::sha256),
      rez::json::field("size", &Pointer::size), rez::json::field("mime", &Pointer::mime),
      rez::json::field("name", &Pointer::name));
  return r;
}

std::string render_pointer(const Pointer& p) { return rez::json::to_json_pretty(p) + "\n"; }

// Other members are ignored, a repeated one is refused, and the array of the
// five values in order is read too. Only version 1 with a lowercase SHA-256
// counts as a pointer.
std::optional<Pointer> parse_pointer(std::string_view text) {
  auto p = rez::json::read<Pointer>(text);
  if (!p || p->rez_blob != 1 || !is_digest(p->sha256)) return std::nullopt;
  return std::move(*p);
}

bool BlobStore::is_large(std::string_view file_name, std::string_view bytes) const {
  // Both limits are exclusive. With the defaults a 262144-byte PNG stays in place and one of
  // 262145 bytes becomes a blob, while a 300000-byte .md stays because it is text and below the
  // general limit.
  return bytes.size() > any_ || (bytes.size() > binary_ && is_binary(file_name, bytes));
}

atomic::WriteResult<std::string> BlobStore::put(std::string_view bytes) const {
  std::string digest = rez::store::digest::sha256_hex(bytes);
  fs::path target = store::layout::blob_path(root_, digest);
  std::error_code ec;
  // An absent blob sets ec, and a different length already proves the content wrong. Just an equal
  // length costs a full read and hash.
  auto size = fs::file_size(target, ec);
  if (!ec && size == bytes.size()) {
    // A blob is written once; one that does not hold its bytes (a torn copy,
    // a damaged disk) is written again.
    auto have = read_all(target);
    if (have && rez::store::digest::sha256_hex(*have) == digest) return digest;
  }
  if (auto r = atomic::write_one(target, bytes); !r) return std::unexpected(r.error());
  return digest;
}

atomic::WriteResult<std::optional<std::string>> BlobStore::write(const fs::path& path, std::string_view bytes) const {
  std::error_code ec;
  if (is_large(path.filename().string(), bytes)) {
    // The blob goes first, so a failure here leaves no pointer to content that was not stored, and
    // the old file is still untouched.
    auto d = put(bytes);
    if (!d) return std::unexpected(d.error());
    Pointer p{1, *d, bytes.size(), mime_for(path.filename().string()), path.filename().string()};
    if (auto r = atomic::write_one(pointer_path(path), render_pointer(p)); !r) return std::unexpected(r.error());
    // read() prefers the plain file, so the old content would hide the new blob until this removal
    // is done.
    if (fs::exists(path, ec)) {
      if (auto r = atomic::apply_batch_ok({atomic::FileOp::remove(path)}); !r) return std::unexpected(r.error());
    }
    return std::optional<std::string>(*d);
  }
  if (auto r = atomic::write_one(path, bytes); !r) return std::unexpected(r.error());
  // The plain file is already in place and shadows a leftover pointer. Removing it keeps the old
  // content from reappearing should the plain file later vanish.
  if (fs::exists(pointer_path(path), ec)) {
    if (auto r = atomic::apply_batch_ok({atomic::FileOp::remove(pointer_path(path))}); !r)
      return std::unexpected(r.error());
  }
  return std::optional<std::string>();
}

atomic::WriteResult<std::optional<std::string>> BlobStore::externalize(const fs::path& path) const {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(atomic::WriteError{ec, {}});
  // Settles small files by size, without reading them. An empty optional means the file was left
  // as it is.
  if (size <= binary_) return std::optional<std::string>();
  auto bytes = read_all(path);
  if (!bytes) return std::unexpected(atomic::WriteError{bytes.error(), {}});
  if (!is_large(path.filename().string(), *bytes)) return std::optional<std::string>();
  return write(path, *bytes);
}

Result<std::string, BlobError> BlobStore::read(const fs::path& path) const {
  auto r = read_all(path);
  if (r) return std::move(*r);
  // A plain file that exists but cannot be read stops here; falling through could return older
  // content from a pointer.
  if (r.error() != std::errc::no_such_file_or_directory)
    return std::unexpected(BlobError{BlobError::Kind::IoError, {}, {}, r.error(), {}});
  auto p = read_pointer(path);
  // A missing pointer and one that parse_pointer refuses are treated alike: the file does not
  // exist.
  if (!p)
    return std::unexpected(BlobError{BlobError::Kind::IoError, {}, {},
                                     std::make_error_code(std::errc::no_such_file_or_directory),
                                     path.string() + " does not exist"});
  auto b = read_all(store::layout::blob_path(root_, p->sha256));
  if (!b) {
    if (b.error() == std::errc::no_such_file_or_directory)
      return std::unexpected(BlobError{BlobError::Kind::NotFetched, p->name, p->sha256, {}, {}});
    return std::unexpected(BlobError{BlobError::Kind::IoError, {}, {}, b.error(), {}});
  }
  // Checked on every read through a pointer. Reading reports damage but repairs nothing; put()
  // with the right bytes does that.
  if (rez::store::digest::sha256_hex(*b) != p->sha256)
    return std::unexpected(BlobError{BlobError::Kind::HashMismatch, {}, p->sha256, {}, {}});
  return std::move(*b);
}

// Checks existence, not the hash, so a damaged blob is still returned. The path may be the blob
// itself, which other pointers with the same digest share, so callers must not write through it.
std::optional<fs::path> BlobStore::local_file(const fs::path& path) const {
  std::error_code ec;
  if (fs::exists(path, ec)) return path;
  auto p = read_pointer(path);
  if (!p) return std::nullopt;
  fs::path b = store::layout::blob_path(root_, p->sha256);
  if (fs::exists(b, ec)) return b;
  return std::nullopt;
}

// A pointer counts even when its blob is not on this machine or its text does not parse, so read()
// can still fail after a true result.
bool BlobStore::exists(const fs::path& path) const {
  std::error_code ec;
  return fs::exists(path, ec) || fs::exists(pointer_path(path), ec);
}

// Both forms are removed whichever one is present. The blob stays, since another pointer may name
// the same digest.
atomic::WriteResult<void> BlobStore::remove(const fs::path& path) const {
  if (auto r = atomic::apply_batch_ok({atomic::FileOp::remove(path)}); !r) return r;
  return atomic::apply_batch_ok({atomic::FileOp::remove(pointer_path(path))});
}

// Takes the path of the project file, not that of the pointer. An unreadable pointer and an
// invalid one both come back as nullopt.
std::optional<Pointer> BlobStore::read_pointer(const fs::path& path) const {
  auto t = read_all(pointer_path(path));
  if (!t) return std::nullopt;
  return parse_pointer(*t);
}

}  // namespace rez::store::blob
