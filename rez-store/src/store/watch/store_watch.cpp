#include "store/watch/store_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/clock/clock.hpp"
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
constexpr milliseconds kGather{5};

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

// "3" for 3 s, "0.3" for 300 ms.
std::string seconds_text(milliseconds d) {
  const auto ms = d.count();
  std::string out = std::to_string(ms / 1000);
  if (const auto rest = ms % 1000; rest != 0) {
    std::string frac = std::to_string(1000 + rest).substr(1);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

// One spelling of a root: absolute, lexically normal, no trailing separator.
fs::path root_spelling(const fs::path& root) {
  std::error_code ec;
  fs::path p = fs::absolute(root, ec);
  if (ec) p = root;
  p = p.lexically_normal();
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

// The running watchers' inboxes: the projects the store used since the
// watcher last looked, and the eventfd that wakes it.
struct Inbox {
  fs::path root;
  int wake = -1;
  // Projects used (true) or let go by the store (false), in order; guarded by inboxes_m.
  std::vector<std::pair<std::string, bool>> opens;
};
std::mutex inboxes_m;
std::vector<Inbox*>& inboxes() {
  static std::vector<Inbox*> all;
  return all;
}

constexpr std::uint32_t kMask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE | IN_ATTRIB | IN_DELETE_SELF;

class Watcher {
 public:
  Watcher(fs::path root, const Sink& sink, const Note& note, Stats* stats, const Options& options)
      : root_(std::move(root)), sink_(sink), note_(note), stats_(stats), options_(options) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inbox_.root = root_spelling(root_);
    inbox_.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::lock_guard lk(inboxes_m);
    inboxes().push_back(&inbox_);
  }
  ~Watcher() {
    {
      std::lock_guard lk(inboxes_m);
      std::erase(inboxes(), &inbox_);
    }
    if (inbox_.wake >= 0) ::close(inbox_.wake);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Arms every project folder of the root not armed yet; those that came
  // while it ran are told (announce), those found at its start are not.
  // A folder without `rez.json` is left to its arrival or its next use.
  void scan_projects(bool announce = true) {
    add_watch(root_, "", false);
    std::error_code ec;
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (armed_.contains(name)) continue;
      std::error_code e2;
      if (!store::is_valid_slug(name) || !it->is_directory(e2) || it->is_symlink(e2)) continue;
      if (fs::is_regular_file(it->path() / "rez.json", e2)) arm(name, options_.arm_tries, announce);
    }
  }

  // Arms a project: watches its folders, baselined, and tells its coming
  // (announce). A folder that is no project yet (it is being made, or its
  // `rez.json` has not come) is looked at again arm_retry_every later,
  // arm_tries times in all counting from attempt, then given up in silence:
  // its next use (an Open) arms it.
  void arm(const std::string& id, int attempt, bool announce = true) {
    if (armed_.contains(id)) {
      retries_.erase(id);
      return;
    }
    if (!store::is_valid_slug(id)) return;
    const fs::path folder = root_ / id;
    struct stat sb;
    const bool is_project = ::lstat(folder.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode) &&
                            ::stat((folder / "rez.json").c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
    if (!is_project) {
      if (attempt < options_.arm_tries)
        retries_[id] = ArmRetry{Clock::now() + options_.arm_retry_every, attempt + 1};
      else
        retries_.erase(id);
      return;
    }
    retries_.erase(id);
    armed_[id].next_scan = Clock::now() + options_.safety_scan_every;
    watch_project(id);
    publish_projects();
    if (!announce || !sink_) return;
    watch::Observation here;
    here.kind = watch::Observation::Kind::Changed;
    tell_root(id, std::move(here));
  }

  // The projects the store used since the last look: each is armed.
  void take_opens() {
    std::vector<std::pair<std::string, bool>> opens;
    {
      std::lock_guard lk(inboxes_m);
      opens.swap(inbox_.opens);
    }
    if (inbox_.wake >= 0) {
      std::uint64_t n;
      [[maybe_unused]] auto r = ::read(inbox_.wake, &n, sizeof n);
    }
    for (const auto& [id, open] : opens) {
      if (open) arm(id, 0);
      else disarm(id);
    }
  }

  // Watches the project's folders; baselined, what they hold now is what
  // the known-file table takes as seen.
  void watch_project(const std::string& id, bool baseline = true) {
    fs::path folder = root_ / id;
    for (const auto& w : watch::watched_folders(folder)) {
      if (baseline) baseline_folder(folder, w.folder);
      add_watch(w.folder, id, w.recursive);
      if (w.recursive) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(w.folder, ec), end; !ec && it != end; it.increment(ec)) {
          std::error_code e2;
          if (it->is_directory(e2) && !it->is_symlink(e2)) {
            if (baseline) watch::baseline_folder(it->path());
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
      for (const auto& [id, a] : armed_) {
        if (auto d = a.batch.deadline(now)) lower(now + *d);
        lower(a.next_scan);
      }
      for (const auto& [path, due] : settle_) lower(due);
      for (const auto& [name, due] : root_names_) lower(due);
      for (const auto& [id, r] : retries_) lower(r.due);
      if (lost_watches_) lower(next_root_look_);
      pollfd p[2] = {{fd_, POLLIN, 0}, {inbox_.wake, POLLIN, 0}};
      int n = ::poll(p, inbox_.wake >= 0 ? 2 : 1, static_cast<int>(std::max(1LL, timeout)));
      take_opens();
      if (n > 0 && (p[0].revents & POLLIN)) {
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
        // Events come in bursts (a checkout, an unpacked archive): a short
        // pause lets the kernel gather them, so the writer does not wake this
        // thread for every file; the batches' own waits are far longer.
        std::this_thread::sleep_for(kGather);
      }
      if (watch::take_overflow()) {
        if (note_) note_("the file watcher's table of known files overflowed; every project is baselined again");
        for (const auto& [id, a] : armed_)
          for (const auto& w : watch::watched_folders(root_ / id)) watch::baseline_folder(w.folder);
      }
      now = Clock::now();
      // Files that looked half-written or could not be read go back into
      // their project's batch, which is then taken at once.
      std::set<std::string> settled;
      for (auto it = settle_.begin(); it != settle_.end();) {
        if (it->second > now) {
          ++it;
          continue;
        }
        if (auto id = project_of(it->first); id && armed_.contains(*id)) {
          armed_[*id].batch.add(it->first, now);
          settled.insert(*id);
        }
        it = settle_.erase(it);
      }
      std::vector<std::string> due_batches;
      for (auto& [id, a] : armed_)
        if (auto d = a.batch.deadline(now); settled.contains(id) || (d && *d == Clock::duration::zero()))
          due_batches.push_back(id);
      for (const auto& id : due_batches) flush(id);
      // Folders at the root that went away, or lost their marker, quietly
      // for 400 ms: the projects they held are let go.
      for (auto it = root_names_.begin(); it != root_names_.end();) {
        if (it->second > now) {
          ++it;
          continue;
        }
        const std::string name = it->first;
        it = root_names_.erase(it);
        settle_root_name(name);
      }
      // Folders used or arrived before their `rez.json`: looked at again.
      std::vector<std::pair<std::string, int>> retry;
      for (const auto& [id, r] : retries_)
        if (r.due <= now) retry.emplace_back(id, r.attempt);
      for (const auto& [id, attempt] : retry) arm(id, attempt);
      // Each project is compared with its files now and then: every 60 s
      // for what inotify may have missed, every 3 s when it has no watches.
      std::vector<std::string> due;
      for (const auto& [id, a] : armed_)
        if (now >= a.next_scan) due.push_back(id);
      // Where the root or a coming project could not be watched, folders
      // becoming projects are looked for as often as projects are polled.
      if (lost_watches_ && now >= next_root_look_) {
        next_root_look_ = now + options_.poll_every;
        scan_projects();
      }
      for (const auto& id : due)
        if (armed_.contains(id)) safety_scan(id, false);
    }
  }

  // The first look at every project, after a restart: what changed while
  // the watcher was not running is taken in, and not counted as missed.
  void scan_all_quietly() {
    std::vector<std::string> ids;
    for (const auto& [id, a] : armed_) ids.push_back(id);
    for (const auto& id : ids) safety_scan(id, true);
  }

 private:
  struct Watched {
    fs::path folder;
    std::string project;  // empty for the root itself
    bool recursive = false;
  };

  struct ArmRetry {
    Clock::time_point due;
    int attempt = 0;  // the attempts made so far
  };

  // One watched project: its batch of changed paths, whether its .git
  // folder changed in that batch, whether it is looked through instead of
  // watched, and when it is next compared with its files.
  struct Armed {
    watch::Debounce batch;
    bool git = false;
    bool rescan = false;  // the batch also compares the whole project with its files
    bool polling = false;
    Clock::time_point next_scan{};
  };

  void add_watch(const fs::path& folder, const std::string& project, bool recursive) {
    // REZ_STORE_WATCH_MAX_WATCHES caps the watches below the system's own
    // limit (fs.inotify.max_user_watches), which reaching it stands for.
    static const std::optional<std::uint64_t> cap = env::number("REZ_STORE_WATCH_MAX_WATCHES");
    auto armed = project.empty() ? armed_.end() : armed_.find(project);
    // Polling, a project's folders are compared with their files instead.
    if (armed != armed_.end() && armed->second.polling) return;
    int wd = -1;
    if (cap && watched_.size() >= *cap)
      errno = ENOSPC;
    else
      wd = inotify_add_watch(fd_, folder.c_str(), kMask | IN_ONLYDIR);
    if (wd >= 0) {
      watched_[wd] = Watched{folder, project, recursive};
      return;
    }
    if (errno != ENOSPC) {
      if (note_ && !project.empty())
        note_(project + ": cannot watch " + folder.string() + ": " + std::error_code(errno, std::generic_category()).message());
      return;
    }
    if (!std::exchange(lost_watches_, true)) next_root_look_ = Clock::now() + options_.poll_every;
    if (armed == armed_.end()) return;
    // Watches of some of its folders and not of others would tell some of
    // its changes and leave the rest: the whole project is looked through.
    armed->second.polling = true;
    armed->second.next_scan = Clock::now() + options_.poll_every;
    unwatch(project);
    if (stats_) stats_->polling = true;
    publish_projects();
    if (note_)
      note_(project +
            ": the OS has no more file watches to give (Linux: fs.inotify.max_user_watches); REZ compares this project "
            "with its files every " +
            seconds_text(options_.poll_every) +
            " seconds instead. To get instant updates raise the limit, e.g. `sudo sysctl "
            "fs.inotify.max_user_watches=524288`.");
  }

  void unwatch(const std::string& project) {
    for (auto it = watched_.begin(); it != watched_.end();) {
      if (it->second.project == project) {
        inotify_rm_watch(fd_, it->first);
        it = watched_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void publish_projects() {
    if (!stats_) return;
    std::vector<std::string> ids, polling;
    for (const auto& [id, a] : armed_) {
      ids.push_back(id);
      if (a.polling) polling.push_back(id);
    }
    stats_->set_projects(std::move(ids), std::move(polling));
  }

  // The project a path under the root belongs to.
  std::optional<std::string> project_of(const fs::path& path) const {
    auto rel = watch::rel_path(root_, path);
    if (!rel) return std::nullopt;
    const auto slash = rel->find('/');
    return rel->substr(0, slash);
  }

  // Item and record folders are baselined with each file's stamp line, so
  // that a hand edit, which leaves it as it was, is told from a write that
  // brings its own.
  static void baseline_folder(const fs::path& project_folder, const fs::path& folder) {
    const auto rel = watch::rel_path(project_folder, folder);
    static constexpr std::string_view kItemFolders[] = {"files",      "folders",  "docs/prd",   "docs/scope",
                                                        "docs/brainstorm", "comments", "handoffs", "attachments"};
    const bool items = rel && (std::find(std::begin(kItemFolders), std::end(kItemFolders), *rel) != std::end(kItemFolders) ||
                               rel->starts_with("records/"));
    if (items)
      watch::baseline_folder_stamps(folder);
    else
      watch::baseline_folder(folder);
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
      else touch(project, it->path());
    }
  }

  void touch(const std::string& project, const fs::path& path) {
    auto it = armed_.find(project);
    if (it != armed_.end()) it->second.batch.add(path, Clock::now());
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Notifications were lost: every project is looked through again.
      if (stats_) ++stats_->rescans;
      for (auto& [id, a] : armed_) {
        watch_project(id, false);
        for (const auto& w : watch::watched_folders(root_ / id)) rescan_folder(id, w.folder, w.recursive);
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
    if (w.project.empty()) {
      // The root: a project folder arriving (armed once it holds its
      // `rez.json`), or leaving (settled 400 ms after the last word of it).
      if (!(ev.mask & IN_ISDIR)) return;
      if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
        if (armed_.contains(ev.name)) root_names_[ev.name] = Clock::now() + milliseconds(400);
        return;
      }
      arm(ev.name, 0);
      return;
    }
    const fs::path project_folder = root_ / w.project;
    if (w.folder == project_folder / ".git") {
      // A checkout or a pull: what it changes is told as git's doing.
      if (auto a = armed_.find(w.project); a != armed_.end()) {
        a->second.git = true;
        a->second.batch.add(path, Clock::now());
      }
      return;
    }
    if (ev.mask & IN_ISDIR) {
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) watch_new_folder(path, w.project, w.recursive);
      // A folder moved away (or removed) takes its files with it without a
      // word of each: the project's batch compares it with its files.
      if (ev.mask & (IN_DELETE | IN_MOVED_FROM))
        if (auto a = armed_.find(w.project); a != armed_.end()) {
          a->second.rescan = true;
          a->second.batch.add(path, Clock::now());
        }
      return;
    }
    if (w.folder == project_folder && std::string_view(ev.name) == "rez.json" &&
        (ev.mask & (IN_DELETE | IN_MOVED_FROM)))
      root_names_[w.project] = Clock::now() + milliseconds(400);
    touch(w.project, path);
  }

  // A root folder that went away or lost its marker: its project is let go
  // (its watches, its known files, its batch) and its leaving told.
  void settle_root_name(const std::string& name) {
    std::error_code ec;
    if (fs::is_regular_file(root_ / name / "rez.json", ec)) {
      // Back again, or another moved in meanwhile: its folders are not the
      // ones watched before, so they are watched and compared afresh.
      if (!armed_.contains(name)) return arm(name, 0);
      unwatch(name);
      watch_project(name, false);
      return safety_scan(name, true);
    }
    if (!armed_.contains(name)) return;
    disarm(name);
    // Should its marker come back, the project's next use arms it again.
    watch::Observation gone;
    gone.kind = watch::Observation::Kind::Removed;
    tell_root(name, std::move(gone));
  }

  // Lets a project go: its watches, its known files, its batch and retries.
  void disarm(const std::string& name) {
    retries_.erase(name);
    if (!armed_.contains(name)) return;
    unwatch(name);
    armed_.erase(name);
    for (auto it = settle_.begin(); it != settle_.end();)
      it = project_of(it->first) == name ? settle_.erase(it) : std::next(it);
    for (const auto& key : watch::known_folders_under(root_ / name)) watch::forget_folder(fs::path(key));
    publish_projects();
  }

  // A project arriving at the root or leaving it, told as a change of its
  // rez.json: the project list differs.
  void tell_root(const std::string& id, watch::Observation obs) {
    if (sink_) sink_({Change{id, "rez.json", watch::PathKind{watch::PathKind::Kind::RootDocument, "rez", ""}, std::move(obs)}});
  }

  // Every file of a folder (and below, when recursive) is looked at again.
  void rescan_folder(const std::string& project, const fs::path& folder, bool recursive) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (it->is_symlink(e2)) continue;
      if (it->is_directory(e2)) {
        if (recursive) rescan_folder(project, it->path(), true);
      } else {
        touch(project, it->path());
      }
    }
  }

  // Every hand edit is taken in as it comes: the service's own writes
  // (restamps among them) are known to the registry and never come back as
  // changes, so no edit needs holding back.
  void flush(const std::string& id) {
    auto it = armed_.find(id);
    if (it == armed_.end()) return;
    const char* source = std::exchange(it->second.git, false) ? "git" : "watcher";
    auto paths = it->second.batch.take();
    if (std::exchange(it->second.rescan, false)) {
      if (stats_) ++stats_->rescans;
      auto more = changed_since_baseline(id);
      paths.insert(paths.end(), more.begin(), more.end());
    }
    apply(paths, false, source);
  }

  // Reads each path and hands on what changed; answers how many changes.
  // Forced (a comparison with the files), a half-written file is taken as
  // it is; otherwise it is looked at once more, 300 ms later.
  std::size_t apply(const std::vector<fs::path>& paths, bool forced, const char* source = "watcher") {
    auto now = Clock::now();
    if (stats_) ++stats_->looks;
    std::vector<Change> out;
    std::unordered_set<std::string> done;
    done.reserve(paths.size());
    for (const auto& path : paths) {
      if (!done.insert(path.native()).second) continue;
      auto rel = watch::rel_path(root_, path);
      if (!rel) continue;
      auto slash = rel->find('/');
      if (slash == std::string::npos) continue;
      std::string project = rel->substr(0, slash);
      std::string inner = rel->substr(slash + 1);
      auto kind = watch::classify(inner);
      if (!kind) continue;
      bool append_only = kind->kind == watch::PathKind::Kind::Changelog || kind->kind == watch::PathKind::Kind::Log;
      std::optional<std::string> previous_hlc;
      if (auto known = watch::known_state(path)) previous_hlc = known->hlc;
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
        if (++unreadable_[path] <= 20) {
          settle_[path] = now + kSettle;
        } else {
          unreadable_.erase(path);
          if (note_)
            note_(path.string() +
                  " could not be read after 20 tries (open in another program?); it is looked at again by the next "
                  "safety scan");
        }
        continue;
      }
      unreadable_.erase(path);
      if (obs.kind == watch::Observation::Kind::Changed || obs.kind == watch::Observation::Kind::Removed)
        out.push_back(Change{project, inner, *kind, std::move(obs), source, std::move(previous_hlc)});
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
    auto armed = armed_.find(id);
    if (armed == armed_.end()) return;
    const bool polling = armed->second.polling;
    armed->second.next_scan = Clock::now() + (polling ? options_.poll_every : options_.safety_scan_every);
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
    if (found == 0 || quiet || polling) return;
    if (stats_) stats_->missed += found;
    if (note_)
      note_(id + ": the safety scan found " + std::to_string(found) +
            " change(s) the file watcher had not reported; the project's watcher is armed afresh");
    unwatch(id);
    watch_project(id);
  }

  fs::path root_;
  const Sink& sink_;
  const Note& note_;
  Stats* stats_ = nullptr;
  Options options_;
  int fd_ = -1;
  std::map<int, Watched> watched_;
  std::map<std::string, Armed> armed_;  // the watched projects, by id
  std::map<std::string, ArmRetry> retries_;  // folders not yet projects, looked at again
  Inbox inbox_;
  std::map<std::string, Clock::time_point> root_names_;  // root folders gone or unmarked: settled then
  bool lost_watches_ = false;            // some watch was refused for want of watches
  Clock::time_point next_root_look_{};    // then: the root is looked through for new projects
  std::map<fs::path, Clock::time_point> settle_;   // looked at again at that time
  std::set<fs::path> half_written_;                // waited for once already
  std::map<fs::path, int> unreadable_;             // failed reads in a row
};

}  // namespace

namespace {
// The inbox of the watcher running over root, or null; under inboxes_m.
Inbox* inbox_of(const fs::path& root) {
  const fs::path key = root_spelling(root);
  for (Inbox* in : inboxes())
    if (in->root == key) return in;
  return nullptr;
}

void post(Inbox& in, const std::string& project_id, bool open) {
  in.opens.emplace_back(project_id, open);
  if (in.wake >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(in.wake, &one, sizeof one);
  }
}
}  // namespace

bool note_open(const fs::path& root, const std::string& project_id, std::atomic<std::int64_t>& last_open_ms) {
  std::lock_guard lk(inboxes_m);
  Inbox* in = inbox_of(root);
  if (!in) return false;
  const std::int64_t now = rez::clock::now_unix_ms();
  std::int64_t last = last_open_ms.load();
  if (last != 0 && now - last < 500) return false;
  if (!last_open_ms.compare_exchange_strong(last, now)) return false;
  post(*in, project_id, true);
  return true;
}

void forget(const fs::path& root, const std::string& project_id) {
  std::lock_guard lk(inboxes_m);
  if (Inbox* in = inbox_of(root)) post(*in, project_id, false);
}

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
  w.scan_projects(false);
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
