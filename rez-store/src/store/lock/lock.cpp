#include "store/lock/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/filesys/filesys.hpp"
#include "base/filesys/leftovers.hpp"
#include "base/paths/paths.hpp"

namespace rez::store::lock {

namespace fs = std::filesystem;

// Writers of this process take the folder in the order they asked: each
// waits for its number to reach the front, so a writer that lets go and
// asks again at once goes behind those already waiting.
struct Entry {
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  std::deque<std::uint64_t> line;
  std::uint64_t next = 0;
};

namespace {

struct Registry {
  std::mutex m;
  std::map<fs::path, std::shared_ptr<Entry>> entries;  // path comparison is by components
};

Registry& registry() {
  static Registry r;
  return r;
}

std::atomic<std::size_t> g_registry_capacity{kRegistryCapacity};

thread_local std::vector<fs::path> held_list;

const filesys::LeftoverScope kStoreLeftovers{"", 3, {"repo", ".local", ".worktrees", "node_modules"}};

void release_in_process(Entry& e) {
  {
    std::lock_guard lk(e.m);
    e.held = false;
  }
  e.cv.notify_all();
}

}  // namespace

std::string LockError::text() const {
  if (kind == Kind::Timeout) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return "waited " + std::to_string(secs) + "s for the write lock of " + folder.string() +
           " (another writer holds it); nothing was changed";
  }
  return "project lock: " + io_text;
}

FolderLock::FolderLock(fs::path folder, std::shared_ptr<Entry> entry, Kind kind, int fd)
    : folder_(std::move(folder)), entry_(std::move(entry)), kind_(kind), fd_(fd) {}

FolderLock::FolderLock(FolderLock&& o) noexcept
    : folder_(std::move(o.folder_)), entry_(std::move(o.entry_)), kind_(o.kind_), fd_(o.fd_), active_(o.active_) {
  o.active_ = false;
  o.fd_ = -1;
}

FolderLock::~FolderLock() {
  if (!active_ || kind_ == Kind::Reentrant) return;
  if (kind_ == Kind::File && fd_ >= 0) {
    (void)flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  for (auto it = held_list.rbegin(); it != held_list.rend(); ++it) {
    if (*it == folder_) {
      held_list.erase(std::next(it).base());
      break;
    }
  }
  if (entry_) release_in_process(*entry_);
}

std::size_t registry_size() {
  auto& r = registry();
  std::lock_guard lk(r.m);
  return r.entries.size();
}

void set_registry_capacity(std::size_t entries) { g_registry_capacity = entries ? entries : kRegistryCapacity; }

Result<FolderLock, LockError> acquire(const fs::path& given, std::chrono::nanoseconds limit) {
  // One key per folder however it is spelled ("rr/p1", "/abs/rr/p1", a
  // link to it): two spellings under two keys would make a writer wait on
  // its own flock.
  const fs::path folder = paths::settled(given);
  for (const auto& p : held_list) {
    if (p == folder) return FolderLock(folder, nullptr, FolderLock::Kind::Reentrant, -1);
  }

  std::shared_ptr<Entry> entry;
  {
    auto& r = registry();
    std::lock_guard lk(r.m);
    if (r.entries.size() > g_registry_capacity.load()) {
      for (auto it = r.entries.begin(); it != r.entries.end();) {
        if (it->second.use_count() == 1) it = r.entries.erase(it);
        else ++it;
      }
    }
    auto& slot = r.entries[folder];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto timeout = [&] {
    return std::unexpected(LockError{LockError::Kind::Timeout, given, limit, {}});
  };
  {
    std::unique_lock lk(entry->m);
    const std::uint64_t number = entry->next++;
    entry->line.push_back(number);
    auto turn = [&] { return !entry->held && entry->line.front() == number; };
    while (!turn()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        entry->line.erase(std::find(entry->line.begin(), entry->line.end(), number));
        lk.unlock();
        entry->cv.notify_all();  // the one behind may be at the front now
        return timeout();
      }
      entry->cv.wait_until(lk, deadline);
    }
    entry->line.pop_front();
    entry->held = true;
  }

  auto io_fail = [&](int err) {
    release_in_process(*entry);
    return std::unexpected(LockError{LockError::Kind::Io, given, limit, std::strerror(err)});
  };

  fs::path local = folder / ".local";
  std::error_code ec = paths::create_service_dirs(local);
  if (ec) {
    release_in_process(*entry);
    return std::unexpected(LockError{LockError::Kind::Io, given, limit, ec.message()});
  }
  auto opened = filesys::current().open(local / "lock", O_WRONLY | O_CREAT, 0644);
  if (!opened) return io_fail(opened.error());
  int fd = *opened;

  auto kind = FolderLock::Kind::File;
  std::chrono::nanoseconds backoff(200000);
  for (;;) {
    const int err = filesys::current().lock(fd, LOCK_EX | LOCK_NB);
    if (err == 0) break;
    if (err == EWOULDBLOCK) {
      if (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::nanoseconds(10000000));
        continue;
      }
      ::close(fd);
      release_in_process(*entry);
      return timeout();
    }
    // A file system without locks: writers of this process still exclude
    // each other through the in-process lock.
    ::close(fd);
    fd = -1;
    kind = FolderLock::Kind::ProcessOnly;
    break;
  }
  held_list.push_back(folder);
  // The store's first lock in a run clears what writers killed mid-write
  // left staged in its folders (records, logs, documents); its code folder
  // and this machine's own files are not the store's.
  (void)filesys::remove_leftovers_once(folder, kStoreLeftovers);
  return FolderLock(folder, std::move(entry), kind, fd);
}

}  // namespace rez::store::lock
