#pragma once
// A project's database rows turned into the typed content the split layout
// is written from: strict with documents (a part that does not read as its
// type ends the conversion, naming the part), lenient with single items (a
// changelog row, artifact or asset a folder cannot hold is left out and named
// in a note).
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/from_pg/snapshot.hpp"
#include "v2/upgrade/write.hpp"

namespace rez::from_pg {

Result<upgrade::ProjectContent, std::string> content_from_rows(const ProjectRows& rows);

}  // namespace rez::from_pg
