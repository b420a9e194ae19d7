#include "service/runtime/permits.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fault/fault.hpp"
#include "base/text/text.hpp"
#include "service/logs/logs.hpp"

namespace rez::runtime {

// A counting semaphore whose waiters hold no thread: a waiter is a
// continuation, called with its permit when a unit comes free, first come
// first served. Its count is the units free less the askers that found
// none: while a unit is free, taking one and giving it back touch only
// that count, and many threads asking at once do not queue on the lock.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  // full_count, when given, counts the semaphores of its kind that have no
  // unit free, so a reader that finds it zero needs to look at none of them.
  explicit Semaphore(std::size_t size, std::atomic<std::size_t>* full_count = nullptr)
      : size_(size), count_(static_cast<std::ptrdiff_t>(size)), full_count_(full_count) {}

  void acquire(std::function<void(Permit)> then) {
    const std::ptrdiff_t before = count_.fetch_sub(1, std::memory_order_acq_rel);
    if (before <= 0) {
      // None free: this asker waits, unless a unit given back meanwhile
      // found the queue without it and was left for it.
      std::unique_lock lk(mu_);
      if (left_ == 0) {
        waiters_.push_back(std::move(then));
        return;
      }
      --left_;
    } else if (before == 1 && full_count_) {
      full_count_->fetch_add(1, std::memory_order_relaxed);
    }
    then(Permit(shared_from_this()));
  }

  void release() {
    const std::ptrdiff_t before = count_.fetch_add(1, std::memory_order_acq_rel);
    if (before >= 0) {
      if (before == 0 && full_count_) full_count_->fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    // An asker found none free: the unit passes straight to it, the first
    // in the queue, or is left for it when it has not queued yet.
    std::function<void(Permit)> next;
    {
      std::lock_guard lk(mu_);
      if (waiters_.empty()) {
        ++left_;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    try {
      next(Permit(shared_from_this()));
    } catch (...) {
      fault::caught("pool permit");
    }
  }

  // A reading, taken without the lock: the health answer reads it on every
  // request, beside the admissions that change it.
  std::size_t free_now() const {
    return static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, count_.load(std::memory_order_relaxed)));
  }
  std::size_t size() const { return size_; }

 private:
  mutable std::mutex mu_;
  const std::size_t size_;
  std::atomic<std::ptrdiff_t> count_;
  std::atomic<std::size_t>* const full_count_;
  std::deque<std::function<void(Permit)>> waiters_;  // under mu_
  std::size_t left_ = 0;  // units given back for askers not queued yet, under mu_
};

Permit& Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    Permit gone(std::move(*this));
    of_ = std::move(o.of_);
  }
  return *this;
}

Permit::~Permit() {
  if (auto s = std::move(of_)) s->release();
}

namespace {

// Whether lexical normalising would leave the name as it is: no "." or ".."
// segment and no doubled slash.
bool already_normal(std::string_view file) {
  if (file.empty() || file.find("//") != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= file.size()) {
    const std::size_t slash = file.find('/', start);
    const std::string_view seg = file.substr(start, slash == std::string_view::npos ? file.npos : slash - start);
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// The tree path of one name, worked out.
std::string tree_path_of(std::string_view file) {
  std::string path =
      already_normal(file) ? std::string(file) : std::filesystem::path(file).lexically_normal().generic_string();
  if (const auto at = path.rfind("/src/"); at != std::string::npos) return path.substr(at + 1);
  if (const auto at = path.rfind("/tools/"); at != std::string::npos) return path.substr(at + 1);
  return path;
}
}  // namespace

std::string tree_path(std::string_view file) {
  // A unity batch names its sources through "../" ("build/src/a/unity/m/
  // ../../../../src/a/routes.cpp"), and every route's registration asks
  // while the router is built: a name whose part after its last "src"
  // folder is normal already has that part as its answer, and is not made
  // normal whole. Dot segments before that folder may remove folders before
  // it, never the folder itself nor what follows it.
  if (const auto at = file.rfind("/src/"); at != std::string_view::npos) {
    const std::string_view rest = file.substr(at + 5);
    if (!rest.empty() && rest.front() != '/' && already_normal(rest)) return "src/" + std::string(rest);
  }
  return tree_path_of(file);
}

Site Site::here(std::source_location at) {
  return Site{tree_path(at.file_name()), static_cast<std::uint32_t>(at.line())};
}

namespace {

// How many places have no permit free (most of the time none).
std::atomic<std::size_t> g_full_sites{0};

struct SiteEntry {
  std::shared_ptr<Semaphore> sem = std::make_shared<Semaphore>(kSitePermits, &g_full_sites);
  bool warned = false;
};

// Places by file and line, found by a view of the file's name (no copy of
// it under the lock).
struct SiteOrder {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::pair<std::string_view, std::uint32_t>(a.first, a.second) <
           std::pair<std::string_view, std::uint32_t>(b.first, b.second);
  }
};

struct Registry {
  std::mutex mu;
  std::map<std::pair<std::string, std::uint32_t>, SiteEntry, SiteOrder> sites;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives as long as the process
  return *r;
}

struct Pool {
  std::shared_ptr<Semaphore> sem = std::make_shared<Semaphore>(kPoolPermits);
  std::atomic<bool> saturated{false};
};

Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

void log_full(std::string message, json::Value detail) {
  logs::More more;
  more.detail = std::move(detail);
  logs::write_entry(logs::Level::Info, logs::kServiceSource, "pool", message, std::move(more));
}

std::string read_line_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

namespace {

// A site's semaphore as this thread last found it: the registry's lock is
// taken the first time a thread asks for a site, not on every admission.
struct SiteKeyHash {
  using is_transparent = void;
  std::size_t operator()(const std::pair<std::string_view, std::uint32_t>& k) const {
    return std::hash<std::string_view>()(k.first) * 31 + k.second;
  }
  std::size_t operator()(const std::pair<std::string, std::uint32_t>& k) const {
    return (*this)(std::pair<std::string_view, std::uint32_t>(k.first, k.second));
  }
};
struct SiteKeyEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::string_view(a.first) == std::string_view(b.first) && a.second == b.second;
  }
};

std::shared_ptr<Semaphore> site_semaphore(const Site& site) {
  thread_local std::unordered_map<std::pair<std::string, std::uint32_t>, std::shared_ptr<Semaphore>, SiteKeyHash,
                                  SiteKeyEqual>
      seen;
  const std::pair<std::string_view, std::uint32_t> key(site.file, site.line);
  if (auto it = seen.find(key); it != seen.end()) return it->second;
  std::shared_ptr<Semaphore> sem;
  {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    auto at = r.sites.find(key);
    if (at == r.sites.end()) at = r.sites.try_emplace({site.file, site.line}).first;
    sem = at->second.sem;
  }
  seen.emplace(std::pair<std::string, std::uint32_t>(site.file, site.line), sem);
  return sem;
}

}  // namespace

void run_pooled(const Site& site, std::function<void(Permits)> then) {
  std::shared_ptr<Semaphore> sem = site_semaphore(site);
  bool warn = false;
  // The first time the site runs full, under the registry's lock.
  if (sem->free_now() == 0) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    auto at = r.sites.find(std::pair<std::string_view, std::uint32_t>(site.file, site.line));
    if (at != r.sites.end() && !at->second.warned) warn = at->second.warned = true;
  }
  if (warn) {
    json::Object detail;
    detail.push_back("threads", snapshot_threads(8));
    log_full(std::to_string(kSitePermits) + " blocking jobs from " + site.text() +
                 " are still running: later ones wait, the rest of the pool is kept",
             json::Value(std::move(detail)));
  }
  sem->acquire([then = std::move(then)](Permit site_permit) mutable {
    auto& p = pool();
    std::size_t free = p.sem->free_now();
    if (free == p.sem->size()) {
      p.saturated.store(false);
    } else if (free == 0 && !p.saturated.exchange(true)) {
      json::Object detail;
      detail.push_back("threads", snapshot_threads(8));
      detail.push_back("fullSites", map_snapshot());
      log_full(std::to_string(kPoolPermits) +
                   " blocking jobs are running from all places together: later ones wait, the rest of the pool is kept",
               json::Value(std::move(detail)));
    }
    auto held = std::make_shared<Permit>(std::move(site_permit));
    p.sem->acquire([held, then = std::move(then)](Permit pool_permit) mutable {
      then(Permits{std::move(*held), std::move(pool_permit)});
    });
  });
}

json::Value map_snapshot() {
  json::Array out;
  // No place is full: the registry, which every admission locks, is not
  // walked.
  if (g_full_sites.load(std::memory_order_relaxed) == 0) return json::Value(std::move(out));
  auto& r = registry();
  std::lock_guard lk(r.mu);
  for (const auto& [key, e] : r.sites)
    if (e.sem->free_now() == 0) out.push_back(key.first + ":" + std::to_string(key.second));
  return json::Value(std::move(out));
}

json::Value summarise_threads(const std::vector<ThreadLook>& threads, std::size_t limit) {
  std::map<std::string, long long> groups;
  for (const auto& t : threads) {
    const std::string_view wchan = text::trim(t.wchan);
    const std::string_view state = wchan.empty() || wchan == "0" ? std::string_view("running") : wchan;
    ++groups[std::string(text::trim(t.comm)) + " " + std::string(state)];
  }
  // Larger groups first; equal ones in the keys' byte order, which the map
  // already holds and the stable sort keeps.
  std::vector<std::pair<long long, std::string>> rows;
  rows.reserve(groups.size());
  for (auto& [key, n] : groups) rows.emplace_back(n, key);
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  json::Array out;
  for (const auto& [n, key] : rows) {
    if (out.size() >= limit) break;
    out.push_back(std::to_string(n) + " " + key);
  }
  return json::Value(std::move(out));
}

json::Value snapshot_threads(std::size_t limit) {
  std::vector<ThreadLook> threads;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/task", ec);
  if (ec) return json::Value(json::Array{});
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& dir = it->path();
    threads.push_back(ThreadLook{read_line_of(dir / "comm"), read_line_of(dir / "wchan")});
  }
  return summarise_threads(threads, limit);
}

std::size_t site_in_use(const Site& site) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.sites.find(std::pair<std::string_view, std::uint32_t>(site.file, site.line));
  return it == r.sites.end() ? 0 : kSitePermits - it->second.sem->free_now();
}

std::size_t pool_in_use() { return kPoolPermits - pool().sem->free_now(); }

}  // namespace rez::runtime
