/*
 * Turns a request to convert a plan into either a preview or finished projects. The request body
 * and the workspace's types and spaces become a ConvertPlan; a dry run answers with that and
 * stops. Otherwise build_projects carries it out, filling a Journal and keeping the current step's
 * name, and a failure hands both to roll_back with undo_entry as its callback. A finished build is
 * logged, sent for indexing and announced before the plan is read back.
 */
#include <mutex>

#include "base/json/record.hpp"
#include "kg/triggers/triggers.hpp"
#include "planning/plan_convert/build.hpp"
#include "planning/plan_convert/spaces.hpp"
#include "planning/plans/read.hpp"
#include "project/changelog/changelog.hpp"
#include "project/config/store.hpp"
#include "service/bus/bus.hpp"

namespace rez::plan_convert {

namespace {

// One conversion plans or builds at a time in the process, dry runs too.
// Held by a guard, so a step that throws lets the next conversion in.
std::mutex& convert_lock() {
  static std::mutex m;
  return m;
}

// A missing key becomes JSON null, so the changelog entry has the same keys whatever the build
// answered.
json::Value convert_member(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? *v : json::Value();
}

}  // namespace

Built<json::Value> convert(const fs::path& root, std::string_view plan_id, const ConvertBody& body) {
  using K = api::RecordError::Kind;
  auto ws = config::load_workspace(config::store_for(root));
  if (!ws) return refuse(K::Store, ws.error().message);
  std::vector<std::string> types;
  for (const auto& t : ws->project_types) types.push_back(t.id);

  // Taken before the spaces are listed and held until return, so no other conversion can change
  // them between planning and building.
  std::lock_guard guard(convert_lock());
  auto spaces_now = spaces::list_all(root);
  if (!spaces_now) return refuse(K::Store, spaces_now.error().message);
  auto plan = plan_conversion(root, plan_id, body, types, *spaces_now);
  if (!plan) return std::unexpected(plan.error());
  if (body.dry_run) return json::Value(json::Object{{"dryRun", true}, {"preview", json::to_value(*plan)}});

  Journal journal;
  std::string step = "parent";
  auto made = build_projects(root, *plan, journal, step);
  if (!made) {
    auto back = roll_back(journal, step, made.error(),
                          [&](const UndoEntry& e) { return undo_entry(root, plan_id, e); });
    (void)changelog::append(root, plan_id, "plan_convert_rolled_back", json::Value(std::move(back.report)));
    return std::unexpected(std::move(back.error));
  }
  json::Value summary = journal.summary_json();
  (void)changelog::append(root, plan_id, "plan_convert",
                          json::Object{{"layout", plan->layout},
                                       {"projects", convert_member(*made, "projects")},
                                       {"parent", convert_member(*made, "parent")},
                                       {"workspace", convert_member(*made, "workspace")},
                                       {"journal", summary}});
  // Each project the conversion made gets its knowledge graph's "create" job.
  std::vector<std::string> created;
  // Existing projects get no create job. A new parent is held apart from plan->projects, so it is
  // added separately.
  for (const auto& pp : plan->projects)
    if (!pp.existing) created.push_back(pp.id);
  if (plan->parent && !plan->parent->existing) created.push_back(plan->parent->id);
  triggers::auto_index_created(root, created);
  bus::publish_projects_changed();
  // This moves made and summary away, so the changelog entry above has to copy from them first.
  json::Object answer{{"made", json::Value(std::move(*made))}, {"journal", std::move(summary)}};
  auto read = plans::read_plan(root, plan_id);
  if (!read) return std::unexpected(read.error());
  answer.push_back("plan", std::move(*read));
  return json::Value(std::move(answer));
}

}  // namespace rez::plan_convert
