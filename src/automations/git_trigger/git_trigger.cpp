/*
 * Starts automations when refs of a git repository move. Source::start registers a Watch for the
 * automation and wakes the repository's watcher thread, or starts one; automations of the same
 * repository share it. On each pass the thread compares a cheap stamp of the ref files, reads the
 * refs when there is cause, and holds the result against a baseline kept per automation. match
 * decides which moves count, and those are queued with the automation's engine. Source::stop only
 * takes the registration away; the thread ends by itself once it finds none left.
 */
#include "automations/git_trigger/git_trigger.hpp"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "automations/refs/details.hpp"
#include "automations/trigger_sources/glob.hpp"
#include "base/clock/clock.hpp"
#include "repo/git_watch/git_watch.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::git_trigger {

namespace {

constexpr auto kPoll = std::chrono::seconds(2);
constexpr auto kSettleStep = std::chrono::seconds(1);
// Checked after a step's snapshot, so a burst that never calms down is acted on after about five
// steps.
constexpr auto kSettleLimit = std::chrono::seconds(5);
// Even with an unchanged stamp a pass asks for a read once this much time has gone by, which at a
// 2 second poll is about every fifth quiet pass.
constexpr auto kForcedRead = std::chrono::seconds(10);
constexpr auto kRestartPause = std::chrono::seconds(30);

std::string text_of(const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

bool has(const std::vector<std::string>& words, std::string_view w) {
  for (const auto& x : words)
    if (x == w) return true;
  return false;
}

// The watcher works on copies of these, so results such as last_run must be written back into
// g_watches by id. Two worktrees of one repository have the same key but different folders.
struct Watch {
  GitTrigger trigger;
  fs::path key, folder;
  std::string project;
  trigger_sources::EngineHandle engine;
  std::optional<std::int64_t> last_run;
  // repo_message is set on all automations of a repository and cleared by its next good read;
  // message belongs to one automation and is cleared when a move matches it.
  std::optional<std::string> repo_message, message;
};

// A repository's watcher: woken by a start or a hook's nudge; a nudge with
// a delay keeps every pass reading the refs until its deadline.
struct Handle {
  // Set before the thread starts and not changed after, so it is read without mu; nudged and
  // deadline need the lock.
  fs::path key;
  std::mutex mu;
  std::condition_variable cv;
  bool nudged = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Guards both maps. Source::start signals a handle while holding it, so the order is g_mu first,
// then Handle::mu; code that holds a handle's mutex must not take g_mu.
std::mutex g_mu;
std::map<std::string, Watch, std::less<>> g_watches;       // automation id
std::map<fs::path, std::shared_ptr<Handle>> g_watchers;    // repository key

void signal(Handle& h, std::chrono::milliseconds delay) {
  {
    // The flag is set under the lock, so a nudge that arrives while the watcher is busy is still
    // there when it next waits. A delay of 0 leaves an earlier deadline alone.
    std::lock_guard lk(h.mu);
    h.nudged = true;
    if (delay.count() != 0) h.deadline = std::chrono::steady_clock::now() + delay;
  }
  h.cv.notify_all();
}

bool has_git(const fs::path& folder) {
  std::error_code ec;
  // Any kind of entry will do, since .git is a plain file in a linked worktree.
  return fs::symlink_status(folder / ".git", ec).type() != fs::file_type::not_found && !ec;
}

void set_repo_message(const fs::path& key, const std::optional<std::string>& text) {
  std::lock_guard lk(g_mu);
  for (auto& [id, w] : g_watches)
    if (w.key == key) w.repo_message = text;
}

// A text that changes whenever a ref of the repository may have changed:
// the file stamps of the checkout's HEAD, FETCH_HEAD and MERGE_HEAD, of the
// common folder's index, config and packed-refs, and of every loose ref
// under its refs/, by name.
Result<std::string> refs_stamp(const fs::path& key, const fs::path& folder) {
  std::string out;
  auto add = [&out](const fs::path& f) { out += f.generic_string() + "=" + git_watch::file_signature(f) + ";"; };
  // The checkout's own git folder: .git, or where a worktree's .git file points.
  fs::path own = folder / ".git";
  std::error_code dir_ec;
  if (!fs::is_directory(own, dir_ec)) {
    std::ifstream in(own);
    std::string line;
    std::getline(in, line);
    // The prefix is 8 characters long, hence substr(8) below: "gitdir: /r/.git/worktrees/w" leaves
    // /r/.git/worktrees/w. A relative path counts from the checkout.
    if (!line.starts_with("gitdir: ")) return fail(folder.string() + " has no git folder that can be read");
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    const fs::path dir(line.substr(8));
    own = dir.is_relative() ? folder / dir : dir;
  }
  for (const char* f : {"HEAD", "FETCH_HEAD", "MERGE_HEAD"}) add(own / f);
  for (const char* f : {"index", "config", "packed-refs"}) add(key / f);
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::recursive_directory_iterator it(key / "refs", ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) files.push_back(it->path());
  // No stamp is given after a failed walk, and the watcher takes a missing stamp as a reason to
  // read the refs.
  if (ec) return fail("the refs folder of " + key.string() + " cannot be read: " + ec.message());
  // Directory iteration has no fixed order; unsorted, the same refs could give two different
  // stamps.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) add(f);
  return out;
}

// The watcher ends when no automation of its repository is left.
bool retire(const std::shared_ptr<Handle>& h) {
  // The check and the erase share one hold of g_mu, and Source::start adds its watch and looks up
  // the watcher under the same lock. So either the new watch is seen here and the thread stays, or
  // start finds no watcher and makes one.
  std::lock_guard lk(g_mu);
  for (const auto& [id, w] : g_watches)
    if (w.key == h->key) return false;
  if (auto it = g_watchers.find(h->key); it != g_watchers.end() && it->second == h) g_watchers.erase(it);
  return true;
}

// One run of the loop; false when the watcher retired.
bool watch_loop(const std::shared_ptr<Handle>& h) {
  // One snapshot per automation, the state its next moves are measured from. An automation that
  // joins a running watcher gets its own and is not started for earlier moves.
  std::map<std::string, refs::Snapshot> baselines;
  std::optional<std::string> previous_stamp;
  std::optional<std::chrono::steady_clock::time_point> last_read;
  bool backoff = false;
  for (;;) {
    std::vector<std::pair<std::string, Watch>> mine;
    {
      std::lock_guard lk(g_mu);
      // Copied out so that g_mu is not held during the slow git calls below.
      mine = registrations_for_repo(g_watches, h->key);
    }
    if (mine.empty()) {
      // An automation may have registered since the copy was made; retire then says no and the
      // pass begins again.
      if (retire(h)) return false;
      continue;
    }
    // Drops the baselines of stopped automations, so one that is started again later begins from
    // the refs of that time.
    for (auto it = baselines.begin(); it != baselines.end();)
      it = std::any_of(mine.begin(), mine.end(), [&](const auto& m) { return m.first == it->first; })
               ? std::next(it)
               : baselines.erase(it);
    // Every checkout here shares the repository's refs, so one that still has its .git is enough;
    // if none has, the first is tried and its error reported.
    fs::path folder = mine.front().second.folder;
    for (const auto& [id, w] : mine)
      if (has_git(w.folder)) {
        folder = w.folder;
        break;
      }
    bool nudged = false, pending = false;
    {
      std::lock_guard lk(h->mu);
      // Taken before the refs are read: a nudge that comes during the read sets the flag again and
      // brings another pass at once.
      nudged = std::exchange(h->nudged, false);
      if (h->deadline) {
        if (*h->deadline > std::chrono::steady_clock::now())
          pending = true;
        else
          h->deadline.reset();
      }
    }
    // Taken before the snapshot on purpose. A ref that moves between the two makes the next stamp
    // differ and is read then; with the order reversed it could go unnoticed until the forced
    // read.
    const auto stamp = refs_stamp(h->key, folder);
    bool unseen = false;
    for (const auto& [id, w] : mine)
      if (!baselines.contains(id)) unseen = true;
    const auto now_steady = std::chrono::steady_clock::now();
    bool read = false;
    // A new automation needs its baseline soon, so allow_fire_now is asked only if the last read
    // failed. Otherwise a read needs a cause, and the missing stamps are tested before the two are
    // compared.
    if (unseen)
      read = !backoff || trigger_sources::allow_fire_now("git");
    else if (nudged || pending || !stamp || !previous_stamp || *stamp != *previous_stamp || !last_read ||
             now_steady - *last_read >= kForcedRead)
      read = trigger_sources::allow_fire_now("git");

    if (read) {
      // A failed read leaves the baselines and previous_stamp as they were, so moves made
      // meanwhile are found by the next read that succeeds.
      auto now = refs::snapshot(folder);
      if (!now) {
        set_repo_message(h->key, "the refs of " + folder.string() + " could not be read: " + now.error().message);
        backoff = true;
      } else {
        set_repo_message(h->key, std::nullopt);
        backoff = false;
        previous_stamp = stamp ? std::optional<std::string>(*stamp) : std::nullopt;
        last_read = std::chrono::steady_clock::now();
        for (const auto& [id, w] : mine)
          if (!baselines.contains(id)) baselines[id] = *now;  // what is there at the start is old news
        bool moved = false;
        for (const auto& [id, w] : mine)
          if (baselines.at(id) != *now) moved = true;
        if (moved) {
          // A burst of ref updates settles first: a second at a time, five at most.
          const auto settle_start = std::chrono::steady_clock::now();
          // Each newer snapshot replaces the last, so a ref that goes from A over B to C during
          // the burst is reported as one move from A to C. A failed snapshot is ignored and the
          // wait goes on.
          for (;;) {
            std::this_thread::sleep_for(kSettleStep);
            auto again = refs::snapshot(folder);
            if (again && *again == *now) break;
            if (again) now = std::move(again);
            if (std::chrono::steady_clock::now() - settle_start >= kSettleLimit) break;
          }
          // Both maps are caches for this pass, by ref, before and after, so several automations
          // interested in one move do not each ask git for its details.
          std::map<std::string, refs::MoveDetails> details;
          std::map<std::string, json::Value> tags;
          std::vector<std::pair<trigger_sources::EngineHandle, trigger_sources::SourceRequest>> fires;
          std::map<std::string, std::optional<std::string>> messages;  // automation id: its new message
          for (const auto& [id, w] : mine) {
            for (const refs::RefMove& move : refs::changes(baselines.at(id), *now)) {
              const std::string ck = move.ref + ":" + move.before.value_or("-") + ":" + move.after;
              json::Value payload;
              std::optional<Matched> m;
              if (move.kind == refs::RefKind::Tag) {
                // Matched before the payload is built, so tags that no automation wants cost
                // nothing. The project is added per automation, as several projects may share the
                // cached payload.
                m = match(w.trigger, move, false, std::nullopt, 0);
                if (!m) continue;
                auto t = tags.find(ck);
                if (t == tags.end()) t = tags.emplace(ck, refs::tag_payload(move, w.folder, std::nullopt)).first;
                payload = t->second;
                payload.as_object().push_back("project", w.project);
              } else {
                auto d = details.find(ck);
                if (d == details.end()) d = details.emplace(ck, refs::move_details(w.folder, move, *now)).first;
                const refs::MoveDetails& md = d->second;
                // No value means that the files could not be read, which match has to tell apart
                // from a move that changed none.
                const auto files = md.files_known ? std::optional(md.files) : std::nullopt;
                const bool merged = md.merged_from.has_value();
                m = match(w.trigger, move, merged, files, md.commit_count);
                if (!m) {
                  // Matching once more without the paths shows whether the filter alone stood in
                  // the way; only then is the owner told that no run was started because of it.
                  GitTrigger open = w.trigger;
                  open.paths.clear();
                  if (!w.trigger.paths.empty() && !md.files_known)
                    if (auto would = match(open, move, merged, files, md.commit_count))
                      messages[id] = std::string(would->event == "merge" ? "a merge" : "a push") + " on " +
                                     move.name +
                                     ": the changed files could not be read, so the paths filter could not be "
                                     "applied and no run was started";
                  continue;
                }
                payload = refs::push_payload(m->event, move, md, w.project);
              }
              messages[id] = std::nullopt;
              fires.push_back({w.engine, trigger_sources::SourceRequest{id, "git", m->slot_key, std::move(payload),
                                                                        std::nullopt}});
            }
            // Moves forward whether or not anything matched, so each move is judged once per
            // automation.
            baselines[id] = *now;
          }
          // The engines are called without g_mu held. The automation is looked up again by id
          // because it may have been stopped in the meantime.
          for (auto& [engine, r] : fires) {
            const std::string id = r.automation_id;
            if (engine) engine->queue_start(std::move(r));
            std::lock_guard lk(g_mu);
            if (auto it = g_watches.find(id); it != g_watches.end()) it->second.last_run = clock::now_unix_ms();
          }
          std::lock_guard lk(g_mu);
          for (auto& [id, text] : messages)
            if (auto it = g_watches.find(id); it != g_watches.end()) it->second.message = text;
        }
      }
    }
    std::unique_lock lk(h->mu);
    // A nudge that came during the pass skips the wait. Otherwise it lasts 2 seconds, or 10 after
    // a failed read. A pending deadline does not shorten it; it only makes each pass ask to read
    // the refs.
    if (!h->nudged) h->cv.wait_for(lk, backoff ? kPoll * 5 : kPoll, [&] { return h->nudged; });
  }
}

// Both returns come after retire has taken the handle out of g_watchers. Leaving in another way
// would keep a handle that no thread serves, and later starts would only signal it. Exceptions are
// caught here because one that escapes a thread ends the whole process.
void watcher_thread(std::shared_ptr<Handle> h) {
  for (;;) {
    try {
      if (!watch_loop(h)) return;
    } catch (...) {
      logs::error_detail("automations",
                         "the git watcher of " + h->key.string() + " stopped unexpectedly; it starts again in a moment");
      set_repo_message(h->key, "the watcher of this repository stopped unexpectedly and starts again in a moment");
      std::this_thread::sleep_for(kRestartPause);
      if (retire(h)) return;
    }
  }
}

}  // namespace

// Parts of the wrong type are passed over, not refused: events [1, "tag"] gives just tag, and an
// empty or missing list gives push. An empty branch or remote keeps the default of GitTrigger.
GitTrigger read_trigger(const json::Value& t) {
  GitTrigger g;
  if (const json::Value* e = t.find("events"); e && e->is_array())
    for (const auto& w : e->as_array())
      if (w.is_string()) g.events.push_back(w.as_string());
  if (g.events.empty()) g.events = {"push"};
  if (std::string b = text_of(t.find("branch")); !b.empty()) g.branch = b;
  if (std::string r = text_of(t.find("remote")); !r.empty()) g.remote = r;
  if (const json::Value* p = t.find("paths"); p && p->is_array())
    for (const auto& w : p->as_array())
      if (w.is_string()) g.paths.push_back(w.as_string());
  return g;
}

std::optional<Matched> match(const GitTrigger& t, const refs::RefMove& move, bool merged,
                             const std::optional<std::vector<std::string>>& files, std::size_t new_commits) {
  // The key names the event and the exact move: a push on ref r from a1 to b2 gives
  // git:push:r:a1:b2, and a new ref has - in place of a1. The same move thus gives the same key
  // each time.
  auto slot = [&](const std::string& event) {
    return Matched{event, "git:" + event + ":" + move.ref + ":" + move.before.value_or("-") + ":" + move.after};
  };
  if (move.kind == refs::RefKind::Tag) {
    // Only a new tag counts; one that is moved to another commit has a before and is passed over.
    if (!has(t.events, "tag") || move.before) return std::nullopt;
    bool only_tags = true;
    for (const auto& e : t.events)
      if (e != "tag") only_tags = false;
    // The branch pattern is held against the tag's name only if tags are all the trigger asks for.
    // With push and tag together and branch main, a new tag v1 still matches, since the pattern is
    // then about branches.
    if (only_tags && !trigger_sources::glob::matches(t.branch, move.name)) return std::nullopt;
    return slot("tag");
  }
  if (refs::is_automation_branch(move.name)) return std::nullopt;
  // A local branch needs the remote to be local, a remote-tracking one needs origin on both sides.
  // A branch of another remote, such as upstream, matches no trigger.
  if (move.kind == refs::RefKind::Branch ? t.remote != "local" : (t.remote != "origin" || move.remote != "origin"))
    return std::nullopt;
  if (!trigger_sources::glob::matches(t.branch, move.name)) return std::nullopt;
  if (!has(t.events, "push") && !has(t.events, "merge")) return std::nullopt;
  // A branch newly made on a commit that is already known brings nothing new. A branch that had a
  // before passes even with no new commits.
  if (!move.before && new_commits == 0) return std::nullopt;
  std::string event;
  // One move gives one event, and merge goes first when both are asked for. A merge counts as a
  // push for a trigger that asks only for push, while a plain push does nothing for one that asks
  // only for merge.
  if (merged && has(t.events, "merge"))
    event = "merge";
  else if (has(t.events, "push"))
    event = "push";
  else
    return std::nullopt;
  // One changed file that fits one pattern is enough. Unknown files and an empty list both fail
  // the filter.
  if (!t.paths.empty()) {
    if (!files) return std::nullopt;
    bool any = false;
    for (const auto& f : *files)
      for (const auto& p : t.paths)
        if (trigger_sources::glob::matches_path(p, f)) any = true;
    if (!any) return std::nullopt;
  }
  return slot(event);
}

// The common git folder is the same for all worktrees of a repository, and resolving it removes
// symlinks, so each checkout leads to the same watcher. For a plain checkout /r the key is
// /r/.git.
std::optional<fs::path> repository_key(const fs::path& folder) {
  auto common = refs::run_git(folder, {"rev-parse", "--git-common-dir"});
  if (!common) return std::nullopt;
  std::string c = *common;
  while (!c.empty() && (c.back() == '\n' || c.back() == '\r' || c.back() == ' ')) c.pop_back();
  fs::path p(c);
  if (p.is_relative()) p = folder / p;
  std::error_code ec;
  fs::path canon = fs::canonical(p, ec);
  return ec ? p : canon;
}

bool poke(const fs::path& work_tree, std::chrono::milliseconds delay) {
  auto key = repository_key(work_tree);
  if (!key) return false;
  std::shared_ptr<Handle> h;
  {
    std::lock_guard lk(g_mu);
    auto it = g_watchers.find(*key);
    if (it == g_watchers.end()) return false;
    // The shared pointer keeps the handle alive after the lock is let go, even if its watcher
    // retires before the signal.
    h = it->second;
  }
  signal(*h, delay);
  return true;
}

namespace {

class Source final : public trigger_sources::TriggerSource {
 public:
  std::string name() const override { return "git"; }
  std::uint32_t fire_limit() const override { return 120; }
  Status start(const automations::AutomationEntry& a, const trigger_sources::EngineHandle& engine) override {
    const json::Value* t = a.document ? a.document->find("trigger") : nullptr;
    if (!t || text_of(t->find("kind")) != "git") return fail("this is not a git trigger");
    if (!a.project)
      return fail("a git trigger watches a project's repository, and this automation belongs to no project: make it a "
                  "project's automation");
    std::optional<fs::path> folder = engine && engine->repository_of ? engine->repository_of(*a.project) : std::nullopt;
    if (!folder)
      return fail("project '" + *a.project + "' has no repository folder to watch; set its repository in the Git tab");
    if (!has_git(*folder))
      return fail(folder->string() + " is not a git repository \u2014 there is no .git in it. Run `git init` there first.");
    auto key = repository_key(*folder);
    if (!key) return fail(folder->string() + " is not a git repository \u2014 there is no .git in it. Run `git init` there first.");
    // The git calls above are done before g_mu is taken, so a slow repository does not hold up the
    // other watchers.
    Watch w{read_trigger(*t), *key, *folder, *a.project, engine, std::nullopt, std::nullopt, std::nullopt};
    std::lock_guard lk(g_mu);
    // Starting an id again replaces its watch. If the repository changed, the old watcher ends by
    // itself when no other automation needs it.
    g_watches[a.id] = std::move(w);
    if (auto it = g_watchers.find(*key); it != g_watchers.end()) {
      signal(*it->second, std::chrono::milliseconds(0));
      return {};
    }
    auto h = std::make_shared<Handle>();
    h->key = *key;
    // The thread starts while g_mu is held, and its first pass needs that lock, so it waits until
    // the handle is in g_watchers. If the thread cannot start, the watch is taken out again, as
    // nothing would serve it.
    try {
      runtime_threads::start_thread("automation-git-refs", [h] { watcher_thread(h); });
    } catch (const std::exception& e) {
      g_watches.erase(a.id);
      return fail(std::string("could not start the watcher: ") + e.what());
    }
    g_watchers[*key] = h;
    return {};
  }
  void stop(const automations::AutomationEntry& a) override {
    std::lock_guard lk(g_mu);
    if (auto it = g_watches.find(a.id); it != g_watches.end()) g_watches.erase(it);
  }
  // An automation that is not registered gets a default SourceHealth, not an empty optional.
  std::optional<trigger_sources::SourceHealth> health(const automations::AutomationEntry& a) override {
    std::lock_guard lk(g_mu);
    auto it = g_watches.find(a.id);
    if (it == g_watches.end()) return trigger_sources::SourceHealth{};
    return trigger_sources::health_of_messages(it->second.last_run, it->second.repo_message, it->second.message);
  }
};

}  // namespace

// Source has no members of its own; what it knows lies in the two maps guarded by g_mu.
void register_kind() { trigger_sources::register_source(std::make_shared<Source>()); }

}  // namespace rez::git_trigger
