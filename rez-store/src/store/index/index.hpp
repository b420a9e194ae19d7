#pragma once
// The record index: one SQLite database per project that mirrors its record
// files by group (a folder of record files: "tasks", "records/<collection>").
// The files are the truth; the index can be deleted and rebuilt any time.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db/db.hpp"
#include "store/text/yaml.hpp"
#include "store/watch/stamp.hpp"

namespace rez::store::index {

namespace fs = std::filesystem;
using store_db::DbPtr;
using store_db::DbResult;
using store_db::DbStatus;
using OptText = std::optional<std::string>;

struct NeedsRef {
  std::string id;
  std::string project;  // empty: the same project
  std::string note;     // part of the text form only; never stored
  bool operator==(const NeedsRef&) const = default;
};

struct IndexRow {
  std::string id;
  std::vector<NeedsRef> needs;
  OptText kind, status, parent, title, rank, hlc, updated_at, row, x1, x2, x3;
};

struct IndexUpsert {
  IndexRow row;
  FileStamp stamp;
  std::string hash;
};

struct IndexItem {
  std::string id;
  OptText kind, status, parent, title, rank, hlc, updated_at;
  std::vector<NeedsRef> needs;
  OptText row, x1, x2, x3;
};

struct QuarantineEntry {
  std::string id, path;
  std::int64_t line = 0;
  std::string message;
  bool operator==(const QuarantineEntry&) const = default;
};

class RecordIndex {
 public:
  RecordIndex(DbPtr db, std::string project) : db_(std::move(db)), project_(std::move(project)) {}
  store_db::StoreDb& db() const { return *db_; }
  const std::string& project() const { return project_; }

 private:
  DbPtr db_;
  std::string project_;
};
using IndexPtr = std::shared_ptr<RecordIndex>;

DbResult<IndexPtr> open(const fs::path& root, std::string_view project_id);
DbStatus apply(const RecordIndex& idx, const std::string& group, const std::vector<IndexUpsert>& upserts,
               const std::vector<std::string>& deletes);
DbStatus clear_group(const RecordIndex& idx, const std::string& group);
DbResult<std::optional<IndexItem>> get_item(const RecordIndex& idx, const std::string& group, const std::string& id);
DbResult<std::vector<std::string>> ids_by_rank(const RecordIndex& idx, const std::string& group);
DbResult<std::vector<std::string>> rows_page(const RecordIndex& idx, const std::string& group, std::int64_t limit,
                                             std::int64_t offset);
DbResult<std::int64_t> count(const RecordIndex& idx, const std::string& group);
DbResult<std::vector<std::pair<OptText, std::int64_t>>> count_by(const RecordIndex& idx, const std::string& group,
                                                                 const std::string& column);
DbResult<std::vector<std::pair<std::string, std::string>>> hlc_pairs(const RecordIndex& idx, const std::string& group);
DbResult<OptText> max_hlc(const RecordIndex& idx);
DbResult<std::vector<QuarantineEntry>> quarantine_list(const RecordIndex& idx, const std::string& group);

NeedsRef parse_needs_ref(std::string_view text);
std::string render_needs_ref(const NeedsRef& r);
// SHA-256 (hex) of the record's canonical text.
std::string content_hash(std::string_view text);

// ---- refresh ----

using RowBuilder = std::function<Result<IndexRow, yaml::ParseError>(std::string_view id, std::string_view text)>;

struct ScannedFile {
  std::string id;
  FileStamp stamp;
};

struct RefreshReport {
  std::vector<std::string> added, updated, removed;
  std::vector<QuarantineEntry> quarantined;
  std::vector<ScannedFile> files;
  std::vector<std::string> failed, busy_new, duplicates;
  std::uint64_t touched = 0;
  std::uint64_t unchanged = 0;
};

DbResult<RefreshReport> refresh(const RecordIndex& idx, const std::string& group, const fs::path& folder,
                                const std::string& ext, const std::optional<std::vector<std::string>>& ids,
                                const RowBuilder& builder, std::size_t threads, bool force);
std::size_t refresh_threads();

// A row builder for plain record files: kind, status, parent, title, rank,
// hlc and updatedAt from their string fields, needs from the `needs` list,
// and the front matter as compact JSON in `row`.
RowBuilder record_row_builder();

}  // namespace rez::store::index
