// The contract of the built-in collections, for the agents that work on
// projects through the control plane. Constant texts, except the type texts
// made from the value lists the validators use.
#include <vector>

#include "project/collections/specs.hpp"
#include "project/collections/values.hpp"

namespace rez::collections {

namespace {

// One field's row, filled by position in `entries()`. `type` and `approval` own their text because
// some of it is put together at run time, while `note` is a view and needs text that lives on, as
// the literals here do. Both texts accept a literal, so swapping `note` and `approval` still
// compiles.
struct FieldEntry {
  std::string name;
  std::string type;
  bool required_on_create = false;
  std::string_view note;      // empty: none
  std::string approval;  // empty: none
};

// The views do not own what they show, and an Entry outlives the expression that builds it, so a
// view made from a temporary string would dangle. The initialisers in `entries()` are positional,
// so a new member in the middle shifts the meaning of those after it.
struct Entry {
  std::string_view id;
  std::string_view record_kind;
  std::string_view title;
  std::vector<FieldEntry> fields;
  // When false, `contract_catalogue` leaves out both the move operation and the move route, and
  // `move_body` is not read.
  bool movable = true;
  std::string_view create_body;  // the sketch after the create route's path
  std::string_view patch_body;
  std::string_view move_body;
  std::vector<std::pair<std::string_view, std::string_view>> related;
  std::vector<std::string_view> notes;
};

// A list holding a and b becomes "a | b", the same notation the hand-written types use. Making the
// text from the list keeps the contract in step when a value is added there.
std::string type_of(Words values) { return join(values, " | "); }

// Ends without a full stop because each use goes on with the sentence: the technology text adds a
// comma clause, the prd text a semicolon clause.
constexpr std::string_view kApproval =
    "approved and rejected bind from any seat (50.60-T24, 50.60-D02): the changelog records the actor";

// Builds the table anew on each call. The order of the push_backs is the order of the collections
// in the answer, and the rows of `fields` keep their order too.
std::vector<Entry> entries() {
  const std::string tech_approval_text = std::string(kApproval) + ", and the latest word is the record's";
  const std::string prd_approval_text =
      std::string(kApproval) + "; editing an approved section's title, body or criteria still sends it back to review";
  std::vector<Entry> out;
  // `status` has an approval text and no note; the other three rows are the reverse. Its values
  // are typed out here and not made with `type_of`, so a change to the accepted statuses has to be
  // made here as well.
  out.push_back(Entry{
      "technology",
      "tech-choice",
      "the chosen thing itself — for technology, the choice ('Cloudflare Workers')",
      {{"layer", "string", true, "runtime | framework | hosting | data | styling | testing | …; one choice per layer", {}},
       {"why", "string?", false, "null clears", {}},
       {"rejected", "string[]", false, "replaces the whole list", {}},
       {"status", "proposed | approved | rejected", false, {}, tech_approval_text}},
      true,
      "{title, fields:{layer, …}}",
      "{title? and/or fields{…}; baseUpdatedAt? for optimistic concurrency}",
      "{to: 0-based index}",
      {},
      {}});
  // No row is marked required; the create sketch tells that a title is needed, since its optional
  // parts carry a question mark. `review` is the one row with both texts: the note gives the shape
  // and the merge rule, the approval text says who may write it. The `related` routes are spelled
  // out because they lie outside the /c/ path that `contract_catalogue` builds.
  out.push_back(Entry{
      "tasks",
      "task",
      "what has to happen, in one line; `body` carries the long half (markdown)",
      {{"status", "todo | doing | blocked | review | done", false,
        "blocked shares the agent states' vocabulary — a task waiting on a human and an agent waiting on a human are the "
        "same state",
        {}},
       {"priority", "p1 | p2 | p3 | null", false, {}, {}},
       {"stepId", "string?", false, "which guide step this surfaces in; checked to exist", {}},
       {"blockId", "string?", false, "read-only: the task block a migrated task anchors to; done-ness syncs across it", {}},
       {"assignee", "string?", false, "'me', or an agent profile name", {}},
       {"labels", "string[]", false, {}, {}},
       {"due", "string?", false, {}, {}},
       {"checklist", "[{id?, text, done?}]", false,
        "replaces the whole list; ids are kept stable for items that keep their text — resend ids to be exact", {}},
       {"prd", "string?", false,
        "the PRD section this task implements (a prd record id); checked to exist. One task → one section; a section → "
        "many tasks. Deleting a section referenced here is refused",
        {}},
       {"review", "{agent?: {verdict: approve|changes, summary?, reviewer?, evidence?}, human?: {…}} | null", false,
        "049 C5, 076: the two-seat code review, merged onto what is there (a seat you omit survives, null clears one); "
        "by/at are stamped by the server. review.agent.reviewer is required and non-empty — the reviewer's own name; "
        "review.*.evidence is an optional note or run-log path/URL",
        "review.human and review.agent are open to every seat (50.60-T24); each verdict carries `by` (the actor): the "
        "LATEST verdict on record stands, whichever seat wrote it (50.60-D02). No code-review gate refuses a task moving "
        "to done; when the codeReview stage would have wanted more (an approve, a green check) the answer carries it as "
        "`gateAdvice`"},
       {"evidence", "[{kind: commit|check|screenshot|url|note, ref, note?, at?}]", false,
        "049 C5: replaces the whole list (a re-sent `at` is kept); the review pack diff-stats the commits and cites the "
        "check runs",
        {}},
       {"evidenceAdd", "[{kind, ref, note?}]", false,
        "049 C5: appends, stamped `at` by the server — the way to add proof without racing the list", {}}},
      true,
      "{title, body?, fields:{…}}",
      "{title?, body?, fields{…}?, baseUpdatedAt?}",
      "{to}",
      {{"comments", "GET|POST /api/projects/:id/comments?target=rec:<taskId> — see the comments entries in `endpoints`"},
       {"attachments", "POST /api/projects/:id/attachments {target: 'rec:<taskId>', …}"},
       {"migrate",
        "POST /api/projects/:id/tasks/migrate lifts every task BLOCK into a record once, keeping the block as the "
        "guide's anchor"}},
      {}});
  // Both choice lists are made from the shared value lists, so they need no edit when a value is
  // added. In `notes` a comma separates items and neighbouring literals join: the three literals
  // here make two notes, and a lost comma would merge them into one without an error.
  out.push_back(Entry{
      "scope",
      "scope-card",
      "one concern, in one line; `fields.body` carries the thinking (markdown)",
      {{"body", "string?", false, "markdown — whatever the card shape does not have a slot for", {}},
       {"facet", type_of(SCOPE_FACETS), false, "a filter chip, not a taxonomy — 'other' is the default and a fine answer",
        {}},
       {"status", type_of(SCOPE_STATUSES), false,
        "consolidated means brainstorming has mined this card into requirements; informational, nothing gates on it", {}}},
      true,
      "{title, fields:{body?, facet?, status?}}",
      "{title?, fields{…}?, baseUpdatedAt?}",
      "{to}",
      {},
      {"One card per concern; 1 card or 15 are both right. Attach anything to a card with target 'rec:<cardId>'.",
       "The first list or create imports scoping.md as one card pointing at the artifact, once per project. Deleting "
       "that card does not bring it back."}});
  // The `null` choice of `priority` is added as text and does not come from PRD_PRIORITIES. The
  // rule that an edit sends an approved section back to review is told in the `status` approval
  // text, the `acceptance` note and the third item of `notes`, so a change to it must reach all
  // three.
  out.push_back(Entry{
      "prd",
      "prd-section",
      "the section heading; `fields.body` carries the requirement (markdown)",
      {{"body", "string?", false, "markdown — the requirement itself", {}},
       {"level", "1 | 2", false,
        "1 groups, 2 is the requirement tasks point at. Display numbers (1, 1.1, 2 …) are DERIVED from order + level, "
        "never stored — reference sections by record id",
        {}},
       {"status", type_of(PRD_STATUSES), false, {}, prd_approval_text},
       {"acceptance", "[{id?, text, kind?: unit|component|e2e|manual, verdict?: pass|fail|null, note?}]", false,
        "049 C5: the criteria this requirement is verified by — replaces the whole list; ids (ac_N) are kept for items "
        "that keep their text so their verdicts survive; a verdict on an unchanged item is evidence (no demote), a "
        "changed text or kind is a rewrite (approved → review). Verdicts are also written through POST /acceptance with "
        "id prd:<sectionId>:<acId>. Always serialised, empty list included",
        {}},
       {"priority", type_of(PRD_PRIORITIES) + " | null", false,
        "049 C5: MoSCoW; `must` is what the lint's no-acceptance/no-task rules and the verifyPassed rule single out. "
        "Absent (never null) on the envelope when unset",
        {}}},
      true,
      "{title, fields:{body?, level?, status?, acceptance?, priority?}}",
      "{title?, fields{…}?, baseUpdatedAt?}",
      "{to}",
      {},
      {"Each record carries a derived `index` beside the envelope — the display number for its current position.",
       "Moving a level-1 section moves its whole block: the section plus the run of level-2 sections under it, one "
       "atomic reorder. Level-2 sections move alone.",
       "Editing an approved section's title or body demotes it to 'review' — an approval binds to what was approved.",
       "Deleting a section any task references is refused; the error names the tasks. Re-point or delete them first."}});
  // The `false` after the fields is `movable`, which is why `move_body` is empty. Turning it on
  // would also mean writing that sketch and removing the last note, which says there is no move.
  // The create sketch has no title because the title is derived from the two required fields.
  out.push_back(Entry{
      "outline_edges",
      "outline-edge",
      "the relation itself — the title is derived as '<from> → <to>' and cannot be set",
      {{"from", "string", true, "a `tasks` record id — the task that has to wait. Checked to exist", {}},
       {"to", "string", true, "a `tasks` record id — the task `from` is waiting on. Checked to exist; from == to is refused",
        {}},
       {"type", "depends_on", false, "the only relation kind this build understands; defaults to depends_on if omitted", {}},
       {"depType", "FS | SS | FF | SF", false,
        "50.84-T03: the dependency's type — finish-to-start (the default, and what an older edge reads as), "
        "start-to-start, finish-to-finish, start-to-finish. A layout v2 task file writes `needs: [task_a (SS+2d)]`; FS "
        "with no lag keeps the plain `needs: [task_a]`",
        {}},
       {"lag", "integer", false,
        "50.84-T03: days between the two ends (negative is a lead); default 0. An arrow that would close a cycle among "
        "this project's arrows is refused with the items named",
        {}},
       {"toProject", "string | null", false,
        "077: the project id `to` lives in, when the task it waits on is in ANOTHER project (a sibling or cousin in the "
        "project tree). Omit/null for a same-project edge. Checked: that project exists and holds that task. A task "
        "needing an unfinished task elsewhere is not ready; a target that is later deleted stops blocking",
        {}}},
      false,
      "{fields:{from, to, type?, toProject?, depType?, lag?}}",
      "{fields{…}; baseUpdatedAt? for optimistic concurrency}",
      {},
      {},
      {"The Outline graph's dependency edges (045, `planning/outline/outline-graph-orchestrator`). A node is a `tasks` "
       "record, unchanged — this is the one relation Tasks itself does not carry.",
       "'Ready' (every dependency edge from a task points at a done task) is computed by the reader from `tasks` + this "
       "collection together, not served pre-computed.",
       "Deleting a task removes every edge naming it, on either end — an edge cannot outlive either task it connects.",
       "No `move`: a set of relations has no order for a position to mean anything."}});
  // `round` is the one field a create must give. The choice lists of `round` and `status` are
  // literals, unlike those of scope and prd, so they do not follow a shared value list by
  // themselves.
  out.push_back(Entry{
      "brainstorm",
      "brainstorm-question",
      "the question itself, in one line; `fields.body` carries the answer (markdown)",
      {{"round", "users-workflows | data-state | edge-cases | success-criteria", true,
        "one of the four fixed staged rounds — a closed set, see `planning/brainstorm/structured-brainstorming`", {}},
       {"body", "string?", false, "markdown — the answer, or working notes toward one", {}},
       {"status", "open | resolved | deferred", false,
        "open is unanswered; resolved is answered with real content; deferred is explicitly punted with a reason rather "
        "than silently dropped. Not human-gated — either seat may resolve or defer",
        {}},
       {"deferReason", "string?", false, "why this was deferred rather than answered; a convention, not enforced", {}}},
      true,
      "{title, fields:{round, body?, status?, deferReason?}}",
      "{title?, fields{…}?, baseUpdatedAt?}",
      "{to}",
      {},
      {"One record per QUESTION, not per round — a round is a fixed tag on a question. "
       "`planning/brainstorm/structured-brainstorming` (045).",
       "The readiness signal — 'N of M resolved' plus the cross-slice 'brainstorming complete' boolean — is computed live "
       "and composed into GET /api/projects/:id/planning under a `brainstorm` key; nothing here persists a separate "
       "approval record."}});
  return out;
}

// Copies the viewed text into an owned string, so the JSON does not depend on the Entry table,
// which is gone once the loop in `contract_catalogue` ends.
json::Value str(std::string_view s) { return json::Value(std::string(s)); }

}  // namespace

// Turns each Entry into one JSON object. Optional parts with nothing to say are left out instead
// of being written as false, null or an empty list, so a reader must take a missing key as the
// default: a field without `requiredOnCreate` may be omitted from a create.
json::Value contract_catalogue() {
  json::Array out;
  // The range-for keeps the returned vector alive until the loop ends, so `e` is valid throughout
  // the body.
  for (const Entry& e : entries()) {
    json::Object o;
    o.push_back("id", str(e.id));
    o.push_back("recordKind", str(e.record_kind));
    o.push_back("title", str(e.title));
    json::Array fields;
    for (const FieldEntry& f : e.fields) {
      json::Object fo;
      fo.push_back("name", str(f.name));
      fo.push_back("type", str(f.type));
      if (f.required_on_create) fo.push_back("requiredOnCreate", json::Value(true));
      if (!f.note.empty()) fo.push_back("note", str(f.note));
      if (!f.approval.empty()) fo.push_back("approval", str(f.approval));
      fields.push_back(json::Value(std::move(fo)));
    }
    o.push_back("fields", json::Value(std::move(fields)));
    json::Array ops;
    // One fixed list serves all collections and only move is filtered: tasks gets six operations,
    // outline_edges the first five.
    for (std::string_view op : {"list", "get", "create", "patch", "delete", "move"})
      if (op != "move" || e.movable) ops.push_back(str(op));
    o.push_back("ops", json::Value(std::move(ops)));
    // The `:id` and `:rid` parts stay in the text as placeholders for the caller to fill. For
    // tasks the base is /api/projects/:id/c/tasks, which gives "POST
    // /api/projects/:id/c/tasks/:rid/move {to}" as its move route.
    const std::string base = "/api/projects/:id/c/" + std::string(e.id);
    json::Object routes;
    routes.push_back("list", str("GET " + base));
    // The body sketch follows the path after one space, so method, path and body can be told apart
    // at the first two spaces.
    routes.push_back("create", str("POST " + base + " " + std::string(e.create_body)));
    routes.push_back("get", str("GET " + base + "/:rid"));
    routes.push_back("patch", str("PATCH " + base + "/:rid " + std::string(e.patch_body)));
    routes.push_back("delete", str("DELETE " + base + "/:rid"));
    // Uses the same flag as `ops` above; the two have to agree, or an agent would be told of an
    // operation with no route.
    if (e.movable) routes.push_back("move", str("POST " + base + "/:rid/move " + std::string(e.move_body)));
    o.push_back("routes", json::Value(std::move(routes)));
    if (!e.related.empty()) {
      json::Object related;
      for (const auto& [k, v] : e.related) related.push_back(std::string(k), str(v));
      o.push_back("related", json::Value(std::move(related)));
    }
    // technology and tasks have no notes and so get no `notes` key; the other four do.
    if (!e.notes.empty()) {
      json::Array notes;
      for (auto n : e.notes) notes.push_back(str(n));
      o.push_back("notes", json::Value(std::move(notes)));
    }
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

}  // namespace rez::collections
