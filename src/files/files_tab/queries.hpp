#pragma once
// The query of POST /api/projects/:id/files, an upload into the project's
// asset library: the request body carries the file's bytes, the query string
// its description.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::files_tab {

// The file's name (an existing name is replaced in place), the asset-library
// folder to put it in, and a note kept with it.
struct UploadQuery {
  std::string name;
  std::optional<std::string> folderId;
  std::optional<std::string> note;
  static constexpr bool kQuery = true;
  static const json::Record<UploadQuery>& json_record();
};

}  // namespace rez::files_tab
