#pragma once
// The parents of a folder scan's pages: the page or layout a page names
// stays its parent; the others take the nearest page or route group above
// them within their layout, else the layout, else the application. A route
// group is a section for a path that two or more such pages share and that
// is no page itself. A not-found page is titled so.
#include <map>
#include <string>
#include <vector>

#include "planning/feature_scan/scan.hpp"

namespace rez::features_scan {

// `layout_paths`: each layout section's key and the URL path it frames.
// Route-group sections go in front of the pages, after the layouts.
void arrange_routes(std::vector<Node>& nodes, const std::map<std::string, std::string>& layout_paths);

}  // namespace rez::features_scan
