#pragma once
// The query of GET /api/doc-format, the format the system's documents are
// written in and the level it comes from.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::doc_format {

// The project whose setting counts, and the agent role whose setting counts
// above every other level.
struct DocFormatQuery {
  std::optional<std::string> projectId;
  std::optional<std::string> roleId;
  static constexpr bool kQuery = true;
  static const json::Record<DocFormatQuery>& json_record();
};

}  // namespace rez::doc_format
