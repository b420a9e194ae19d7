#pragma once
// The one writer of store files. A batch stages every new content in full
// beside its target (`<name>.tmp.<pid>.<n>`) and only then renames the
// staging files over their targets, in batch order, keeping the known-file
// registry up to date as it goes.
#include <atomic>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/result/result.hpp"
#include "store/watch/stamp.hpp"

namespace rez::store::atomic {

namespace fs = std::filesystem;

struct FileOp {
  enum class Kind { Write, WriteIfUnchanged, Remove };
  Kind kind = Kind::Write;
  fs::path path;
  std::string bytes;
  FileStamp expected;

  static FileOp write(fs::path p, std::string b) { return {Kind::Write, std::move(p), std::move(b), {}}; }
  static FileOp write_if_unchanged(FileStamp e, fs::path p, std::string b) {
    return {Kind::WriteIfUnchanged, std::move(p), std::move(b), e};
  }
  static FileOp remove(fs::path p) { return {Kind::Remove, std::move(p), {}, {}}; }
};

struct WriteOutcome {
  bool written = false;  // false: NotWritten (the file changed since its expected stamp)
  FileStamp stamp;       // Written: the new content's stamp
};

// An operating-system error, or a sentence of the store carrying the
// underlying error's kind.
struct WriteError {
  std::error_code code;
  std::string message;  // empty for a plain operating-system error
  // The rename of a staged file over its target failed (else an earlier
  // step: the folder, the staging file or its flush); the target is as it was.
  bool at_rename = false;
  std::string text() const { return message.empty() ? code.message() : message; }
};

template <class T>
using WriteResult = Result<T, WriteError>;

WriteResult<std::vector<WriteOutcome>> apply_batch(const std::vector<FileOp>& ops);
WriteResult<std::vector<FileStamp>> apply_batch_collect(const std::vector<FileOp>& ops);
WriteResult<void> apply_batch_ok(const std::vector<FileOp>& ops);
WriteResult<void> write_files(const std::vector<std::pair<fs::path, std::string>>& files);
WriteResult<FileStamp> write_one(const fs::path& path, std::string_view bytes);
// The same, taking the bytes over (no copy of a large document).
WriteResult<FileStamp> write_one_moving(const fs::path& path, std::string&& bytes);
WriteResult<WriteOutcome> write_if_unchanged(const FileStamp& expected, const fs::path& path, std::string_view bytes);
// Appends one line (the text without its trailing newlines, then "\n"),
// after a newline when the file does not end with one; text holding
// several lines appends them all in the one write. Not atomic.
WriteResult<void> append_line(const fs::path& path, std::string_view text);

// Reads a whole file, waiting while it is busy; once a read of this caller
// stayed busy through every wait, busy is set and later busy reads fail at once.
Result<std::string, std::error_code> read_retry(const fs::path& path, std::atomic<bool>& busy);
// The same, refusing bytes that are not UTF-8 (std::errc::illegal_byte_sequence).
Result<std::string, std::error_code> read_string_retry(const fs::path& path, std::atomic<bool>& busy);
bool is_busy_error(const std::error_code& ec);

// The waits between the attempts of a read that finds its file busy.
inline constexpr int kReadWaitsMs[] = {10, 20, 40, 80, 160, 250, 250, 250, 250, 250};

struct ReadFailure {
  std::error_code code;
  bool busy = false;  // one of the passing errors (too many files open, busy)
};
// The whole file as UTF-8 text, retried through kReadWaitsMs while busy;
// bytes that are not UTF-8 fail with std::errc::illegal_byte_sequence.
Result<std::string, ReadFailure> read_text(const fs::path& path);

bool is_not_staging_name(std::string_view name);
// Removes left-over staging files of dead processes (or this one, or older
// than 600 s) from the folder; returns how many were deleted.
std::size_t sweep_leftovers(const fs::path& folder);
bool is_retryable_rename_error(const std::error_code& ec);
// The extended-length form Windows needs for absolute paths of 240 bytes or more.
std::string long_path(std::string_view path);
bool process_is_alive(long long pid);
// Whether staging files are flushed to disk (REZ_STORE_FSYNC is not "0"),
// read once per process.
bool flush_enabled();
// The rule behind it: off only for exactly "0"; on when unset or anything else.
bool flush_setting(const char* value);

}  // namespace rez::store::atomic

namespace rez::store {

// Reads the whole file; while it fails busy, sleeps the next wait of the
// table and tries again; the outcome of the last attempt is returned.
Result<std::string, std::error_code> read_with_retry(const std::filesystem::path& path, std::span<const int> waits_ms);

}  // namespace rez::store
