/*
 * Works out which process JSON a project follows and fits it to the views of the project's layout.
 * process_document tries its sources in a fixed order and passes the first one found through
 * fit_stage_views and fit_handoffs, and document_of then reads the floors from the result. The two
 * fit functions copy what the repair needs into a typed spec and touch the JSON only when the
 * repair reports a change. Preset and layout lookups come through hooks in one process-wide slot
 * behind a mutex; a hook that is not set simply drops its step.
 */
#include "project/process_doc/process_document.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "base/json/record.hpp"
#include "control/state/state.hpp"
#include "project/process_doc/repair.hpp"
#include "project/project_store/project.hpp"
#include "project/spaces/layer.hpp"

namespace rez::api {

namespace {

std::mutex& reads_mutex() {
  static std::mutex m;
  return m;
}
ProcessLayoutReads& reads_slot() {
  static ProcessLayoutReads r;
  return r;
}
// Hands out a copy, so the hooks run without the lock held and a later replacement does not
// disturb a call already under way.
ProcessLayoutReads layout_reads() {
  std::lock_guard lock(reads_mutex());
  return reads_slot();
}

// Null both when the key is absent and when its value is not a string, so callers treat the two
// alike.
const std::string* text_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->get_string() : nullptr;
}

// The document: a process object with its floors read (a floors member
// that cannot be read declares nothing).
ProcessDocument document_of(json::Value process, bool inherited) {
  ProcessDocument doc;
  // Anything but an object becomes an empty one, so doc.process can be searched and written as an
  // object without a further check.
  doc.process = process.is_object() ? std::move(process) : json::Value(json::Object{});
  doc.inherited = inherited;
  if (const json::Value* f = doc.process.find("floors"))
    if (auto floors = json::from_value<Floors>(*f)) doc.floors = std::move(*floors);
  return doc;
}

}  // namespace

void set_process_layout_reads(ProcessLayoutReads reads) {
  std::lock_guard lock(reads_mutex());
  reads_slot() = std::move(reads);
}

void fit_stage_views(json::Value& process, const std::vector<std::string>& views) {
  json::Object* doc = process.get_object();
  json::Value* stages = doc ? doc->find("stages") : nullptr;
  if (!stages || !stages->is_array()) return;
  // The stages as the repair reads them, then their views written back.
  project::ProcessSpec typed;
  // objects[i] and typed.stages[i] are the same stage: entries that are not objects are skipped in
  // both lists. The pointers stay good because the array is not resized before the write-back.
  std::vector<json::Value*> objects;
  for (json::Value& stage : stages->as_array()) {
    if (!stage.is_object()) continue;
    project::Stage s;
    if (const std::string* id = text_at(stage, "id")) s.id = *id;
    if (const std::string* view = text_at(stage, "viewId")) s.view_id = *view;
    typed.stages.push_back(std::move(s));
    objects.push_back(&stage);
  }
  if (!processes::repair_stage_views(typed, views)) return;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (typed.stages[i].view_id)
      objects[i]->as_object().set("viewId", json::Value(*typed.stages[i].view_id));
    else
      objects[i]->as_object().erase("viewId");
  }
}

void fit_handoffs(json::Value& process, const std::vector<std::string>& views) {
  json::Object* doc = process.get_object();
  json::Value* handoffs = doc ? doc->find("handoffs") : nullptr;
  if (!handoffs || !handoffs->is_array()) return;
  project::ProcessSpec typed;
  for (const json::Value& h : handoffs->as_array()) {
    const std::string* from = text_at(h, "from");
    const std::string* to = text_at(h, "to");
    if (!from || !to) continue;
    const std::string* brief = text_at(h, "brief");
    typed.handoffs.push_back({*from, *to, brief ? std::optional<std::string>(*brief) : std::nullopt});
  }
  if (!processes::repair_handoffs(typed, views)) return;
  // Built anew instead of edited in place, since bridging both adds and removes entries and no
  // index matches an old one.
  json::Array out;
  for (auto& e : typed.handoffs) {
    json::Object o;
    o.push_back("from", json::Value(std::move(e.from)));
    o.push_back("to", json::Value(std::move(e.to)));
    if (e.brief) o.push_back("brief", json::Value(std::move(*e.brief)));
    out.push_back(json::Value(std::move(o)));
  }
  *handoffs = json::Value(std::move(out));
}

ProcessDocument process_document(const state::ControlPlaneState& st, const json::Value& given) {
  const ProcessLayoutReads reads = layout_reads();
  // The project's own process as stored when it can be loaded; else the
  // one the document given carries.
  const std::string* id = text_at(given, "id");
  std::optional<json::Value> own;
  if (const json::Value* p = given.find("process"); p && p->is_object()) own = *p;
  // A project that loads decides alone: when it is stored without a process, the one in the given
  // document is discarded too.
  if (id)
    if (auto loaded = project::get(st.root, *id))
      own = loaded->process ? std::optional<json::Value>(json::to_value(*loaded->process)) : std::nullopt;
  // Without an id, a layout hook or a layout that builds, the process passes through unchanged.
  auto fitted = [&](json::Value process) {
    if (reads.layout_views && id)
      if (auto views = reads.layout_views(st.root, *id)) {
        fit_stage_views(process, *views);
        fit_handoffs(process, *views);
      }
    return process;
  };
  // The preset the selected workspace applies to a member wins, even over
  // the project's own process.
  if (id && reads.preset_process) {
    std::optional<json::Value> from_space;
    // Keeps the process it looked up, so the accepted preset is not read a second time. Each call
    // overwrites the previous answer.
    auto known = [&](std::string_view preset) {
      from_space = reads.preset_process(preset);
      return from_space.has_value();
    };
    if (spaces_resolve::process_for(st.root, *id, known) && from_space)
      return document_of(fitted(std::move(*from_space)), true);
  }
  if (own) return document_of(fitted(std::move(*own)), false);
  if (reads.type_process && id)
    if (auto seeded = reads.type_process(st.root, *id)) return document_of(fitted(std::move(*seeded)), true);
  return document_of(json::Object{}, true);
}

}  // namespace rez::api
