#pragma once
// The body of the loop "seat-supervisor" (a coroutine; kept out of
// seat_restart.hpp so its includers compile no Asio).
#include "orchestration/seat_restart/seat_restart.hpp"
#include "service/loops/supervise.hpp"

namespace rez::seat_restart {

loops::Body body(Shared st);

}  // namespace rez::seat_restart
