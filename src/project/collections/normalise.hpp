#pragma once
// What readers of a project's collections pass each declaration through,
// and the record count a preset consults before it drops a collection.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::project {
struct CollectionSpec;
}

namespace rez::collections {

// Brings a declaration into its normal form: the preset approvals are no
// longer human-only on the status field. Never fails.
void normalise_spec(project::CollectionSpec& spec);

// The number of records the project holds in the collection. Declared
// collections have no record store yet, so every count is 0 until they do.
Result<std::uint64_t> record_count(const std::filesystem::path& root, std::string_view project_id,
                                   std::string_view collection_id);

}  // namespace rez::collections
