#pragma once
// The knowledge-graph watch of a project's repository: inotify over the
// repository's folders, and the loop that turns its events into reindex
// requests once the folder has been quiet for 2 seconds, with only the
// paths that belong to the project's graph. Lost events (a queue overflow)
// register the folders again and ask for everything.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result/result.hpp"
#include "kg/kg_scope/kg_scope.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::kg_watch {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::size_t kBatchLimit = 2000;
inline constexpr std::size_t kFolderBudget = 8192;

enum class EventKind : std::uint8_t { Any, Access, Create, Modify, Remove, Other };

// One item of the watcher: an event with absolute paths, or a watcher error
// (lost events among them).
struct Event {
  EventKind kind = EventKind::Any;
  std::vector<fs::path> paths;
  bool error = false;
  bool lost = false;  // the kernel's queue overflowed
  bool folder = false;  // the path is a folder (made or removed)
};

// A queue the watcher fills and the loop drains; closing ends the loop.
class Channel {
 public:
  enum class Got : std::uint8_t { Item, Timeout, Closed };
  void push(Event e);
  void close();
  // Waits for an item until the deadline (none: without limit).
  Got pop(Event& out, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> items_;
  bool closed_ = false;
};

// The event's paths, relative to the repository, that the graph reads: not
// the root itself, nothing outside it, in no skipped or hidden folder, and
// allowed by the scope.
std::vector<fs::path> event_paths(const Event& e, const fs::path& root, const kg_scope::GraphScope& scope);
// An error: false; no paths: true; else whether one path passes.
bool is_relevant(const Event& e, const fs::path& root, const kg_scope::GraphScope& scope);
// Whether the event touches an ignore file (.gitignore, .ignore) of a folder
// the graph reads: what is ignored may have changed anywhere below it, so the
// batch becomes everything and the walk leaves out what is now ignored.
bool changes_ignores(const Event& e, const fs::path& root);

// The paths of one quiet period, or everything.
struct ChangeBatch {
  bool everything = false;
  std::set<std::string> paths;  // generic form, so two spellings count once
  void merge(const std::vector<fs::path>& more);
};

// The folders registered with one inotify descriptor.
class WatchSet {
 public:
  explicit WatchSet(fs::path root, std::size_t budget = kFolderBudget);
  ~WatchSet();
  WatchSet(const WatchSet&) = delete;
  WatchSet& operator=(const WatchSet&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Why the descriptor could not be made (an errno), when it could not.
  int open_error() const { return open_error_; }
  const fs::path& root() const { return root_; }
  // Registers the folder and those below it (skipped and hidden folders
  // left out, no link followed) within the budget; how many it registered.
  // A walk that runs out of budget stops and warns once that the rest is
  // left to the reconcile pass.
  std::size_t register_tree(const fs::path& folder);
  // Follows what an event says of folders; raises the lost flag for an
  // error or lost events.
  void on_event(const Event& e);
  // Reads and clears the lost flag.
  bool take_lost() { return lost_.exchange(false); }
  // Everything registered again from the root; the folders it registered.
  std::size_t register_again();
  // The kernel's events as items, into the channel; returns at stop.
  void read_into(Channel& channel, const std::function<bool()>& stop);
  std::size_t registered();

 private:
  enum class Added : std::uint8_t { Yes, No, OutOfBudget };
  Added register_one(const fs::path& folder);
  std::size_t walk(const fs::path& folder, bool& out_of_budget);
  fs::path root_;
  int fd_ = -1;
  int open_error_ = 0;
  std::mutex mu_;
  std::map<int, fs::path> folders_;  // under mu_
  std::size_t remaining_, total_;
  std::atomic<bool> lost_{false};
};

// Asked with the batch's paths (none: everything) and the reason "watch".
using Request = std::function<void(std::optional<std::vector<std::string>> paths)>;
using Note = std::function<void(const std::string&)>;

// The loop of the thread "rez-kg-watch": until the channel closes.
void run_loop(Channel& channel, const fs::path& root, const kg_scope::GraphScope& scope, WatchSet* set,
              const Request& request, const Note& note = {}, std::chrono::milliseconds quiet = 2000ms);

// One project's running watch: the reader, the loop and the reconcile
// thread. Dropping it stops them.
class Watch {
 public:
  Watch() = default;
  ~Watch();
  void stop();

 private:
  friend Result<std::unique_ptr<Watch>> start(const fs::path&, const std::string&, const fs::path&,
                                              const kg_scope::GraphScope&, Request, std::chrono::milliseconds);
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<WatchSet> set_;
  std::shared_ptr<Channel> channel_;
  runtime_threads::Threads threads_;
};

// Starts the watch of a project's repository. Without a request the
// project's "watch" job of the repository sources is asked for. Fails, with
// nothing left running, when the watcher cannot be made, not one folder of
// the repository can be registered, or a thread cannot be started; the
// error says which.
Result<std::unique_ptr<Watch>> start(const fs::path& root, const std::string& project_id, const fs::path& repo,
                                     const kg_scope::GraphScope& scope, Request request = {},
                                     std::chrono::milliseconds quiet = 2000ms);

}  // namespace rez::kg_watch
