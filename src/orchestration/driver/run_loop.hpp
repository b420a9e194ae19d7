#pragma once
// The driver's loop body: a coroutine, kept out of driver.hpp so its
// includers compile no Asio.
#include <boost/asio/awaitable.hpp>

#include "orchestration/driver/driver.hpp"
#include "service/loops/supervise.hpp"

namespace rez::driver {

// The body of the loop "task-loops".
loops::Body body(Shared st);

}  // namespace rez::driver
