#pragma once
// The hook routes: POST /api/hooks/claude (the hook scripts' intake, checked
// by the hook token), GET /api/hooks/events (the status transitions the
// window polls) and POST /api/projects/:id/claude-hooks (the system's hook
// installed in a project's folders).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rez::api {
class Routes;
}

namespace rez::hooks {

// A header's text; absent when it holds a byte outside printable ASCII
// other than tab.
std::optional<std::string> header_text(std::optional<std::string_view> raw);

// Whether `token` is the named seat's own grant token; by default a live
// grant of the grant store whose seat is the named one (tests put their own).
using SeatCredentialCheck = std::function<bool(std::string_view seat, std::string_view token)>;
void set_seat_credential_check(SeatCredentialCheck check);

void router(api::Routes& routes);

}  // namespace rez::hooks
