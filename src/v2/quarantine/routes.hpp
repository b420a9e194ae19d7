#pragma once
// GET /api/projects/:id/quarantine[?validate=1]: the files of a split-layout
// project that could not be read as what they are, {files:[{path, kind,
// line, message, since}]}; with validate=1 (or true) every file with a
// reader is read first. A folder that is not a split-layout project has no
// such files.
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result/result.hpp"
#include "net/http/http.hpp"
#include "v2/quarantine/queries.hpp"

namespace rez::state {
struct ControlPlaneState;
}
namespace rez::api {
class Routes;
}

namespace rez::quarantine {

http::Response list_route(const std::filesystem::path& root, std::string_view id, const QuarantineQuery& q);
void router(api::Routes& routes);

}  // namespace rez::quarantine
