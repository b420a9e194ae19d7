#pragma once
// The terminals API: /api/terminals and one terminal's screen, search,
// send, restart and close.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "control/api/param.hpp"
#include "terminals/pty/pty.hpp"

namespace rez::vt {
struct RowText;
}
namespace rez::api {
class Routes;
class Context;
template <class R>
class Async;
}
namespace rez::http {
struct Response;
}

namespace rez::terminals {

// The terminal record the list and the screen show.
json::Value terminal_json(const pty::TerminalInfo& t);
// The newest of the terminal's output time (Unix ms), or none before any output.
std::optional<std::int64_t> last_active_at(const pty::TerminalInfo& t);

// Whether the lead lease of `project` is held by the terminal (the seats
// know the lease and fill it at start-up; none installed reads as no one).
using LeaseHolder = bool (*)(const std::filesystem::path& root, std::string_view project,
                             const pty::TerminalInfo& t);
void set_lease_holder(LeaseHolder holder);
// The id of the terminal's project when that project's lead lease is held
// by this terminal, else none.
std::optional<std::string> lead_of(const std::filesystem::path& root, const pty::TerminalInfo& t);

// Drops the lines at the end that are empty once white space is trimmed.
void trim_blank_rows(std::vector<std::string>& lines);

struct TerminalEventsQuery;
// GET /api/terminals/events, the long poll of the terminal event stream.
api::Async<http::Response> terminal_events_route(api::Context& cx, TerminalEventsQuery q);

// GET and PUT /api/terminals/:id/watchers.
void watcher_routes(api::Routes& routes);
// POST /api/terminals/:id/keys and /label.
http::Response keys_route(api::Context& cx, const api::Param<"id">& path_id);
http::Response label_route(api::Context& cx, const api::Param<"id">& path_id);

// The terminal settings pages: the agent programs with their settings,
// installs and updates, the newest versions, the shells and the profiles.
void agent_settings_routes(api::Routes& routes);

void router(api::Routes& routes);

}  // namespace rez::terminals
