#pragma once
// A project's database rows turned into the typed content the split layout
// is written from: strict with documents (a part that does not read as its
// type ends the conversion, naming the part), lenient with single items (a
// changelog row, artifact or asset a folder cannot hold is left out and named
// in a note).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "upgrade/from_pg/snapshot.hpp"
#include "upgrade/upgrade/write.hpp"

namespace rez::from_pg {

Result<upgrade::ProjectContent, std::string> content_from_rows(const ProjectRows& rows);

// The changelog as the split layout's records: per entry, in order, its
// ts, tool, actor and args (null when absent) and as id its position plus
// `start`, eight digits at least, each value in record form.
std::vector<json::Value> changelog_records(const std::vector<json::Value>& entries, std::uint64_t start);

}  // namespace rez::from_pg
