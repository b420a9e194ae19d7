#pragma once
// The pane's file links: POST /api/terminals/:id/resolve-paths, read-file and
// read-blob. The id is a PTY id (no target rule); the reads also take "_".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::terminals {

struct ResolveBody {
  std::vector<std::string> paths;
  static const json::Record<ResolveBody>& json_record();
};
struct ReadFileBody {
  std::string path;
  static const json::Record<ReadFileBody>& json_record();
};
struct ReadBlobBody {
  std::string path;
  std::optional<std::uint64_t> max;
  static const json::Record<ReadBlobBody>& json_record();
};

void file_link_routes(api::Routes& routes);

}  // namespace rez::terminals
