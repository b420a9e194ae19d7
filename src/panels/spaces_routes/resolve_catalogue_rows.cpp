// The API catalogue rows of the route that tells what a workspace changes for a project, in the order the catalogue lists them.
// One row per route: method, path, the one-line contract.
#include "panels/spaces_routes/catalogue_rows.hpp"

namespace rez::spaces_resolve {

namespace {

// clang-format off
constexpr routes::CatalogueRow kSpacesResolveCatalogueRows[] = {
    {"GET", "/api/spaces/resolve",
     "50.58: what a workspace changes for a project — ?project=<id>&space=<id|selected|all> (default selected) → {spaceId, projectId, member, defaultAgent:{value,source,label,shadowed?}, shell:{value,source,label,shadowed?} (50.59: the shell id a shell tab opens, from the workspace, its type, the project, its type, `terminal.defaultShell` and what `auto` opens), look:{value,source,label,shadowed?} (50.59-T51: the id of the look the project's terminals open with, from the workspace, its type, the project, its type, `terminal.shellLooks[<that shell>]` (source `shell`) and `terminal.defaultLook`; `\"\"` with source `default` when none names one; `GET /api/terminal/look` gives the body and answers for a pane),, graph:{value,source,label,shadowed?} (50.62: whether the project has a graph, `graph.enabled`, true unless a level says false), views:[{id,label,hidden,source,shadowed?}] (the sections and the views the workspace names), ai:{skills,mcp:[{id,source,available}]}, open:{terminals,previews}, unavailable:[{kind:skill|mcp|agent|shell|look,id,why}]}; source is space|spaceType|project|projectType|shell|global|default, highest first; `member:false` (the project is not shown in that workspace) means no workspace value applies; 404 for a project or a workspace that does not exist"},
};
// clang-format on

}  // namespace

std::span<const routes::CatalogueRow> catalogue_rows() { return kSpacesResolveCatalogueRows; }

}  // namespace rez::spaces_resolve
