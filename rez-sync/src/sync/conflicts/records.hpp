#pragma once
// Conflict records: what a merge could not settle, kept as a record file in
// the project's "conflicts/" folder. A record's id and file name come from
// the conflict itself, so two machines that meet the same conflict make the
// same file, and a conflict already recorded (open or resolved) is never
// written again.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "sync/merge/conflict.hpp"

namespace rez::sync::sync_time {

// UTC date and time with milliseconds: "1970-01-01T00:00:00.000Z".
std::string rfc3339_ms(std::uint64_t ms);

}  // namespace rez::sync::sync_time

namespace rez::sync::conflict {

using merge::Conflict;
using merge::ConflictKind;

// The file access of conflict records and of the files they name. Paths are
// relative to the project's folder, "/"-separated.
class ConflictFiles {
 public:
  virtual ~ConflictFiles() = default;
  // The whole file as UTF-8 text; none when missing, refused, not UTF-8 or
  // unreadable.
  virtual std::optional<std::string> read(std::string_view path) = 0;
  // Replaces the file whole, making missing folders; an error text on failure.
  virtual std::optional<std::string> write(std::string_view path, std::string_view bytes) = 0;
  // Removes the file; one already gone is no error.
  virtual std::optional<std::string> remove(std::string_view path) = 0;
  // The names of the ".md" entries directly in "conflicts/", ascending.
  virtual std::vector<std::string> list() = 0;
};

// Over a plain folder, through the store's staged writes.
class FolderFiles : public ConflictFiles {
 public:
  explicit FolderFiles(std::filesystem::path root) : root_(std::move(root)) {}
  std::optional<std::string> read(std::string_view path) override;
  std::optional<std::string> write(std::string_view path, std::string_view bytes) override;
  std::optional<std::string> remove(std::string_view path) override;
  std::vector<std::string> list() override;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// The helpers both file accesses share.
std::optional<std::string> read_under(const std::filesystem::path& root, std::string_view path);
std::vector<std::string> list_under(const std::filesystem::path& root);
// "{path} is not a path REZ will touch"
std::string untouchable(std::string_view path);

struct BuiltRecord {
  std::string id;    // "cf_" and 10 characters
  std::string path;  // "conflicts/<stamp>-<kind>-<slug>-<6 id characters>.md"
  std::string content;
};

enum class Status { Open, Resolved };

struct ConflictRecord {
  std::string id;
  std::string file;  // the record's own path
  ConflictKind kind = ConflictKind::Body;
  std::string path;
  std::optional<std::string> field;
  std::optional<std::string> live_hlc;
  std::optional<std::string> lost_hlc;
  Status status = Status::Open;
  std::string created_at;
  std::string updated_at;
  std::string hlc;
  std::string discarded;  // the body without its trailing line feeds
  bool absent = false;
  bool operator==(const ConflictRecord&) const = default;
};

// The first 50 bits of the SHA-256 of the bytes as 10 characters of
// "0123456789abcdefghjkmnpqrstvwxyz" (the digits of record ids).
std::string digest_chars(std::string_view bytes);

// The kind of a kind text; none for any other text.
std::optional<ConflictKind> kind_of(std::string_view text);

// No I/O; the time counts only when neither side has a stamp.
BuiltRecord build_record(const Conflict& c, std::uint64_t now_ms);
// Writes the record of each conflict whose file is not there yet; the ids
// written, in list order. A failed write skips that conflict only.
std::vector<std::string> write_records(ConflictFiles& files, const std::vector<Conflict>& conflicts,
                                       std::uint64_t now_ms);

std::optional<ConflictRecord> parse_record(std::string_view file, std::string_view content);
std::optional<ConflictRecord> read_record(ConflictFiles& files, std::string_view name);
// Every readable record, newest stamp first (equal stamps by id).
std::vector<ConflictRecord> list_records(ConflictFiles& files);
std::size_t count_open(ConflictFiles& files);
std::string describe(const ConflictRecord& r);

// The JSON form: every key, in field order, none as null.
json::Value to_json(const ConflictRecord& r);

}  // namespace rez::sync::conflict
