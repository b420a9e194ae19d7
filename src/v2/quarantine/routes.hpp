#pragma once
// GET /api/projects/:id/quarantine[?validate=1]: the files of a split-layout
// project that could not be read as what they are, {files:[{path, kind,
// line, message, since}]}; with validate=1 every file with a reader is read
// first. A folder that is not a split-layout project has no such files.
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result/result.hpp"
#include "net/http/http.hpp"

namespace rez::state {
struct ControlPlaneState;
}
namespace rez::api {
class Routes;
}

namespace rez::quarantine {

http::Response list_route(const std::filesystem::path& root, std::string_view id, std::string_view query);
void router(api::Routes& routes);

}  // namespace rez::quarantine
