#pragma once
// The "terminal-events" loop: twice a second one look at every live
// terminal (idle, active, output patterns), on the blocking pool, one pass
// at a time. Brings in Asio: only the service's start-up includes it.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>

#include "service/loops/supervise.hpp"

namespace rez::terminal_events {

inline constexpr std::int64_t kTickMs = 500;

// Passes fall due every 500 ms from the start (the first at once); a pass
// that ran past the next ones is followed by those it missed, back to back,
// until the schedule is caught up. Each pass is `pass(now in Unix ms)` as
// one job on the blocking pool; its failure ends that pass only. Returns
// once `stopped` answers true before a pass.
boost::asio::awaitable<void> run_tick_loop(std::function<void(std::int64_t now_ms)> pass, loops::Timing timing,
                                           std::function<bool()> stopped);
// The loop's body as the service runs it: pty::sample_all until the
// process's stop signal.
loops::Body tick_loop_body();
// Passes that ended in an exception since the process started.
std::uint64_t failed_passes();

}  // namespace rez::terminal_events
