/*
 * Lets one writer at a time change a document, and turns too long a wait into a refusal sentence.
 * A project folder holding `rez.json` uses the store's folder lock; other requests go through a
 * table in this process, keyed by root, project and document, where writers queue by number. The
 * lock ends when the Held inside the returned WriteLock is destroyed. For a table lock that must
 * happen on the thread that took it, since the list of held keys is per thread.
 */
#include "project/locks/locks.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "base/clock/clock.hpp"
#include "base/paths/paths.hpp"
#include "base/clock/wait.hpp"
#include "service/logs/logs.hpp"
#include "store/lock/lock.hpp"

namespace rez::locks {

namespace {
using Key = std::tuple<std::string, std::string, std::string>;

// Writers take a document in the order they asked (see the folder lock).
struct State {
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  // Waiting writers only, oldest first; the owner has already left the line, and `held` stands for
  // it.
  std::deque<std::uint64_t> line;
  std::uint64_t next = 0;
};

// This mutex guards the map alone. It is released before any wait on a State, so a busy document
// does not block requests for others.
struct Table {
  std::mutex m;
  std::map<Key, std::shared_ptr<State>> entries;
};
Table& table() {
  static Table t;
  return t;
}

// Lets a thread that asks again for a document it holds be recognised, instead of waiting for
// itself until the limit.
thread_local std::vector<Key> t_held;

std::atomic<long long> g_wait_ms{30000};
std::atomic<std::size_t> g_capacity{2048};

// Whole seconds are shortened: 30000 gives "30s", 1500 gives "1500ms".
std::string limit_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + "s";
  return std::to_string(ms.count()) + "ms";
}
}  // namespace

struct Held {
  std::optional<store::lock::FolderLock> folder;
  Key key;
  std::shared_ptr<State> state;
  ~Held() {
    // A folder lock has no state here; destroying `folder` releases it.
    if (!state) return;
    for (auto it = t_held.rbegin(); it != t_held.rend(); ++it)
      if (*it == key) {
        // `erase` needs a forward iterator: `std::next(it).base()` points at the same element as
        // the reverse iterator `it`.
        t_held.erase(std::next(it).base());
        break;
      }
    {
      std::lock_guard lk(state->m);
      state->held = false;
    }
    // Wakes all, because only the writer at the front may go on; waking a single one could pick
    // another and leave the front asleep.
    state->cv.notify_all();
  }
};

// Defaulted here, where Held is complete, as destroying a `unique_ptr<Held>` requires.
WriteLock::WriteLock(WriteLock&&) noexcept = default;
WriteLock& WriteLock::operator=(WriteLock&&) noexcept = default;
WriteLock::~WriteLock() = default;

WriteLock WriteLock::make(Kind k, std::unique_ptr<Held> held, std::string refusal) {
  WriteLock w;
  w.kind_ = k;
  w.held_ = std::move(held);
  w.refusal_ = std::move(refusal);
  return w;
}

std::chrono::milliseconds set_wait_limit(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(g_wait_ms.exchange(limit.count()));
}

std::size_t set_table_capacity(std::size_t entries) { return g_capacity.exchange(entries); }

std::size_t table_size() {
  std::lock_guard lk(table().m);
  return table().entries.size();
}

// Goes by the fixed start and end of the message built in write_lock_waiting, so the wording must
// change in both places.
bool is_refusal(std::string_view sentence) {
  return sentence.starts_with("waited ") && sentence.ends_with(" holds it); nothing was changed");
}

WriteLock write_lock_waiting(const std::filesystem::path& root, std::string_view project, std::string_view what) {
  const std::chrono::milliseconds limit(g_wait_ms.load());
  const std::string who = project.empty() ? root.string() : std::string(project);
  // A project store folder: its own lock, shared by all its documents.
  if (!project.empty()) {
    const std::filesystem::path folder = root / std::string(project);
    std::error_code ec;
    if (std::filesystem::exists(folder / "rez.json", ec)) {
      auto l = store::lock::acquire(folder, limit);
      if (!l) {
        const std::string why = l.error().text();
        logs::warn("locks", why + "; the write of " + std::string(what) + " is refused");
        return WriteLock::make(WriteLock::Kind::Refused, nullptr, why);
      }
      auto h = std::make_unique<Held>();
      h->folder.emplace(std::move(*l));
      return WriteLock::make(WriteLock::Kind::Folder, std::move(h), {});
    }
  }
  Key key{paths::settled(root).string(), std::string(project), std::string(what)};
  // The result has no Held, so its end does not release the lock the outer call still owns.
  for (const Key& k : t_held)
    if (k == key) return WriteLock::make(WriteLock::Kind::Unlocked, nullptr, {});
  std::shared_ptr<State> state;
  {
    Table& t = table();
    std::lock_guard lk(t.m);
    // A use count of 1 is the map's own reference, so nobody holds or awaits that entry. New
    // references are taken under the same table lock, so none can appear during the erase.
    if (t.entries.size() > g_capacity.load())
      std::erase_if(t.entries, [](const auto& e) { return e.second.use_count() < 2; });
    auto& slot = t.entries[key];
    if (!slot) slot = std::make_shared<State>();
    state = slot;
  }
  const std::int64_t deadline = clock::monotonic_ms() + limit.count();
  std::unique_lock lk(state->m);
  const std::uint64_t number = state->next++;
  state->line.push_back(number);
  // Both parts matter: a newcomer finding the document free still may not overtake. With 1 and 2
  // waiting, the release by 0 lets 1 go first.
  auto turn = [&] { return !state->held && state->line.front() == number; };
  if (!clock::wait_until(state->cv, lk, deadline, turn)) {
    // A number left behind would reach the front with nobody to take its turn, and block everyone
    // after it.
    state->line.erase(std::find(state->line.begin(), state->line.end(), number));
    lk.unlock();
    state->cv.notify_all();  // the one behind may be at the front now
    const std::string msg = "waited " + limit_text(limit) + " for the " + std::string(what) + " write lock of " +
                            who + " (another writer holds it); nothing was changed";
    logs::warn("locks", msg);
    return WriteLock::make(WriteLock::Kind::Refused, nullptr, msg);
  }
  state->line.pop_front();
  state->held = true;
  lk.unlock();
  t_held.push_back(key);
  auto h = std::make_unique<Held>();
  h->key = std::move(key);
  h->state = std::move(state);
  return WriteLock::make(WriteLock::Kind::Process, std::move(h), {});
}

}  // namespace rez::locks
