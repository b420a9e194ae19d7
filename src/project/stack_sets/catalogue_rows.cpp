// The API catalogue rows of the stack-set routes, in the order the catalogue lists them.
// One row per route: method, path, the one-line contract.
#include "project/stack_sets/catalogue_rows.hpp"

namespace rez::stack_sets {

namespace {

// clang-format off
constexpr routes::CatalogueRow kStackSetsCatalogueRows[] = {
    {"GET", "/api/spaces/stacks",
     "50.58 batch 3: the stacks a workspace can be made for (Flutter, Convex, Supabase) {stacks:[{id,label,description,version,draft?,template,icon,brings,counts,lacks:[{id,why,reason,optional,link?}],summary:{ready,missing,unavailable}}]} — `brings` is the line \"8 skills, 1 MCP server, …\", `lacks` the programs this machine does not have on PATH; nothing is installed or started"},
    {"GET", "/api/spaces/:id/stack",
     "50.58 batch 3: what the workspace's stack brings, per item ready|missing|unavailable with the reason and the fix kind (install = Rez can, tool = a program for the person, service = an Install in Services, none) {stackId,label,version,draft?,brings,applied:{version,items}|null,update:{available,appliedVersion,bundledVersion,settingsChanged,added,removed},summary,antigravity:{line,projects:[{projectId,name,state: sees|none,skills,mcp,skillsFile,mcpFile: absent|rez|yours,notes}],total,shown} (50.58-T301: what an Antigravity terminal finds in each project's folder, read from the files Rez writes when one opens),items:[{kind: skill|mcp|service|template|flow|tool|setting (T370: `newProject` or `services.config`, a key the workspace's type lost),id,state,why,reason,fix:{kind,text,link?}}]}; a workspace that is not a stack's (and `all`) is 404 with a sentence"},
    {"POST", "/api/spaces/:id/stack/install",
     "50.58 batch 3: apply the workspace's stack on this machine (agent:scope): put the stack's skills in the skills bank — when absent, newer and untouched, never over an edited one (content hash) — and take a newer set's added skills and MCP servers into the workspace's type, and put back the stack template's `newProject`, `services.config` and (T398) `process` when the type lost or never had them (T370, `typeAdded` says `setting:newProject`, `setting:services.config`, `setting:process`); idempotent; writes nothing to any project and starts nothing; a skill this build does not carry is `missing` in the answer, not an error → {stackId,version,installed:{installed,updated,already,kept,notCarried,failed},typeAdded,report}"},
    {"GET", "/api/spaces/stacks/:stack",
     "50.58-T360: what a stack brings on this machine BEFORE any workspace exists (New workspace's \"What it brings\"): the same report as GET /api/spaces/:id/stack for a stack id (flutter|convex|supabase), with `applied` null and no update, so every item is ready|missing|unavailable with the reason and the fix; reads only, writes and starts nothing; an unknown stack is 404 with a sentence"},
    {"POST", "/api/spaces/stacks/:stack/install",
     "50.58-T360 (agent:scope): put a stack's skills in the skills bank before any workspace exists — when absent, or older and untouched, never over a skill that was edited (content hash); idempotent; writes nothing to any project, makes no workspace and records no version, starts nothing → {stackId,version,installed:{installed,updated,already,kept,notCarried,failed},typeAdded:[],report}; an unknown stack is 404"},
};
// clang-format on

}  // namespace

// Hands out a view of the table above and copies nothing. The array is constexpr at namespace
// scope, so it lives as long as the program and a caller may keep the span or the pointers in its
// rows. The span takes its length from the array, so a new row needs no count changed here, but
// its position does matter: the array order is the order handed on. The table has internal
// linkage, which makes this function its one way out. The rows are plain text that the code here
// ties to no handler, so a route whose answer changes needs its sentence edited by hand.
std::span<const routes::CatalogueRow> catalogue_rows() { return kStackSetsCatalogueRows; }

}  // namespace rez::stack_sets
