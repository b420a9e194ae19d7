#pragma once
// The process's file storage: one object store at a time (a folder on this
// disk, or an R2 bucket) holding the bytes of every project's Files tab
// under "projects/<project id>/<file id>". Start-up makes the local disk
// current; the R2 side (r2.hpp) replaces it once its check has passed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"

namespace rez::file_storage {

// An object store's failure: its own text, and whether the object was
// simply not there.
struct StoreError {
  std::string text;
  bool missing = false;
};
template <class T>
using StoreResult = Result<T, StoreError>;

// Bytes of one object from `first`, and the object's whole size.
struct Slice {
  std::string bytes;
  std::uint64_t total = 0;
};

// A multipart upload: parts in order, then complete. One that is never
// completed leaves nothing readable under its key.
class Upload {
 public:
  virtual ~Upload() = default;
  virtual StoreResult<void> part(std::string_view bytes) = 0;
  virtual StoreResult<void> complete() = 0;
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  // The whole object, written over any of the same key.
  virtual StoreResult<void> put(std::string_view key, std::string_view bytes) = 0;
  virtual StoreResult<std::string> get(std::string_view key) = 0;
  // At most `count` bytes from `first` (none when first is at or past the end).
  virtual StoreResult<Slice> get_range(std::string_view key, std::uint64_t first, std::uint64_t count) = 0;
  // A key that is not there is removed already.
  virtual StoreResult<void> remove(std::string_view key) = 0;
  virtual StoreResult<std::unique_ptr<Upload>> open_upload(std::string_view key) = 0;
};

struct Storage {
  std::string label;  // the folder, or "<bucket> at <endpoint>"
  std::shared_ptr<ObjectStore> store;
  bool is_r2 = false;
};

// The store in the folder `.files` of the projects folder, made when missing.
Result<Storage> open_local(const std::filesystem::path& projects_root);
// The folder a key of the local store lives at ("" for a key that is not
// one: empty, "..", ".", a NUL or a backslash in a part).
std::filesystem::path local_path(const std::filesystem::path& files_folder, std::string_view key);

// The storage in use for the whole process; a switch is whole (readers see
// the old one or the new one).
void install(Storage s);
void uninstall();
// "file storage is not configured" when none is installed.
Result<std::shared_ptr<const Storage>> configured();

// "could not write to storage: <text>" and the paragraph its status words
// call for (401, 403, 404).
std::string explain_error(std::string_view text);

// "projects/<project id>/<file id>".
std::string project_key(std::string_view project, std::string_view file);

// The 8 MiB from which a stream goes up in parts.
inline constexpr std::uint64_t kPartBytes = 8u * 1024u * 1024u;
// The next chunk of a source, its failure, or none at its end.
using Source = std::function<std::optional<Result<std::string>>()>;
// Stores the chunks under `key`: one put below kPartBytes, else a multipart
// upload whose parts are the buffer as it stood when it reached the
// threshold; the total stored.
Result<std::uint64_t> put_stream(std::string_view key, const Source& source);
Result<std::uint64_t> put_stream(const Storage& storage, std::string_view key, const Source& source);

// A stored project file's bytes: "read <key>: No such file or directory"
// when missing.
Result<std::string> get_project_file(std::string_view project, std::string_view file);
// The same bytes handed to take slice by slice (at most `slice` bytes each;
// an empty file as one empty slice), with the same failures; take answering
// false stops the reading.
Status read_project_file(std::string_view project, std::string_view file, std::uint64_t slice,
                         const std::function<bool(std::string_view)>& take);
// Gone already counts as removed.
Status delete_project_file(std::string_view project, std::string_view file);

// One R2 credential of the answer below: whether it is set, never its value.
struct R2Field {
  std::string name;
  std::string label;
  bool set = false;
  static const json::Record<R2Field>& json_record();
};
// GET /api/storage: the storage in use ("none", "disk" or "r2") and the R2
// credentials present; of the values only the account id and the bucket.
struct StorageInfo {
  std::string backend;
  std::string location;
  std::string accountId;
  std::string bucket;
  bool r2Configured = false;
  std::vector<R2Field> r2Fields;
  static const json::Record<StorageInfo>& json_record();
};
StorageInfo describe();

}  // namespace rez::file_storage
