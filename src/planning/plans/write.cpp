/*
 * Creates plans and moves the dates of their items. A plan is an ordinary project of type "plan",
 * so creation first makes sure the workspace has that type, then creates the project and fills in
 * its summary and parent, deleting it again if a later step fails. Rescheduling confirms that the
 * project is a plan, checks the whole batch, applies it in one call and records a shortened
 * account in the changelog. Creation reports failures as a status with a sentence, while
 * rescheduling uses record errors.
 */
#include "planning/plans/write.hpp"

#include <algorithm>
#include <set>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "planning/plans/model.hpp"
#include "v2/schedule/item_rules.hpp"
#include "project/changelog/changelog.hpp"
#include "project/config/edits.hpp"
#include "project/config/store.hpp"
#include "project/project/create.hpp"
#include "project/project/delete.hpp"
#include "v2/project_records/ids.hpp"
#include "project/project_store/project.hpp"
#include "project/project_tree/tree.hpp"
#include "project/collections/task_list_change.hpp"
#include "v2/collections/collections.hpp"

namespace rez::plans {

namespace {

using api::RecordError;

// Members in a braced list are initialized left to right, so the status is worked out from the
// text before the text is moved away.
std::unexpected<PlanFailure> plan_refusal(std::string text) {
  // A bare text: 404 when it names something that does not exist.
  return std::unexpected(PlanFailure{api::from_text(text).status, std::move(text)});
}

// Blank counts as not given: "  x " becomes "x", while "   " becomes nullopt. An empty id in the
// body therefore means that one is made from the title.
std::optional<std::string> given(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t(text::trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

// The built-in "plan" type: nine views over five sections, one widget each.
config::ProjectType plan_type() {
  config::ProjectType t;
  t.id = "plan";
  t.label = "Plan";
  t.icon = "\xF0\x9F\x97\xBA\xEF\xB8\x8F";  // U+1F5FA U+FE0F
  t.description =
      "A plan: phases, epics, stories, tasks and milestones with dates, owners, custom fields and dependencies.";
  t.family = "planning";
  struct Row {
    const char *view, *label, *section, *widget, *component, *title;
    json::Object props;
  };
  // Each row is one view with its single widget. The section column must name an id from the
  // section list further down, and a null title means the widget gets none.
  const Row rows[] = {
      {"plan", "Plan", "plan", "pl_plan", "plan", nullptr, {}},
      {"items", "Items", "plan", "pl_items", "tasks-list", "Items", {}},
      {"outline", "Dependencies", "plan", "pl_outline", "outline-graph", nullptr, {}},
      {"fields", "Custom fields", "plan", "pl_fields", "records", nullptr,
       json::Object{{"collection", "plan_fields"}, {"presentation", "table"}}},
      {"docs", "Docs", "docs", "pl_doc", "doc", nullptr, json::Object{{"path", "plan.md"}, {"title", "Plan notes"}}},
      {"decisions", "Decisions", "docs", "pl_decisions", "decisions", nullptr, {}},
      {"boards", "Board", "boards", "pl_board", "diagram", nullptr, json::Object{{"target", "project"}}},
      {"artifacts", "Files", "artifacts", "pl_files", "files", nullptr, {}},
      {"agents", "Agents", "agents", "pl_agents", "agents", nullptr, {}},
  };
  for (const Row& r : rows) {
    layout::Widget w;
    w.id = r.widget;
    w.component = r.component;
    // The test is needed because a std::string must not be built from a null pointer.
    if (r.title) w.title = r.title;
    w.props = json::Value(r.props);
    layout::View v;
    v.id = r.view;
    v.label = r.label;
    v.section = r.section;
    v.widgets.push_back(std::move(w));
    t.views.push_back(std::move(v));
  }
  // A view placed in a new section needs that section added here too.
  for (const auto& [id, label] : {std::pair{"plan", "Plan"}, std::pair{"docs", "Docs"}, std::pair{"boards", "Boards"},
                                  std::pair{"artifacts", "Artifacts"}, std::pair{"agents", "Agents"}})
    t.sections.push_back({id, label, std::nullopt});
  return t;
}

}  // namespace

Status ensure_plan_type(const fs::path& root) {
  // Under the workspace lock from the look to the save, so two plans made
  // at once add the type once; a "plan" type already there is kept as the
  // person left it.
  return config::edit_workspace(config::store_for(root), [](config::Workspace& ws) -> Status {
    // Only the id is compared, so a "plan" type whose label or views were edited still counts as
    // present and is not added again.
    if (std::none_of(ws.project_types.begin(), ws.project_types.end(),
                     [](const config::ProjectType& t) { return t.id == "plan"; }))
      ws.project_types.push_back(plan_type());
    return {};
  });
}

// Only the title is required; the defaulted fields may be left out of the body.
const json::Record<CreateBody>& CreateBody::json_record() {
  static const auto r = json::record<CreateBody>(
      "CreateBody", json::field("title", &CreateBody::title), json::field("id", &CreateBody::id).defaulted(),
      json::field("description", &CreateBody::description).defaulted(),
      json::field("parentId", &CreateBody::parent_id).defaulted());
  return r;
}

// The refusals that can be foreseen (a taken id, the reserved id, an unknown parent) come before
// project::create, so they leave no project behind. Only the steps after it need undo.
Result<std::string, PlanFailure> create_plan(const fs::path& root, const CreateBody& body) {
  const std::string title(text::trim(body.title));
  std::string id;
  if (auto wanted = given(body.id)) {
    id = *wanted;
    auto taken = project::exists(root, id);
    if (!taken) return plan_refusal(taken.error().message);
    if (*taken)
      return std::unexpected(PlanFailure{
          409, "a project '" + id + "' already exists: choose another id, or leave id out and one is made from the title"});
  } else {
    auto made = id_from_title(root, title);
    if (!made) return plan_refusal(made.error().message);
    id = std::move(*made);
  }
  // Placed after both branches, so an id made from the title is held to the same rule as one the
  // caller chose.
  if (id == "import")
    return std::unexpected(
        PlanFailure{400, "'import' cannot be a plan's id: choose another, or leave id out and one is made"});
  // Must come before project::create, which is given the type "plan".
  if (auto ok = ensure_plan_type(root); !ok) return plan_refusal(ok.error().message);
  const auto parent = given(body.parent_id);
  if (parent) {
    auto there = project::exists(root, *parent);
    if (!there) return plan_refusal(there.error().message);
    if (!*there)
      return std::unexpected(PlanFailure{
          400, "parentId '" + *parent + "' is not a project: GET /api/projects lists them, or leave parentId out"});
  }
  auto made = project::create(root, id, title, std::string("plan"));
  if (!made) return plan_refusal(made.error().message);
  // The result of the deletion is ignored on purpose, so the caller hears why creation failed and
  // not how the cleanup went.
  auto undo = [&](std::string why) {
    (void)project::delete_project(root, id);
    return plan_refusal(std::move(why));
  };
  if (auto description = given(body.description)) {
    // project::create takes only the id, title and type, so the description needs a second save.
    // It is kept as the project's summary.
    made->meta.summary = *description;
    if (auto saved = project::save(root, *made); !saved) return undo(saved.error().message);
  }
  if (parent)
    if (auto set = project_tree::set_parent(root, id, *parent); !set) return undo(set.error().message);
  return id;
}

const json::Record<Move>& Move::json_record() {
  static const auto r = json::record<Move>("Move", json::field("id", &Move::id), json::field("start", &Move::start),
                                           json::field("end", &Move::end),
                                           json::field("baseUpdatedAt", &Move::base_updated_at));
  return r;
}

// A body without moves becomes an empty list, which schedule_moves answers with 0.
const json::Record<ScheduleBody>& ScheduleBody::json_record() {
  static const auto r =
      json::record<ScheduleBody>("ScheduleBody", json::field("moves", &ScheduleBody::moves).defaulted());
  return r;
}

// Tells two kinds of failure apart: NotFound when the id is malformed, unknown or names a project
// of another type, and Store when looking it up failed. A project with no type at all is not a
// plan either.
Read<void> require_plan(const fs::path& root, std::string_view id) {
  auto missing = [&] {
    return std::unexpected(RecordError{
        RecordError::Kind::NotFound,
        "no plan '" + std::string(id) + "': GET /api/plans lists the plans, POST /api/plans makes one", {}});
  };
  // Checked before the store is asked, so a malformed id gets the same answer as an unknown one.
  if (!project::validate_id(id)) return missing();
  auto there = project::exists(root, id);
  if (!there) return std::unexpected(RecordError{RecordError::Kind::Store, there.error().message, {}});
  if (!*there) return missing();
  auto p = project::get(root, id);
  if (!p) return std::unexpected(RecordError{RecordError::Kind::Store, p.error().message, {}});
  if (!p->meta.project_type || *p->meta.project_type != "plan")
    return std::unexpected(RecordError{
        RecordError::Kind::NotFound,
        "'" + std::string(id) + "' is a project but not a plan: this works on a plan (GET /api/plans lists them)", {}});
  return {};
}

namespace {

// The first number limits the moves accepted in one call; the second limits how many of them are
// copied into the changelog entry.
constexpr std::size_t kMostMoves = 20000;
constexpr std::size_t kMovesJournalled = 20;

// The moves checked before any is written.
Read<void> check_moves(const std::vector<Move>& moves) {
  auto bad = [](std::string t) { return std::unexpected(RecordError{RecordError::Kind::BadRequest, std::move(t), {}}); };
  if (moves.size() > kMostMoves)
    return bad(std::to_string(moves.size()) + " moves in one call; at most " + std::to_string(kMostMoves));
  std::set<std::string, std::less<>> seen;
  for (const auto& m : moves) {
    // insert gives false in second when the id is already in the set, so the second mention of an
    // item refuses the whole call.
    if (!seen.insert(m.id).second) return bad("item " + m.id + " is moved twice in one call: send each item once");
    // The length test pins the form to exactly ten characters, so a date with a time after it is
    // refused. An empty value is refused as well, which means a move cannot clear a date.
    for (auto [key, value] : {std::pair{"start", &m.start}, std::pair{"end", &m.end}})
      if (value->size() != 10 || !schedule::is_date(*value))
        return bad("item " + m.id + ": " + key + " must be a date, YYYY-MM-DD, got '" + *value + "'");
    // Comparing as text is right only because both values have passed the fixed-width check:
    // "2024-03-09" sorts before "2024-03-10". Equal dates pass, giving an item of one day.
    if (m.end < m.start) return bad("item " + m.id + ": end " + m.end + " is before start " + m.start);
  }
  return {};
}

}  // namespace

// An empty batch returns 0 only after the plan check, so an unknown plan is NotFound even when no
// moves are sent.
Read<std::uint64_t> schedule_moves(const fs::path& root, std::string_view plan_id, const std::vector<Move>& moves) {
  if (auto ok = require_plan(root, plan_id); !ok) return std::unexpected(ok.error());
  if (auto ok = check_moves(moves); !ok) return std::unexpected(ok.error());
  if (moves.empty()) return std::uint64_t{0};
  std::vector<tasks::ScheduleMove> sent;
  sent.reserve(moves.size());
  for (const auto& m : moves) sent.push_back({m.id, m.start, m.end, m.base_updated_at});
  // All at once or none: an unknown or stale item refuses the whole batch.
  auto applied = tasks::apply_schedule_moves(root, plan_id, sent);
  if (!applied) {
    const std::string& why = applied.error().message;
    // The kind of failure arrives as a prefix of the message. The substr offsets are the prefix
    // lengths, 9 for "NOTFOUND:" and 6 for "STALE:", so "STALE:x" is passed on as "x"; change
    // prefix and offset together. Other messages become Store errors unaltered.
    if (why.starts_with("NOTFOUND:")) return std::unexpected(RecordError{RecordError::Kind::NotFound, why.substr(9), {}});
    if (why.starts_with("STALE:")) return std::unexpected(RecordError{RecordError::Kind::GateNotReady, why.substr(6), {}});
    return std::unexpected(RecordError{RecordError::Kind::Store, why, {}});
  }
  const std::uint64_t moved = *applied;
  // A batch that changed no dates leaves no changelog entry.
  if (moved > 0) {
    json::Array first;
    // Copied from the request in the order sent, so items whose dates stayed the same can be among
    // them. With 25 moves sent and 22 items changed, the entry has moved 22, sent 25 and the first
    // 20 moves.
    for (std::size_t i = 0; i < moves.size() && i < kMovesJournalled; ++i) first.push_back(json::to_value(moves[i]));
    json::Object args{{"moved", moved}, {"sent", static_cast<std::uint64_t>(moves.size())}, {"first", std::move(first)}};
    if (auto ok = changelog::append(root, plan_id, "plan_schedule", json::Value(std::move(args))); !ok)
      return std::unexpected(RecordError{RecordError::Kind::Store, ok.error().message, {}});
  }
  return moved;
}

}  // namespace rez::plans
