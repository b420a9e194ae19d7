#pragma once
// The light tier's model added to a side call's arguments.
#include <string>
#include <vector>

namespace rez::config {
struct WorkspaceStore;
}

namespace rez::sidecall {

// The list unchanged when it already names "--model"; else with "--model"
// and the light tier's model id (of the workspace document, the built-in
// tiers when it cannot be read) when that is a well-formed Claude model.
std::vector<std::string> add_light_model(config::WorkspaceStore& store, std::vector<std::string> args);

}  // namespace rez::sidecall
