#pragma once
// Declarations of record collections: the checks every list of declarations
// passes before it is stored, the id rule, the built-in collections written
// out as declarations, and the contract of the built-in collections served
// to agents.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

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

// Whether a change of a project's declarations (`before` to `after`) lowers
// a human-only gate: drops a collection with human-only values, removes
// such a field, makes one of its human-only values settable by anyone,
// opens it by a field it did not have or re-points that field, or re-points
// the status field of a collection that holds records (`count` is asked only
// then; its failure is returned). The sentence of the first such change in
// the order of `before`, or none.
using RecordCounter = std::function<Result<std::uint64_t>(std::string_view collection)>;
Result<std::optional<std::string>> gate_lowering_refusal(const std::vector<project::CollectionSpec>& before,
                                                         const std::vector<project::CollectionSpec>& after,
                                                         const RecordCounter& count);

// The six built-in collections as declarations, in their order.
std::vector<project::CollectionSpec> builtin_specs();
// The contract of the six built-in collections: a new JSON array.
json::Value contract_catalogue();

}  // namespace rez::collections
