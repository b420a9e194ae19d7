#pragma once
// Declarations of record collections: the checks every list of declarations
// passes before it is stored, the id rule, the built-in collections written
// out as declarations, and the contract of the built-in collections served
// to agents.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::project {
struct CollectionSpec;
}

namespace rez::collections {

// ^[a-z][a-z0-9_]{1,31}$
bool is_valid_collection_id(std::string_view id);
// (charter, approved), (design, approved), (adr, accepted), (changes, approved).
bool is_preset_approval(std::string_view collection, std::string_view value);
// The sentence of the first rule the list breaks; none when every
// declaration passes. The list is not changed.
std::optional<std::string> validate_specs(const std::vector<project::CollectionSpec>& specs);
// Takes the preset approvals off the status field's humanOnly values (and
// the humanUnlessSet that no gate is left for); true when anything changed.
bool strip_preset_approvals(project::CollectionSpec& spec);

// The six built-in collections as declarations, in their order.
std::vector<project::CollectionSpec> builtin_specs();
// The contract of the six built-in collections: a new JSON array.
json::Value contract_catalogue();

}  // namespace rez::collections
