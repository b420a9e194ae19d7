#pragma once
// The ways back to the desktop window that the set-up hands the shared code:
// the origin the window serves its page under, its events and its reload.
// Each holder keeps its own copy in a set-once cell: the desktop bridge
// (read by ui_origin) and the built-in browser's operations. No GTK here.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::desktop {

// The desktop window's own origins and the UI development server's.
inline constexpr std::string_view kWindowOrigin = "rez://localhost";
inline constexpr std::string_view kWindowHttpOrigin = "http://rez.localhost";
inline constexpr std::string_view kDevServerOrigin = "http://localhost:1421";

struct AppHandle {
  // Where the window shell serves the page, as an origin ("rez://localhost").
  std::string origin;
  // Hands an event to the main view: whether there was one to take it.
  std::function<bool(const std::string& event, const json::Value& payload)> emit;
  // The main view reloads its page.
  std::function<void()> reload;
};

// The desktop bridge's copy: the first call stores it, later calls leave it.
void set_app_handle(AppHandle handle);
std::optional<AppHandle> app_handle();

}  // namespace rez::desktop

namespace rez::browser {

// The copy the built-in browser's operations use; set once as above.
void set_app_handle(desktop::AppHandle handle);
std::optional<desktop::AppHandle> app_handle();

}  // namespace rez::browser

namespace rez::daemon {

// The address of the user interface: REZ_WEB_DEV_URL when set and not
// empty, else the origin of the stored application handle, else the
// development server's address.
std::string ui_origin();

}  // namespace rez::daemon
