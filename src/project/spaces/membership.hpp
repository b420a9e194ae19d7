#pragma once
// Which projects a space's entries reach: an entry reaches its own project
// and, unless it leaves them out, every project beneath it, less the whole
// subtree of each project it excludes.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "v2/project_records/records.hpp"

namespace rez::spaces_resolve {

struct MemberEntry {
  std::string project_id;
  bool include_descendants = true;
  std::vector<std::string> exclude;
  static const json::Record<MemberEntry>& json_record();
};

// The project's id, then its ancestors' ids, nearest first; `metas` is every
// project's document.
std::vector<std::string> chain_of(std::span<const project::Meta> metas, std::string_view project_id);
// Whether one of the entries reaches the project whose chain this is.
bool reaches(const std::vector<MemberEntry>& entries, std::span<const std::string> chain);

}  // namespace rez::spaces_resolve
