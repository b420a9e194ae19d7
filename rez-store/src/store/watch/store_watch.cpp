#include "store/watch/store_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <map>
#include <set>
#include <system_error>

#include "base/env/env.hpp"
#include "store/text/names.hpp"

namespace rez::store::store_watch {

namespace fs = std::filesystem;
using watch::Clock;

bool enabled() {
  const auto s = env::raw("REZ_STORE_WATCH");
  return !(s == "false" || s == "off" || s == "0");
}

namespace {

constexpr std::uint32_t kMask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE | IN_ATTRIB | IN_DELETE_SELF;

class Watcher {
 public:
  Watcher(fs::path root, const Sink& sink, const Note& note, Stats* stats)
      : root_(std::move(root)), sink_(sink), note_(note), stats_(stats) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  }
  ~Watcher() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  void scan_projects() {
    add_watch(root_, "", false);
    std::error_code ec;
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (projects_.contains(name)) continue;
      std::error_code e2;
      if (!store::is_valid_slug(name) || !it->is_directory(e2) || it->is_symlink(e2)) continue;
      if (!fs::is_regular_file(it->path() / "rez.json", e2)) {
        // A folder that may become a project: its layout marker's arrival
        // is what makes it one, so the folder itself is watched for it.
        if (!pending_.contains(name)) {
          pending_.insert(name);
          add_watch(it->path(), name, false);
        }
        continue;
      }
      pending_.erase(name);
      projects_.insert(name);
      watch_project(name);
    }
    if (stats_) stats_->set_projects(std::vector<std::string>(projects_.begin(), projects_.end()));
  }

  void watch_project(const std::string& id) {
    fs::path folder = root_ / id;
    for (const auto& w : watch::watched_folders(folder)) {
      watch::baseline_folder(w.folder);
      add_watch(w.folder, id, w.recursive);
      if (w.recursive) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(w.folder, ec), end; !ec && it != end; it.increment(ec)) {
          std::error_code e2;
          if (it->is_directory(e2) && !it->is_symlink(e2)) {
            watch::baseline_folder(it->path());
            add_watch(it->path(), id, true);
          }
        }
      }
    }
  }

  void loop(const std::function<bool()>& stop) {
    char buf[64 * 1024] __attribute__((aligned(alignof(inotify_event))));
    while (!stop()) {
      int timeout = 100;
      if (auto d = debounce_.deadline(Clock::now()))
        timeout = static_cast<int>(std::min<long long>(
            100, std::chrono::duration_cast<std::chrono::milliseconds>(*d).count() + 1));
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, timeout);
      if (n > 0 && (p.revents & POLLIN)) {
        for (;;) {
          ssize_t len = ::read(fd_, buf, sizeof buf);
          if (len <= 0) break;
          for (char* ptr = buf; ptr < buf + len;) {
            auto* ev = reinterpret_cast<inotify_event*>(ptr);
            if (stats_) ++stats_->events;
            handle(*ev);
            ptr += sizeof(inotify_event) + ev->len;
          }
        }
      }
      if (watch::take_overflow()) {
        if (note_) note_("the file watcher's table of known files overflowed; every project is baselined again");
        for (const auto& id : projects_)
          for (const auto& w : watch::watched_folders(root_ / id)) watch::baseline_folder(w.folder);
      }
      // Without enough watches every project is looked through every 3 s.
      if (polling_ && Clock::now() - last_poll_ >= std::chrono::seconds(3)) {
        last_poll_ = Clock::now();
        for (const auto& id : projects_)
          for (const auto& w : watch::watched_folders(root_ / id)) rescan_folder(w.folder, w.recursive);
      }
      if (auto d = debounce_.deadline(Clock::now()); d && *d == Clock::duration::zero()) flush();
    }
  }

 private:
  struct Watched {
    fs::path folder;
    std::string project;  // empty for the root itself
    bool recursive = false;
  };

  void add_watch(const fs::path& folder, const std::string& project, bool recursive) {
    // REZ_STORE_WATCH_MAX_WATCHES caps the watches below the system's own
    // limit (fs.inotify.max_user_watches), which reaching it stands for.
    static const std::optional<std::uint64_t> cap = env::number("REZ_STORE_WATCH_MAX_WATCHES");
    int wd = -1;
    if (cap && watched_.size() >= *cap)
      errno = ENOSPC;
    else
      wd = inotify_add_watch(fd_, folder.c_str(), kMask | IN_ONLYDIR);
    if (wd >= 0) {
      watched_[wd] = Watched{folder, project, recursive};
    } else if (errno == ENOSPC && !polling_) {
      polling_ = true;
      if (stats_) stats_->polling = true;
      if (note_)
        note_("the system's inotify watches are used up (fs.inotify.max_user_watches); the store watcher looks at "
              "the projects every 3 s instead");
    }
  }

  // A folder that appeared: watched when the rules say so; what it already
  // holds (it may have filled before the watch was set) is looked at.
  void watch_new_folder(const fs::path& folder, const std::string& project, bool parent_recursive) {
    auto rule = watch::folder_rule(root_ / project, folder);
    if (!parent_recursive && !rule) return;
    bool recursive = parent_recursive || *rule;
    add_watch(folder, project, recursive);
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (it->is_symlink(e2)) continue;
      if (it->is_directory(e2)) watch_new_folder(it->path(), project, recursive);
      else debounce_.add(it->path(), Clock::now());
    }
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Notifications were lost: every project is looked through again.
      if (stats_) ++stats_->rescans;
      for (const auto& id : projects_) {
        watch_project(id);
        for (const auto& w : watch::watched_folders(root_ / id)) rescan_folder(w.folder, w.recursive);
      }
      return;
    }
    auto it = watched_.find(ev.wd);
    if (it == watched_.end()) return;
    if (ev.mask & IN_IGNORED) {
      watched_.erase(it);
      return;
    }
    const Watched w = it->second;
    if (ev.len == 0) return;
    fs::path path = w.folder / ev.name;
    if (w.project.empty()) {  // the root: a new project folder, or rez.json appearing in one
      if (ev.mask & IN_ISDIR) scan_projects();
      return;
    }
    if (ev.mask & IN_ISDIR) {
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) watch_new_folder(path, w.project, w.recursive);
      return;
    }
    if (w.folder == root_ / w.project && ev.name == std::string_view("rez.json")) scan_projects();
    debounce_.add(path, Clock::now());
  }

  // Every file of a folder (and below, when recursive) is looked at again.
  void rescan_folder(const fs::path& folder, bool recursive) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (it->is_symlink(e2)) continue;
      if (it->is_directory(e2)) {
        if (recursive) rescan_folder(it->path(), true);
      } else {
        debounce_.add(it->path(), Clock::now());
      }
    }
  }

  void flush() {
    auto now = Clock::now();
    if (stats_) ++stats_->looks;
    std::vector<Change> out;
    auto paths = debounce_.take();
    // Keys the limiter refused are looked at again once their window allows.
    held_again_.merge(limiter_.take_held());
    for (auto it = held_again_.begin(); it != held_again_.end();) {
      if (limiter_.wait_time(*it, now) == Clock::duration::zero()) {
        paths.push_back(*it);
        it = held_again_.erase(it);
      } else {
        ++it;
      }
    }
    std::set<fs::path> done;
    for (const auto& path : paths) {
      if (!done.insert(path).second) continue;
      auto rel = watch::rel_path(root_, path);
      if (!rel) continue;
      auto slash = rel->find('/');
      if (slash == std::string::npos) continue;
      std::string project = rel->substr(0, slash);
      std::string inner = rel->substr(slash + 1);
      auto kind = watch::classify(inner);
      if (!kind) continue;
      if (!limiter_.allow(path, now)) continue;
      bool append_only = kind->kind == watch::PathKind::Kind::Changelog || kind->kind == watch::PathKind::Kind::Log;
      auto obs = append_only ? watch::observe_size(path) : watch::observe(path);
      if (obs.kind == watch::Observation::Kind::Changed || obs.kind == watch::Observation::Kind::Removed)
        out.push_back(Change{project, inner, *kind, std::move(obs)});
    }
    if (stats_) stats_->changes += out.size();
    if (!out.empty() && sink_) sink_(out);
  }

  fs::path root_;
  const Sink& sink_;
  const Note& note_;
  Stats* stats_ = nullptr;
  int fd_ = -1;
  std::map<int, Watched> watched_;
  std::set<std::string> projects_;
  std::set<std::string> pending_;  // folders at the root without rez.json yet
  bool polling_ = false;            // the watches ran out: every project is looked through
  Clock::time_point last_poll_{};
  watch::Debounce debounce_;
  watch::RateLimiter limiter_{std::chrono::seconds(20), 3};
  std::set<fs::path> held_again_;
};

}  // namespace

void run(const fs::path& root, const std::function<bool()>& stop, const Sink& sink, const Note& note,
         const Watching& watching, Stats* stats) {
  auto idle = [&] {
    if (watching) watching();
    while (!stop()) ::poll(nullptr, 0, 100);
  };
  if (!enabled()) return idle();
  Watcher w(root, sink, note, stats);
  if (!w.ok()) {
    if (note) note("the store watcher could not start: " + std::error_code(errno, std::generic_category()).message());
    return idle();
  }
  w.scan_projects();
  if (stats) stats->watching = true;
  if (watching) watching();
  w.loop(stop);
}

}  // namespace rez::store::store_watch
