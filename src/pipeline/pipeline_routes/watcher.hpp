#pragma once
// The loop "pipeline-watcher": every project read back from the machine's
// Git server at once and then every 20 s (after the previous pass ended),
// each error of a project's read-back logged; nothing while the machine has
// no Git server. Brings in Asio: include only where loops are started.
#include <filesystem>

#include "service/loops/supervise.hpp"

namespace rez::pipeline_routes {

loops::Body watcher_loop(std::filesystem::path root);

}  // namespace rez::pipeline_routes
