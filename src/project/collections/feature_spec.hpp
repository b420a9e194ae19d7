#pragma once
// The feature tree's declaration: the kinds and the ladders that say which
// kind sits under which, the statuses, sources and part groups, and the
// declaration of the "features" collection with its upgrade inside the
// resolved collection list. Light: the presets as the readers resolve them
// include it.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::project {
struct CollectionSpec;
}  // namespace rez::project

namespace rez::features {

inline constexpr std::string_view COLLECTION = "features";

// The eleven kinds in declaration order; the first seven are the places of
// the Navigation ladder.
inline constexpr std::array<std::string_view, 11> KINDS = {"application", "surface", "page",    "tab",
                                                           "section",     "block",   "element", "product",
                                                           "area",        "feature", "capability"};
inline constexpr std::array<std::string_view, 7> PLACE_KINDS = {"application", "surface", "page",   "tab",
                                                                "section",     "block",   "element"};
inline constexpr std::array<std::string_view, 4> FEATURE_LADDER = {"product", "area", "feature", "capability"};
inline constexpr std::array<std::string_view, 4> STATUSES = {"planned", "building", "done", "retired"};
inline constexpr std::array<std::string_view, 3> SOURCES = {"scan", "agent", "person"};
inline constexpr std::array<std::string_view, 4> PART_GROUPS = {"backend", "frontend", "data", "jobs"};

bool is_kind(std::string_view text);
bool is_place(std::string_view kind);
// The kinds a node of this kind may sit under, in ladder order; an unknown
// kind gets the list of "feature"; empty for application and product.
std::vector<std::string_view> allowed_parents(std::string_view kind);
// "an element", "a page", "a Page".
std::string with_article(std::string_view text);

// The declaration of the collection, in its key order.
json::Value spec_json();
project::CollectionSpec canonical_spec();

// The last step of resolving a project's collections: an existing "features"
// declaration gains the fields and enum values it lacks and a status field;
// a "coding" project without one gets the canonical declaration.
void ensure_preset_collection(std::vector<project::CollectionSpec>& specs, std::optional<std::string_view> type_id);

}  // namespace rez::features
