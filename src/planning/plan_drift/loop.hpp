#pragma once
// The loop "plan-drift": at start refreshes the notices of every plan, then
// follows the change bus and refreshes a plan shortly after changes that
// matter to it have settled. Brings in Asio: include only where loops are
// started.
#include <filesystem>

#include "service/loops/supervise.hpp"

namespace rez::plan_drift {

loops::Body drift_loop(std::filesystem::path root);

}  // namespace rez::plan_drift
