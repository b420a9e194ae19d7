/*
 * Turns inotify events under a repository into batched reindex requests. WatchSet::read_into
 * translates kernel records into Event items and pushes them on a Channel; run_loop pops them on a
 * second thread, keeps the watched folders current, filters the paths and calls the request once
 * the quiet time has passed. Both threads use the folder map, under the set's mutex. start
 * registers the tree before either thread runs, and closing the channel is what ends the loop.
 */
#include "kg/kg_watch/kg_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "kg/triggers/triggers.hpp"
#include "kg/walk/ignore.hpp"
#include "kg/walk/walk.hpp"
#include "service/logs/logs.hpp"

namespace rez::kg_watch {

namespace {

// IN_ONLYDIR makes registration fail for a plain file, so a repository path that is no folder ends
// with zero registrations. IN_DONT_FOLLOW keeps a symbolic link from being watched through its
// target.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                     IN_DONT_FOLLOW;

bool watch_skipped_name(const std::string& name) {
  return name.empty() || name.front() == '.' || walk::is_skipped_folder_name(name);
}

}  // namespace

void Channel::push(Event e) {
  {
    std::lock_guard lock(mu_);
    // Items pushed after the close are dropped, so the reader may still be running while the loop
    // ends.
    if (closed_) return;
    items_.push_back(std::move(e));
  }
  cv_.notify_one();
}

void Channel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// Waits on the predicate, so a spurious wake-up returns nothing and an item present at the
// deadline still counts as an item, not a timeout.
Channel::Got Channel::pop(Event& out, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return closed_ || !items_.empty(); };
  if (deadline) {
    if (!cv_.wait_until(lock, *deadline, ready)) return Got::Timeout;
  } else {
    cv_.wait(lock, ready);
  }
  // The predicate held, so an empty queue means closed. Items queued before the close are handed
  // out first.
  if (items_.empty()) return Got::Closed;
  out = std::move(items_.front());
  items_.pop_front();
  return Got::Item;
}

std::vector<fs::path> event_paths(const Event& e, const fs::path& root, const kg_scope::GraphScope& scope) {
  std::vector<fs::path> out;
  if (e.error) return out;
  auto take = [&](const fs::path& p) {
    auto rel = p.lexically_relative(root);
    // lexically_relative compares text without touching the disk, so removed paths work too. With
    // root /r, /r itself gives "." and /elsewhere/a.ts gives ../elsewhere/a.ts; both are refused.
    if (rel.empty() || rel == "." || *rel.begin() == "..") return;
    if (walk::in_skipped_folder(rel)) return;
    if (!kg_scope::allows(scope, rel.generic_string())) return;
    out.push_back(std::move(rel));
  };
  for (const auto& p : e.paths) {
    take(p);
    // A folder made or moved in may already hold files (moved in whole, or
    // filled before its watch was in place): they raise no event of their
    // own, so they are named here. One more than a batch holds is enough
    // to make it "everything".
    if (!e.folder || e.kind != EventKind::Create) continue;
    std::error_code ec;
    std::size_t files = 0;
    for (fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end && files <= kBatchLimit; it.increment(ec)) {
      std::error_code sec;
      // symlink_status does not follow links, so a linked folder is neither entered nor named.
      const auto st = it->symlink_status(sec);
      if (sec) continue;
      if (fs::is_directory(st)) {
        // Cuts the whole subtree off; otherwise the walk would visit each file below a skipped
        // folder just to refuse it.
        if (watch_skipped_name(it->path().filename().string())) it.disable_recursion_pending();
        continue;
      }
      if (!fs::is_regular_file(st)) continue;
      take(it->path());
      ++files;
    }
  }
  return out;
}

bool changes_ignores(const Event& e, const fs::path& root) {
  if (e.error) return false;
  return std::any_of(e.paths.begin(), e.paths.end(), [&](const fs::path& p) {
    if (!walk::is_ignore_file_name(p.filename().native())) return false;
    auto folder = p.parent_path().lexically_relative(root);
    if (folder.empty() || *folder.begin() == "..") return false;
    // An ignore file directly in the root has "." as its folder, which is accepted without asking
    // the skip rule. For /r/node_modules/.gitignore the folder is node_modules, which is skipped.
    return folder == "." || !walk::in_skipped_folder(folder);
  });
}

bool is_relevant(const Event& e, const fs::path& root, const kg_scope::GraphScope& scope) {
  if (e.error) return false;
  // An event without paths still counts as a change; if nothing else joins its batch, the request
  // carries an empty list.
  if (e.paths.empty()) return true;
  return !event_paths(e, root, scope).empty();
}

void ChangeBatch::merge(const std::vector<fs::path>& more) {
  for (const auto& p : more) {
    // Also covers a batch the caller already set to everything, so no paths pile up beside the
    // flag.
    if (everything) return;
    paths.insert(p.lexically_normal().generic_string());
    // 2,000 distinct paths are kept; the 2,001st switches to everything and frees the list, which
    // is then no longer used.
    if (paths.size() > kBatchLimit) {
      everything = true;
      paths.clear();
    }
  }
}

WatchSet::WatchSet(fs::path root, std::size_t budget)
    : root_(std::move(root)), fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), remaining_(budget), total_(budget) {
  // errno is saved at once, before another call can overwrite it; start puts it in its error
  // message.
  if (fd_ < 0) open_error_ = errno;
}

WatchSet::~WatchSet() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t WatchSet::registered() {
  std::lock_guard lock(mu_);
  return folders_.size();
}

// Keeps remaining_ plus the size of folders_ equal to total_. The budget is checked before the
// kernel call, so no watch is made that the map does not hold.
WatchSet::Added WatchSet::register_one(const fs::path& folder) {
  std::lock_guard lock(mu_);
  if (remaining_ == 0) return Added::OutOfBudget;
  int wd = inotify_add_watch(fd_, folder.c_str(), kWatchMask);
  if (wd < 0) return Added::No;
  // The kernel returns the same descriptor for a folder it already watches. The path is then
  // renewed, as after a rename, but no budget is spent and the folder is not counted as new.
  auto [it, added] = folders_.insert_or_assign(wd, folder);
  if (!added) return Added::No;
  --remaining_;
  return Added::Yes;
}

std::size_t WatchSet::walk(const fs::path& folder, bool& out_of_budget) {
  // The folder is registered before it is listed: a subfolder made in between either shows up in
  // the listing or raises an event.
  const Added added = register_one(folder);
  if (added == Added::OutOfBudget) {
    out_of_budget = true;
    return 0;
  }
  // A folder that was already registered adds nothing to the count, yet the walk goes on below it
  // to find new subfolders.
  std::size_t n = added == Added::Yes ? 1 : 0;
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && !out_of_budget && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    // is_directory follows links, so the second test is needed to keep linked folders out.
    if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
    if (watch_skipped_name(it->path().filename().string())) continue;
    n += walk(it->path(), out_of_budget);
  }
  return n;
}

std::size_t WatchSet::register_tree(const fs::path& folder) {
  if (fd_ < 0) return 0;
  bool out_of_budget = false;
  const std::size_t n = walk(folder, out_of_budget);
  if (out_of_budget)
    logs::warn("kg", "watch: " + folder.string() + " has more than " + std::to_string(total_) +
                         " directories to watch \xE2\x80\x94 the rest are left to the reconcile pass");
  return n;
}

void WatchSet::on_event(const Event& e) {
  if (e.error || e.lost) {
    // A plain error raises the flag as well, so run_loop registers the folders again after it.
    lost_.store(true);
    return;
  }
  if (!e.folder || e.paths.empty()) return;
  const auto& p = e.paths.front();
  if (e.kind == EventKind::Create) {
    auto rel = p.lexically_relative(root_);
    // register_tree takes the mutex itself, folder by folder, so it must not be held here.
    if (!rel.empty() && *rel.begin() != ".." && !walk::in_skipped_folder(rel)) register_tree(p);
  } else if (e.kind == EventKind::Remove) {
    // The map is keyed by descriptor, so the path has to be searched for. Budget is given back
    // just for an entry really erased; a later IN_IGNORED for that descriptor finds nothing and
    // cannot give it back twice.
    std::lock_guard lock(mu_);
    for (auto it = folders_.begin(); it != folders_.end();) {
      if (it->second == p) {
        it = folders_.erase(it);
        ++remaining_;
      } else {
        ++it;
      }
    }
  }
}

std::size_t WatchSet::register_again() {
  std::map<int, fs::path> taken;
  {
    std::lock_guard lock(mu_);
    // With the map emptied and the budget full, folders the kernel still watches count as new
    // again, so the result is the number of folders reached and not zero.
    taken.swap(folders_);
    remaining_ = total_;
  }
  std::size_t n = register_tree(root_);
  // Folders the walk did not reach again stay registered as they were.
  std::set<fs::path> again;
  {
    std::lock_guard lock(mu_);
    for (const auto& [wd, path] : folders_) again.insert(path);
  }
  // Paths that are gone from disk fail to register and so drop out here.
  for (const auto& [wd, path] : taken)
    if (!again.contains(path) && register_one(path) == Added::OutOfBudget) break;
  return n;
}

void WatchSet::read_into(Channel& channel, const std::function<bool()>& stop) {
  // Aligned because the records are read in place through an inotify_event pointer.
  alignas(inotify_event) char buf[16384];
  while (!stop()) {
    pollfd p{fd_, POLLIN, 0};
    // The 100 ms limit lets the stop flag be seen while the repository is silent.
    int ready = ::poll(&p, 1, 100);
    if (ready <= 0) continue;
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) continue;
    for (char* at = buf; at < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(at);
      // Records vary in length: a header plus ev->len bytes of name. Stepping on first keeps the
      // continue statements below from reading the same record again.
      at += sizeof(inotify_event) + ev->len;
      Event e;
      // An overflow record belongs to no folder (its descriptor is -1), so it must be handled
      // before the lookup, which would drop it.
      if (ev->mask & IN_Q_OVERFLOW) {
        e.kind = EventKind::Other;
        e.error = true;
        e.lost = true;
        channel.push(std::move(e));
        continue;
      }
      fs::path dir;
      {
        std::lock_guard lock(mu_);
        auto it = folders_.find(ev->wd);
        if (it == folders_.end()) continue;
        dir = it->second;
        // The kernel has already removed this watch, for example because the folder was deleted,
        // so its entry goes and its budget returns.
        if (ev->mask & IN_IGNORED) {
          folders_.erase(it);
          ++remaining_;
          continue;
        }
      }
      e.folder = (ev->mask & IN_ISDIR) != 0;
      if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
        e.kind = EventKind::Create;
      } else if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
        e.kind = EventKind::Remove;
      } else if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
        e.kind = EventKind::Modify;
      } else if (ev->mask & IN_ACCESS) {
        e.kind = EventKind::Access;
      } else {
        e.kind = EventKind::Other;
      }
      // A record without a name is about the watched folder itself. Otherwise the name is joined
      // to the folder's path, and the lock is already released before the push.
      e.paths.push_back(ev->len > 0 ? dir / ev->name : dir);
      channel.push(std::move(e));
    }
  }
}

void run_loop(Channel& channel, const fs::path& root, const kg_scope::GraphScope& scope, WatchSet* set,
              const Request& request, const Note& note, std::chrono::milliseconds quiet) {
  using Clock = std::chrono::steady_clock;
  while (true) {
    Event item;
    if (channel.pop(item) == Channel::Got::Closed) return;
    if (item.kind == EventKind::Access && !item.error) continue;
    // This comes before event_paths so that a new folder is watched before its files are listed; a
    // file that arrives later raises its own event.
    if (set) set->on_event(item);
    ChangeBatch batch;
    const bool ignores = changes_ignores(item, root);
    if (item.lost || ignores) batch.everything = true;
    batch.merge(event_paths(item, root, scope));
    bool relevant = item.lost || ignores || is_relevant(item, root, scope);
    // The wait restarts with each counted event. With 2,000 ms of quiet, changes at 0 and 1,500 ms
    // lead to a request at about 3,500 ms.
    auto deadline = Clock::now() + quiet;
    while (true) {
      Event next;
      auto got = channel.pop(next, deadline);
      // Closing drops the open batch without a request.
      if (got == Channel::Got::Closed) return;
      if (got == Channel::Got::Timeout) break;
      if (next.error) {
        if (set) set->on_event(next);
        if (next.lost) {
          batch.everything = true;
          relevant = true;
        }
        // Errors leave the deadline as it is; the folders are registered again once the quiet
        // period ends.
        continue;
      }
      if (next.kind == EventKind::Access) continue;
      if (set) set->on_event(next);
      if (changes_ignores(next, root)) batch.everything = relevant = true;
      relevant = relevant || is_relevant(next, root, scope);
      batch.merge(event_paths(next, root, scope));
      deadline = Clock::now() + quiet;
    }
    // Runs before the request, so the folders are watched again by the time a full reindex is
    // asked for.
    if (set && set->take_lost()) {
      std::size_t n = set->register_again();
      std::string line = "watch: events were lost under " + set->root().string() + "; " + std::to_string(n) +
                         " directories registered again";
      if (note) {
        note(line);
      } else {
        logs::info_with_details("kg", line);
      }
    }
    if (!relevant) continue;
    if (batch.everything) {
      request(std::nullopt);
    } else {
      request(std::vector<std::string>(batch.paths.begin(), batch.paths.end()));
    }
  }
}

Watch::~Watch() { stop(); }

void Watch::stop() {
  // The exchange lets an explicit stop be followed by the destructor's. The flag ends the reader
  // and goes to the reconcile loop; the close wakes run_loop, which does not look at the flag.
  if (stop_->exchange(true)) return;
  if (channel_) channel_->close();
  (void)threads_.join(10s);
}

Result<std::unique_ptr<Watch>> start(const fs::path& root, const std::string& project_id, const fs::path& repo,
                                     const kg_scope::GraphScope& scope, Request request,
                                     std::chrono::milliseconds quiet) {
  auto w = std::make_unique<Watch>();
  w->set_ = std::make_shared<WatchSet>(repo);
  w->channel_ = std::make_shared<Channel>();
  if (!w->set_->ok())
    return fail("creating the file watcher failed: " + std::generic_category().message(w->set_->open_error()));
  if (w->set_->register_tree(repo) == 0)
    return fail("none of the paths [" + repo.string() + "] could be watched under " + repo.string());
  if (!request) {
    request = [root, project_id](std::optional<std::vector<std::string>> paths) {
      (void)triggers::start_unless_running(root, project_id, std::move(paths), "watch");
    };
  }
  // The threads hold their own shared pointers, so the set, the channel and the flag live as long
  // as a thread uses them, even once the Watch is gone.
  auto set = w->set_;
  auto channel = w->channel_;
  auto stop = w->stop_;
  // A thread that cannot start leaves nothing running: the watch's stop
  // ends and joins those that did.
  try {
    w->threads_.start("rez-kg-inotify", [set, channel, stop] {
      set->read_into(*channel, [stop] { return stop->load(); });
      // If the reader returns, the loop must end too, or it would wait for items with no one left
      // to push them.
      channel->close();
    });
    w->threads_.start("rez-kg-watch", [set, channel, repo, scope, request, quiet] {
      run_loop(*channel, repo, scope, set.get(), request, {}, quiet);
    });
  } catch (const std::system_error&) {
    return fail(std::string("failed to spawn the debounce thread"));
  }
  // The reconcile pass is a help beside the watch: a watch goes on without it.
  try {
    w->threads_.start("rez-kg-reconcile",
                      [root, project_id, stop] { triggers::reconcile_loop(root, project_id, stop); });
  } catch (const std::system_error&) {
  }
  return w;
}

}  // namespace rez::kg_watch
