#pragma once
// Each area's rule of which failure text answers which status: one small
// table per area, beside the adapter (the first rule that matches wins; a
// text no rule matches takes the fallback the caller names). An area that
// needs a rule of its own adds a table here rather than a function.
#include "control/errors/errors.hpp"

namespace rez::api::rules {

using Test = StatusRule::Test;

// Something of that name is there already: 409; else the default rule.
inline constexpr StatusRule kAlreadyExists[] = {{"already exists", 409}, {"no such", 404}, {"No such file", 404}};

// The seat and pane layer's failures begin with a code; else 400.
inline constexpr StatusRule kAgentCodes[] = {
    {"agent_not_found", 404, Test::BeginsWith}, {"pane_not_found", 404, Test::BeginsWith},
    {"agent_blocked", 409, Test::BeginsWith},   {"terminal_busy", 409, Test::BeginsWith},
    {"agent_not_ready", 409, Test::BeginsWith}, {"timeout", 504, Test::BeginsWith},
    {"agent_prompt_", 504, Test::BeginsWith},
};

// The browser bridge: 503 while no window has registered, 413 for a capture
// that is too large; else the default rule.
inline constexpr StatusRule kBrowser[] = {
    {"the browser subsystem is not ready \u2014 no app handle has been registered yet", 503},
    {"the capture is too large", 413},
    {"no such", 404},
    {"No such file", 404},
};

}  // namespace rez::api::rules
