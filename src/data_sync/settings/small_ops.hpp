#pragma once
// Small operations other parts of the service call: the next number of a
// bundle chain, the finished-loop checks of the automation engine's loop
// action, and the label the task loop puts in front of a note.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json/value.hpp"

namespace rez::data_sync::bundles {
// The number after the last bundle of the chain's folder, 1 for an empty or
// unreadable folder; none without a folder (the writer picks its own).
std::optional<std::uint64_t> next_seq(const std::optional<std::filesystem::path>& chain_folder);
}  // namespace rez::data_sync::bundles

namespace rez::loop_action {
// The loop itself when its "status" is exactly "done"; else none.
std::optional<json::Value> done_only(const std::optional<json::Value>& loop);
// For a finished loop, the id of the template's first stage ("stages"[0]
// "id"); none for an unfinished loop or a template without stages.
std::optional<std::string> first_stage_when_done(const std::optional<json::Value>& loop, const json::Value& loop_template);
}  // namespace rez::loop_action

namespace rez::task_loop {
// "{prefix}: {text}"; the text alone without a prefix; none without a text.
std::optional<std::string> prefixed_text(const std::optional<std::string>& text, const std::optional<std::string>& prefix);
}  // namespace rez::task_loop
