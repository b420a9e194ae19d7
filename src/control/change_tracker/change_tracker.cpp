/*
 * Keeps a flag and a counter in process-wide atomics, so threads share them without a lock.
 */
#include "control/change_tracker/change_tracker.hpp"

#include <atomic>

namespace rez::change_tracker {
namespace {
std::atomic<bool> g_pool{false};
std::atomic<std::uint64_t> g_store_generation{0};
}  // namespace

void set_database_pool_configured(bool on) { g_pool = on; }
bool database_pool_configured() { return g_pool; }

std::uint64_t store_generation() { return g_store_generation.load(std::memory_order_acquire); }
// fetch_add returns the count before the addition, hence the + 1.
std::uint64_t advance_store_generation() { return g_store_generation.fetch_add(1, std::memory_order_acq_rel) + 1; }

}  // namespace rez::change_tracker
