#pragma once
// The catalogue's answers: the filtered listing with its totals by kind,
// source and agent, and the query switch reader.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seats/catalog/filter.hpp"
#include "seats/catalog/scan.hpp"

namespace rez::catalog {

inline constexpr std::string_view kEstimate =
    "tokens are characters / 4 of what the CLI puts in context at start (a name and description, a whole memory "
    "file, an MCP tool's name while its schema is deferred); null where disk cannot tell";

bool item_matches(const Filter& f, const CatalogItem& item);
json::Value totals(const std::vector<const CatalogItem*>& items);
json::Value answer(const Catalogue& c, const Filter& f);

}  // namespace rez::catalog
