#pragma once
// What every workspace operation shares: the failure record and the text
// that carries it through the locked edit, the change counter, the ids of
// workspaces, types and templates, and the rules of names, icons,
// descriptions, project references and entries. The person reads
// "workspace" in every message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"

namespace rez::spaces {

struct SpacesError {
  std::uint16_t status = 400;
  std::string message;
  std::optional<json::Value> extra;
};
inline SpacesError refuse(std::uint16_t status, std::string message) { return SpacesError{status, std::move(message), {}}; }

// The text form: 0x01 "spaces" 0x01 then {"status","message","extra"}.
std::string error_text(const SpacesError& e);
// A marked text back to its error; any other text is 500 with the text.
SpacesError parse_error_text(std::string_view text);
// The status (100..999, else 400) and the body text: the message, or the
// extra object with "error" set to the message.
std::pair<std::uint16_t, std::string> error_response(const SpacesError& e);

// The change counter: seeded with the clock (ms) on first use, one more per
// successful change.
std::uint64_t revision();
// Adds one and publishes "spaces" on the change bus.
void bump_revision();

// prefix + 8 characters of 0-9a-z drawn with this thread's generator.
std::string new_id(std::string_view prefix);
inline constexpr const char* kDefaultIcon = "layers";

// The trimmed name, or the message. noun: "workspace", "type", "template".
struct Checked {
  std::optional<std::string> value;
  std::string message;
};
Checked check_name(std::string_view noun, std::string_view text);
std::optional<std::string> check_icon(std::string_view icon);
std::optional<std::string> check_description(std::string_view text);
std::optional<std::string> check_project_ref(std::string_view id);

struct SpaceMember;
std::optional<std::string> check_member_entry(const SpaceMember& entry);
std::string shorten_for_message(std::string_view text);

// Characters (Unicode scalar values) of UTF-8 text.
std::size_t char_count(std::string_view text);
// Whether any character is below 32 or from 127 to 159.
bool has_control(std::string_view text);

}  // namespace rez::spaces
