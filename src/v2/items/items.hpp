#pragma once
// Typed item files: folders that hold one item per file named `<id>.<ext>`.
// Each kind of item keeps one process-wide cache of what it read, keyed by
// folder and id, with the stamp (modification time, size) of the version it
// read, so a listing re-reads only the files that changed. A file that does
// not parse is listed as unreadable (and its last good value keeps being
// served); the kind's owner supplies the parser.
//
// Values are type-erased shared, immutable items; the typed wrappers at the
// end cast them back for one item type.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.hpp"
#include "store/watch/stamp.hpp"

namespace rez::items {

namespace fs = std::filesystem;
using store::FileStamp;
using Value = std::shared_ptr<const void>;
// parse(id, file text, path): the item, or a note naming the file.
using Parser = std::function<Result<Value, std::string>(std::string_view id, std::string_view text,
                                                         std::string_view path)>;

struct ScanEntry {
  std::string stem;
  std::string ext;
  FileStamp stamp;
  std::optional<std::string> twin_ext;
  bool operator==(const ScanEntry&) const = default;
};

struct ItemEntry {
  std::string ext;
  FileStamp good_stamp;
  Value value;
  std::optional<FileStamp> bad_stamp;
  std::uint64_t line = 0;
  std::optional<std::string> reason;
  bool twin_reported = false;
  const FileStamp& current_stamp() const { return reason ? *bad_stamp : good_stamp; }
};

struct ItemCache {
  std::mutex m;
  std::map<fs::path, std::map<std::string, ItemEntry>> folders;  // guarded by m
};

struct ReadOutcome {
  enum class Kind { Found, NotFound, Unreadable, Failed };
  Kind kind = Kind::NotFound;
  Value value;     // Found: the new value
  Value previous;  // what the cache held before
  std::uint64_t line = 0;
  std::string reason;   // Unreadable
  std::string message;  // Failed: "read {path}: {error}"
};

using Listed = std::vector<std::pair<std::string, Value>>;

// "json" and "mdx" stay; anything else is "md".
std::string extension_name(std::string_view ext);
// The folder's item files in directory order. Without stamps the entries
// are judged by their directory type alone (no metadata call); the caller
// then looks at each file itself before it trusts it.
Result<std::vector<ScanEntry>, std::string> scan(const fs::path& folder, std::string_view ext,
                                                 bool with_stamps = true);
Result<std::vector<std::pair<std::string, FileStamp>>, std::string> scan_files(const fs::path& folder,
                                                                               std::string_view ext);
ReadOutcome read(ItemCache& cache, const fs::path& folder, std::string_view ext, std::string_view id,
                 const Parser& parser);
// The folder's items in directory order (callers sort), or the error.
Result<Listed, std::string> list(ItemCache& cache, const fs::path& folder, std::string_view ext, const Parser& parser);
inline Result<Listed, std::string> list_folder(ItemCache& cache, const fs::path& folder, std::string_view ext,
                                               const Parser& parser) {
  return list(cache, folder, ext, parser);
}
void remember(ItemCache& cache, const fs::path& folder, std::string_view ext, std::string_view id, Value item,
              std::optional<FileStamp> stamp = std::nullopt);
void forget(ItemCache& cache, const fs::path& folder, std::string_view id);
void forget_folder(ItemCache& cache, const fs::path& folder);
void forget_under(ItemCache& cache, const fs::path& prefix);
std::optional<Listed> cached_items(ItemCache& cache, const fs::path& folder);
std::optional<std::pair<Value, FileStamp>> cached_value(ItemCache& cache, const fs::path& folder, std::string_view id);
std::optional<std::string> cached_extension(ItemCache& cache, const fs::path& folder, std::string_view id);
std::vector<std::string> cached_ids_with_extension(ItemCache& cache, const fs::path& folder, std::string_view ext);
fs::path md_path(const fs::path& folder, std::string_view id);
inline fs::path file_path(const fs::path& folder, std::string_view id) { return md_path(folder, id); }
// The ids of the folder's item files (for "md" also the ".mdx" ones), each once.
Result<std::vector<std::string>, std::string> list_ids(const fs::path& folder, std::string_view ext);
std::string twin_note(const fs::path& folder, std::string_view stem, std::string_view a, std::string_view b);
void mark_mdx_twin(const fs::path& folder, std::string_view id);
void release_mdx_twin(const fs::path& folder, std::string_view id);
// Logs "{path} is left out of the list: {reason}" under `store`, once per
// path and version.
void warn_left_out(const fs::path& path, const FileStamp& stamp, std::string_view reason);
inline void log_left_out(const fs::path& path, const FileStamp& stamp, std::string_view reason) {
  warn_left_out(path, stamp, reason);
}
// The warning's sink, for tests (the service log when unset).
void set_warn_sink(std::function<void(std::string_view)> sink);
// The stamp of a file from its metadata, not following a link.
std::optional<FileStamp> stamp_of(const fs::path& path);

// ---- one item type ----

template <class T>
std::shared_ptr<const T> as(const Value& v) {
  return std::static_pointer_cast<const T>(v);
}

template <class T>
using TypedParser = std::function<Result<T, std::string>(std::string_view, std::string_view, std::string_view)>;

template <class T>
Parser erase(TypedParser<T> p) {
  return [p = std::move(p)](std::string_view id, std::string_view text, std::string_view path) -> Result<Value, std::string> {
    auto r = p(id, text, path);
    if (!r) return std::unexpected(std::move(r.error()));
    return Value(std::make_shared<const T>(std::move(*r)));
  };
}

template <class T>
std::vector<std::pair<std::string, std::shared_ptr<const T>>> typed(const Listed& listed) {
  std::vector<std::pair<std::string, std::shared_ptr<const T>>> out;
  out.reserve(listed.size());
  for (const auto& [id, v] : listed) out.emplace_back(id, as<T>(v));
  return out;
}

}  // namespace rez::items
