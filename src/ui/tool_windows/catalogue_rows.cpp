// The API catalogue rows of the tool-window layout routes, in the order the catalogue lists them.
// One row per route: method, path, the one-line contract.
#include "ui/tool_windows/catalogue_rows.hpp"

namespace rez::tool_windows {

namespace {

// clang-format off
constexpr routes::CatalogueRow kToolWindowsCatalogueRows[] = {
    {"GET", "/api/projects/:id/tool-windows",
     "50.71-T38: the window's tool-window layout for the project, as the host keeps it {layout|null (null: never arranged), default}. A layout is {version:1, placements:{<window id>:{anchor:left|right|bottom, split?, order?}} (where a window stands; absent: its own place), visible:{left,left-split,right,right-split,bottom,bottom-split: <window id>|null} (what each slot shows), remembered:{<slot>:<id>}, sizes:{left?,bottom?} (px), splits:{left?,right?,bottom?} (percent), maximized:left|right|bottom|null, stashed:{…visible}|null (what Hide all put away), lastActive}. Window ids: the right panels (views, guide, files, graph, orchestrations, connections, artifacts, git, sessions, inbox, interactive), the left column's views as nav.projects, nav.planning (50.84-T27), nav.files, nav.cloud, nav.agents, nav.ai, nav.automations, and run (Servers); the window reports the ones it has in the layout it writes"},
    {"PUT", "/api/projects/:id/tool-windows",
     "50.71-T38: replace the project's layout {layout}; it is read with care (a wrong field is dropped, numbers are clamped, a window is on show in one slot) → {layout}. The window reads it again on the workspace change event"},
    {"PATCH", "/api/projects/:id/tool-windows",
     "50.71-T38: arrange the window {patch:{placements?,visible?,sizes?,splits?,remembered?,maximized?,lastActive?}} (merged key by key; a null placement removes it), or {hideAll:true} (put every window away; again, bring them back), or {reset:true} (the default layout) → {layout}"},
    {"POST", "/api/projects/:id/tool-windows/apply",
     "50.71-T38: apply a named layout to the project {name} → {layout, applied}; 404 for a name that is not kept or shipped"},
    {"GET", "/api/tool-window-layouts",
     "50.71-T38: the named layouts, the four Rez ships (Default, Review, Agents, Focus) first {layouts:[{name, builtin, layout}]}"},
    {"PUT", "/api/tool-window-layouts/:name",
     "50.71-T38: keep a layout under a name {layout} or {fromProject} (the project's layout as it is); a shipped name is 409, at most 40 are kept → {name, layout}"},
    {"DELETE", "/api/tool-window-layouts/:name",
     "50.71-T38: delete a kept layout → {ok}; a shipped one is 409"},
};
// clang-format on

}  // namespace

// The span views a constexpr array with static storage, so it stays valid for the whole run and
// the caller neither copies nor frees anything. Its length comes from the array, so a row added
// above is picked up without a count to change, and its place in the array is its place in the
// catalogue. The contracts are plain text that nothing ties to the code: the limit of 40 kept
// layouts repeats kMostKeptLayouts, and the four shipped names repeat shipped_layouts with their
// order, so a change to either has to be made in the row by hand as well.
std::span<const routes::CatalogueRow> catalogue_rows() { return kToolWindowsCatalogueRows; }

}  // namespace rez::tool_windows
