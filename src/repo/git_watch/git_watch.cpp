#include "repo/git_watch/git_watch.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/json/record.hpp"
#include "repo/git/run.hpp"
#include "repo/git/status.hpp"
#include "service/bus/bus.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::git_watch {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const json::Record<GitWatchStatus>& GitWatchStatus::json_record() {
  static const auto r = json::record<GitWatchStatus>("GitWatchStatus", json::field("stamp", &GitWatchStatus::stamp),
                                                json::field("git", &GitWatchStatus::git),
                                                json::field("watching", &GitWatchStatus::watching));
  return r;
}

std::string stamp_json(const GitWatchStatus& s) { return json::to_json(s); }

namespace {

// "<mtime ms>-<size>" of the file at `file` (a C string), "0-0" when it
// cannot be read, appended to out; a link is followed (and `linked` set).
void append_signature(std::string& out, const char* file, bool* linked = nullptr) {
  struct stat st {};
  int got = ::lstat(file, &st);
  if (got == 0 && S_ISLNK(st.st_mode)) {
    if (linked) *linked = true;
    got = ::stat(file, &st);
  }
  if (got != 0) {
    out += "0-0";
    return;
  }
  const long long ms = static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  char buf[48];
  auto end = std::to_chars(buf, buf + sizeof buf, ms < 0 ? 0 : ms).ptr;
  *end++ = '-';
  end = std::to_chars(end, buf + sizeof buf, static_cast<long long>(st.st_size)).ptr;
  out.append(buf, end);
}

constexpr const char* kFirstFiles[] = {"index", "HEAD", "MERGE_HEAD", "FETCH_HEAD"};
constexpr const char* kLastFiles[] = {"packed-refs", "config"};

// The six file stamps, each handed to `each` as it is taken; the files'
// paths are built in one buffer, joined as fs::path's `/` joins them.
template <class F>
void each_git_file_stamp(const std::vector<fs::path>& git_folders, F&& each, bool* linked = nullptr) {
  std::string path, one;
  const auto take = [&](const fs::path& folder, const char* name) {
    path.assign(folder.native());
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    one.clear();
    append_signature(one, path.c_str(), linked);
    each(one);
  };
  for (const char* name : kFirstFiles) take(git_folders.front(), name);
  for (const char* name : kLastFiles) take(git_folders.back(), name);
}

}  // namespace

std::string file_signature(const fs::path& file) {
  std::string out;
  append_signature(out, file.c_str());
  return out;
}

std::vector<std::string> stamp_git_files(const std::vector<fs::path>& git_folders) {
  std::vector<std::string> out;
  if (git_folders.empty()) return out;
  each_git_file_stamp(git_folders, [&](const std::string& one) { out.push_back(one); });
  return out;
}

namespace {

std::string signature_of(const std::vector<fs::path>& git_folders, bool* linked) {
  std::string out;
  if (git_folders.empty()) return out;
  out.reserve(128);
  each_git_file_stamp(
      git_folders,
      [&](const std::string& one) {
        if (!out.empty()) out += ':';
        out += one;
      },
      linked);
  return out;
}

}  // namespace

std::string signature(const std::vector<fs::path>& git_folders) { return signature_of(git_folders, nullptr); }

Result<std::vector<fs::path>> walk_folders(const fs::path& root) {
  // The folders git ignores, asked once; their insides are not walked.
  std::set<fs::path> ignored;
  auto listed = git::output(root, {"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory"});
  if (listed && listed->ok) {
    std::string_view t(listed->text);
    while (!t.empty()) {
      const auto nul = t.find('\0');
      std::string_view entry = t.substr(0, nul);
      if (entry.ends_with('/')) ignored.insert((root / std::string(entry.substr(0, entry.size() - 1))).lexically_normal());
      if (nul == std::string_view::npos) break;
      t.remove_prefix(nul + 1);
    }
  }
  std::vector<fs::path> out{root};
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return fail(root.string() + " cannot be read: " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& e = *it;
    if (e.is_symlink(ec) || !e.is_directory(ec)) continue;
    const fs::path p = e.path().lexically_normal();
    if (p.filename() == ".git" || ignored.count(p)) {
      it.disable_recursion_pending();
      continue;
    }
    out.push_back(p);
    if (out.size() > kMostFolders) return fail("more than 2000 folders");
  }
  return out;
}

Change classify(const fs::path& p, const std::vector<fs::path>& git_folders) {
  for (const auto& g : git_folders) {
    auto [a, b] = std::mismatch(g.begin(), g.end(), p.begin(), p.end());
    if (a != g.end()) continue;
    const fs::path rel = p.lexically_relative(g);
    if (rel.filename().string().ends_with(".lock")) return Change::ignored;
    auto part = rel.begin();
    if (part == rel.end()) return Change::ignored;
    const std::string first = part->string();
    for (const char* s : {"HEAD", "index", "config", "ORIG_HEAD", "MERGE_HEAD", "FETCH_HEAD", "packed-refs",
                          "rebase-merge", "rebase-apply", "CHERRY_PICK_HEAD"})
      if (first == s) return Change::git_state;
    if (first == "refs" && ++part != rel.end() && (*part == "heads" || *part == "remotes")) return Change::git_state;
    return Change::ignored;
  }
  return Change::work_tree;
}

namespace {

// Watch ids go on from the wall clock's milliseconds at the first watch.
unsigned long long next_watch_id() {
  static std::atomic<unsigned long long> next{[] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms > 0 ? static_cast<unsigned long long>(ms) : 1ull;
  }()};
  return next++;
}

// The projects to tell of a folder's changes, by the folder's key; only
// ever added to.
struct Subscribers {
  std::mutex mu;
  std::map<fs::path, std::set<std::string>> by_folder;
};
Subscribers& subscribers() {
  static Subscribers* s = new Subscribers;  // read by the watcher threads
  return *s;
}

void tell_subscribers(const fs::path& key) {
  std::set<std::string> projects;
  {
    auto& subs = subscribers();
    std::lock_guard lk(subs.mu);
    if (auto it = subs.by_folder.find(key); it != subs.by_folder.end()) projects = it->second;
  }
  for (const auto& p : projects) (void)bus::publish(p, "git", std::nullopt, std::nullopt, {}, "git");
}

}  // namespace

struct GitWatch {
  unsigned long long generation = 0;
  std::atomic<unsigned long long> work{0}, git{0};
  std::atomic<bool> stopped{false};
  std::mutex used_mu;
  Clock::time_point last_used = Clock::now();
  int fd = -1;
  std::map<int, fs::path> dirs;  // watch descriptor -> folder
  std::vector<fs::path> git_dirs;
  // The signature of the git folders' files, kept while no change of them
  // can have happened since it was taken. Every change of a file in a
  // watched folder queues an event on `fd` before the call that made it
  // returns, and the watcher counts `reads` up before it reads events and
  // again once it has taken them in (odd: reading). While the count is the
  // one the signature was taken at and `fd` holds no event, nothing in the
  // git folders changed since. Only on file systems whose changes all come
  // through this machine's kernel (`by_events`), and never again once the
  // watcher lost events or a watched folder went (`unsure`), or for a
  // signature that followed a link (its file may change elsewhere).
  bool by_events = false;
  std::atomic<bool> unsure{false};
  std::atomic<std::uint64_t> reads{0};
  std::mutex kept_mu;
  std::optional<std::string> kept_signature;
  std::uint64_t kept_at = 0;
  ~GitWatch() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

struct Registry {
  std::mutex mu;
  std::map<fs::path, std::shared_ptr<GitWatch>> live;
  std::map<fs::path, Clock::time_point> failed;
};
Registry& registry() {
  static Registry* r = new Registry;  // lives as long as the watcher threads
  return *r;
}

constexpr std::uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

bool add_dir(GitWatch& w, const fs::path& dir) {
  const int wd = ::inotify_add_watch(w.fd, dir.c_str(), kMask | IN_ONLYDIR);
  if (wd < 0) return false;
  w.dirs[wd] = dir;
  return true;
}

// Whether a path lies in the refs folder of one of the git folders.
bool in_refs(const GitWatch& w, const fs::path& p) {
  for (const auto& g : w.git_dirs) {
    const fs::path refs = g / "refs";
    auto [a, b] = std::mismatch(refs.begin(), refs.end(), p.begin(), p.end());
    if (a == refs.end()) return true;
  }
  return false;
}

void watch_loop(std::shared_ptr<GitWatch> w, fs::path key) {
  ::pthread_setname_np(::pthread_self(), "rez-git-watch");
  std::optional<Clock::time_point> batch;
  bool work = false, git_changed = false;
  // A .gitignore changed: which folders git ignores may have too, so the
  // work tree is walked again and the folders it now holds are watched.
  bool rewalk = false;
  alignas(inotify_event) char buf[64 * 1024];
  const auto walk_again = [&] {
    rewalk = false;
    auto folders = walk_folders(key);
    if (!folders) return false;
    std::set<fs::path> watched;
    for (const auto& [wd, dir] : w->dirs) watched.insert(dir);
    for (const auto& f : *folders) {
      std::error_code ec;
      if (watched.count(f) || !fs::is_directory(f, ec)) continue;
      if (!add_dir(*w, f) && fs::exists(f, ec)) return false;
    }
    return true;
  };
  const auto flush = [&] {
    if (work) ++w->work;
    if (git_changed) ++w->git;
    if (work || git_changed) tell_subscribers(key);
    batch.reset();
    work = git_changed = false;
  };
  while (true) {
    pollfd p{w->fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 250);
    if (r < 0 && errno != EINTR) break;
    if (r > 0) {
      w->reads.fetch_add(1);
      const ssize_t n = ::read(w->fd, buf, sizeof buf);
      if (n <= 0) {
        w->unsure = true;
        break;
      }
      for (char* at = buf; at < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(at);
        at += sizeof(inotify_event) + e->len;
        if (e->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) w->unsure = true;
        if (e->mask & IN_Q_OVERFLOW) {
          work = git_changed = true;
          rewalk = true;
        } else if (e->mask & IN_IGNORED) {
          w->dirs.erase(e->wd);  // the folder is gone, or no longer watched
        } else {
          auto dir = w->dirs.find(e->wd);
          if (dir == w->dirs.end()) continue;
          const fs::path path = e->len ? dir->second / e->name : dir->second;
          const Change k = classify(path, w->git_dirs);
          if (k == Change::work_tree && path.filename() == ".gitignore") rewalk = true;
          if (k == Change::work_tree && (e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO)) &&
              path.filename() != ".git") {
            if (w->dirs.size() < kMostFolders + 8) (void)add_dir(*w, path);
          }
          if (k == Change::work_tree) work = true;
          if (k == Change::git_state) git_changed = true;
          // A new folder of the refs tree (refs/heads/feature/ for the
          // branch feature/x) is watched like the rest of it.
          if ((e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO)) && k != Change::work_tree && in_refs(*w, path))
            (void)add_dir(*w, path);
        }
        if ((work || git_changed) && !batch) batch = Clock::now();
      }
      w->reads.fetch_add(1);
      if (batch && Clock::now() - *batch >= std::chrono::seconds(1)) {
        if (rewalk && !walk_again()) break;
        flush();
      }
    } else if (batch || rewalk) {
      if (rewalk && !walk_again()) break;
      flush();
    }
    std::lock_guard lk(w->used_mu);
    if (Clock::now() - w->last_used > std::chrono::seconds(90)) {
      unregister(key, w.get(), false);
      w->stopped = true;
      return;
    }
  }
  w->stopped = true;
  unregister(key, w.get(), true);
}

// Whether every change of the folder's files is made through this
// machine's kernel, and so queues its inotify events (a local disk or
// memory, an overlay of them; not a network or host-shared file system).
bool changes_come_here(const fs::path& dir) {
  struct statfs f {};
  if (::statfs(dir.c_str(), &f) != 0) return false;
  constexpr unsigned long kLocal[] = {0xEF53UL /* ext2-4 */, 0x58465342UL /* xfs */, 0x9123683EUL /* btrfs */,
                                      0x01021994UL /* tmpfs */, 0x794C7630UL /* overlay */,
                                      0xF2F52010UL /* f2fs */};
  const auto type = static_cast<unsigned long>(f.f_type) & 0xFFFFFFFFUL;
  return std::find(std::begin(kLocal), std::end(kLocal), type) != std::end(kLocal);
}

void add_tree(GitWatch& w, const fs::path& dir, bool recursive, bool& ok) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  ok = ok && add_dir(w, dir);
  if (!recursive) return;
  for (fs::recursive_directory_iterator it(dir, ec), end; ok && it != end; it.increment(ec)) {
    if (ec) break;
    if (it->is_directory(ec) && !it->is_symlink(ec)) ok = ok && add_dir(w, it->path());
  }
}

std::shared_ptr<GitWatch> start(const fs::path& key, const std::vector<fs::path>& git_dirs) {
  std::error_code ec;
  if (!fs::is_directory(key, ec) || git_dirs.empty() || !fs::exists(git_dirs.front(), ec)) return nullptr;
  auto folders = walk_folders(key);
  if (!folders) return nullptr;
  auto w = std::make_shared<GitWatch>();
  w->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->fd < 0) return nullptr;
  w->git_dirs = git_dirs;
  w->by_events = std::all_of(git_dirs.begin(), git_dirs.end(), [](const fs::path& g) { return changes_come_here(g); });
  bool ok = true;
  for (const auto& g : git_dirs) {
    add_tree(*w, g, false, ok);
    add_tree(*w, g / "refs", true, ok);
  }
  for (const auto& f : *folders) ok = ok && add_dir(*w, f);
  if (!ok) return nullptr;
  w->generation = next_watch_id();
  return w;
}

// The signature of a live watch's git folders: the kept one while no
// change of them can have happened since it was taken (see GitWatch), else
// taken again (and kept when nothing was read or queued meanwhile).
std::string watched_signature(GitWatch& w) {
  if (!w.by_events || w.unsure.load()) return signature(w.git_dirs);
  const std::uint64_t at = w.reads.load();
  int queued = 0;
  const bool quiet = at % 2 == 0 && ::ioctl(w.fd, FIONREAD, &queued) == 0 && queued == 0;
  if (quiet) {
    std::lock_guard lk(w.kept_mu);
    if (w.kept_signature && w.kept_at == at && w.reads.load() == at) return *w.kept_signature;
  }
  bool linked = false;
  std::string sig = signature_of(w.git_dirs, &linked);
  if (quiet && !linked && w.reads.load() == at) {
    std::lock_guard lk(w.kept_mu);
    w.kept_signature = sig;
    w.kept_at = at;
  }
  return sig;
}

}  // namespace

void unregister(const fs::path& folder, const GitWatch* watch, bool failure) {
  auto& reg = registry();
  std::lock_guard lk(reg.mu);
  auto it = reg.live.find(folder);
  if (it != reg.live.end() && it->second.get() == watch) {
    reg.live.erase(it);
    if (failure) reg.failed[folder] = Clock::now();
  }
}

void record_failure(const fs::path& folder) {
  auto& reg = registry();
  std::lock_guard lk(reg.mu);
  reg.failed[folder] = Clock::now();
}

GitWatchStatus ensure(const fs::path& folder) {
  std::error_code ec;
  auto& reg = registry();
  std::shared_ptr<GitWatch> w;
  bool backing_off = false;
  // A live watch is registered under the folder's canonical path, which is
  // what the Files routes pass: such a folder is not resolved again at
  // every poll of its stamp (four link reads). Any other spelling is.
  fs::path key = folder;
  {
    std::lock_guard lk(reg.mu);
    if (auto it = reg.live.find(key); it != reg.live.end()) w = it->second;
  }
  if (!w) {
    key = fs::canonical(folder, ec);
    if (ec) key = folder;
  }
  if (!w) {
    std::lock_guard lk(reg.mu);
    if (auto it = reg.live.find(key); it != reg.live.end()) {
      w = it->second;
    } else if (auto f = reg.failed.find(key); f != reg.failed.end() && Clock::now() - f->second < std::chrono::seconds(60)) {
      backing_off = true;
    }
  }
  // A live watch knows its git folders (set once, before it is
  // registered); otherwise they are looked up.
  std::vector<fs::path> looked_up;
  const std::vector<fs::path>& git_dirs = w ? w->git_dirs : looked_up;
  if (!w) {
    auto dir = git::dot_git_path(key);
    const fs::path git_dir = dir ? fs::weakly_canonical(*dir, ec) : key / ".git";
    const fs::path common = fs::weakly_canonical(git::common_dir(git_dir), ec);
    looked_up.push_back(git_dir);
    if (common != git_dir) looked_up.push_back(common);
  }
  const std::string sig = w && !w->stopped ? watched_signature(*w) : signature(git_dirs);
  const auto plain = [&sig] { return GitWatchStatus{sig, sig, false}; };
  if (backing_off) return plain();
  if (!w) {
    auto fresh = start(key, git_dirs);
    std::lock_guard lk(reg.mu);
    if (!fresh) {
      reg.failed[key] = Clock::now();
      return plain();
    }
    if (auto it = reg.live.find(key); it != reg.live.end()) {
      w = it->second;
    } else {
      reg.failed.erase(key);
      reg.live[key] = fresh;
      w = fresh;
      try {
        runtime_threads::start_thread("rez-git-watch", [fresh, key] { watch_loop(fresh, key); });
      } catch (...) {
        reg.live.erase(key);
        reg.failed[key] = Clock::now();
        return plain();
      }
    }
  }
  {
    std::lock_guard lk(w->used_mu);
    w->last_used = Clock::now();
  }
  if (w->stopped) {
    unregister(key, w.get(), true);
    return plain();
  }
  // "<generation>.<work>.<git>:<signature>" and "<generation>.<git>:<signature>".
  const unsigned long long git = w->git.load();
  char buf[64];
  char* const first = std::to_chars(buf, buf + sizeof buf, w->generation).ptr;
  *first = '.';
  char* const counts = std::to_chars(first + 1, buf + sizeof buf, w->work.load()).ptr;
  *counts = '.';
  char* const end = std::to_chars(counts + 1, buf + sizeof buf, git).ptr;
  GitWatchStatus out{std::string(), std::string(), true};
  out.stamp.reserve(static_cast<std::size_t>(end - buf) + 1 + sig.size());
  out.stamp.append(buf, end).append(1, ':').append(sig);
  out.git.reserve(static_cast<std::size_t>(first - buf) + 24 + sig.size());
  out.git.append(buf, first + 1).append(counts + 1, end).append(1, ':').append(sig);
  return out;
}

GitWatchStatus subscribe(const fs::path& folder, const std::string& project_id) {
  std::error_code ec;
  fs::path key = fs::canonical(folder, ec);
  if (ec) key = folder;
  {
    auto& subs = subscribers();
    std::lock_guard lk(subs.mu);
    subs.by_folder[key].insert(project_id);
  }
  return ensure(folder);
}

}  // namespace rez::git_watch
