#include "control/change_tracker/change_tracker.hpp"

#include <atomic>
#include <chrono>
#include <random>

namespace rez::change_tracker {
namespace {
std::atomic<bool> g_pool{false};
std::atomic<std::uint64_t> g_store_generation{0};
}

Tracker::Tracker(std::string identity) : identity_(std::move(identity)) {}

void Tracker::bump(std::string_view name) {
  std::lock_guard lk(mu_);
  ++counts_[std::string(name)];
}

std::uint64_t Tracker::stamp_sum(std::span<const std::string_view> names) const {
  std::lock_guard lk(mu_);
  auto count = [&](std::string_view n) -> std::uint64_t {
    auto it = counts_.find(std::string(n));
    return it == counts_.end() ? 0 : it->second;
  };
  std::uint64_t sum = count("");
  for (auto n : names) sum += count(n);
  return sum;
}

Tracker& global() {
  static Tracker* t = [] {
    std::random_device rd;
    auto id = std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "-" +
              std::to_string(rd());
    return new Tracker(id);
  }();
  return *t;
}

void set_database_pool_configured(bool on) { g_pool = on; }
bool database_pool_configured() { return g_pool; }

std::uint64_t store_generation() { return g_store_generation.load(std::memory_order_acquire); }
std::uint64_t advance_store_generation() { return g_store_generation.fetch_add(1, std::memory_order_acq_rel) + 1; }

std::uint64_t project_stamp(const std::filesystem::path& dir) {
  if (database_pool_configured()) return 0;
  // FNV-1a over the names, sizes and write times of the project's own files.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xff;
      h *= 1099511628211ull;
    }
  };
  for (const char* name : {"rez.json", "project.json", "state.json", "tasks.json"}) {
    std::error_code ec;
    auto p = dir / name;
    auto t = std::filesystem::last_write_time(p, ec);
    if (ec) {
      mix(0);
      continue;
    }
    mix(static_cast<std::uint64_t>(t.time_since_epoch().count()));
    mix(std::filesystem::file_size(p, ec));
  }
  return h;
}

}  // namespace rez::change_tracker
