#include "store/watch/store_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "store/text/names.hpp"

namespace rez::store::store_watch {

namespace fs = std::filesystem;
using watch::Clock;

bool enabled() {
  const auto s = env::raw("REZ_STORE_WATCH");
  return !(s == "false" || s == "off" || s == "0");
}

bool looks_half_written(std::string_view file_name, std::string_view content) {
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  const std::string_view t = text::trim(content);
  if (t.empty()) return true;
  if (file_name.ends_with(".json")) {
    auto v = json::parse(t);
    return !v && v.error().message.starts_with("EOF while parsing");
  }
  return t.starts_with("---") && t.find("\n---", 3) == std::string_view::npos;
}

namespace {

using std::chrono::milliseconds;
// A file that looked half-written, or could not be read, is looked at again after this.
constexpr milliseconds kSettle{300};

// Task, record and item files: the kinds read as a whole record, whose
// half-written state would be taken in as a broken item.
bool is_item_kind(watch::PathKind::Kind k) {
  using K = watch::PathKind::Kind;
  switch (k) {
    case K::Task: case K::Record: case K::Prd: case K::Scope: case K::Brainstorm: case K::Comment:
    case K::AttachmentFile: case K::HandoffFile: case K::FileEntry: case K::FolderEntry:
      return true;
    default:
      return false;
  }
}

constexpr std::uint32_t kMask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE | IN_ATTRIB | IN_DELETE_SELF;

class Watcher {
 public:
  Watcher(fs::path root, const Sink& sink, const Note& note, Stats* stats, const Options& options)
      : root_(std::move(root)), sink_(sink), note_(note), stats_(stats), options_(options) {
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
    last_scan_.try_emplace(id, Clock::now());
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
      if (stats_) ++stats_->beats;
      auto now = Clock::now();
      // At most 100 ms (stop is asked that often), less when something is due.
      long long timeout = 100;
      auto lower = [&](Clock::time_point due) {
        timeout = std::min<long long>(timeout, std::chrono::duration_cast<milliseconds>(due - now).count() + 1);
      };
      if (auto d = debounce_.deadline(now)) lower(now + *d);
      for (const auto& [path, due] : settle_) lower(due);
      for (const auto& [id, at] : last_scan_) lower(at + scan_every());
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::max(1LL, timeout)));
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
      now = Clock::now();
      // Files that looked half-written or could not be read are taken again.
      bool settled = false;
      for (auto it = settle_.begin(); it != settle_.end();) {
        if (it->second <= now) {
          debounce_.add(it->first, now);
          it = settle_.erase(it);
          settled = true;
        } else {
          ++it;
        }
      }
      if (auto d = debounce_.deadline(now); settled || (d && *d == Clock::duration::zero())) flush();
      // Each project is compared with its files now and then: every 60 s
      // for what inotify may have missed, every 3 s when it has no watches.
      std::vector<std::string> due;
      for (const auto& [id, at] : last_scan_)
        if (now - at >= scan_every()) due.push_back(id);
      // Without watches in them, folders becoming projects are looked for too.
      if (polling_ && !due.empty()) scan_projects();
      for (const auto& id : due) safety_scan(id, false);
    }
  }

  // The first look at every project, after a restart: what changed while
  // the watcher was not running is taken in, and not counted as missed.
  void scan_all_quietly() {
    for (const auto& id : std::vector<std::string>(projects_.begin(), projects_.end())) safety_scan(id, true);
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
    // Polling, a project's folders are compared with their files instead.
    if (polling_ && !project.empty()) return;
    if (cap && watched_.size() >= *cap)
      errno = ENOSPC;
    else
      wd = inotify_add_watch(fd_, folder.c_str(), kMask | IN_ONLYDIR);
    if (wd >= 0) {
      watched_[wd] = Watched{folder, project, recursive};
    } else if (errno == ENOSPC && !polling_) {
      polling_ = true;
      // Watches of some folders and not of others would tell some changes
      // and leave the rest: every project is compared with its files.
      for (auto it = watched_.begin(); it != watched_.end();) {
        if (it->second.project.empty()) {
          ++it;
        } else {
          inotify_rm_watch(fd_, it->first);
          it = watched_.erase(it);
        }
      }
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

  // Every hand edit is taken in as it comes: the service's own writes
  // (restamps among them) are known to the registry and never come back as
  // changes, so no edit needs holding back.
  void flush() { apply(debounce_.take(), false); }

  // Reads each path and hands on what changed; answers how many changes.
  // Forced (a comparison with the files), a half-written file is taken as
  // it is; otherwise it is looked at once more, 300 ms later.
  std::size_t apply(const std::vector<fs::path>& paths, bool forced) {
    auto now = Clock::now();
    if (stats_) ++stats_->looks;
    std::vector<Change> out;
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
      bool append_only = kind->kind == watch::PathKind::Kind::Changelog || kind->kind == watch::PathKind::Kind::Log;
      auto obs = append_only ? watch::observe_size(path) : watch::observe(path);
      if (obs.kind == watch::Observation::Kind::Changed && obs.content && is_item_kind(kind->kind)) {
        const bool wait = !forced && !half_written_.contains(path) &&
                          looks_half_written(path.filename().string(), *obs.content);
        if (wait) {
          // Not taken yet: the next look must see it as changed again.
          half_written_.insert(path);
          watch::forget_content(path);
          settle_[path] = now + kSettle;
          continue;
        }
        half_written_.erase(path);
      }
      if (obs.kind == watch::Observation::Kind::Failed) {
        // Held open or locked by another program: looked at again, 20 times
        // at most, then left to the next comparison with the files.
        if (++unreadable_[path] <= 20) settle_[path] = now + kSettle;
        else unreadable_.erase(path);
        continue;
      }
      unreadable_.erase(path);
      if (obs.kind == watch::Observation::Kind::Changed || obs.kind == watch::Observation::Kind::Removed)
        out.push_back(Change{project, inner, *kind, std::move(obs)});
    }
    if (stats_) stats_->changes += out.size();
    if (!out.empty() && sink_) {
      try {
        sink_(out);
      } catch (...) {
        // Not taken in: the next look at these files sees them changed.
        for (const auto& c : out) watch::forget_content(root_ / c.project / c.rel);
        throw;
      }
    }
    return out.size();
  }

  std::chrono::milliseconds scan_every() const { return polling_ ? options_.poll_every : options_.safety_scan_every; }

  // Every file of the project's watched folders whose stamp is not the one
  // the known-file table holds, and every file it knows that is gone.
  std::vector<fs::path> changed_since_baseline(const std::string& id) {
    std::vector<fs::path> out;
    const fs::path folder = root_ / id;
    for (const auto& w : watch::watched_folders(folder)) {
      if (w.folder.filename() == ".git") continue;
      scan_folder(w.folder, w.recursive, 0, out);
    }
    for (const auto& key : watch::known_folders_under(folder)) {
      const fs::path known_folder(key);
      if (auto r = watch::rel_path(folder, known_folder); r && (*r == ".git" || r->starts_with(".git/"))) continue;
      for (const auto& name : watch::known_in_folder(known_folder)) {
        struct stat sb;
        if (::lstat((known_folder / name).c_str(), &sb) != 0 && (errno == ENOENT || errno == ENOTDIR))
          out.push_back(known_folder / name);
      }
    }
    return out;
  }

  // Links are never followed, so nothing outside the project is read.
  void scan_folder(const fs::path& folder, bool recursive, int depth, std::vector<fs::path>& out) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      const auto st = it->symlink_status(e2);
      if (e2 || fs::is_symlink(st)) continue;
      const fs::path& p = it->path();
      if (fs::is_directory(st)) {
        if (recursive && depth < 4) scan_folder(p, true, depth + 1, out);
        continue;
      }
      if (!fs::is_regular_file(st) || watch::is_ignored_name(p.filename().string())) continue;
      struct stat sb;
      if (::lstat(p.c_str(), &sb) != 0) continue;
      const auto size = static_cast<std::uint64_t>(sb.st_size);
      const FileStamp cur = watch::stamp_of_stat(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec, size);
      const auto known = watch::known_state(p);
      const bool same = known && !known->deleted &&
                        ((known->stamp && *known->stamp == cur) || (known->size_only && *known->size_only == size));
      if (!same) out.push_back(p);
    }
  }

  // Compares a project with its files and takes in what differs. A change
  // found so while inotify watches the project was missed by it: counted,
  // told, and the project's folders are watched afresh.
  void safety_scan(const std::string& id, bool quiet) {
    last_scan_[id] = Clock::now();
    if (stats_) ++stats_->safety_scans;
    auto paths = changed_since_baseline(id);
    const fs::path folder = root_ / id;
    for (auto it = settle_.begin(); it != settle_.end();) {
      if (watch::rel_path(folder, it->first)) {
        paths.push_back(it->first);
        it = settle_.erase(it);
      } else {
        ++it;
      }
    }
    if (paths.empty()) return;
    const std::size_t found = apply(paths, true);
    if (found == 0 || quiet || polling_) return;
    if (stats_) stats_->missed += found;
    if (note_)
      note_(id + ": the safety scan found " + std::to_string(found) +
            " change(s) the file watcher had not reported; the project's watcher is armed afresh");
    watch_project(id);
  }

  fs::path root_;
  const Sink& sink_;
  const Note& note_;
  Stats* stats_ = nullptr;
  Options options_;
  int fd_ = -1;
  std::map<int, Watched> watched_;
  std::set<std::string> projects_;
  std::set<std::string> pending_;  // folders at the root without rez.json yet
  bool polling_ = false;            // the watches ran out: every project is looked through
  Clock::time_point last_poll_{};
  watch::Debounce debounce_;
  std::map<fs::path, Clock::time_point> settle_;   // looked at again at that time
  std::set<fs::path> half_written_;                // waited for once already
  std::map<fs::path, int> unreadable_;             // failed reads in a row
  std::map<std::string, Clock::time_point> last_scan_;  // project → its last comparison
};

}  // namespace

void run(const fs::path& root, const std::function<bool()>& stop, const Sink& sink, const Note& note,
         const Watching& watching, Stats* stats, const Options& options) {
  auto idle = [&] {
    if (watching) watching();
    while (!stop()) ::poll(nullptr, 0, 100);
  };
  if (!enabled()) return idle();
  Watcher w(root, sink, note, stats, options);
  if (!w.ok()) {
    if (note) note("the store watcher could not start: " + std::error_code(errno, std::generic_category()).message());
    return idle();
  }
  w.scan_projects();
  if (stats) stats->watching = true;
  if (watching) watching();
  if (stats && stats->restarts > 0) w.scan_all_quietly();
  w.loop(stop);
}

void supervise(const fs::path& root, const std::function<bool()>& stop, const Sink& sink, const Note& note,
               const Watching& watching, Stats* stats, const Options& options) {
  Stats own;
  Stats* s = stats ? stats : &own;
  bool told = false;
  // watching is told once, by the first run that gets there.
  const Watching once = [&] {
    if (!std::exchange(told, true) && watching) watching();
  };
  for (std::uint64_t n = 0;;) {
    try {
      run(root, stop, sink, note, once, s, options);
      return;
    } catch (...) {
    }
    ++n;
    ++s->restarts;
    if (note)
      note("the file watcher's thread stopped unexpectedly (restart " + std::to_string(n) +
           "); it starts again and compares every project with its files");
    const auto pause = milliseconds(100) * std::min<std::uint64_t>(n, 20);
    for (auto slept = milliseconds(0); slept < pause && !stop(); slept += milliseconds(10))
      std::this_thread::sleep_for(milliseconds(10));
    if (stop()) return;
  }
}

}  // namespace rez::store::store_watch
