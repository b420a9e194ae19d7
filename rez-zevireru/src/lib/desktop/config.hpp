#pragma once
// The desktop program's own configuration: identity, its one window, the
// page's content-security policy, where the user interface comes from, the
// bundle icons, the deep-link scheme and the package information. All of
// it is constant; nothing is read at run time.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::desktop {

inline constexpr std::string_view kProductName = "Rez Zevireru";
inline constexpr std::string_view kVersion = "0.5.4";
inline constexpr std::string_view kIdentifier = "app.mossgate.rez";

// The window shell's asset and IPC schemes and origins, and the origins of
// the web-font service the page may load style sheets and fonts from.
inline constexpr std::string_view kAssetScheme = "rez:";
inline constexpr std::string_view kIpcScheme = "ipc:";
inline constexpr std::string_view kIpcHttpOrigin = "http://ipc.localhost";
inline constexpr std::string_view kFontStyleOrigin = "https://fonts.googleapis.com";
inline constexpr std::string_view kFontFileOrigin = "https://fonts.gstatic.com";
inline constexpr std::string_view kControlPlaneOrigin = "http://127.0.0.1:7421";

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// The eleven directives in order; content_security_policy() joins them by
// "; " (no semicolon at the end).
std::vector<Directive> policy_directives();
std::string content_security_policy();

struct WindowConfig {
  std::string label = "main";
  std::string title{kProductName};
  std::string start_page = "index.html";
  double width = 1440, height = 900;
  double min_width = 900, min_height = 600;
  std::optional<double> max_width, max_height;
  bool centered = false;
  bool prevent_overflow = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool visible = true, focus = true, focusable = true;
  bool decorations = true, shadow = true, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false, content_protected = false;
  bool drag_drop_handling = false;  // the page handles drops with the web events
  bool zoom_hotkeys = false;
  bool use_https_scheme = false;
  bool incognito = false;
  bool browser_extensions = false;
  bool javascript_disabled = false;
  bool autofill = true;
};

struct PackageInfo {
  std::string name{kProductName};
  std::string version{kVersion};
  int major = 0, minor = 5, patch = 4;
  std::string authors;
  std::string description = "AI-assisted REZ project platform — local workbench for agent-built software";
  std::string source_package = "rez-platform";
};

struct Config {
  std::string product_name{kProductName};
  std::string version{kVersion};
  std::string identifier{kIdentifier};
  std::vector<WindowConfig> windows;
  std::string policy;
  std::string dev_url = "http://localhost:1421/";
  std::string frontend_dist = "../dist";
  std::vector<std::string> icons;
  json::Value deep_link;
};

// The configuration as the shell receives it.
Config make_config();
PackageInfo package_info();

}  // namespace rez::desktop
