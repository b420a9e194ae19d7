#pragma once
// The process-wide hold list: services a person stopped on purpose, which
// nothing starts again on its own while they stand on it (the graph
// service's control route holds "zavava").
#include <string_view>

namespace rez::pool_watch {

bool is_held(std::string_view service);
void hold(std::string_view service);
void release(std::string_view service);

}  // namespace rez::pool_watch
