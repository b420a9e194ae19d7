#pragma once
// The hook route's stall-watch step: a seat's payload goes to the stall
// watch while the guard "stall-watch" is on for the seat's project.
#include <filesystem>
#include <string_view>

#include <optional>

#include "orchestration/loopguard/observe.hpp"
#include "base/json/value.hpp"

namespace rez::hooks {
// `event`: the loop guard's reading of the payload, when it gave one.
void stall_watch_step(const std::filesystem::path& root, std::string_view seat, const json::Value& payload,
                      const std::optional<loopguard::HookObservation>& event);
}  // namespace rez::hooks
