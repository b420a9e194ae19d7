#pragma once
// The "ssh-live" loop: at its start the saved connections with an automatic
// forward are brought up; then on a 15 s beat sessions unused for 600 s are
// closed, the others kept alive, and monitored connections are checked when
// due. Brings in Asio:
// only the service's start-up includes it.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>

#include "service/loops/supervise.hpp"
#include "ssh/live/live.hpp"

namespace rez::ssh_live {

inline constexpr std::int64_t kBeatMs = 15000;
inline constexpr std::int64_t kIdleSecs = 600;

// Whether a monitored connection's check is due at now_ms: monitor on, and
// never checked, or checked at least monitorSecs ago (30 at the least, 300
// when unset; a clock that went back counts as no time passed).
bool check_due(const ssh_store::Connection& c, std::int64_t now_ms);

// One beat: idle sessions closed, the others kept alive, old tickets and askpass nonces dropped,
// due checks run one after another; how many checks ran.
std::size_t beat(Live& live, ssh_manager::Manager& m, std::int64_t now_ms);

// The loop's body as the service runs it: until the process's stop, when
// every live connection is ended.
loops::Body loop_body();

}  // namespace rez::ssh_live
