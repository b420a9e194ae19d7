#pragma once
// Which terminal variant an agent may be started in, as the person allows
// it in the workspace document's agent settings.
#include <map>
#include <string>
#include <string_view>

namespace rez::agent_launch {

// When `variant` is one of an agent's terminal profiles and the mode the
// person allows that agent (its `per_agent` entry, else `permission`; ask <
// auto < skip, any other word counting as ask) is below the variant's, the
// agent's profile that starts in the allowed mode; otherwise `variant`.
std::string allowed_variant(std::string_view variant, std::string_view permission,
                            const std::map<std::string, std::string>& per_agent);

}  // namespace rez::agent_launch
