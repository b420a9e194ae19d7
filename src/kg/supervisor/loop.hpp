#pragma once
// The body of the "service-supervisor" loop.
#include <filesystem>

#include "service/loops/supervise.hpp"

namespace rez::supervisor {

// A pass every second over the projects folder's managed services, on the
// blocking pool, one at a time, once the knowledge graph's start-up
// decision is made; a person's Stop (the hold list) and Start of a service
// are applied before each pass. Ends with the service.
loops::Body run_loop(std::filesystem::path root);

}  // namespace rez::supervisor
