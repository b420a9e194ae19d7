/*
 * Edits a repository's run file as one locked step: take the repository's lock, parse the
 * document, give its entries to the caller's change, put the result back and save. The locks live
 * in a table shared by the whole process, so they order writers within this process only. Reading
 * alone takes no lock and relies on the file being replaced whole.
 */
#include "files/run_scripts/run_file.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"

namespace rez::run_scripts {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kRunFileMaxBytes = 1024 * 1024;

// In milliseconds; atomic because it can be changed while edits on other threads read it.
std::atomic<std::int64_t> g_wait_ms{30000};

// The locks by repository; an entry stays once made (one per repository the
// service has edited a run file of).
std::shared_ptr<std::timed_mutex> lock_of(const fs::path& repository) {
  // Guards the table only and is let go on return, so a long edit of one repository never holds up
  // another.
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<std::timed_mutex>, std::less<>> table;
  std::error_code ec;
  // Two spellings of one folder, such as `repo` and `repo/.`, must give one key, or their edits
  // would not exclude each other.
  fs::path key = fs::weakly_canonical(repository, ec);
  if (ec) key = repository.lexically_normal();
  std::lock_guard g(mu);
  auto& slot = table[key.string()];
  if (!slot) slot = std::make_shared<std::timed_mutex>();
  return slot;
}

RunScriptError conflict(std::string message) {
  return RunScriptError{RunScriptError::Kind::Conflict, std::move(message)};
}

}  // namespace

int RunScriptError::status() const {
  switch (kind) {
    case Kind::BadRequest: return 400;
    case Kind::NotFound: return 404;
    case Kind::Conflict: return 409;
    case Kind::Forbidden: return 403;
  }
  // Reached only by a value outside the enum.
  return 400;
}

Result<json::Object, RunScriptError> read_run_file(const fs::path& repository) {
  auto read = filesys::read_regular(repository / kRunFile, kRunFileMaxBytes, true);
  if (!read.bytes) {
    json::Object fresh;
    fresh.push_back("scripts", json::Array{});
    return fresh;
  }
  auto doc = json::parse(*read.bytes);
  // `[1]` parses but is no object, so it is refused like broken text.
  if (!doc || !doc->is_object())
    return std::unexpected(conflict(std::string(kRunFile) + " is not valid JSON \u2014 fix it by hand first"));
  return std::move(doc->as_object());
}

// A copy: the document stays complete for the write that follows.
json::Array run_file_entries(const json::Object& document) {
  const json::Value* list = document.find("scripts");
  return list && list->is_array() ? list->as_array() : json::Array{};
}

Status ensure_rez_folder(const fs::path& repository) {
  const fs::path dir = repository / ".rez";
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and report a plain folder.
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(".rez exists and is a symlink \u2014 refusing to write through it");
    if (S_ISDIR(st.st_mode)) return {};
    return fail(".rez exists and is not a directory");
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("create .rez: " + ec.message());
  return {};
}

Status write_run_file(const fs::path& repository, json::Object document, json::Array entries) {
  if (auto ok = ensure_rez_folder(repository); !ok) return ok;
  document.set("scripts", json::Value(std::move(entries)));
  std::string text = json::write_pretty(json::Value(std::move(document)));
  text.push_back('\n');
  // The run file itself is never followed: the rename replaces a link.
  return paths::write_atomic(repository / kRunFile, text);
}

Result<std::unique_ptr<RunFileHold>, RunScriptError> hold_run_file(const fs::path& repository) {
  auto mu = lock_of(repository);
  if (!mu->try_lock_for(std::chrono::milliseconds(g_wait_ms.load())))
    return std::unexpected(conflict("another edit of " + std::string(kRunFile) +
                                    " is still running \u2014 try again in a moment"));
  // The hold adopts the mutex already locked here. The thread that took it must also drop it, as a
  // timed_mutex is unlocked by its owner.
  return std::make_unique<RunFileHold>(std::move(mu));
}

// `held` lives until the return, so the lock spans read, change and save. The change must not edit
// the same repository's file itself: the lock is not recursive.
Result<json::Array, RunScriptError> edit_run_file(const fs::path& repository, const RunFileChange& change) {
  auto held = hold_run_file(repository);
  if (!held) return std::unexpected(held.error());
  auto doc = read_run_file(repository);
  if (!doc) return std::unexpected(doc.error());
  auto next = change(run_file_entries(*doc));
  if (!next) return std::unexpected(next.error());
  // The entries are copied into the write, as they are still needed for the result.
  if (auto ok = write_run_file(repository, std::move(*doc), *next); !ok)
    return std::unexpected(RunScriptError{RunScriptError::Kind::BadRequest, ok.error().message});
  return std::move(*next);
}

// Swapped in one step; a wait already begun keeps its old limit.
std::chrono::milliseconds set_edit_wait_limit(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(g_wait_ms.exchange(limit.count()));
}

}  // namespace rez::run_scripts
