/*
 * Turns the raw bytes of a file, or a size alone, into a record of content and flags, and writes
 * that record as JSON. from_partial_bytes lets from_bytes do the binary check and the cut, then
 * corrects only size and truncated.
 */
#include "repo/git/file_at_ref.hpp"

#include <algorithm>

#include "base/text/text.hpp"

namespace rez::git {

FileAtRef FileAtRef::from_bytes(std::string path, std::string ref, std::string_view bytes) {
  FileAtRef r;
  r.path = std::move(path);
  r.ref = std::move(ref);
  r.size = bytes.size();
  // Only the first 8192 bytes are searched: a NUL at index 8191 makes the file binary, one at
  // index 8192 does not. content then stays unset.
  if (bytes.substr(0, kBinarySniff).find('\0') != std::string_view::npos) {
    r.binary = true;
    return r;
  }
  std::string text = text::lossy_utf8(bytes.substr(0, kContentCap));
  if (bytes.size() > kContentCap) {
    // A character cut at the limit decodes as replacement characters at the end.
    static constexpr std::string_view kFffd = "\xEF\xBF\xBD";
    while (text.size() >= kFffd.size() && std::string_view(text).substr(text.size() - kFffd.size()) == kFffd)
      text.resize(text.size() - kFffd.size());
    r.truncated = true;
  }
  r.content = std::move(text);
  return r;
}

FileAtRef FileAtRef::from_partial_bytes(std::string path, std::string ref, std::string_view bytes,
                                        std::uint64_t announced, bool size_known) {
  FileAtRef r = from_bytes(std::move(path), std::move(ref), bytes);
  // With 3 bytes of an announced 10, size becomes 10 and truncated is set. A binary record takes
  // the size alone, since it has no content to cut.
  if (size_known && bytes.size() < announced) {
    r.size = announced;
    if (!r.binary) r.truncated = true;
  }
  return r;
}

FileAtRef FileAtRef::size_only(std::string path, std::string ref, std::optional<std::uint64_t> size) {
  FileAtRef r;
  r.path = std::move(path);
  r.ref = std::move(ref);
  r.truncated = true;
  r.size = size;
  return r;
}

json::Value FileAtRef::to_json() const {
  json::Object o;
  o.push_back("path", path);
  o.push_back("ref", ref);
  o.push_back("content", content ? json::Value(*content) : json::Value());
  o.push_back("binary", binary);
  o.push_back("truncated", truncated);
  o.push_back("size", size ? json::Value(static_cast<unsigned long long>(*size)) : json::Value());
  return json::Value(std::move(o));
}

}  // namespace rez::git
