#pragma once
// The query record of GET /api/projects/:id/search, the project's search
// across its corpora: `q` the words (empty when absent: the index figures
// alone), a comma-separated subset of corpora, the most hits, the engine
// ("legacy" exactly selects the older search) and a lens.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::project_search {

struct ProjectSearchQuery {
  std::string q;
  std::optional<std::string> sources;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> engine;
  std::optional<std::string> lens;
  static constexpr bool kQuery = true;
  static const json::Record<ProjectSearchQuery>& json_record();
};

}  // namespace rez::project_search
