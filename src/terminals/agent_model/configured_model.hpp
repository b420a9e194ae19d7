#pragma once
// The model the person set for an agent in the workspace document's agent
// settings (terminal.agents.models).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rez::agent_cli {

// The agent's stored model under the projects root, when the document reads
// and the model passes check_model; none otherwise.
std::optional<std::string> configured_model(const std::filesystem::path& projects_root, std::string_view agent_id);

}  // namespace rez::agent_cli
