#pragma once
// The content of one file of a hosted repository at a ref, as the service
// shows it: text cut at 256 KiB, no content for a binary file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::git {

inline constexpr std::size_t kBinarySniff = 8192;
inline constexpr std::size_t kContentCap = 262144;

struct FileAtRef {
  std::string path;
  std::string ref;
  std::optional<std::string> content;
  bool binary = false;
  bool truncated = false;
  std::optional<std::uint64_t> size;

  // The whole file given as bytes.
  static FileAtRef from_bytes(std::string path, std::string ref, std::string_view bytes);
  // Bytes that may be only the start of a file of the announced size.
  static FileAtRef from_partial_bytes(std::string path, std::string ref, std::string_view bytes,
                                      std::uint64_t announced, bool size_known);
  // The host sent the size but no content.
  static FileAtRef size_only(std::string path, std::string ref, std::optional<std::uint64_t> size);

  // {path,ref,content,binary,truncated,size}; content and size null when absent.
  json::Value to_json() const;
  bool operator==(const FileAtRef&) const = default;
};

}  // namespace rez::git
