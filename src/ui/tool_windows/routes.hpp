#pragma once
// The tool-window layout routes: a project's layout (read, replace,
// arrange, apply a named layout) and the named layouts (list, keep, delete).
namespace rez::api {
class Routes;
}

namespace rez::tool_windows {

void router(api::Routes& routes);

}  // namespace rez::tool_windows
