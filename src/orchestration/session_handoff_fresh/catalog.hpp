#pragma once
// The machine-wide hand-off catalog (<root>/.rez-catalog/handoffs.jsonl):
// one compact JSON object per line, only ever appended; and the table of
// the first prompt typed into each seat, so a later hand-off can repeat
// the original request.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::session_handoff_fresh {

std::filesystem::path catalog_path(const std::filesystem::path& root);
// One line, written with one append; a failure loses the line and nothing
// is reported.
void catalog_append(const std::filesystem::path& root, const json::Object& entry);
// The last n lines that parse, newest first; the file is read backwards in
// chunks, so a long catalog costs only its tail. Empty when missing or not
// a regular file.
std::vector<json::Value> catalog_recent(const std::filesystem::path& root, std::size_t n);

// The hand-off document of the newest hand-off into `seat` among the
// catalog's newest 200 lines: the entry's project is `project`, its
// `to.seat` is the seat, and its `from.session` is `session` (none given:
// the entry names no session). None when no entry matches or its
// `handoff` is not a text.
std::optional<std::string> handoff_doc_of_seat(const std::filesystem::path& root, std::string_view project,
                                               std::string_view seat, const std::optional<std::string>& session);

// {at, event: "first_prompt_failed", seat, session (or null), error}.
json::Object first_prompt_event(std::string_view seat, const std::optional<std::string>& session,
                                std::string_view error);

// At most 256 seats; a new seat past that empties the table first. The text
// is trimmed and cut at 6000 characters.
void remember_text(std::string_view seat, std::string_view text);
std::optional<std::string> recall_text(std::string_view seat);

}  // namespace rez::session_handoff_fresh
