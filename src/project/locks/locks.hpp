#pragma once
// The write lock of one document of a project (or, with no project, of the
// projects root): the project folder's store lock when the folder is a
// project store, else a process-wide named lock. Every wait is bounded; a
// wait that runs out refuses the write instead of writing unlocked.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rez::locks {

struct Held;

class WriteLock {
 public:
  enum class Kind { Folder, Process, Unlocked, Refused };
  WriteLock(WriteLock&&) noexcept;
  WriteLock& operator=(WriteLock&&) noexcept;
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  ~WriteLock();
  Kind kind() const { return kind_; }
  bool refused() const { return kind_ == Kind::Refused; }
  // Refused: the sentence the caller fails its write with.
  const std::string& refusal() const { return refusal_; }

  static WriteLock make(Kind k, std::unique_ptr<Held> held, std::string refusal);

 private:
  WriteLock() = default;
  Kind kind_ = Kind::Unlocked;
  std::unique_ptr<Held> held_;
  std::string refusal_;
};

// root: the projects root; project: the project's folder name, empty for a
// document of the root itself; what: the document ("scope.json",
// "workspace"). Unlocked when this thread already holds the same lock.
WriteLock write_lock_waiting(const std::filesystem::path& root, std::string_view project, std::string_view what);

// Whether a failure's sentence is a write refused because another writer
// held its lock past the wait (the refusal above, the store folder's, the
// changelog's).
bool is_refusal(std::string_view sentence);

// How long a writer waits (30 s of the monotonic clock); tests shorten it.
// Gives the previous one.
std::chrono::milliseconds set_wait_limit(std::chrono::milliseconds limit);

// Entries of the process-wide table (tests of its pruning), and how many it
// keeps before it drops the idle ones (2048); tests lower it. Gives the
// previous one.
std::size_t table_size();
std::size_t set_table_capacity(std::size_t entries);

}  // namespace rez::locks
