/*
 * Keeps release records in step with manual test sessions. One entry point edits the project so
 * that a `releases` collection is declared; the other loads that collection, finds the record
 * whose version equals the session's, and patches a report into it. The two are not chained here:
 * reporting declares nothing and returns null if the records can't be loaded. Errors from
 * declaring go back to the caller as a failed status, while reporting folds each failure into
 * null.
 */
#include "pipeline/pipeline_routes/releases.hpp"

#include <algorithm>

#include "base/text/text.hpp"
#include "pipeline/test_sessions/test_sessions.hpp"
#include "project/collections/load.hpp"
#include "project/collections/presets.hpp"
#include "project/collections/writes.hpp"
#include "project/project_store/project.hpp"
#include "v2/layout_records/layout.hpp"

namespace rez::pipeline_routes {

namespace {

bool declares(const std::vector<project::CollectionSpec>& specs) {
  return std::any_of(specs.begin(), specs.end(), [](const project::CollectionSpec& c) { return c.id == "releases"; });
}

}  // namespace

Status ensure_releases_collection(const std::filesystem::path& root, std::string_view project_id) {
  auto edited = project::edit_maybe(root, project_id, "releases_declare", [](project::Project& p) -> Result<project::Edit> {
    layout::AppliedCollections applied = layout::resolve_preset(p, p.meta.project_type);
    // Tests the resolved collections rather than `p.collections`, so a `releases` that the project
    // merely inherits also counts and nothing is added twice.
    if (declares(applied.collections)) return project::Edit{json::Value(), false, false};
    const std::optional<layout::Preset> preset = layout::builtin_preset("coding-full");
    if (!preset) return fail("the coding preset has no releases collection");
    auto specs = layout::preset_collections(*preset);
    if (!specs) return fail(specs.error().message);
    auto found = std::find_if(specs->begin(), specs->end(), [](const project::CollectionSpec& c) { return c.id == "releases"; });
    if (found == specs->end()) return fail("the coding preset has no releases collection");
    // Must run before the push: a project with no list of its own would otherwise end up listing
    // `releases` alone. A list that already has entries is left as it is and just grows by one.
    if (p.collections.empty()) p.collections = std::move(applied.collections);
    p.collections.push_back(*found);
    return project::Edit{json::Value(json::Object{{"collection", "releases"}}), true, true};
  });
  if (!edited) return fail(edited.error().message);
  return {};
}

std::string record_version(const json::Value& record) {
  // An empty or non-text version falls through to the title: version "" with title "1.4.0" gives
  // "1.4.0". With neither usable the result is an empty string.
  if (const json::Value* fields = record.find("fields"))
    if (const json::Value* v = fields->find("version"); v && v->is_string() && !v->as_string().empty())
      return v->as_string();
  const json::Value* title = record.find("title");
  return title && title->is_string() ? title->as_string() : std::string();
}

json::Value record_manual_report(const std::filesystem::path& root, std::string_view project_id,
                                 const test_sessions::Session& session, std::string_view note) {
  auto loaded = collections::load_records(root, project_id, "releases");
  if (!loaded) return json::Value();
  const json::Value* record = nullptr;
  // The first match wins; later records with the same version stay untouched. `record` and `id`
  // point into `loaded`, which must outlive the patch below.
  for (const json::Value& r : loaded->doc.records)
    if (record_version(r) == session.version) {
      record = &r;
      break;
    }
  const json::Value* id = record ? record->find("id") : nullptr;
  if (!id || !id->is_string()) return json::Value();
  json::Array reports;
  // Copies the earlier reports so the new one lands after them; a value that isn't an array is
  // dropped and the list starts afresh.
  if (const json::Value* fields = record->find("fields"))
    if (const json::Value* old = fields->find("reports"); old && old->is_array()) reports = old->as_array();
  // Kept apart from `summary`, which gains the tester's note and is then moved away; the smoke
  // sentence below needs the bare counts.
  const std::string counted = test_sessions::summary(session);
  std::string summary = counted;
  if (const std::string_view said = text::trim(note); !said.empty())
    summary += " — " + std::string(text::truncate_chars(said, 200));
  reports.push_back(json::Object{{"kind", "manual"},
                                 {"name", "Manual test " + session.id},
                                 {"status", session.status},
                                 {"summary", std::move(summary)},
                                 {"at", session.decided_at ? json::Value(*session.decided_at) : json::Value()}});
  json::Object fields{{"session", session.id}, {"stage", "manual-test"}, {"reports", std::move(reports)}};
  // Any other session status leaves `status` and `smoke` out of the patch.
  if (session.status == "failed") {
    fields.push_back("status", "failed");
    fields.push_back("smoke", "manual test " + session.id + " failed (" + counted + ")");
  }
  auto patched = collections::patch(root, project_id, "releases", id->as_string(), json::Object{{"fields", std::move(fields)}});
  return patched ? std::move(*patched) : json::Value();
}

}  // namespace rez::pipeline_routes
