#pragma once
// The work-pool watch: a thread that keeps measuring how long a small job
// waits before the runtime's I/O threads, and before its blocking pool,
// get to it.
#include "base/json/value.hpp"

namespace rez::pool_watch {

// Starts the "pool-watch" thread once per process; later calls do nothing.
void start();

// {"asyncLagMs", "blockingLagMs", "asyncStalled", "blockingStalled", "places"}:
// the last lags measured (null before the first), and whether a probe has
// been waiting for more than two seconds.
json::Value health_snapshot();

}  // namespace rez::pool_watch
