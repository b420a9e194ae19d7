#pragma once
// The routes of the saved SSH connections.
#include <string>
#include <string_view>

namespace rez::api {
class Routes;
}

namespace rez::ssh_routes {

void router(api::Routes& routes);

// The Content-Disposition of a download, named by the last piece of the
// path as typed: control characters, quotes and backslashes dropped; a name
// beyond ASCII as filename* (UTF-8) beside an ASCII fallback.
std::string attachment_header(std::string_view typed_path);

}  // namespace rez::ssh_routes
