#pragma once
// The contract as GET /api/mdx/components lists it.
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::mdx_check {

// {components, tags, imports, limits, traps} from the contract text: the
// components whose name contains `name` (any case; every one when it is
// empty), each whole, or with `brief` as {name, group, kind, children,
// host, short, props (its signature)}.
Result<json::Value> components_listing(std::string_view contract_text, std::string_view name, bool brief);

}  // namespace rez::mdx_check
