#pragma once
// The session keeper: the stopping flag and the final write of the session
// journal when the service stops. With no terminal panes yet there is
// nothing to write; the flag and the report keep the form the stop relies
// on.
#include <atomic>
#include <cstdint>
#include <filesystem>

#include "control/state/state.hpp"

namespace rez::session_keeper {
// Set when an orderly stop begins; never cleared.
extern std::atomic<bool> STOPPING;
struct Report {
  std::uint64_t files = 0, panes = 0, histories = 0, bytes = 0, ms = 0;
};
// Sets STOPPING; with no terminal panes there is nothing to write.
Report final_write(const state::ControlPlaneState& st, const std::filesystem::path& sessions);
}  // namespace rez::session_keeper
