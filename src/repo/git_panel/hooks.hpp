#pragma once
// What a project's Git tab takes from the floors above it, filled by
// app/control_plane: the project's changelog, the agent a request acts for
// and the trailer that marks that agent's commits.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "net/http/http.hpp"

namespace rez::git_panel {

struct Hooks {
  // One changelog entry of the project (changelog::append); unset: none is
  // written.
  Status (*append_changelog)(const std::filesystem::path& root, std::string_view id, std::string_view tool,
                             const json::Value& args) = nullptr;
  // The agent the request acts for: its grant's, else a usable agent name
  // in x-rez-agent; unset: none.
  std::optional<std::string> (*acting_agent)(const http::Headers& headers) = nullptr;
  // The message with the agent's REZ-Agent trailer (once); unset: as given.
  std::string (*with_agent_trailer)(std::string_view message, std::string_view agent) = nullptr;
};
void set_hooks(const Hooks& hooks);
const Hooks& hooks();

}  // namespace rez::git_panel
