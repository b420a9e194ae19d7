#pragma once
// The permits a blocking job of the control plane takes before it is handed
// to the blocking pool: one of its site's 64 and one of the whole process's
// 384. Later jobs wait (holding no thread) in arrival order, so one busy
// place never takes the whole pool. The first time a site runs full, and the
// first time the pool runs full in each busy spell, an error row of the log
// (scope "pool") says so with a snapshot of the busy threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::runtime {

inline constexpr std::size_t kSitePermits = 64;
inline constexpr std::size_t kPoolPermits = 384;

// The place in the program that asks: a source file and a line.
// A compiler's name of a source file as the path from the source tree's
// top, the same on every machine and whatever folder the build ran in: the
// name made normal (a unity batch names its sources through "../"), then cut
// at its last "src" folder (a module's own folders are never named so), else
// at its last "tools" folder.
std::string tree_path(std::string_view file);

struct Site {
  std::string file;
  std::uint32_t line = 0;
  // The calling place.
  static Site here(std::source_location at = std::source_location::current());
  std::string text() const { return file + ":" + std::to_string(line); }
};

class Semaphore;

// One unit of a semaphore; dropping it gives the unit back and lets the
// next waiter in.
class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<Semaphore> of) : of_(std::move(of)) {}
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&& o) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();
  bool held() const { return of_ != nullptr; }

 private:
  std::shared_ptr<Semaphore> of_;
};

struct Permits {
  Permit site;
  Permit pool;
};

// Takes the site's permit, then the pool's, and hands both to `then` (on
// the thread that freed the last one, or on the caller's when both were
// free). `then` moves them into the job it starts; they go back when the
// job ends. Never fails: the semaphores are never closed.
void run_pooled(const Site& site, std::function<void(Permits)> then);

// The "file:line" of every site whose permits are all taken at this moment.
json::Value map_snapshot();

// One thread as /proc shows it: its name (comm) and its wait channel.
struct ThreadLook {
  std::string comm, wchan;
};
// The threads grouped by name and state (the wait channel, "running" for
// none or "0"), largest groups first, equal ones by key: at most `limit`
// texts such as "3 rez-blocking futex_wait_queue".
json::Value summarise_threads(const std::vector<ThreadLook>& threads, std::size_t limit);
// The summary of this process's threads; empty when /proc/self/task cannot
// be read.
json::Value snapshot_threads(std::size_t limit);

// How many permits are taken now, by one site and by the whole pool (for
// tests and diagnostics).
std::size_t site_in_use(const Site& site);
std::size_t pool_in_use();

}  // namespace rez::runtime
