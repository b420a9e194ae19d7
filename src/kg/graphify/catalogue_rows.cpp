// The API catalogue rows of the Graphify routes, in the order the catalogue lists them.
// One row per route: method, path, the one-line contract.
#include "kg/graphify/catalogue_rows.hpp"

namespace rez::graphify {

namespace {

// clang-format off
constexpr routes::CatalogueRow kGraphifyCatalogueRows[] = {
    {"GET", "/api/graphify",
     "50.79-T02: Graphify for Applications → {status:{installed, version, pin, state: ok|other|missing, root, venv, bin, mcpBin, uv, python, packages, licence, notice}, settings:{smallViewPresentation, askBox}, applications:[{applicationId, enabled, sources, merged}], allowed:[the Graphify commands Rez runs], notice}. Graphify (Graphify Labs, Apache-2.0, PyPI graphifyy) is installed once at one pinned version in a venv of Rez's own and only its data commands are ever run"},
    {"GET", "/api/graphify/settings",
     "50.79-Q01, Q02: the two switches {smallViewPresentation (the small view may change presentation only: theme, a hidden sidebar below a width, at serve time), askBox (the Ask box may make its own light-tier call)}; both on by default"},
    {"PUT", "/api/graphify/settings",
     "50.79-Q01, Q02: change {smallViewPresentation?, askBox?} → the settings; an unknown key is refused"},
    {"GET", "/api/graphify/licences",
     "50.79-T07: the Graphify licence (Apache-2.0, Graphify Labs, not affiliated), the label shown wherever its work is shown, and the packages of the venv with their licences as recorded after the install"},
    {"POST", "/api/graphify/install",
     "50.79-T02: the person pressed Install → {ok, id: graphify, profile: 'install:graphify:<nonce>', title, argv, command}. Runs nothing itself: the window opens a visible terminal tab that runs the one printed command (uv, a managed Python 3.12 venv, Graphify from the hash-locked file). THE HUMAN SEAT ONLY (X-REZ-Client: ui), 403 otherwise; never elevated"},
    {"GET", "/api/projects/:id/graphify",
     "50.79-T01: Graphify for the Application this project belongs to → {applicationId, enabled, installed, install, sources:[{key, path, exists, kind, built, lastBuild, mode: code-only|semantic, nodes, edges, freshness: fresh|stale|unknown|unbuilt}], views:[{key, label, nodes, edges, communities, hasPage, hasReport, hasWiki, hasTree, hasCallflow}], running, lastJob, settings, notice}; a project in no application answers {applicationId:null, notInApplication:<the way in>, enabled:false, installed, sources:[], views:[], running:false} (50.82-T65); 404 only for an unknown project"},
    {"PUT", "/api/projects/:id/graphify",
     "50.79-T01: switch Graphify on or off for the application {enabled} → the same document. The marker lives beside the Application, in Graphify's own workspace, not inside the Application document of 50.77"},
    {"POST", "/api/projects/:id/graphify/estimate",
     "50.79-T05: what a semantic pass over the documents (the part Graphify reads with a model) would cost → {applicationId, estimate:{docs:{files, words, binaryFiles, binaryBytes}, tier: light, model, price, inputTokens, outputTokens, usd, decision: run|ask|refuse, askAboveUsd: 2, refuseAboveUsd: 10, basis}}. The code-only graph is free and has no estimate"},
    {"POST", "/api/projects/:id/graphify/build",
     "50.79-T04, T05: build, update or rebuild {mode?: code-only (default: graphify extract --code-only then update, no key, no network) | update (graphify update, AST only, no cost) | semantic (graphify extract --backend claude through the gateway on the light tier, after the estimate; above 2 USD it needs confirm:true from the window, above 10 USD it is refused), confirm?, deep?} → 202 {job}; 409 {needsConfirmation, estimate}; one job per application. Several sources are merged by graphify merge-graphs"},
    {"POST", "/api/projects/:id/graphify/cancel",
     "50.79-T03: stop the running job → {applicationId, cancelled}"},
    {"GET", "/api/projects/:id/graphify/jobs",
     "50.79-T03: the jobs of this process (state, phase, steps, the last lines Graphify printed, warnings) and the journal's last lines → {applicationId, jobs, last, journal}"},
    {"GET", "/api/projects/:id/graphify/stats",
     "50.79-T12: the numbers read from graph.json (scope= a source key or merged) → {applicationId, scope, stats:{nodes, edges, communities, confidence:{EXTRACTED, INFERRED, AMBIGUOUS}, topCommunities, graphifyVersion, schemaVersion, bytes}, views}"},
    {"GET", "/api/projects/:id/graphify/god-nodes",
     "50.79-T18: the most connected nodes, from graphify god-nodes --json (scope?, top? 1 to 50) → {scope, godNodes:[{id, label, degree}]}"},
    {"GET", "/api/projects/:id/graphify/knowledge",
     "50.79-T13: the knowledge base of a view → {key, dir, files:[{kind: report|wiki|saved, title, rel, path, bytes}], suggestedQuestions, hasWikiFolder}; the files open as ordinary file tabs"},
    {"GET", "/api/projects/:id/graphify/knowledge/file",
     "50.79-T13: the text of one markdown file of the knowledge list (?rel=GRAPH_REPORT.md or wiki/<name>.md; no other name, no link) → {rel, text}"},
    {"GET", "/api/projects/:id/graphify/page",
     "50.79-T10, T11: where the sandboxed frame loads Graphify's own page from → {url (a loopback listener of its own, under a random token, read-only, a content-security-policy with connect-src none), sandbox: allow-scripts (never allow-same-origin), exists, smallLayout, libraryLocal, notice}. ?scope=&file=graph.html|GRAPH_TREE.html|callflow.html&theme=light|dark&small=1. The file on disk is never changed: the served copy may differ in the theme, the local library and (switch on) a hidden sidebar, listed in the X-Graphify-Presentation header"},
    {"POST", "/api/projects/:id/graphify/query",
     "50.79-T18: graphify query {question, scope?, budget? (100 to 6000 tokens), dfs?} → {verdict: answer|ambiguous|no_match (Graphify's exit codes 0, 3, 4), exit, scope, text (cut at 24 KB), truncated, nodes, ms}"},
    {"POST", "/api/projects/:id/graphify/path",
     "50.79-T18: graphify path {from, to, scope?} → the same shape as query"},
    {"POST", "/api/projects/:id/graphify/explain",
     "50.79-T18: graphify explain {node, scope?, all?} → the same shape as query"},
    {"GET", "/api/projects/:id/graphify/ask",
     "50.79-T20: the Ask box's history for the application and whether the box is on → {applicationId, history:[{id, at, question, scope, verdict, answer, nodes, subgraph, costUsd, model, wrote}], askBox}"},
    {"POST", "/api/projects/:id/graphify/ask",
     "50.79-T20: ask a question {question, scope?}: graphify query for the subgraph, then one light-tier call with no tools writes an answer from it and names the nodes it used (names not in the subgraph are dropped); nothing found (exit 4) makes no call and says it is not in the graph; ambiguous lists the candidates; the box off shows the subgraph only; the daily cap of 50.72 stops the call. The cost is booked under the agent CLI graphify → {id, verdict: answer|ambiguous|no_match|off|capped, answer, nodes, subgraph, costUsd, model, wrote}"},
    {"POST", "/api/projects/:id/graphify/export",
     "50.79-T13, T17: Graphify's own exporters over a built graph {kind: wiki|tree|callflow, scope?} → {ok, made, exists}; the wiki is the knowledge list's articles, the others are sub-views of the tab"},
};
// clang-format on

}  // namespace

// The span points straight at the constexpr array, which has static storage, so nothing is copied
// and a caller may keep the span for the life of the program. Its length comes from the array: a
// row added above is handed out without any count to update, and in the place where it was
// written, so the order of the initialisers is the order a reader of the span gets. The rows are
// text only and nothing here ties them to the handlers, so a change to a route's method, path or
// answer has to be repeated in its row by hand.
std::span<const routes::CatalogueRow> catalogue_rows() { return kGraphifyCatalogueRows; }

}  // namespace rez::graphify
