// The API catalogue rows of the route that writes a stack's flows into a project, in the order the catalogue lists them.
// One row per route: method, path, the one-line contract.
#include "planning/stack_flow/catalogue_rows.hpp"

namespace rez::stack_flow {

namespace {

// clang-format off
constexpr routes::CatalogueRow kStackFlowCatalogueRows[] = {
    {"POST", "/api/projects/:id/stack-flow",
     "50.58 batch 3: write a stack's flows into the project (edit:workdir) body {stack: flutter|convex|supabase} — the loop templates (.rez/loops/<id>.json), the automation templates (.rez/automations/<id>.json, switched OFF and held until the owner enables them), the guarded run entries (appended to `.rez/run.json` with \"guarded\": true; no workspace opens one and no tool starts one: the person presses Run in its tab), the ordinary run entries of kind `script` (appended to `.rez/run.json` unmarked: what a stack's deterministic automation runs, T396) and the stack's region of AGENTS.md; only where absent, never over a file the project has, each judged by the loader that will read it; a flow the stack's set says `when` of (T399: the web release only where a wrangler config is at the project's root) is left out for a project that does not meet it, and a note says so → {stack, written:[{kind: loop|automation|guarded|script|agents, id, path}], skipped:[{kind, id, path, reason}], notes, checks:{needed, missing}} — `checks.missing` are check ids the loops name that the project's process does not declare yet; idempotent (a second call writes nothing); 400 for an unknown stack, 404 for an unknown project, 409 for a project with no repository; a stack whose flows this build does not carry yet answers 200 with a note and writes nothing"},
};
// clang-format on

}  // namespace

std::span<const routes::CatalogueRow> catalogue_rows() { return kStackFlowCatalogueRows; }

}  // namespace rez::stack_flow
