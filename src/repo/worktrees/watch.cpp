// The watch of one repository's git directory, on inotify: the directory
// itself, and refs and worktrees with every folder below them. One thread
// per watched repository; dropping its Watcher (the repository left the
// scan, or the watch is re-armed) wakes the thread, which then ends.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "repo/worktrees/scan.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::worktrees {

namespace fs = std::filesystem;

namespace {

constexpr int kQuietMs = 250;
constexpr std::uint32_t kDirMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// The two fds the watch thread reads: inotify's and the stop signal.
struct Channel {
  int inotify = -1;
  int stop = -1;
  std::map<int, fs::path> dirs;  // watch descriptor -> folder; the thread's once it runs
  ~Channel() {
    if (inotify >= 0) ::close(inotify);
    if (stop >= 0) ::close(stop);
  }
};

// One latch for both warnings: at most one of them per run.
std::atomic<bool> g_warned{false};
void warn_once(const std::string& line) {
  if (g_warned.exchange(true)) return;
  const std::string l = line + "\n";
  std::fputs(l.c_str(), stderr);
  std::fflush(stderr);
}

std::string errno_text(int e) { return std::strerror(e); }

// Watches the folder (and, when deep, every folder below it); false with
// errno set when one cannot be watched.
bool add_dir(Channel& ch, const fs::path& dir, bool deep) {
  const int wd = ::inotify_add_watch(ch.inotify, dir.c_str(), kDirMask | IN_ONLYDIR);
  if (wd < 0) return false;
  ch.dirs[wd] = dir;
  if (!deep) return true;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code kind_ec;
    if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec)) continue;
    const int sub = ::inotify_add_watch(ch.inotify, it->path().c_str(), kDirMask | IN_ONLYDIR);
    if (sub < 0) return false;
    ch.dirs[sub] = it->path();
  }
  return true;
}

bool under(const fs::path& p, const fs::path& folder) {
  auto f = folder.begin();
  for (auto it = p.begin(); f != folder.end(); ++it, ++f)
    if (it == p.end() || *it != *f) return false;
  return true;
}

struct Seen {
  bool relevant = false;
  bool structural = false;
};

// Reads what inotify holds now into seen; new folders below refs or
// worktrees are watched as they come.
void drain(Channel& ch, const fs::path& git_dir, Seen& seen) {
  alignas(inotify_event) char buf[16384];
  const fs::path refs = git_dir / "refs", trees = git_dir / "worktrees";
  for (;;) {
    const ssize_t n = ::read(ch.inotify, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        seen.relevant = true;
        continue;
      }
      auto it = ch.dirs.find(ev->wd);
      if (it == ch.dirs.end()) continue;
      const fs::path dir = it->second;
      if (ev->mask & IN_IGNORED) {
        ch.dirs.erase(it);
        continue;
      }
      const std::string name = ev->len ? std::string(ev->name) : std::string();
      const fs::path path = name.empty() ? dir : dir / name;
      const bool moved = ev->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
      if (dir == git_dir && (name == "refs" || name == "worktrees") && moved) seen.structural = true;
      if (name == "HEAD" || name == "packed-refs" || under(path, refs) || under(path, trees)) seen.relevant = true;
      if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO)) && dir != git_dir)
        (void)add_dir(ch, path, true);
    }
  }
}

void watch_loop(std::weak_ptr<Registry> registry, fs::path git_dir, std::shared_ptr<Channel> ch) {
  char name[16] = {};
  std::snprintf(name, sizeof name, "%s", "rez-worktrees-watch");
  pthread_setname_np(pthread_self(), name);
  for (;;) {
    pollfd fds[2] = {{ch->inotify, POLLIN, 0}, {ch->stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;  // the watcher was dropped
    Seen seen;
    drain(*ch, git_dir, seen);
    // A burst is one refresh: gather until it has been quiet for 250 ms.
    for (;;) {
      pollfd more[2] = {{ch->inotify, POLLIN, 0}, {ch->stop, POLLIN, 0}};
      const int got = ::poll(more, 2, kQuietMs);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (more[1].revents) return;
      drain(*ch, git_dir, seen);
    }
    if (!seen.relevant && !seen.structural) continue;
    auto r = registry.lock();
    if (!r) return;
    try {
      if (seen.structural) {
        std::shared_ptr<Watcher> self;  // this thread ends once it is let go
        {
          std::lock_guard lk(r->watchers_m);
          if (auto it = r->watchers.find(git_dir); it != r->watchers.end()) {
            self = std::move(it->second);
            r->watchers.erase(it);
          }
        }
        watch_repo(*r, git_dir);
      }
      refresh_repo(*r, git_dir);
    } catch (const std::exception& e) {
      const std::string l = "[worktrees] refreshing " + git_dir.string() + " failed: " + e.what() + "\n";
      std::fputs(l.c_str(), stderr);
    }
    if (seen.structural) return;
  }
}

}  // namespace

class Watcher {
 public:
  explicit Watcher(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher() {
    const std::uint64_t one = 1;
    if (ch_->stop >= 0) (void)!::write(ch_->stop, &one, sizeof one);
  }

 private:
  std::shared_ptr<Channel> ch_;
};

void watch_repo(Registry& r, const fs::path& git_dir) {
  {
    std::lock_guard lk(r.watchers_m);
    if (r.watchers.contains(git_dir)) return;
  }
  auto ch = std::make_shared<Channel>();
  ch->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ch->inotify < 0) {
    warn_once("[worktrees] filesystem watcher unavailable (" + errno_text(errno) +
              ") — falling back to the 60s reconciliation pass for every tracked repo");
    return;
  }
  ch->stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ch->stop < 0) {
    warn_once("[worktrees] filesystem watcher unavailable (" + errno_text(errno) +
              ") — falling back to the 60s reconciliation pass for every tracked repo");
    return;
  }
  bool ok = add_dir(*ch, git_dir, false);
  for (const char* sub : {"refs", "worktrees"}) {
    std::error_code ec;
    if (ok && fs::is_directory(git_dir / sub, ec)) ok = add_dir(*ch, git_dir / sub, true);
  }
  if (!ok) {
    warn_once("[worktrees] could not watch " + git_dir.string() + " (" + errno_text(errno) +
              ") — falling back to the 60s reconciliation pass for this repo");
    return;
  }
  auto watcher = std::make_shared<Watcher>(ch);
  {
    std::lock_guard lk(r.watchers_m);
    if (r.watchers.contains(git_dir)) return;  // another watch won the race
    try {
      runtime_threads::start_thread("rez-worktrees-watch", [weak = r.weak_from_this(), git_dir, ch] { watch_loop(weak, git_dir, ch); });
    } catch (const std::exception&) {
      return;  // no thread: the watcher is dropped, nothing stored
    }
    r.watchers.emplace(git_dir, std::move(watcher));
  }
}

}  // namespace rez::worktrees
