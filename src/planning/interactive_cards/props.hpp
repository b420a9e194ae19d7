#pragma once
// What a card may hold and what answers it takes: the props of each of the
// ten kinds checked and rewritten into their normalised form, the person's
// answer checked against the card, the options of a question read from a
// loose list, and the one-line summary of an answer. Pure functions: no
// I/O, no clock, no shared state. Each stops at the first problem with one
// sentence that names the field by its path.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "planning/questions/list.hpp"

namespace rez::interactive_cards {

inline constexpr std::array<std::string_view, 10> KINDS = {"choice", "confirm", "form",  "steps", "table",
                                                           "markdown", "code",  "diff", "files", "image"};

template <class T>
using Checked = Result<T>;

// "a, b, c" of the ten kinds.
std::string kinds_list();
bool is_kind(std::string_view kind);
// choice, confirm and form ask something and are mirrored to the Inbox.
bool asks(std::string_view kind);

// The normalised props of a card of this kind, or the sentence.
Checked<json::Value> check_props(std::string_view kind, const json::Value& props);

// A text read from a JSON value at `path`: none when optional and missing,
// null or blank; trimmed at both ends, or only at the end with end_only.
Checked<std::optional<std::string>> text_value(const json::Value* value, std::string_view path, std::size_t max,
                                               bool required, bool end_only = false);
// The title of a show or update: trimmed, at most 200 characters, none when blank.
Checked<std::optional<std::string>> title_value(const json::Value& value);

// The person's answer checked against the card's kind and props: the
// normalised answer, or the sentence.
Checked<json::Value> check_response(std::string_view kind, const json::Value& props, const json::Value& response);

// The options of a question from a list of texts and {id?, label, detail?, preview?}.
Checked<std::vector<questions::QOption>> parse_options(const json::Array& items);

// The answer in one line, as the card views and the answer notice show it.
std::string answer_summary(std::string_view kind, const json::Value& props, const json::Value& value);

}  // namespace rez::interactive_cards
