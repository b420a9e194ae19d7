/*
 * Raises a process-wide stop flag and returns a report whose counts are all zero.
 */
#include "agents/session_keeper/keeper.hpp"

namespace rez::session_keeper {
std::atomic<bool> STOPPING{false};
Report final_write(const state::ControlPlaneState&, const std::filesystem::path&) {
  STOPPING.exchange(true, std::memory_order_seq_cst);
  return {};
}
}  // namespace rez::session_keeper
