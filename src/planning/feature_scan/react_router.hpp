#pragma once
// React Router's routes read as text: a "routes.ts" configuration of
// route(, index(, layout( and prefix( calls, <Route> elements nested in
// components, and route objects with a "path:" key.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rez::features_scan {

// One route found: its path, the page file (relative to the scanned
// folder) when known, and the parent it names.
struct RouterRoute {
  std::string path;
  std::optional<std::string> page;
  std::optional<std::string> parent;
};
// One layout of a configuration: its id, title, files and framed path.
struct RouterLayout {
  std::string id, title;
  std::vector<std::string> files;
  std::string path;
  std::optional<std::string> parent;
};
struct RouterSet {
  std::vector<RouterRoute> routes;
  std::vector<RouterLayout> layouts;
};

// The calls of a configuration file's text whose own folder (relative to
// the scanned one, "" for itself) is `base`; `exists` says whether a
// project file is there.
RouterSet config_routes(std::string_view text, std::string_view base,
                        const std::function<bool(const std::string&)>& exists);
// The elements, then the route objects, of one source text; `imports`
// maps an imported name to its file.
std::vector<RouterRoute> jsx_routes(std::string_view text, const std::map<std::string, std::string>& imports);

}  // namespace rez::features_scan
