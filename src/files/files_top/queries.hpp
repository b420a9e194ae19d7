#pragma once
// The query of the routes that read one file by its path: GET /api/fs/file,
// /api/fs/stat and /api/fs/blob under the Files root, and (beside this
// module) GET /api/projects/:id/repo/blob in a project's working tree.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::files_top {

// `path` relative to the route's root; on the blob routes `max` is a lower
// byte ceiling than the route's own (a larger file is answered truncated,
// with no bytes).
struct BlobQuery {
  std::string path;
  std::optional<std::uint64_t> max;
  static constexpr bool kQuery = true;
  static const json::Record<BlobQuery>& json_record();
};

}  // namespace rez::files_top
