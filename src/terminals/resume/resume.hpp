#pragma once
// Coming back into an agent program's conversation from a terminal: the
// agent a terminal profile starts, whether that agent resumes (or forks) a
// conversation by its id, and who may ask for either.
#include <optional>
#include <string>
#include <string_view>

namespace rez::resume {

// The id of the agent program the profile starts ("claude", "codex",
// "antigravity", …) when that agent is in the agent program table; none for
// a shell or any profile that starts no catalogued agent.
std::optional<std::string> agent_for_profile(std::string_view profile);

// Nothing when the agent comes back into a conversation by its id (claude,
// codex; antigravity only without a fork), else the sentence why it cannot.
std::optional<std::string> check_support(std::string_view agent, bool fork);

// Nothing when the caller (its actor name: "ui" for the person's window,
// "agent:<name>" for a seat) may resume or fork with that agent, else the
// refusal: an Antigravity terminal is only the person's own press, and an
// agent never forks a conversation into a terminal with the owner's rights.
std::optional<std::string> check_caller(std::string_view actor, bool fork, std::string_view agent);

}  // namespace rez::resume
