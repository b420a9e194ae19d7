#pragma once
// The write lock of one store folder: an in-process lock per folder (keyed
// by its settled path, so every spelling of a folder is one lock), then an
// exclusive flock(2) on `.local/lock` inside the folder. Re-entrant per
// thread. Readers never take it. The first taking of a folder in a run
// removes the staging files that killed writers left in the store.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result/result.hpp"

namespace rez::store::lock {

struct LockError {
  enum class Kind { Timeout, Io };
  Kind kind = Kind::Io;
  std::filesystem::path folder;   // Timeout: the folder as the caller gave it
  std::chrono::nanoseconds limit{};  // Timeout: the caller's limit
  std::string io_text;            // Io: the operating system's error text
  // "waited {secs}s for the write lock of {folder} (another writer holds it); nothing was changed"
  // or "project lock: {error}".
  std::string text() const;
};

struct Entry;

class FolderLock {
 public:
  enum class Kind { Reentrant, ProcessOnly, File };
  FolderLock(std::filesystem::path folder, std::shared_ptr<Entry> entry, Kind kind, int fd);
  FolderLock(FolderLock&& o) noexcept;
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();
  Kind kind() const { return kind_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::shared_ptr<Entry> entry_;
  Kind kind_;
  int fd_;
  bool active_ = true;
};

// Takes the folder's lock, waiting at most limit in total.
Result<FolderLock, LockError> acquire(const std::filesystem::path& folder, std::chrono::nanoseconds limit);

// Number of registry entries (tests of the pruning).
std::size_t registry_size();

// Past this many entries, taking a lock first drops the entries no lock
// uses. 2048 unless a test sets another; setting 0 puts 2048 back.
inline constexpr std::size_t kRegistryCapacity = 2048;
void set_registry_capacity(std::size_t entries);

}  // namespace rez::store::lock
