/*
 * Builds the constant configuration the window shell is given. policy_directives lists the
 * sources, content_security_policy turns that list into one line of text, and make_config stores
 * the text beside one default window, the icon paths and the deep-link settings. Nothing is
 * cached, so each call builds fresh values.
 */
#include "lib/desktop/config.hpp"

#include "base/text/text.hpp"
#include "service/daemon/app_handle.hpp"

namespace rez::desktop {

std::vector<Directive> policy_directives() {
  const std::string asset_scheme(kAssetScheme), asset_origin(desktop::kWindowHttpOrigin);
  const std::string ipc_scheme(kIpcScheme), ipc_origin(kIpcHttpOrigin);
  const std::string control(kControlPlaneOrigin), dev(desktop::kDevServerOrigin);
  return {
      {"default-src", {"'self'"}},
      {"img-src", {"'self'", "data:", "blob:", control, "http:", "https:", asset_scheme, asset_origin}},
      {"media-src", {"'self'", control, "http:", "https:", asset_scheme, asset_origin}},
      {"connect-src",
       {"'self'", ipc_scheme, ipc_origin, control, dev, "http:", "https:", "ws:", "wss:", asset_scheme, asset_origin}},
      {"frame-src", {"http://localhost:*", "http://127.0.0.1:*", "http:", "https:"}},
      {"style-src", {"'self'", "'unsafe-inline'", std::string(kFontStyleOrigin)}},
      {"script-src", {"'self'", "'wasm-unsafe-eval'"}},
      {"font-src", {"'self'", "data:", std::string(kFontFileOrigin)}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'self'"}},
      {"frame-ancestors", {"'none'"}},
  };
}

std::string content_security_policy() {
  std::vector<std::string> parts;
  // A name and its sources are joined by single blanks: "object-src" with "'none'" becomes
  // "object-src 'none'".
  for (const auto& d : policy_directives()) parts.push_back(d.name + " " + text::join(d.sources, " "));
  return text::join(parts, "; ");
}

Config make_config() {
  Config c;
  c.windows.push_back(WindowConfig{});
  c.policy = content_security_policy();
  c.icons = {"icons/32x32.png",   "icons/128x128.png", "icons/128x128@2x.png", "icons/256x256.png",
             "icons/512x512.png", "icons/icon.icns",   "icons/icon.ico"};
  json::Object desktop{{"schemes", json::Array{json::Value(kIdentifier)}}};
  // The two platforms differ in shape: "desktop" is one object with "schemes", "mobile" a list of
  // objects with "scheme". Both name the same identifier.
  json::Object mobile{{"appLink", false}, {"scheme", json::Array{json::Value(kIdentifier)}}};
  c.deep_link = json::Object{{"desktop", std::move(desktop)}, {"mobile", json::Array{json::Value(std::move(mobile))}}};
  return c;
}

// The version text comes from kVersion, but major, minor and patch are separate literals in the
// struct, so a new version has to change both.
PackageInfo package_info() { return PackageInfo{}; }

}  // namespace rez::desktop
