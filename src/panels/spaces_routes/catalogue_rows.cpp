// The API catalogue rows of the workspace routes under /api/spaces, in the order the catalogue lists them.
// One row per route: method, path, the one-line contract.
#include "panels/spaces_routes/catalogue_rows.hpp"

namespace rez::spaces {

namespace {

// clang-format off
constexpr routes::CatalogueRow kSpacesCatalogueRows[] = {
    {"GET", "/api/spaces",
     "50.58: the workspaces of the project list {selectedId, revision, spaces:[{id,name,icon,builtin?,typeId,templateId,members,overrides,pins,memberIds,dangling,projectCount}]} — `All` first (never stored, memberIds null = no filter); pins already filtered"},
    {"POST", "/api/spaces",
     "50.58: create a workspace {name, icon?, typeId?, templateId?, members?, overrides?} → 201 {space, stack? (a stack template's stack installed first: {stackId, version, installed|error}; the workspace starts with it recorded)}; a template makes its type once (found by fromTemplate); a name taken (ignoring case, `All` included) is 409"},
    {"GET", "/api/spaces/:id",
     "50.58: one workspace as stored {space}; 404 `no such workspace`"},
    {"PATCH", "/api/spaces/:id",
     "50.58: rename or change the icon or the type {name?, icon?, typeId?} (typeId null clears) → {space}; `all` is 400"},
    {"DELETE", "/api/spaces/:id",
     "50.58: delete a workspace (its projects are untouched; a selection that named it falls back to all) → {ok, selectedId}"},
    {"PUT", "/api/spaces/:id/overrides",
     "50.58: replace the workspace's own overrides {overrides:{views?,defaultAgent?,shell?,look? (50.59-T51: a look id of `terminal.looks`),ai?,open?,services? ({enable?,offer?,config?: 50.58-T225, per service id the workspace enables or offers {modes?:[local|cloud],environments?:[names, at most 4, ^[a-z][a-z0-9-]{0,15}$]} — names only}),process?,docFormat?,family?,newProject? (50.58-T224: {templates?:{ids,default},theme?:{paletteId,typographyId},blocks?,flows?,options?} — what the New project dialog starts from)}} → {space}; skills, MCP servers, the agent and the terminals it names must exist on this machine (agent:scope)"},
    {"PUT", "/api/spaces/selected",
     "50.58: select a workspace on this machine {id} (`all` or a space id) → {selectedId, pins, pinnedProjectId}"},
    {"POST", "/api/spaces/last",
     "50.58-T214 (the window's own, no tool reaches it): go from one workspace to another {leaving?:{spaceId, projectId}, arriving} → {projectId|null}; remembers the project that was active in the workspace being left (`ui.spaceLast`) and answers with the one remembered for `arriving`, under the document's lock; nothing is written when nothing new is remembered"},
    {"POST", "/api/spaces/:id/members",
     "50.58: add or replace entries by project {entries:[{projectId, includeDescendants?, exclude?}]} → {space}; a bad exclude is 400 (`exclude must be sub-projects of A: B`), a remote id is refused"},
    {"PUT", "/api/spaces/:id/members",
     "50.58: replace the entries {members:[…]} → {space}; pins of projects that are no longer members go"},
    {"DELETE", "/api/spaces/:id/members/:projectId",
     "50.58: remove the entry of a project → {space}"},
    {"PUT", "/api/spaces/:id/pins",
     "50.58: set the order of the pins {pins:[projectId…]} (at most 8; members only) → {id, pins, pinnedProjectId} (the first pin of the selected workspace is ui.pinnedProjectId)"},
    {"POST", "/api/spaces/:id/pins",
     "50.58: pin a project {projectId, index?}; one already pinned is moved → {id, pins, pinnedProjectId}"},
    {"DELETE", "/api/spaces/:id/pins/:projectId",
     "50.58: unpin a project → {id, pins, pinnedProjectId}"},
    {"GET", "/api/spaces/types",
     "50.58: the workspace types {types:[{id,name,icon,description?,fromTemplate?,overrides}]}"},
    {"POST", "/api/spaces/types",
     "50.58: create a type {name, icon?, description?, overrides?, fromTemplate?} → 201 {type} (agent:scope)"},
    {"PUT", "/api/spaces/types/:id",
     "50.58: replace a type {name, icon?, description?, overrides} → {type}; every workspace of the type shows the change (agent:scope)"},
    {"DELETE", "/api/spaces/types/:id",
     "50.58: delete a type; one in use is 409 naming the workspaces, ?force=1 detaches them → {ok, detached}"},
    {"GET", "/api/spaces/templates",
     "50.58: the workspace templates, the bundled ones first {templates:[{id,name,icon,description,builtin?,typeName,overrides,members}]}"},
    {"POST", "/api/spaces/templates",
     "50.58: save a workspace as a template {fromSpaceId, name, description?, icon?} → 201 {template} (its type's overrides with its own over them)"},
    {"DELETE", "/api/spaces/templates/:id",
     "50.58: delete one of the user's templates → {ok}; a bundled one is 400"},
};
// clang-format on

}  // namespace

// The span looks straight at a constexpr table with static storage, so nothing is copied and a
// caller may keep it for as long as the program runs. Its length is taken from the array, so
// adding or removing a row needs no count changed here, and the rows come out in the order they
// are written above. A function of the same name in `rez::spaces_resolve` returns that route's own
// table; only the namespace tells the two apart, so a caller has to qualify the one it means.
std::span<const routes::CatalogueRow> catalogue_rows() { return kSpacesCatalogueRows; }

}  // namespace rez::spaces
