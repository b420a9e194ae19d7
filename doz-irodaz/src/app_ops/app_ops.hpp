#pragma once
// The application-graph routes of the service: the generations, their
// nodes, layers, features, flows, tour and map, and the edits.
#include <vector>

#include "server/server.hpp"

namespace rez::app_ops {

std::vector<zavava_server::Route> routes();

}  // namespace rez::app_ops
