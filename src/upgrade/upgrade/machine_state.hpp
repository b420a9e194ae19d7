#pragma once
// What of a project's run state belongs to this machine and not to the
// project's shared history: the last upload and whether its commands are
// trusted here. Kept in the project's .local/machine.json (out of the
// project's repository), which does not exist while neither is set.
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::machine_state {

struct MachineState {
  std::optional<json::Value> last_upload;
  bool trust_commands = false;
  bool empty() const { return !last_upload && !trust_commands; }
  // trustCommands only when true, lastUpload only when present.
  json::Object to_object() const;
};

// The machine keys of a state document (an object; anything else has none).
MachineState from_state(const json::Value& state);
// <root>/<id>/.local/machine.json; a missing or unreadable file is the empty state.
MachineState load(const std::filesystem::path& root, std::string_view id);
// Writes the state when it differs from the stored one (an empty state
// removes the file). "write {path}: {error}", "remove {path}: {error}".
Result<void, std::string> save(const std::filesystem::path& root, std::string_view id, const MachineState& s);

}  // namespace rez::machine_state
