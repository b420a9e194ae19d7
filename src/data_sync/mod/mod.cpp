/*
 * Keeps the sync bookkeeping of one data root: which projects changed and wait for a checkpoint,
 * who last wrote a path, and how projects and targets stand. A write reaches the journal through
 * record_write and the schedule through note_change. A checkpoint later commits the folder, asks
 * the journal for the authors, forgets the entries it covered and wakes the sync loop. The working
 * functions take a DataSync; their namesakes without one use the process-wide state that install
 * sets once, and until then they do nothing or give back a default or an error. The mutexes inside
 * DataSync guard separate parts, and git is called outside the status, schedule and loop locks.
 */
#include "data_sync/mod/mod.hpp"

#include <atomic>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <thread>

#include "base/clock/wait.hpp"
#include "base/env/env.hpp"
#include "service/bus/bus.hpp"
#include "base/paths/paths.hpp"
#include "base/time/time.hpp"
#include "control/actor/actor.hpp"
#include "service/logs/logs.hpp"
#include "data_sync/mod/state.hpp"
#include "store/handle/handle.hpp"
#include "store/machine/machine.hpp"
#include "store/watch/watch.hpp"
#include "sync/conflicts/pending.hpp"
#include "sync/conflicts/records.hpp"
#include "sync/integrate/journal.hpp"
#include "sync/local/local.hpp"
#include "sync/repo/adopt.hpp"
#include "sync/repo/checkpoint.hpp"
#include "sync/repo/upkeep.hpp"
#include "sync/runner/turn.hpp"
#include "sync/schedule/schedule.hpp"
#include "sync/synclock/synclock.hpp"

namespace rez::data_sync {

namespace {
// An absent value becomes JSON null, so the key is still there for a reader.
json::Value opt(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
}  // namespace

json::Value to_json(const ProjectSyncStatus& s) {
  json::Object o;
  o.set("lastCheckpointAt", opt(s.lastCheckpointAt));
  o.set("lastCommit", opt(s.lastCommit));
  // An empty state, as in a status nobody has set yet, goes out as "idle".
  o.set("state", s.state.empty() ? std::string("idle") : s.state);
  o.set("error", opt(s.error));
  o.set("lastSyncAt", opt(s.lastSyncAt));
  o.set("lastSync", opt(s.lastSync));
  return o;
}

json::Value to_json(const SyncStatus& s) {
  json::Object o;
  o.set("target", s.target);
  o.set("project", s.project);
  o.set("at", s.at);
  o.set("state", s.state);
  o.set("message", s.message);
  o.set("code", opt(s.code));
  o.set("pushed", s.pushed);
  return o;
}

SyncStatus sync_status(std::string target, std::string project, std::string at, std::string state,
                       std::string message, std::optional<std::string> code, bool pushed) {
  return SyncStatus{std::move(target), std::move(project), std::move(at), std::move(state),
                    std::move(message),  std::move(code),    pushed};
}

std::optional<std::chrono::milliseconds> env_millis(const char* name) { return env::millis(name); }

// A folder that can't be read gives an empty list, and an error halfway gives the names read so
// far; nothing is thrown for either. Sorted because a directory is listed in no particular order.
std::vector<std::string> read_dir_sorted(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---- pieces of the state ----------------------------------------------------

void Bell::ring() {
  {
    // Set under the mutex, so a waiter that has just found the flag down can't go to sleep and
    // miss this ring.
    std::lock_guard lk(m_);
    rung_ = true;
  }
  cv_.notify_all();
}

// Sleeps until the bell is rung or the limit passes on the monotonic clock, and says which it was.
// A ring that came before the wait still counts, since the flag stays up until someone takes it;
// several rings before one wait count as one.
bool Bell::wait(std::chrono::milliseconds limit) {
  std::unique_lock lk(m_);
  const bool rung = clock::wait_until(cv_, lk, clock::monotonic_ms() + limit.count(), [&] { return rung_; });
  // Lowered under the same lock that saw it, so a ring that comes after this is kept for the next
  // wait.
  rung_ = false;
  return rung;
}

// The pair holds the first and the latest change since the project was last taken. Only the latest
// moves on a repeat; the first must stay, as max_defer_ is measured from it.
void CheckpointSchedule::note(const std::string& project, Instant now) {
  auto [it, fresh] = projects_.try_emplace(project, now, now);
  if (!fresh) it->second.second = now;
}

// Due means quiet for debounce_, or waiting for max_defer_ even though changes keep coming. Say
// these are 5 s and 60 s and a change comes every 2 s from 0 on: the quiet time is never reached,
// yet at 60 the project is taken. What is returned leaves the schedule, so a caller that drops a
// name loses that change until the next note.
std::vector<std::string> CheckpointSchedule::take_due(Instant now) {
  std::vector<std::string> due;
  for (auto it = projects_.begin(); it != projects_.end();) {
    const auto [first, last] = it->second;
    if (now - last >= debounce_ || now - first >= max_defer_) {
      due.push_back(it->first);
      // erase hands back the next entry; stepping the erased iterator would be undefined.
      it = projects_.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

std::vector<std::string> CheckpointSchedule::take_all() {
  // Copied before the clear, which would leave nothing to return.
  std::vector<std::string> all = pending();
  projects_.clear();
  return all;
}

std::vector<std::string> CheckpointSchedule::pending() const {
  std::vector<std::string> names;
  names.reserve(projects_.size());
  for (const auto& [name, _] : projects_) names.push_back(name);
  return names;
}

// True when the project was waiting. It is taken out in the same step, so a later take_due does
// not return it again for the same change.
bool CheckpointSchedule::take_if_pending(const std::string& project) { return projects_.erase(project) > 0; }

// One path lands in the same shard on each call, so one shard lock covers it. Files of one folder
// are spread over the shards, which is why forget has to walk them all.
ChangeJournal::Shard& ChangeJournal::shard_of(std::string_view path) const {
  return shards_[std::hash<std::string_view>{}(path) % kShards];
}

std::uint64_t ChangeJournal::record(std::string_view path, ChangeOrigin origin) {
  Shard& sh = shard_of(path);
  std::lock_guard lk(sh.m);
  // Numbered under the shard's lock: a forget that read the counter after
  // this number was taken finds the entry.
  const std::uint64_t seq = ++seq_;
  auto& entries = sh.entries;
  // The limit is split evenly over the shards, and each trims itself under its own lock.
  if (entries.size() > kTrimAbove / kShards) {
    // The older half goes: those files were written long ago and are
    // committed by now in all likelihood.
    std::vector<std::uint64_t> seqs;
    seqs.reserve(entries.size());
    for (const auto& [_, e] : entries) seqs.push_back(e.first);
    auto mid = seqs.begin() + static_cast<std::ptrdiff_t>(seqs.size() / 2);
    // Puts the median number at mid without a full sort. For the numbers 3, 8, 5, 9 mid is index 2
    // and the cut is 8, so 3 and 5 go and 8 and 9 stay. A path that is trimmed has no known origin
    // until it is written again.
    std::nth_element(seqs.begin(), mid, seqs.end());
    const std::uint64_t cut = *mid;
    std::erase_if(entries, [&](const auto& kv) { return kv.second.first < cut; });
  }
  // Most writes go to a path written before: found without a copy of it.
  if (auto it = entries.find(path); it != entries.end()) {
    // The number moves along with the origin. With the old number left in place, a forget for an
    // earlier checkpoint would drop this newer write.
    it->second.first = seq;
    it->second.second = std::move(origin);
  } else {
    entries.emplace(std::string(path), std::pair{seq, std::move(origin)});
  }
  return seq;
}

// Returns nothing for a path that was not recorded, or was trimmed or forgotten since. The caller
// has to cope with an unknown writer.
std::optional<ChangeOrigin> ChangeJournal::origin(std::string_view path) const {
  const Shard& sh = shard_of(path);
  std::lock_guard lk(sh.m);
  auto it = sh.entries.find(path);
  if (it == sh.entries.end()) return std::nullopt;
  return it->second.second;
}

// Drops what lies under the folder and is numbered up to seq; later writes stay for the next
// checkpoint.
void ChangeJournal::forget(const std::filesystem::path& folder, std::uint64_t seq) {
  std::string prefix = journal_key(folder);
  // The closing slash keeps a neighbour out: the prefix "/data/a/" does not match "/data/ab/x".
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  for (auto& sh : shards_) {
    std::lock_guard lk(sh.m);
    // Keys are in order, so those with the prefix stand side by side: the walk starts at the first
    // and ends at the first key without it.
    for (auto it = sh.entries.lower_bound(prefix); it != sh.entries.end() && it->first.starts_with(prefix);) {
      if (it->second.first <= seq) {
        it = sh.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// The shards are counted one after another, so with writers at work the sum may fit no single
// moment.
std::size_t ChangeJournal::size() const {
  std::size_t n = 0;
  for (const auto& sh : shards_) {
    std::lock_guard lk(sh.m);
    n += sh.entries.size();
  }
  return n;
}

DataSync::DataSync(std::filesystem::path r, std::chrono::milliseconds debounce, std::chrono::milliseconds max_defer)
    : root(std::move(r)), checkpoints(debounce, max_defer), loop(monotonic_now()) {}

namespace {
std::mutex g_slot_m;
StatePtr g_slot;

template <class T>
std::unexpected<std::string> err(T&& text) {
  return std::unexpected<std::string>(std::string(std::forward<T>(text)));
}

std::uint64_t now_unix_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number when cast
  // to unsigned.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}
}  // namespace

// Null until install has run. The pointer is copied under the lock and used after it is released,
// so a slow operation does not hold up the others.
StatePtr instance() {
  std::lock_guard lk(g_slot_m);
  return g_slot;
}

// The first state wins: a second call returns false and leaves the one in use where it is.
bool install(StatePtr state) {
  std::lock_guard lk(g_slot_m);
  if (g_slot) return false;
  g_slot = std::move(state);
  return true;
}

namespace {
// An absolute path with no "." or ".." part, no doubled and no trailing
// separator: what the store hands the hook, and its own key already. One
// pass: each part after a separator is looked at once.
bool plain_absolute(std::string_view p) {
  // The root "/" alone fails here too and takes the longer way through journal_key.
  if (p.size() < 2 || p.front() != '/' || p.back() == '/') return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    const std::string_view rest = p.substr(i + 1);
    // Only whole parts count. In "/a/../b" the rest after the second slash is "../b", which fails,
    // while "/a/.git" passes, as its dot begins a longer name.
    if (rest.starts_with('/') || rest == "." || rest == ".." || rest.starts_with("./") || rest.starts_with("../"))
      return false;
  }
  return true;
}
}  // namespace

// Writers and lookups must arrive at the same key for a file, or its origin isn't found. A plain
// absolute path is its own key; others are made absolute and tidied by text alone, so
// "/data/p/./a.md/" becomes "/data/p/a.md". Symbolic links are not resolved.
std::string journal_key(const std::filesystem::path& path) {
  if (plain_absolute(path.native())) return path.native();
  std::error_code ec;
  auto abs = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
  return std::string(paths::trim_trailing_slashes(abs.lexically_normal().generic_string()));
}

namespace {
// One flag for each thread: a store write on another thread is still recorded while this one
// applies sync's own files.
thread_local bool t_suppressed = false;
}  // namespace

// The old value is put back at the end, not false, so leaving an inner scope doesn't switch
// recording on again inside an outer one. Create and destroy it on the same thread.
SuppressWrites::SuppressWrites() : prev_(t_suppressed) { t_suppressed = true; }
SuppressWrites::~SuppressWrites() { t_suppressed = prev_; }

// The actor's name decides: "mcp" is the agent "mcp", "agent:planner" is the agent "planner", and
// any other name counts as a person. Run and work order are added for agents only.
ChangeOrigin current_origin() {
  const std::string name = actor::current_name();
  std::optional<std::string> agent;
  if (name == "mcp") {
    agent = "mcp";
  } else if (name.starts_with("agent:")) {
    agent = name.substr(6);
  }
  if (!agent) return ChangeOrigin::person();
  ChangeOrigin o = ChangeOrigin::agent(*agent);
  if (auto run = actor::current_run()) {
    // An empty run id is left unset instead of being stored as an empty text.
    if (!run->run.empty()) o.run = run->run;
    o.work_order = run->work_order;
  }
  return o;
}

// The lookup keeps a reference to the state, so it must not outlive it. The folder's key is worked
// out once; for the folder "/data/p" and the path "notes/a.md" it asks for "/data/p/notes/a.md".
sync::runner::ProvenanceLookup journal_lookup(DataSync& s, const std::filesystem::path& folder) {
  return [&s, key = journal_key(folder)](const std::string& rel) -> std::optional<ChangeOrigin> {
    return s.journal.origin(key + "/" + rel);
  };
}

// ---- operations on a state ---------------------------------------------------

void record_write(DataSync& s, const std::filesystem::path& path) {
  // Nothing is recorded while sync is off, or while this thread is inside a SuppressWrites scope,
  // where the files being written are sync's own work and not an edit by the current actor.
  if (!s.enabled.load(std::memory_order_relaxed) || t_suppressed) return;
  ChangeOrigin origin = current_origin();
  const std::string& native = path.native();
  if (plain_absolute(native)) {
    s.journal.record(native, std::move(origin));
    return;
  }
  s.journal.record(journal_key(path), std::move(origin));
}

void set_state(DataSync& s, const std::string& project, const std::string& state, std::optional<std::string> detail) {
  std::lock_guard lk(s.status_m);
  auto& st = s.statuses[project];
  st.state = state;
  // A new change does not prove an earlier failure solved, so "waiting" without a detail keeps the
  // old error text. Any other state replaces it, and clears it when no detail is given.
  if (state == "waiting" && !detail) return;
  st.error = std::move(detail);
}

// Copied under the lock. A project with no entry reads as "idle", the same as one that is at rest.
ProjectSyncStatus status(DataSync& s, const std::string& project) {
  ProjectSyncStatus out;
  {
    std::lock_guard lk(s.status_m);
    if (auto it = s.statuses.find(project); it != s.statuses.end()) out = it->second;
  }
  if (out.state.empty()) out.state = "idle";
  return out;
}

// The two locks are taken one after the other, not one inside the other, so no lock order arises
// between schedule and status.
void note_change_at(DataSync& s, const std::string& project, Instant now) {
  {
    std::lock_guard lk(s.schedule_m);
    s.checkpoints.note(project, now);
  }
  set_state(s, project, "waiting", std::nullopt);
}

// Folders without a project file are left out, so a stray folder under the root is not scheduled.
// The bell comes last: whoever it wakes finds the change already noted.
void note_change(DataSync& s, const std::string& project) {
  if (!s.enabled.load() || !store::projects::has_project_file(s.root, project)) return;
  note_change_at(s, project, s.now());
  s.checkpoint_bell.ring();
}

// Goes on a list of its own, apart from the debounced schedule. Neither the enabled flag nor the
// project file is looked at here, and asking twice puts the name in twice.
void request_checkpoint(DataSync& s, const std::string& project) {
  {
    std::lock_guard lk(s.forced_m);
    s.forced.push_back(project);
  }
  s.checkpoint_bell.ring();
}

std::vector<std::string> pending_projects(DataSync& s) {
  std::lock_guard lk(s.schedule_m);
  return s.checkpoints.pending();
}

Result<void, std::string> set_enabled(DataSync& s, bool on) {
  auto reg = store::open_cached(s.root);
  if (!reg) return err(reg.error());
  // Stored before the flag changes: if the database refuses, the running state still agrees with
  // what a restart would read.
  if (auto put = store::store_db::put_setting(*(*reg)->machine_db, "sync.enabled", on ? "1" : "0"); !put)
    return err(store::store_db::error_display(put.error()));
  s.enabled.store(on);
  // Changes already waiting are dropped, or they would still come due after sync was switched off.
  if (!on) {
    std::lock_guard lk(s.schedule_m);
    (void)s.checkpoints.take_all();
  }
  s.checkpoint_bell.ring();
  // Raised before the loop's bell, so a loop woken by it can already see the new number.
  s.generation.fetch_add(1);
  s.loop_bell.ring();
  return {};
}

Result<SyncAuthor, std::string> person_name(DataSync& s) {
  auto author = person_name_at(s.root);
  if (!author) return err(std::move(author.error().message));
  return std::move(*author);
}

// The device id is required, while the person's name is not: if the setting can't be read, the
// name is worked out as if none were set.
Result<SyncAuthor> person_name_at(const std::filesystem::path& root) {
  auto fail = [](std::string message) { return std::unexpected(Error{std::move(message)}); };
  auto reg = store::open_cached(root);
  if (!reg) return fail(reg.error());
  auto& db = *(*reg)->machine_db;
  std::optional<std::string> setting;
  if (auto v = store::store_db::get_setting(db, "sync.person"); v) setting = *v;
  // Read afresh: switching sync on may have given this machine its identity since.
  auto device = store::machine::device_id(db);
  if (!device) return fail(store::store_db::error_display(device.error()));
  return SyncAuthor{*device, sync::data_sync::person_name(setting)};
}

namespace {
// Linux keeps a link to the running program there. If it can't be read, the empty path tells
// merge_driver_path to fall back to the bare name.
std::filesystem::path program_folder() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return self.parent_path();
}
constexpr const char* kMergeTool = "rez-merge";
}  // namespace

// Tried in order: what the repo code finds, the user's tools folder, then the folder of the
// running program. The last is returned without a look at whether the file exists;
// merge_driver_found answers that.
std::filesystem::path merge_driver_path() {
  if (auto found = sync::repo::find_merge_driver()) return *found;
  std::error_code ec;
  const auto tools = paths::user_tools_dir() / "bin" / kMergeTool;
  // With an empty tools folder the path would be relative and be looked up in the current
  // directory, so that case is ruled out.
  if (!paths::user_tools_dir().empty() && std::filesystem::is_regular_file(tools, ec)) return tools;
  const auto here = program_folder();
  if (here.empty()) return kMergeTool;
  return here / kMergeTool;
}

bool merge_driver_found() {
  std::error_code ec;
  return std::filesystem::is_regular_file(merge_driver_path(), ec);
}

namespace {
// What a folder's .git/config is: device, inode, size and the change times.
std::optional<std::array<std::int64_t, 6>> config_stamp(const std::filesystem::path& folder) {
  struct stat st {};
  // The config must be a regular file reached through a .git folder. Where .git is itself a file,
  // stat fails and the folder has no stamp.
  if (::stat((folder / ".git" / "config").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Size and modification time alone can miss a change. A file swapped in by rename has another
  // inode, and an edit whose modification time was set back still moves the change time.
  return std::array<std::int64_t, 6>{static_cast<std::int64_t>(st.st_dev),  static_cast<std::int64_t>(st.st_ino),
                                     static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec,
                                     st.st_ctim.tv_sec,                     st.st_ctim.tv_nsec};
}

// Whether the project is a data repository; git is asked only when its
// config changed since it last said yes.
bool data_repo(DataSync& s, const std::string& project, const std::filesystem::path& folder) {
  // Taken before git looks, so a change in between is seen next time.
  const auto stamp = config_stamp(folder);
  if (!stamp) return false;
  {
    std::lock_guard lk(s.data_repos_m);
    // Only a yes is remembered, and only for the same stamp. A no is asked of git again on the
    // next call, so a folder that becomes a data repository is noticed.
    if (auto it = s.data_repos.find(project); it != s.data_repos.end() && it->second == *stamp) return true;
  }
  if (!sync::repo::is_data_repo(folder)) return false;
  std::lock_guard lk(s.data_repos_m);
  s.data_repos[project] = *stamp;
  return true;
}

// With made false and skipped empty, the folder was a data repository already.
struct Adopted {
  bool made = false;  // a data repository now, and not before
  std::optional<sync::repo::AdoptSkip> skipped;
};

// The folder made a data repository; why it was left as it is, if it was.
Result<Adopted, std::string> adopt_one(DataSync& s, const std::string& project) {
  const auto folder = s.root / project;
  if (data_repo(s, project, folder)) return Adopted{};
  auto author = person_name(s);
  if (!author) return err(project + " is not made a data repo: " + author.error());
  const sync::SyncIdentity identity{author->device, author->person, project};
  auto adopted = sync::repo::adopt(folder, project, identity, merge_driver_path(), journal_lookup(s, folder));
  if (!adopted) return err(project + " is not made a data repo: " + adopted.error().text());
  if (!adopted->skipped && adopted->head) {
    // The first commit is local work every target lacks.
    refresh_project(s, project);
    s.loop_bell.ring();
  }
  return Adopted{!adopted->skipped, adopted->skipped};
}
}  // namespace

// A skip is an error here, because the caller needs a repository to go on; init_all_repos lists
// skips apart from failures.
Result<void, std::string> ensure_repo(DataSync& s, const std::string& project) {
  auto adopted = adopt_one(s, project);
  if (!adopted) return err(adopted.error());
  if (adopted->skipped)
    return err(project + " is not made a data repo: " + std::string(sync::repo::skip_name(*adopted->skipped)));
  return {};
}

// Works out for each target whether the project's head differs from what is tracked for that
// target, and stores the answers as flags in the schedule. loop_view reads these flags, so call
// this after the head has moved, as checkpoint and adopt_one do.
void refresh_project(DataSync& s, const std::string& project) {
  const auto folder = s.root / project;
  if (!data_repo(s, project, folder)) return;
  std::vector<std::string> ids;
  {
    std::lock_guard lk(s.loop_m);
    for (const auto& t : s.loop.targets) ids.push_back(t.id);
  }
  // With no targets there is nothing to compare, and git isn't started.
  if (ids.empty()) return;
  // git runs outside the lock; only the flags are set under it.
  const sync::git::GitCall repo(folder);
  std::vector<std::pair<std::string, bool>> flags;
  for (const auto& id : ids) flags.emplace_back(id, sync::runner::head_differs(repo, sync::runner::tracking_ref(id)));
  std::lock_guard lk(s.loop_m);
  for (const auto& [id, ahead] : flags) s.loop.schedule.set_differs(id, project, ahead);
}

// The store's own lock and watcher lent to an apply of incoming files.
sync::integrate::StoreHooks store_hooks(const store::HandlePtr& handle) {
  sync::integrate::StoreHooks hooks;
  hooks.with_write_lock =
      [handle](const sync::integrate::Step& step) -> Result<void, sync::IntegrateError> {
    // Held until the step returns, so the store can't write into the folder between two files of
    // it.
    auto lock = store::store_handle::lock_folder(*handle);
    if (!lock) return std::unexpected(sync::IntegrateError::failure(lock.error()));
    // Incoming files were written by someone else; without this the journal would name the current
    // actor as their author.
    SuppressWrites quiet;
    return step();
  };
  hooks.paths_changed = [handle](const std::vector<std::string>& paths) {
    // The watcher reads them afresh instead of trusting what the store wrote last.
    for (const auto& p : paths) store::watch::forget_content(handle->folder / p);
  };
  return hooks;
}

namespace {
// Whether a process of this user has the file open.
bool held_open(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator p("/proc", ec), end; !ec && p != end; p.increment(ec)) {
    const std::string pid = p->path().filename().string();
    // Only folders with an all-digit name are processes; /proc holds much else.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fe;
    // A process whose fd folder can't be read is passed over, so a false answer covers only the
    // processes this user may look into.
    for (fs::directory_iterator fd(p->path() / "fd", fe), fend; !fe && fd != fend; fd.increment(fe)) {
      std::error_code le;
      if (fs::read_symlink(fd->path(), le) == file && !le) return true;
    }
  }
  return false;
}

// git's index lock left behind by a git that stopped at work (killed with
// the service, or the machine went down): older than 30 s and open in no
// process. It would hold every later checkpoint off; it is removed.
void clear_left_index_lock(const std::filesystem::path& folder) {
  std::error_code ec;
  // The links under /proc hold resolved paths, so the lock's path must be resolved as well to
  // compare equal. With no lock there this fails, and that ends the function in the usual case.
  const auto lock = std::filesystem::canonical(folder / ".git" / "index.lock", ec);
  if (ec) return;
  struct stat st {};
  if (::lstat(lock.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
  // The age comes first because it is cheap; /proc is walked only for an old lock. If the clock
  // was set back, the age is negative and the lock stays.
  if (age < std::chrono::seconds(30) || held_open(lock)) return;
  if (::unlink(lock.c_str()) == 0)
    logs::write_entry(logs::Level::Info, logs::kServiceSource, "sync",
                      "removed " + lock.string() + ", which a git that stopped at work left behind");
}
}  // namespace

// Commits what changed in the project. The order matters: one caller at a time, a repository made
// sure of, the folder's sync lock, leftovers of earlier work settled, then the commit and the
// bookkeeping. When another holder has the sync lock, the result is a busy outcome and not an
// error, and the project's status stays as it was.
Result<CheckpointOutcome, std::string> checkpoint(DataSync& s, const std::string& project,
                                                  const std::string& reason) {
  const auto folder = s.root / project;
  if (!store::projects::has_project_file(s.root, project)) return err(project + " is not a layout v2 project");
  // The map's lock is held just long enough to find or make the project's mutex. The wait for that
  // mutex comes after, so a long checkpoint of one project doesn't hold up another.
  std::shared_ptr<std::mutex> slot;
  {
    std::lock_guard lk(s.checkpoint_slots_m);
    auto& p = s.checkpoint_slots[project];
    if (!p) p = std::make_shared<std::mutex>();
    slot = p;
  }
  std::lock_guard one_at_a_time(*slot);
  if (auto made = ensure_repo(s, project); !made) return err(made.error());
  auto lock = sync::synclock::acquire(folder, std::chrono::milliseconds(50));
  if (std::holds_alternative<sync::synclock::Busy>(lock)) {
    CheckpointOutcome busy;
    busy.busy = true;
    return busy;
  }
  if (const auto* f = std::get_if<sync::synclock::Failed>(&lock)) return err(f->error);

  auto author = person_name(s);
  if (!author) return err(author.error());
  auto reg = store::open_cached(s.root);
  if (!reg) return err(reg.error());
  auto handle = store::with_project(*reg, project);
  const sync::SyncIdentity identity{author->device, author->person, project};

  sync::git::GitCall repo(folder);
  repo.set_identity(sync::author_name(author->person, author->device), sync::author_email(author->device));
  // Comes after the sync lock is taken and before the first git work that needs the index.
  clear_left_index_lock(folder);

  // An apply of incoming files that stopped partway is settled first; a commit made now could take
  // its half-done files for local edits.
  if (auto settled = sync::integrate::recover(repo, store_hooks(handle)); !settled) return err(settled.error().text());
  // A data repository's git folder is its .git folder.
  std::error_code ec;
  if (auto git_dir = std::filesystem::absolute(folder / ".git", ec); !ec) {
    if (auto pending = sync::conflict_reports::take_pending(git_dir); !pending.empty()) {
      // The records are written before the commit so that it can include them, and unrecorded
      // because sync writes them, not the current actor.
      SuppressWrites quiet;
      sync::conflict::FolderFiles files(folder);
      (void)sync::conflict::write_records(files, pending, now_unix_ms());
    }
  }

  // Read before git looks at the files. Say it gives 40 and a file is written during the commit as
  // 41: forget(folder, 40) leaves that entry, so the next checkpoint still knows who wrote it.
  const std::uint64_t seq = s.journal.sequence();
  const auto lookup = journal_lookup(s, folder);
  sync::runner::StampClock clock = [handle] { return store::store_handle::next_stamp(*handle); };
  auto committed = sync::runner::checkpoint(repo, identity, lookup, reason, clock);
  // Returns before the forget, so the journal still knows the authors when the checkpoint is tried
  // again.
  if (!committed) {
    const std::string text = committed.error().text();
    set_state(s, project, "error", text);
    return err(text);
  }

  CheckpointOutcome out;
  for (const auto& c : committed->commits) out.commits.push_back({c.id, c.provenance.actor, c.provenance.run, c.provenance.work_order, c.subject, c.files});
  out.nested = committed->skipped;
  // With no commits the outcome says why: the name of the state the repository was in, or "Clean"
  // when none was reported.
  if (out.commits.empty()) out.skipped = committed->state ? committed->state->name() : std::string("Clean");
  // In a state other than clean the changes may still be uncommitted, so their origins must stay
  // in the journal. No reported state counts as clean.
  const bool settled_state = !committed->state || committed->state->kind == sync::RepoState::Kind::Clean;
  if (settled_state) s.journal.forget(folder, seq);
  {
    std::lock_guard lk(s.status_m);
    auto& st = s.statuses[project];
    // Reaching this point clears an old error even if nothing was committed; the last checkpoint's
    // time and commit then stay as they were.
    st.state = "idle";
    st.error.reset();
    if (!out.commits.empty()) {
      st.lastCheckpointAt = time::now_rfc3339();
      st.lastCommit = out.commits.back().id;
    }
  }
  if (!out.commits.empty()) {
    std::uint64_t taken = 0;
    {
      std::lock_guard lk(s.counter_m);
      // Counts only checkpoints that made commits. The value before the increment is used, so
      // housekeeping runs at the 1st, 31st and 61st of them.
      taken = s.counters[project]++;
    }
    if (taken % 30 == 0) (void)sync::repo::housekeep(repo);
    // The flags are set before the loop is woken, so it finds this project marked as having local
    // work.
    refresh_project(s, project);
    s.loop_bell.ring();
    bus::notify_project(project, "sync");
  }
  return out;
}

// Takes no lock itself, though it reads and writes the cache in loop; loop_view calls it with
// loop_m held. The answer may be up to 5 s old, so a new project can show up that much late.
std::vector<std::string> project_list(DataSync& s, LoopState& loop) {
  const auto now = s.now();
  if (loop.project_cache_at && now - *loop.project_cache_at < std::chrono::seconds(5)) return loop.project_cache;
  std::vector<std::string> names;
  for (auto& name : read_dir_sorted(s.root)) {
    if (loop.left_out.contains(name) || !store::projects::has_project_file(s.root, name)) continue;
    names.push_back(std::move(name));
  }
  loop.project_cache = names;
  loop.project_cache_at = now;
  return names;
}

std::uint8_t failure_class(sync::git::GitFailureKind kind) { return static_cast<std::uint8_t>(kind); }

// Turns the number from failure_class back into a name. Above 8 the text is empty, and no value
// outside that range is cast to a kind.
std::string class_code(std::uint8_t cls) {
  if (cls <= 8) return std::string(sync::git::kind_name(static_cast<sync::git::GitFailureKind>(cls)));
  return {};
}

// ---- the process's state -------------------------------------------------------

bool started() { return instance() != nullptr; }

std::filesystem::path root() {
  auto s = instance();
  return s ? s->root : std::filesystem::path();
}

bool enabled() {
  auto s = instance();
  return s && s->enabled.load();
}

Result<void, std::string> set_enabled(bool on) {
  auto s = instance();
  if (!s) return err("sync is not running in this service");
  return set_enabled(*s, on);
}

void bump_generation() {
  if (auto s = instance()) {
    s->generation.fetch_add(1);
    s->loop_bell.ring();
  }
}

std::uint64_t generation() {
  auto s = instance();
  // A fixed 1 without a state, so a caller comparing two readings sees no change.
  return s ? s->generation.load() : 1;
}

void record_write(const std::filesystem::path& path) {
  if (auto s = instance()) record_write(*s, path);
}

void note_change(const std::string& project) {
  if (auto s = instance()) note_change(*s, project);
}

void request_checkpoint(const std::string& project) {
  if (auto s = instance()) request_checkpoint(*s, project);
}

// Puts the waiting projects on the forced list without sitting out their quiet time. The names are
// only read, so the projects stay in the schedule too.
void flush_pending() {
  if (auto s = instance())
    for (const auto& p : pending_projects(*s)) request_checkpoint(*s, p);
}

std::vector<std::string> pending_projects() {
  auto s = instance();
  return s ? pending_projects(*s) : std::vector<std::string>{};
}

ProjectSyncStatus status(const std::string& project) {
  auto s = instance();
  return s ? status(*s, project) : ProjectSyncStatus{};
}

void set_state(const std::string& project, const std::string& state, std::optional<std::string> detail) {
  if (auto s = instance()) set_state(*s, project, state, std::move(detail));
}

void ring_checkpoint_bell() {
  if (auto s = instance()) s->checkpoint_bell.ring();
}

void ring_loop_bell() {
  if (auto s = instance()) s->loop_bell.ring();
}

Result<CheckpointOutcome, std::string> checkpoint(const std::string& project, const std::string& reason) {
  auto s = instance();
  if (!s) return err("sync is not running in this service");
  return checkpoint(*s, project, reason);
}

Result<SyncAuthor, std::string> person_name() {
  auto s = instance();
  if (!s) return err("sync is not running in this service");
  return person_name(*s);
}

Result<void, std::string> ensure_repo(const std::string& project) {
  auto s = instance();
  if (!s) return err("sync is not running in this service");
  return ensure_repo(*s, project);
}

InitReport init_all_repos() {
  auto s = instance();
  return s ? init_all_repos(*s) : InitReport{};
}

// Four threads share out the projects, and one failure doesn't stop the rest. A project that was a
// data repository already adds to projects but not to initialized.
InitReport init_all_repos(DataSync& state) {
  InitReport report;
  DataSync* s = &state;
  std::vector<std::string> projects;
  for (auto& name : read_dir_sorted(s->root))
    if (store::projects::has_project_file(s->root, name)) projects.push_back(std::move(name));
  report.projects = projects.size();
  std::mutex m;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic step gives each index to one thread only. With 10 projects, a thread that draws
    // 10 or more is done.
    for (std::size_t i = next++; i < projects.size(); i = next++) {
      auto made = adopt_one(*s, projects[i]);
      // Locked after the git work, so adopting runs side by side and only the report is written in
      // turn.
      std::lock_guard lk(m);
      if (!made) {
        report.failed.emplace_back(projects[i], made.error());
      } else if (made->skipped) {
        report.skipped.emplace_back(projects[i], std::string(sync::repo::skip_name(*made->skipped)));
      } else if (made->made) {
        ++report.initialized;
      }
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back(work);
  for (auto& w : workers) w.join();
  // The threads finish in any order; sorting makes the report the same from run to run.
  std::sort(report.skipped.begin(), report.skipped.end());
  std::sort(report.failed.begin(), report.failed.end());
  return report;
}

void refresh_project(const std::string& project) {
  if (auto s = instance()) refresh_project(*s, project);
}

// Taken under one hold of loop_m, so the lists fit together. Local work comes from the flags that
// refresh_project stored, and git is not asked here. Without a state the view is empty.
LoopView loop_view() {
  LoopView view;
  auto s = instance();
  if (!s) return view;
  std::lock_guard lk(s->loop_m);
  auto& loop = s->loop;
  for (const auto& t : loop.targets) view.targets.push_back(t.id);
  for (const auto& [_, st] : loop.statuses) view.statuses.push_back(st);
  for (const auto& [key, why] : loop.in_flight) view.running.push_back({key.first, key.second, why});
  for (const auto& [project, hits] : loop.blocked) view.blocked.emplace_back(project, guard::to_json(hits));
  view.backing_off = loop.schedule.failing_targets();
  view.projects = project_list(*s, loop);
  for (const auto& t : view.targets)
    for (const auto& p : view.projects)
      if (loop.schedule.differs(t, p)) view.local_work.emplace_back(t, p);
  return view;
}

// Nothing means either that no state is installed or that this pair has no status yet.
std::optional<SyncStatus> pair_status(const std::string& target, const std::string& project) {
  auto s = instance();
  if (!s) return std::nullopt;
  std::lock_guard lk(s->loop_m);
  auto it = s->loop.statuses.find({target, project});
  if (it == s->loop.statuses.end()) return std::nullopt;
  return it->second;
}

// Only lifts the block; the loop's bell is not rung here.
void clear_blocked(const std::string& project) {
  if (auto s = instance()) {
    std::lock_guard lk(s->loop_m);
    s->loop.blocked.erase(project);
  }
}

}  // namespace rez::data_sync

namespace rez::data_sync::bundles {
namespace {
// Null until set_full_pass is called, and full_pass does nothing until then. The release store
// pairs with the acquire load, so whatever was set up before the function was handed over is
// visible to the thread that calls it.
std::atomic<void (*)()> g_full_pass{nullptr};
}
void full_pass() {
  if (auto work = g_full_pass.load(std::memory_order_acquire)) work();
}
void set_full_pass(void (*work)()) { g_full_pass.store(work, std::memory_order_release); }
}  // namespace rez::data_sync::bundles
