#pragma once
// Content-addressed blobs: large files live once in the projects root's
// blob folder under the SHA-256 of their bytes; the project folder keeps a
// small JSON pointer `<path>.ptr.json` in their place.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result/result.hpp"
#include "store/atomic/atomic.hpp"

namespace rez::json {
template <class R>
class Record;
}  // namespace rez::json

namespace rez::store::blob {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kDefaultBinaryBytes = 262'144;
inline constexpr std::uint64_t kDefaultAnyBytes = 4'194'304;

struct Pointer {
  std::uint64_t rez_blob = 1;
  std::string sha256;
  std::uint64_t size = 0;
  std::string mime;
  std::string name;
  bool operator==(const Pointer&) const = default;
  // Its JSON form: the five members, in this order, all required.
  static const rez::json::Record<Pointer>& json_record();
};

struct BlobError {
  enum class Kind { NotFetched, HashMismatch, IoError };
  Kind kind = Kind::IoError;
  std::string name;    // NotFetched
  std::string digest;  // NotFetched, HashMismatch
  std::error_code code;  // IoError
  std::string io_text;   // IoError
  std::string text() const;
};

class BlobStore {
 public:
  // Thresholds from REZ_BLOB_BINARY_BYTES and REZ_BLOB_ANY_BYTES, read now.
  explicit BlobStore(fs::path root);
  const fs::path& root() const { return root_; }
  std::uint64_t binary_threshold() const { return binary_; }
  std::uint64_t any_threshold() const { return any_; }

  // Stores the bytes as a blob (when not there already, or when the file
  // there does not hold them); returns the digest.
  atomic::WriteResult<std::string> put(std::string_view bytes) const;
  // Stores a file in its right form; the digest when it became a blob.
  atomic::WriteResult<std::optional<std::string>> write(const fs::path& path, std::string_view bytes) const;
  atomic::WriteResult<std::optional<std::string>> externalize(const fs::path& path) const;
  Result<std::string, BlobError> read(const fs::path& path) const;
  std::optional<fs::path> local_file(const fs::path& path) const;
  bool exists(const fs::path& path) const;
  atomic::WriteResult<void> remove(const fs::path& path) const;
  std::optional<Pointer> read_pointer(const fs::path& path) const;
  bool is_large(std::string_view file_name, std::string_view bytes) const;

 private:
  fs::path root_;
  std::uint64_t binary_, any_;
};

fs::path pointer_path(const fs::path& path);
bool is_binary(std::string_view file_name, std::string_view bytes);
std::string mime_for(std::string_view file_name);
std::vector<std::string> list_files(const fs::path& folder);
// Decimal digits with an optional leading '+'; anything else gives the default.
std::uint64_t threshold_value(const char* text, std::uint64_t fallback);
// The pointer file's text: pretty JSON with a final "\n".
std::string render_pointer(const Pointer& p);
std::optional<Pointer> parse_pointer(std::string_view text);

}  // namespace rez::store::blob
