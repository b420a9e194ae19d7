#pragma once
// A session's loaded set beside the catalogue: the catalogue item each
// reported entry stands for, the view of one session with its token
// estimate, and the recent sessions whose report lists an item.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seats/catalog_item/item.hpp"
#include "seats/loaded/loaded.hpp"

namespace rez::loaded {

// The general rule for the kinds other than "mcp" and "memory".
const catalog::CatalogItem* match_item(const std::vector<catalog::CatalogItem>& items, std::string_view kind,
                                       const Entry& entry);
json::Value view(const Report& report, const std::vector<catalog::CatalogItem>& items);
// Session ids, newest first, among the newest 50 reports of the folder the
// catalogue remembers; none before it has resolved a scope.
std::vector<std::string> loaded_in(const catalog::CatalogItem& item);

}  // namespace rez::loaded
