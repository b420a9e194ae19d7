#pragma once
// Listing and searching the feature catalogue: the words of a search, the
// word test, the release and area rows, and the whole answer of
// GET /api/release-notes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "control/release_notes/catalogue.hpp"
#include "control/release_notes/queries.hpp"

namespace rez::release_notes {

// A lower-cased word reduced to its singular: "templates" → "template",
// "flies" → "fly", "boxes" → "box"; "bus" and "class" stay.
std::string singular(std::string_view word);
// The words of a search: split on white space, stripped of what is not a
// letter or digit at both ends, lower-cased, stop words dropped, each made
// singular; order and duplicates kept.
std::vector<std::string> search_words(std::string_view search);
// Whether `word` occurs in the lower-cased `text` at the start of a word;
// a word of at most three characters must end a word there too.
bool word_matches(std::string_view word, std::string_view text);

// One row per release in catalogue order: version, date, state, count (the
// features of exactly that version). A release "preparing" whose version is
// the running one shows "current".
json::Array release_rows(const Catalogue& c, std::string_view running_version);
// One row per area, in the order of first appearance, with its count.
json::Array area_rows(const Catalogue& c);

// The answer of the route, keys in order: nextVersion, releases, areas,
// catalogueSize, total, features, near, note.
json::Value answer(const Catalogue& c, const ReleaseNotesQuery& q, std::string_view running_version);

// Whether a task goes into the notes of a release made after `since`: its
// updatedAt, else its createdAt, sorts after `since` byte by byte; with no
// time every task does.
bool changed_since(std::string_view created_at, const std::optional<std::string>& updated_at,
                   const std::optional<std::string>& since);

}  // namespace rez::release_notes
