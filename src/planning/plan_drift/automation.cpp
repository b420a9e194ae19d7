/*
 * Finds, reports and switches the one automation that has an agent bring a project up to date
 * after its plan changed. No id is stored for it: is_plan_automation recognises it by its content,
 * so the document built here has to keep passing that test. Reading and switching both check the
 * project through load_context and then search its folder; switching creates the document when the
 * search finds none.
 */
#include "planning/plan_drift/automation.hpp"

#include "base/json/record.hpp"

namespace rez::plan_drift {

namespace {

using api::RecordError;

// Doubles as the search key. With another name here, documents already written would no longer be
// found, and the next switch would create a second one beside them.
constexpr std::string_view kAutomationName = "Bring the project up to date with its plan";
// Goes only into a newly created document; switching an existing one passes just its id and the
// flag, so a new wording here is not handed to it.
constexpr std::string_view kPrompt =
    "The plan this project was made from changed. 1. Call rez_plan_drift for this project and read what changed "
    "(items added, changed or removed; documents with their diff). 2. Turn what matters into development tasks with "
    "rez_plan_tasks_from_change: each task from its plan item (from: {item}) or document (from: {doc}); change the "
    "task already spawned from an item rather than make a second one. 3. When every change is covered, call "
    "rez_plan_ack with the rev rez_plan_drift answered. Report the tasks you made or changed, and anything you left "
    "for a person.";

// Name, trigger kind and trigger entity must all match. An entry without a document never does,
// nor does one whose proposedBy holds a value; a null proposedBy counts as absent.
bool is_plan_automation(const automations::AutomationEntry& e) {
  if (!e.document) return false;
  const json::Value& d = *e.document;
  const json::Value* name = d.find("name");
  if (!name || !name->is_string() || name->as_string() != kAutomationName) return false;
  if (const json::Value* p = d.find("proposedBy"); p && !p->is_null()) return false;
  const json::Value* t = d.find("trigger");
  const json::Value* kind = t ? t->find("kind") : nullptr;
  const json::Value* entity = t ? t->find("entity") : nullptr;
  return kind && kind->is_string() && kind->as_string() == "event" && entity && entity->is_string() &&
         entity->as_string() == "plan.changed";
}

// The first match in listed order wins. The held flags are worked out before the match is moved
// out, because automation_state reports held from the entry.
std::optional<automations::AutomationEntry> search(const automations::Store& store, const fs::path& folder,
                                                   std::string_view project_id) {
  auto entries = automations::list_folder(folder, std::string(project_id));
  automations::held_flags(store, entries);
  for (auto& e : entries)
    if (is_plan_automation(e)) return std::move(e);
  return std::nullopt;
}

// The name and trigger must satisfy is_plan_automation, or search would miss the document after it
// is written and each switch would create another.
json::Value plan_automation_document(std::string_view project_id, bool enabled) {
  return json::Value(json::Object{
      {"name", std::string(kAutomationName)},
      {"scope", json::Object{{"project", std::string(project_id)}}},
      {"enabled", enabled},
      {"trigger", json::Object{{"kind", "event"}, {"source", "bus"}, {"entity", "plan.changed"}}},
      {"guard", json::Object{{"concurrency", "queue"}, {"cooldownSec", 600}}},
      {"action", json::Object{{"kind", "agent"},
                              {"role", "planner"},
                              {"worktree", "none"},
                              {"via", "tab"},
                              {"prompt", std::string(kPrompt)}}}});
}

}  // namespace

const json::Record<WakeBody>& WakeBody::json_record() {
  static const auto r = json::record<WakeBody>("WakeBody", json::field("enabled", &WakeBody::enabled));
  return r;
}

// Having no automation is a success with an empty optional; the error is kept for a project folder
// that could not be resolved.
Result<std::optional<automations::AutomationEntry>> find_automation(const automations::Store& store,
                                                                                 std::string_view project_id) {
  auto folder = automations::project_folder(store, project_id);
  if (!folder) return std::unexpected(folder.error());
  return search(store, *folder, project_id);
}

json::Value automation_state(const std::optional<automations::AutomationEntry>& entry) {
  if (!entry) return json::Value(json::Object{{"exists", false}, {"enabled", false}, {"id", json::Value()}, {"held", false}});
  bool enabled = false;
  if (entry->document) {
    const json::Value* e = entry->document->find("enabled");
    // A missing enabled, or one that is not a boolean, counts as on. Only an entry without a
    // document stays at false while still existing.
    enabled = !e || !e->is_bool() || e->as_bool();
  }
  return json::Value(json::Object{{"exists", true}, {"enabled", enabled}, {"id", entry->id}, {"held", entry->held}});
}

Read<json::Value> automation_state_read(const fs::path& root, std::string_view project_id) {
  // Only the failure matters here: a project whose context does not load is refused before the
  // automation store is searched.
  auto cx = load_context(root, project_id);
  if (!cx) return std::unexpected(cx.error());
  auto found = find_automation(automations::approved_store(root), project_id);
  if (!found) return std::unexpected(RecordError{RecordError::Kind::Store, found.error().message, {}});
  return automation_state(*found);
}

// Switching off a project that has no automation still creates one, with enabled false. Failures
// to find it are answered as Store errors, failures to edit or create it as BadRequest with the
// automation's own error text.
Read<json::Value> set_automation(const fs::path& root, std::string_view project_id, bool enabled) {
  auto cx = load_context(root, project_id);
  if (!cx) return std::unexpected(cx.error());
  const automations::Store store = automations::approved_store(root);
  auto found = find_automation(store, project_id);
  if (!found) return std::unexpected(RecordError{RecordError::Kind::Store, found.error().message, {}});
  auto bad = [](const automations::AutomationError& e) {
    return std::unexpected(RecordError{RecordError::Kind::BadRequest, automations::error_text(e), {}});
  };
  if (*found) {
    auto switched = automations::edit_document(store, (*found)->id, enabled);
    if (!switched) return bad(switched.error());
    return automation_state(*switched);
  }
  // Searched again under the write lock, so two first calls make one.
  auto made = automations::write_new(store, plan_automation_document(project_id, enabled), automations::CreateOptions{},
                                     [&]() -> std::optional<automations::AutomationEntry> {
                                       auto folder = automations::project_folder(store, project_id);
                                       if (!folder) return std::nullopt;
                                       return search(store, *folder, project_id);
                                     });
  if (!made) return bad(made.error());
  // write_new may answer the entry its callback found instead of a new one, and that entry can
  // hold the other setting. If one call created it enabled while this one asks for false, now is
  // true and differs, so it is edited; a document just created from this request already agrees
  // and is left alone.
  if (made->document) {
    // Found under the lock: switched as asked, the lock taken anew.
    const json::Value* e = made->document->find("enabled");
    // Reads a missing flag as on, the same as automation_state, so the comparison agrees with what
    // would be reported.
    const bool now = !e || !e->is_bool() || e->as_bool();
    if (now != enabled) {
      auto switched = automations::edit_document(store, made->id, enabled);
      if (!switched) return bad(switched.error());
      return automation_state(*switched);
    }
  }
  return automation_state(*made);
}

}  // namespace rez::plan_drift
