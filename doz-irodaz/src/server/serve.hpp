#pragma once
// Serving the route table on the bound listener until Ctrl-C, SIGTERM or
// /v1/shutdown, then the drain and the clean-up of the service folder.
#include <functional>
#include <memory>
#include <vector>

#include "server/server.hpp"
#include "server/service_files.hpp"

namespace rez::zavava_server {

// Limits a client can hold the service by.
inline constexpr std::chrono::seconds kHeadProgress{30};
inline constexpr std::chrono::seconds kBodyProgress{30};
inline constexpr std::chrono::seconds kIdle{60};
inline constexpr std::chrono::seconds kDrain{10};
inline constexpr std::size_t kMaxConnections = 512;
inline constexpr std::chrono::seconds kReplayEvery{2};

// Serves; the exit status (0 after a clean stop, 1 on an error). tick runs
// on the blocking pool at start and every 2 s while serving.
int run(BoundListener& bound, const std::shared_ptr<ZavavaState>& state, std::vector<Route> table,
        std::function<void()> tick);

}  // namespace rez::zavava_server
