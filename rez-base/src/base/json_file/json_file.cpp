/*
 * Reads a whole file into memory and tells three outcomes apart: text, no file, or an error naming
 * the path. The object and array loaders pass a shape check to load_or_default, which calls
 * read_text, parses the text and wraps complaints with parse_failure. Failures before parsing keep
 * the "read ..." wording instead.
 */
#include "base/json_file/json_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/filesys/filesys.hpp"
#include "base/text/text.hpp"

namespace rez::json_file {

namespace {

std::string read_failure(const fs::path& path, std::string_view why) {
  return "read " + path.string() + ": " + std::string(why);
}

}  // namespace

Result<std::optional<std::string>, std::string> read_text(const fs::path& path) {
  auto opened = filesys::current().open(path, O_RDONLY, 0);
  if (!opened) {
    // Only ENOENT counts as missing. A path that runs through a plain file fails with ENOTDIR and
    // is reported as an error.
    if (opened.error() == ENOENT) return std::optional<std::string>();
    return std::unexpected(read_failure(path, std::strerror(opened.error())));
  }
  const int fd = *opened;
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Saved before close, which may itself change errno.
    const int e = errno;
    ::close(fd);
    return std::unexpected(read_failure(path, std::strerror(e)));
  }
  ::close(fd);
  // Checked once over the joined text, since a multi-byte character can straddle two 64 KiB reads.
  if (!text::valid_utf8(data)) return std::unexpected(read_failure(path, "stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(data));
}

std::string parse_failure(const fs::path& path, std::string_view complaint) {
  return path.string() + " does not parse (" + std::string(complaint) +
         ") \u2014 fix or move the file; it is not overwritten";
}

namespace {

std::string kind_word(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "boolean";
    case json::Kind::Int:
    case json::Kind::Uint:
    case json::Kind::Float: return "number";
    case json::Kind::String: return "string";
    case json::Kind::Array: return "array";
    case json::Kind::Object: return "object";
  }
  return "value";
}

}  // namespace

Result<json::Object, std::string> load_object_or_default(const fs::path& path) {
  return load_or_default<json::Object>(path, [](const json::Value& v) -> Result<json::Object, std::string> {
    // Copies the object out, because the parsed value belongs to the caller and ends with its
    // call. A file holding null fails here; only a missing file gives {}.
    if (const json::Object* o = v.get_object()) return *o;
    return std::unexpected("invalid type: " + kind_word(v) + ", expected an object");
  });
}

Result<json::Array, std::string> load_array_or_default(const fs::path& path) {
  return load_or_default<json::Array>(path, [](const json::Value& v) -> Result<json::Array, std::string> {
    if (const json::Array* a = v.get_array()) return *a;
    return std::unexpected("invalid type: " + kind_word(v) + ", expected a sequence");
  });
}

}  // namespace rez::json_file
