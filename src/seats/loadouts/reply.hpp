#pragma once
// The `loadout` member of a seat start's answer: what the loadout gave the
// seat, by name only. Settings and environment values never appear in it.
#include <string>

#include "seats/loadouts/apply.hpp"
#include "base/json/value.hpp"

namespace rez::loadouts {

// Null without a loadout id; else {id, agent, args, settings (names), env
// (names), pluginDir (or null), skills, agents, honoured, unsupported,
// warnings}, in that order.
json::Value reply_json(const LaunchPlan& plan, const std::string& agent);

}  // namespace rez::loadouts
