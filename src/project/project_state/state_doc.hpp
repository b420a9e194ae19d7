#pragma once
// A project's state document (state.json in the project folder): the run
// state of its process (current step, checks, verdicts, feedback, the last
// verification results, ...). Kept as a JSON object whose sections the
// areas that own them read.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::project_state {

// The state document of a project; a missing document reads as an empty
// object. Fails for a project id that is not a slug (it would name a path
// outside the projects root) and for a document that is not a JSON object.
Result<json::Object, std::string> load(const state::ControlPlaneState& st, std::string_view project_id);
// The same over a projects root.
Result<json::Object, std::string> load_at(const std::filesystem::path& root, std::string_view project_id);

// Writes the state document of a project whole (pretty JSON, a final line
// feed): "write {path}: {error}".
Status save_at(const std::filesystem::path& root, std::string_view project_id, const json::Object& doc);

// Forgets what the state remembers of blocks that are gone: every `checks`
// entry keyed by one of the ids or by one followed by ':' and more, and every
// `verdicts` entry keyed by one of them. Under the project's "state" write
// lock (refused, changing nothing, when it cannot be had); the document is
// written whole, and only when something went.
Status forget_blocks(const std::filesystem::path& root, std::string_view project_id,
                     std::span<const std::string> block_ids);

}  // namespace rez::project_state
