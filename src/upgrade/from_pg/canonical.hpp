#pragma once
// The move out of the database compares and fingerprints JSON values that two
// sources wrote differently. These are the small pure rules that make those
// comparisons stable: the canonical text and hash of a value, the path of the
// first difference between two values, excerpts, item keys, and the time
// fill-in of a copied changelog entry.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::from_pg {

// Members sorted by key in byte order at every depth, arrays kept in order,
// written compact (floats in the JSON writer's one shortest form). This text
// feeds fingerprints that are kept in marker files: never change its form.
std::string canonical_text(const json::Value& v);
// The store's content hash of the canonical text: 64 lowercase hex digits.
std::string value_hash(const json::Value& v);
// Gives a changelog entry its time when it has no usable `ts` of its own.
void fill_entry_time(json::Value& entry, std::string_view time);

// The first place where two values differ (database side first), as a JSON
// pointer ("/" for the top; "~" and "/" inside keys escaped as ~0 and ~1)
// and, for arrays of different length, the " (length a against b)" suffix.
struct DifferenceAt {
  std::string pointer;
  std::string suffix;
  std::string text() const { return pointer + suffix; }
};
std::optional<DifferenceAt> first_difference_at(const json::Value& postgres, const json::Value& files);
// The same as one text, or none when the values are equal.
std::optional<std::string> first_difference(const json::Value& postgres, const json::Value& files);
// The value a JSON pointer names, or none.
const json::Value* at_pointer(const json::Value& v, std::string_view pointer);

// The canonical text, cut to 160 characters followed by "…" when longer.
std::string value_excerpt(const json::Value& v);
// The member "id" when it is a text, else the empty text.
std::string item_id(const json::Value& v);
// from ">" to "@" toProject, each the member's text or empty.
std::string dependency_key(const json::Value& edge);
// The value with its `id` set to "document" when it is an object.
json::Value with_document_id(json::Value v);
// The items of the array under key of an object value; empty otherwise.
std::vector<json::Value> array_at(const json::Value& v, std::string_view key);

}  // namespace rez::from_pg
