#include "project/process_doc/process_document.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "base/json/record.hpp"
#include "control/state/state.hpp"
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
ProcessLayoutReads layout_reads() {
  std::lock_guard lock(reads_mutex());
  return reads_slot();
}

const std::string* text_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->get_string() : nullptr;
}

bool has_view(const std::vector<std::string>& views, std::string_view id) {
  return std::find(views.begin(), views.end(), id) != views.end();
}

// The document: a process object with its floors read (a floors member
// that cannot be read declares nothing).
ProcessDocument document_of(json::Value process, bool inherited) {
  ProcessDocument doc;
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
  for (json::Value& stage : stages->as_array()) {
    if (!stage.is_object()) continue;
    const std::string* view = text_at(stage, "viewId");
    if (!view || (!views.empty() && has_view(views, *view))) continue;
    const std::string* id = text_at(stage, "id");
    if (id && *id == "design" && has_view(views, "technology"))
      stage.as_object().set("viewId", json::Value("technology"));
    else
      stage.as_object().erase("viewId");
  }
}

void fit_handoffs(json::Value& process, const std::vector<std::string>& views) {
  json::Object* doc = process.get_object();
  json::Value* handoffs = doc ? doc->find("handoffs") : nullptr;
  if (!handoffs || !handoffs->is_array()) return;
  struct Edge {
    std::string from, to;
    json::Value brief;
  };
  std::vector<Edge> edges;
  for (const json::Value& h : handoffs->as_array()) {
    const std::string* from = text_at(h, "from");
    const std::string* to = text_at(h, "to");
    if (!from || !to) continue;
    const json::Value* brief = h.find("brief");
    edges.push_back(Edge{*from, *to, brief ? *brief : json::Value()});
  }
  const bool all_there = std::all_of(edges.begin(), edges.end(), [&](const Edge& e) {
    return has_view(views, e.from) && has_view(views, e.to);
  });
  if (all_there) return;
  // Where a missing view hands off to, through any further missing views.
  auto targets = [&](const std::string& missing) {
    std::vector<std::string> out;
    std::set<std::string> seen{missing};
    std::vector<std::string> todo{missing};
    while (!todo.empty()) {
      const std::string at = todo.back();
      todo.pop_back();
      for (const Edge& e : edges) {
        if (e.from != at || !seen.insert(e.to).second) continue;
        if (has_view(views, e.to))
          out.push_back(e.to);
        else
          todo.push_back(e.to);
      }
    }
    return out;
  };
  std::vector<Edge> kept;
  auto keep = [&](Edge e) {
    if (std::none_of(kept.begin(), kept.end(), [&](const Edge& k) { return k.from == e.from && k.to == e.to; }))
      kept.push_back(std::move(e));
  };
  for (const Edge& e : edges) {
    if (!has_view(views, e.from)) continue;
    if (has_view(views, e.to)) {
      keep(e);
      continue;
    }
    for (const std::string& to : targets(e.to))
      if (to != e.from) keep(Edge{e.from, to, e.brief});
  }
  json::Array out;
  for (Edge& e : kept) {
    json::Object o;
    o.push_back("from", json::Value(std::move(e.from)));
    o.push_back("to", json::Value(std::move(e.to)));
    if (!e.brief.is_null()) o.push_back("brief", std::move(e.brief));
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
  if (id)
    if (auto loaded = project::get(st.root, *id))
      own = loaded->process ? std::optional<json::Value>(json::to_value(*loaded->process)) : std::nullopt;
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
