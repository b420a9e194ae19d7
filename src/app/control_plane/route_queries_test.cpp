// The query records the routes declare, whether their modules serve them now
// or later: which record each route decodes, that a route served later
// refuses a query that does not decode (400, plain text) before its 501, and
// the records as `rezdev query` prints them.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/control_plane/control_plane.hpp"
#include "app/control_plane/in_process.hpp"
#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"
#include "control/router/router.hpp"
#include "control/state/state.hpp"

namespace rez {
namespace {

// Holds the query-string contract of the control plane from three sides: what the router declares,
// what a client gets back, and what the command-line program prints. The first test builds the
// router and compares the record name on its entries with a table of names. The second sends
// requests through the in-process plane, so a query passes the real decoder before any handler
// answers. The third names some of the same records to `rezdev query`, which finds them among the
// records the bound routes declare. The tests share no state and can run in any order.
TEST(RouteQueryRecords, EachRouteDeclaresItsRecord) {
  // Building binds every module's routes, and this test then reads only the router's entries. It
  // sends no request, so the root is just a path to make the state with, and no project has to
  // exist under it.
  auto built = control_plane::build(state::make("/p"));
  // Has to be an assertion that ends the test: the loop below dereferences the result, which holds
  // a router only when the build succeeded.
  ASSERT_TRUE(built) << built.error().message;
  // The method is part of the key because one pattern can carry a different record for each
  // method: GET on /api/components/:set/:name reads ComponentsQuery, while DELETE on it reads
  // ConfirmQuery. Keyed by path alone, the later entry would overwrite the earlier one.
  std::map<std::string, std::string> declared;  // "METHOD /path" -> record
  // Entries without a query record go in as well, with an empty name. The last loop of this test
  // relies on that to tell a route that takes no record from one that does.
  for (const auto& e : (*built)->entries())
    declared[std::string(e.method) + " " + std::string(e.path)] = std::string(e.query);
  // The comparison runs from this table to the router, so a record is held to its name only once
  // its route has a row here. Keys are patterns as the route table spells them, with :id or *ref,
  // not concrete paths. Records are not limited to reads: POST /api/projects/:id/files takes
  // UploadQuery. Several routes can share one record, so renaming a record such as RepoQuery means
  // changing each of its rows.
  const std::map<std::string, std::string> want = {
      {"GET /api/components", "ComponentsQuery"},
      {"GET /api/components/settings", "ComponentsQuery"},
      {"GET /api/components/:set/:name", "ComponentsQuery"},
      {"DELETE /api/components/sets/:id", "ConfirmQuery"},
      {"DELETE /api/components/:set/:name", "ConfirmQuery"},
      {"GET /api/components/storybook", "StorybookQuery"},
      {"GET /api/projects/:id/application/source", "SourceQuery"},
      {"GET /api/spaces/resolve", "ResolveQuery"},
      {"DELETE /api/spaces/types/:id", "TypeDeleteQuery"},
      {"GET /api/terminal/look", "LookQuery"},
      {"GET /api/projects/:id/run-scripts", "ProjectWorktreeQuery"},
      {"PUT /api/projects/:id/run-scripts/custom/:name", "ProjectWorktreeQuery"},
      {"DELETE /api/projects/:id/run-scripts/custom/:name", "ProjectWorktreeQuery"},
      {"GET /api/projects/:id/resumable", "ProjectWorktreeQuery"},
      {"POST /api/projects/:id/center-tabs/:tab_id/resume", "ProjectWorktreeQuery"},
      {"GET /api/center-tabs/resume-plan", "ResumePlanQuery"},
      {"GET /api/doc-format", "DocFormatQuery"},
      {"GET /api/projects/:id/mdx/answers", "MdxAnswersQuery"},
      {"GET /api/projects/:id/mdx/answers/wait", "AnswerWaitQuery"},
      {"GET /api/question-bank", "QuestionBankQuery"},
      {"GET /api/release-notes", "ReleaseNotesQuery"},
      {"GET /api/projects/:id/c/:col", "CollectionListQuery"},
      {"GET /api/projects/:id/git/status", "WorktreeQuery"},
      {"GET /api/projects/:id/git/branches", "WorktreeQuery"},
      {"GET /api/projects/:id/git/tags", "WorktreeQuery"},
      {"GET /api/projects/:id/git/remotes", "WorktreeQuery"},
      {"GET /api/projects/:id/git/stamp", "WorktreeQuery"},
      {"GET /api/projects/:id/git/diff", "GitDiffQuery"},
      {"GET /api/projects/:id/git/log", "GitLogQuery"},
      {"GET /api/projects/:id/git/file", "GitFileQuery"},
      {"GET /api/projects/:id/git/blame", "PathQuery"},
      {"GET /api/projects/:id/git/worktree/stat", "WorktreePathQuery"},
      {"DELETE /api/projects/:id/git/worktree", "WorktreePathQuery"},
      {"GET /api/projects/:id/git/worktree/size", "WorktreePathQuery"},
      {"DELETE /api/projects/:id/git/worktree/:name", "ForceQuery"},
      {"DELETE /api/projects/:id/collections/:col", "ForceQuery"},
      {"GET /api/fs/git/repos", "FsReposQuery"},
      {"GET /api/fs/git/branches", "RepoQuery"},
      {"GET /api/fs/git/tags", "RepoQuery"},
      {"GET /api/fs/git/stashes", "RepoQuery"},
      {"GET /api/fs/git/stamp", "RepoQuery"},
      {"GET /api/fs/git/remotes", "RepoQuery"},
      {"GET /api/fs/git/commit/:hash", "RepoQuery"},
      {"GET /api/fs/git/log", "FsLogQuery"},
      {"GET /api/fs/git/diff", "FsDiffQuery"},
      {"GET /api/fs/git/file", "FsFileQuery"},
      {"GET /api/fs/git/blame", "FsBlameQuery"},
      {"GET /api/fs/git/status", "FsStatusQuery"},
      {"GET /api/repos/:provider/list", "RepoListQuery"},
      {"GET /api/repos/:provider/repo", "RepoFileQuery"},
      {"GET /api/repos/:provider/tree", "RepoFileQuery"},
      {"GET /api/repos/:provider/commits", "RepoFileQuery"},
      {"GET /api/repos/:provider/file", "RepoFileQuery"},
      {"GET /api/projects/:id/artifact", "PathQuery"},
      {"GET /api/projects/:id/repo/file", "PathQuery"},
      {"DELETE /api/projects/:id/repo/file", "PathQuery"},
      {"GET /api/projects/:id/repo/stat", "PathQuery"},
      {"GET /api/projects/:id/repo/tree", "TreeQuery"},
      {"GET /api/projects/:id/repo/blob", "BlobQuery"},
      {"GET /api/fs/file", "BlobQuery"},
      {"GET /api/fs/stat", "BlobQuery"},
      {"GET /api/fs/blob", "BlobQuery"},
      {"POST /api/projects/:id/files", "UploadQuery"},
      {"GET /api/projects/:id/mdx/run-examples", "RunExamplesQuery"},
      {"GET /api/projects/:id/plan/doc", "PlanDocQuery"},
      {"GET /api/projects/:id/agent-mail", "MailListQuery"},
      {"GET /api/agent-sessions", "SessionListQuery"},
      {"GET /api/agent-sessions/search", "SessionSearchQuery"},
      {"GET /api/session-actions/one", "ActionOneQuery"},
      {"GET /api/work-records", "WorkRecordListQuery"},
      {"GET /api/work-records/:id", "WorkRecordQuery"},
      {"GET /api/orchestrations/:id", "OrchestrationQuery"},
      {"GET /api/dodezidov/auto/status", "AutoStatusQuery"},
      {"GET /api/history/timeline", "TimelineQuery"},
      {"GET /api/history/for-file", "ForFileQuery"},
      {"GET /api/history/search", "HistorySearchQuery"},
      {"GET /api/projects/:id/git/file-history", "FileHistoryQuery"},
      {"GET /api/projects/:id/git/history", "GitHistoryQuery"},
      {"GET /api/projects/:id/git/hunks", "GitViewQuery"},
      {"GET /api/projects/:id/review-runs/:rid", "ReviewRunQuery"},
      {"GET /api/projects/:id/prod-audit", "ProdAuditQuery"},
      {"GET /api/projects/:id/checkpoints/compare", "CompareQuery"},
      {"GET /api/projects/:id/loop-status", "LoopStatusQuery"},
      {"GET /api/projects/:id/interactive/cards", "StatusListQuery"},
      {"GET /api/projects/:id/loops", "StatusListQuery"},
      {"GET /api/loops", "StatusListQuery"},
      {"GET /api/projects/:id/deploy/targets/:tid/logs", "TargetLogsQuery"},
      {"DELETE /api/projects/:id/deploy/targets/:tid/expose", "UnexposeQuery"},
      {"GET /api/machine/roror", "RororQuery"},
      {"GET /api/projects/:id/deployments", "ScopeQuery"},
      {"GET /api/projects/:id/github/overview", "ScopeQuery"},
      {"GET /api/agents/panes", "PanesQuery"},
      {"GET /api/projects/:id/handoffs", "HandoffListQuery"},
      {"GET /api/projects/:id/targets", "TargetsQuery"},
      {"GET /api/projects/:id/targets/candidates", "CandidatesQuery"},
      {"DELETE /api/desktop", "DesktopQuery"},
      {"GET /api/automations/git-hooks", "GitHooksQuery"},
      {"GET /api/orchestrations", "OrchestrationListQuery"},
      {"GET /api/orchestrations/:id/events", "OrchestrationEventsQuery"},
      {"GET /api/orchestrations/whoami", "WhoamiQuery"},
      {"GET /api/orchestrations/node-defaults", "NodeDefaultsQuery"},
      {"DELETE /api/orchestrations/:id/nodes/:node", "OrchestrationRemoveQuery"},
      {"DELETE /api/orchestrations/:id/edges/:edge", "OrchestrationRemoveQuery"},
      {"GET /api/automations", "AutomationsQuery"},
      {"GET /api/automations/runs", "RunsQuery"},
      {"GET /api/automations/:id/runs", "RunsQuery"},
      {"GET /api/automations/workflows", "WorkflowsQuery"},
      {"GET /api/automation/n8n/executions", "ExecutionsQuery"},
      {"GET /api/automation/n8n/library", "LibraryQuery"},
      {"GET /api/db/triggers/deliveries", "DeliveriesQuery"},
      {"GET /api/health/services", "ServicesHealthQuery"},
      {"GET /api/system/check", "SystemCheckQuery"},
      {"GET /api/probe", "ProbeQuery"},
      {"GET /api/gateway/log", "GatewayLogQuery"},
      {"GET /api/services/:id/logs", "ServiceLogsQuery"},
      {"GET /api/projects/:id/kg/search", "KgSearchQuery"},
      {"GET /api/projects/:id/graph/node", "NodeLinksQuery"},
      {"GET /api/projects/:id/kg/code-map", "CodeMapQuery"},
      {"GET /api/public/ask/:sid/widget", "WidgetQuery"},
      {"GET /api/projects/:id/graphify/god-nodes", "GraphifyQuery"},
      {"GET /api/projects/:id/graphify/stats", "GraphifyQuery"},
      {"GET /api/projects/:id/graphify/knowledge", "GraphifyQuery"},
      {"GET /api/projects/:id/graphify/knowledge/file", "GraphifyQuery"},
      {"GET /api/projects/:id/graphify/page", "GraphifyQuery"},
      {"GET /api/skills", "SkillsQuery"},
      {"POST /api/skills", "ProjectIdQuery"},
      {"GET /api/skills/:slug", "ProjectIdQuery"},
      {"DELETE /api/skills/:slug", "ProjectIdQuery"},
      {"GET /api/mcp-servers", "ProjectIdQuery"},
      {"GET /api/logs", "LogsQuery"},
      {"GET /api/projects/:id/overview", "OverviewQuery"},
      {"GET /api/projects/:id/canvases/:cid", "CanvasQuery"},
      {"DELETE /api/projects/:id/canvases/:cid", "DeleteLockQuery"},
      {"DELETE /api/projects/:id/artifacts/:aid", "DeleteLockQuery"},
      {"DELETE /api/config/types/:type_id/widgets/:widget_id", "WidgetTargetQuery"},
      {"GET /api/projects/:id/features/:fid/pack", "PackQuery"},
      {"GET /api/projects/:id/decisions", "DecisionsQuery"},
      {"GET /api/projects/:id/changelog", "ChangelogQuery"},
      {"GET /api/projects/:id/attachments", "AttachmentsQuery"},
      {"GET /api/projects/:id/comments", "CommentsQuery"},
      {"GET /api/projects/:id/quarantine", "QuarantineQuery"},
      {"GET /api/projects/:id/prd/export", "PrdExportQuery"},
      {"GET /api/projects/:id/tasks", "TasksQuery"},
      {"GET /api/projects/:id/questions", "QuestionsQuery"},
      {"GET /api/questions", "QuestionsQuery"},
      {"GET /api/projects/:id/prompts", "PromptsQuery"},
      {"GET /api/projects/:id/knowledge", "KnowledgeQuery"},
      {"GET /api/memory", "MemoryQuery"},
      {"GET /api/memory/recall", "MemoryQuery"},
      {"GET /api/memory/briefing", "MemoryQuery"},
      {"GET /api/projects/:id/search", "ProjectSearchQuery"},
      {"GET /api/projects/:id/narration", "NarrationQuery"},
      {"GET /api/projects/:id/podcasts/brief", "PodcastQuery"},
      {"GET /api/projects/:id/podcasts/default-prompt", "PodcastQuery"},
      {"GET /api/projects/:id/layout", "LayoutQuery"},
      {"GET /api/projects/:id/health", "ProjectHealthQuery"},
      {"GET /api/projects/:id/preview", "PreviewQuery"},
      {"POST /api/projects/:id/preview/stop", "PreviewQuery"},
      {"GET /api/skills-health", "SkillsHealthQuery"},
      {"GET /api/history/graph", "HistoryGraphQuery"},
      {"GET /api/history/node/*ref", "HistoryNodeDetailQuery"},
      {"GET /api/history/neighbors/*ref", "HistoryNeighborsQuery"},
      {"GET /api/ui-intel/search", "UiIntelSearchQuery"},
      {"GET /api/ui-intel/pro-search", "ProSearchQuery"},
  };
  // Goes through the expected rows and looks each one up among the declared entries, so a failure
  // names the route as "METHOD /path".
  for (const auto& [route, record] : want) {
    // Checked before the lookup because operator[] on this map inserts an empty name for an
    // unknown key. Without it, a misspelt or removed route would be reported as having the wrong
    // record, not as missing. A missing route ends the test here.
    ASSERT_TRUE(declared.contains(route)) << route << " is not in the table";
    // A wrong name is only noted and the loop goes on, so one run lists every mismatch up to the
    // first missing route. For "GET /api/fs/blob" the entry's name must be exactly "BlobQuery".
    EXPECT_EQ(declared[route], record) << route;
  }
  // The bodies and the writes beside them take no query record.
  for (const char* route : {"PUT /api/components/settings", "PUT /api/projects/:id/mdx/answers",
                            "POST /api/fs/git/merge/abort", "PUT /api/projects/:id/repo/file",
                            "POST /api/projects/:id/deploy/targets/:tid/expose", "GET /api/projects/:id/canary",
                            "PATCH /api/orchestrations/:id/nodes/:node",
                            "POST /api/logs", "PUT /api/projects/:id/canvases/:cid", "POST /api/projects/:id/preview",
                            "POST /api/projects/:id/questions", "POST /api/memory"})
    EXPECT_EQ(declared[route], "") << route;
}

// Uses two tables over one plane. The first holds queries that must be refused, plus one that
// decodes and reaches the 501. The second holds queries that decode on routes with a handler,
// where the status shows how far the request got. Some routes stand in both, such as
// /api/projects/:id/search: `limit=ten` gives 400, and no query at all gives 404 for the unknown
// project. Together the two rows prove that decoding comes before the project lookup.
TEST(RouteQueryRecords, RoutesServedLaterRefuseAQueryBeforeTheir501) {
  // Starts over a fresh temporary projects root in which this test never creates p1. A 400 for a
  // p1 path therefore can't depend on project data, and a decoded query on a served project route
  // ends in 404.
  control_plane::InProcess plane;
  // The part that the refusals have in common; a row holds only the reason that follows it. The
  // first row's full body is "Failed to deserialize query string: missing field `repo`".
  const std::string refused = "Failed to deserialize query string: ";
  // The rows mark the decoder's edges. A repeated field is refused even when both values are
  // equal, as in `worktree=a&worktree=a`. Names are case-sensitive and unknown ones are passed
  // over, so `as=x&Format=md` still lacks `format`. An empty number is an error and does not count
  // as absent. The large limits sit one past a width: 4294967296 is 2^32 and 18446744073709551616
  // is 2^64.
  struct Case {
    const char* method;
    // A concrete path with its query, where the first test uses patterns: p1 stands in the place
    // of :id, and github in that of :provider. The query must stay percent-encoded, as a client
    // would send it.
    std::string target;
    std::string why;  // the refusal's text; empty: the query decodes and the route answers 501
  } cases[] = {
      {"GET", "/api/fs/git/branches", "missing field `repo`"},
      {"GET", "/api/fs/git/log?repo=a&all=yes", "provided string was not `true` or `false`"},
      {"GET", "/api/projects/p1/git/diff?staged=1", "provided string was not `true` or `false`"},
      {"GET", "/api/projects/p1/git/log?limit=", "cannot parse integer from empty string"},
      {"GET", "/api/projects/p1/git/file?rev=head", "missing field `path`"},
      {"DELETE", "/api/projects/p1/git/worktree/wt?force=1", "provided string was not `true` or `false`"},
      {"GET", "/api/projects/p1/repo/stat?path=a&path=b", "duplicate field `path`"},
      {"GET", "/api/fs/stat?max=1", "missing field `path`"},
      {"GET", "/api/repos/github/list?limit=4294967296", "number too large to fit in target type"},
      {"GET", "/api/repos/github/file?ref=main", "missing field `id`"},
      {"GET", "/api/repos/github/file?id=a/b&limit=ten", "invalid digit found in string"},
      {"GET", "/api/center-tabs/resume-plan?worktree=wt", "missing field `projectId`"},
      {"DELETE", "/api/projects/p1/run-scripts/custom/dev?worktree=a&worktree=a", "duplicate field `worktree`"},
      {"GET", "/api/spaces/resolve?project=a&project=b", "duplicate field `project`"},
      {"GET", "/api/terminal/look?shell=a&shell=b", "duplicate field `shell`"},
      {"GET", "/api/projects/p1/mdx/answers/wait?after=-1", "invalid digit found in string"},
      {"GET", "/api/release-notes?limit=5&limit=5", "duplicate field `limit`"},
      {"GET", "/api/components?summary=1&summary=1", "duplicate field `summary`"},
      {"DELETE", "/api/components/ui/button?confirm=1&confirm=1", "duplicate field `confirm`"},
      {"GET", "/api/doc-format?roleId=a&roleId=a", "duplicate field `roleId`"},
      {"GET", "/api/projects/p1/mdx/run-examples?path=a.mdx&path=b.mdx", "duplicate field `path`"},
      {"GET", "/api/projects/p1/artifact", "missing field `path`"},
      {"GET", "/api/agent-sessions?limit=", "cannot parse integer from empty string"},
      {"GET", "/api/projects/p1/git/file-history?start=-1", "invalid digit found in string"},
      {"GET", "/api/projects/p1/review-runs/r1?wait=", "cannot parse integer from empty string"},
      {"GET", "/api/projects/p1/prod-audit?base=a&base=a", "duplicate field `base`"},
      {"GET", "/api/projects/p1/deployments?scope=self&scope=self", "duplicate field `scope`"},
      {"GET", "/api/projects/p1/deploy/targets/t1/logs?lines=-1", "invalid digit found in string"},
      {"DELETE", "/api/projects/p1/deploy/targets/t1/expose?mode=quick&mode=quick", "duplicate field `mode`"},
      {"GET", "/api/machine/roror?check=1&check=1", "duplicate field `check`"},
      {"GET", "/api/services/s1/logs?lines=", "cannot parse integer from empty string"},
      {"GET", "/api/health/services?fresh=1&fresh=1", "duplicate field `fresh`"},
      {"GET", "/api/system/check?refresh=1&refresh=1", "duplicate field `refresh`"},
      {"GET", "/api/automation/n8n/executions?limit=-5", "invalid digit found in string"},
      {"GET", "/api/automation/n8n/library?page=4294967296", "number too large to fit in target type"},
      {"GET", "/api/automations?state=a&state=b", "duplicate field `state`"},
      {"GET", "/api/automations/workflows?refresh=1&refresh=true", "duplicate field `refresh`"},
      {"GET", "/api/automations/git-hooks?project=a&project=b", "duplicate field `project`"},
      {"GET", "/api/projects/p1/prd/export", "missing field `format`"},
      {"GET", "/api/projects/p1/prd/export?as=x&Format=md", "missing field `format`"},
      {"GET", "/api/projects/p1/search?limit=ten", "invalid digit found in string"},
      {"GET", "/api/projects/p1/narration?length=short&length=long", "duplicate field `length`"},
      {"GET", "/api/projects/p1/podcasts/brief?kind=a&kind=a", "duplicate field `kind`"},
      {"GET", "/api/projects/p1/podcasts/default-prompt?length=a&length=a", "duplicate field `length`"},
      {"GET", "/api/projects/p1/preview?app=web&app=web", "duplicate field `app`"},
      {"POST", "/api/projects/p1/preview/stop?app=web&app=api", "duplicate field `app`"},
      {"GET", "/api/ui-intel/search?domain=ux&domain=color", "duplicate field `domain`"},
      {"GET", "/api/ui-intel/search?limit=-1", "invalid digit found in string"},
      {"GET", "/api/ui-intel/pro-search?limit=18446744073709551616", "number too large to fit in target type"},
      {"DELETE", "/api/projects/p1/artifacts/a1?unlock=1&unlock=1", "duplicate field `unlock`"},
      {"GET", "/api/projects/p1/attachments?ref=f&ref=f", "duplicate field `ref`"},
      {"GET", "/api/projects/p1/comments?target=a&target=b", "duplicate field `target`"},
      {"GET", "/api/projects/p1/prompts?open=1", "provided string was not `true` or `false`"},
      {"GET", "/api/projects/p1/prompts?open=false", ""},
      {"GET", "/api/projects/p1/knowledge?tag=a&tag=a", "duplicate field `tag`"},
  };
  // The checks in this loop don't stop the test, so one run reports every row that differs, each
  // with its method and target.
  for (const auto& c : cases) {
    // Sends the machine token and no body. Without the token the gate could answer 401 first, and
    // the query would never be decoded.
    auto r = plane.call(c.method, c.target);
    // The two `prompts` rows form a pair on one route: `open=1` is refused, since this field takes
    // only `true` or `false`, while `open=false` has an empty reason and takes this branch to the
    // 501.
    if (c.why.empty()) {
      EXPECT_EQ(r.status, 501) << c.method << " " << c.target << " " << r.body;
      // Gives null when the body is not JSON, for instance when a plain-text refusal comes back
      // where a 501 was expected.
      const json::Value j = r.json();
      // Members are looked up only on an object, and `code` stays a null pointer otherwise. The
      // next check tests the pointer before it compares, so an unexpected body fails with its text
      // printed and does not crash the test.
      const json::Value* code = j.is_object() ? j.find("code") : nullptr;
      EXPECT_TRUE(code && *code == json::Value("not_implemented")) << c.method << " " << c.target << " " << r.body;
    } else {
      // The status alone would not prove a decoder refusal, because a handler can answer 400 too;
      // the body and content type below settle it.
      EXPECT_EQ(r.status, 400) << c.method << " " << c.target;
      // Compares the whole body, so the wording, the backquotes and the absence of trailing text
      // are all part of what clients may rely on.
      EXPECT_EQ(r.body, refused + c.why) << c.method << " " << c.target;
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // prefix test. A value such as "text/plain; charset=utf-8" passes, while one that has the
      // words further in does not.
      EXPECT_EQ(r.content_type.rfind("text/plain", 0), 0u) << c.method << " " << c.target << " " << r.content_type;
    }
  }
  // Routes that are served now decode their query and answer for real.
  struct Served {
    // There is no method column because the loop sends every row as GET.
    const char* target;
    // Shows which step answered. `refresh=nope` gets 412 and not 400, so that flag accepts words
    // that a strict `true` or `false` field refuses. `id=` decodes as an empty string, so its 400
    // is the route's own, sent as JSON, unlike the decoder's plain text.
    int status;
    // Only its presence is checked, not its value: "checkedAt" for the one success, "error" for
    // the others.
    const char* member;  // a member of the answer
  } served[] = {{"/api/system/check?refresh=yes", 200, "checkedAt"},
                {"/api/projects/p1/run-scripts?worktree=w", 404, "error"},
                {"/api/repos/github/list?refresh=nope", 412, "error"},
                {"/api/repos/github/file?id=a/b&ref=main", 412, "error"},
                {"/api/repos/github/file?id=", 400, "error"},
                // The audit's query decodes, then the project is looked up;
                // the canary list has no record, so its query is not read.
                {"/api/projects/p1/prod-audit?base=v1.0", 404, "error"},
                {"/api/projects/p1/canary?base=a&base=a", 404, "error"},
                {"/api/projects/p1/search?engine=Legacy&lens=x", 404, "error"},
                {"/api/projects/p1/search", 404, "error"},
                {"/api/projects/p1/knowledge?q=x", 404, "error"},
                // The PRD export refuses a format it does not serve before
                // it looks the project up.
                {"/api/projects/p1/prd/export?format=pdf", 501, "error"},
                {"/api/projects/p1/prd/export?format=", 501, "error"},
                {"/api/projects/p1/prd/export?format=md", 404, "error"},
                // The comments' query decodes, then the project is looked up.
                {"/api/projects/p1/comments?target=rec%3Aabc", 404, "error"},
                // The services' log reads its query, then the catalogue has no s1.
                {"/api/services/s1/logs", 404, "error"},
                // The centre tabs' resume lists decode their query, then the
                // project is looked up.
                {"/api/projects/p1/resumable", 404, "error"},
                {"/api/center-tabs/resume-plan?projectId=p1", 404, "error"}};
  for (const auto& c : served) {
    auto r = plane.call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    const json::Value j = r.json();
    // Also catches a decoder refusal, whose plain-text body parses to null and so is no object,
    // even where the expected status is itself 400.
    EXPECT_TRUE(j.is_object() && j.find(c.member)) << c.target << " " << r.body;
  }
}

// Each row runs the program, which builds its own plane, finds the record by name and decodes the
// query with no HTTP request involved. A decoded record goes to standard output with exit code 0;
// a refusal goes to standard error with code 1.
TEST(RouteQueryRecords, RezdevPrintsADecodedRecordOrTheRefusal) {
  REZ_NEED_REZDEV();
  struct Case {
    // The single quotes keep a query with `&` in one argument. Leaving the query out, as the
    // ActionOneQuery row does, decodes an empty string, just as '' does.
    std::string args;
    // Signedness decides some rows: `staleMin=-5` succeeds because the field is signed, and
    // -99999999999999999999 fails as too small, below what 64 bits hold. An unsigned field, such
    // as the `limit` of /api/ui-intel/search above, refuses the minus sign itself as an invalid
    // digit.
    int code;
    // An absent field prints its default where it has one (`limit` 30, `lines` 200, `rev`
    // "worktree") and null where it is optional. Escapes are undone before parsing: `a+b%20c`
    // becomes "a b c", and `%2B7` becomes "+7", which reads as 7. `%20On%20` turns `refresh` on,
    // so spaces around it and its case don't matter.
    std::string out;  // standard output (code 0) or the start of standard error
  } cases[] = {
      {"query FsFileQuery 'repo=a&path=b'", 0, R"({"repo":"a","path":"b","rev":"worktree","max":null})"},
      {"query RepoListQuery ''", 0,
       R"({"q":null,"sort":null,"cursor":null,"namespace":null,"visibility":null,"limit":30,"refresh":false})"},
      {"query RepoListQuery 'refresh=%20On%20'", 0,
       R"({"q":null,"sort":null,"cursor":null,"namespace":null,"visibility":null,"limit":30,"refresh":true})"},
      {"query RepoQuery 'path=x'", 1, "missing field `repo`"},
      {"query ForceQuery 'force=1'", 1, "provided string was not `true` or `false`"},
      {"query LoopStatusQuery 'staleMin=-99999999999999999999'", 1, "number too small to fit in target type"},
      {"query LoopStatusQuery 'staleMin=-5'", 0, R"({"staleMin":-5})"},
      {"query ServiceLogsQuery ''", 0, R"({"lines":200})"},
      {"query ActionOneQuery", 0, R"({"target":"","project":null,"worktree":null,"profile":null})"},
      {"query KgSearchQuery 'q=a+b%20c&perNode=%2B7'", 0,
       R"({"q":"a b c","lens":null,"kinds":null,"families":null,"status":null,"source":null,"path":null,)"
       R"("limit":null,"expand":null,"mode":null,"perNode":7})"},
      {"query KgSearchQuery 'q=x&expand=256'", 1, "number too large to fit in target type"},
      {"query SkillsHealthQuery 'days=-7'", 0, R"({"projectId":null,"days":-7,"name":null})"},
      {"query WidgetTargetQuery 'Target=x'", 1, "missing field `target`"},
  };
  for (const auto& c : cases) {
    auto ran = rez::testing::rezdev(c.args);
    EXPECT_EQ(ran.code, c.code) << c.args << ": " << ran.err;
    // Success is compared in full, with the newline the program ends its line with, so the order
    // of the members counts as well. A refusal is only searched for within standard error, which
    // leaves room for other text around it.
    if (c.code == 0) EXPECT_EQ(ran.out, c.out + "\n") << c.args;
    else EXPECT_NE(ran.err.find(c.out), std::string::npos) << c.args << ": " << ran.err;
  }
}

}  // namespace
}  // namespace rez
