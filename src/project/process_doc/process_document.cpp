#include "project/process_doc/process_document.hpp"

#include "base/json/record_fwd.hpp"
#include "control/state/state.hpp"

namespace rez::api {

ProcessDocument process_document(const state::ControlPlaneState&, const json::Value& meta) {
  ProcessDocument doc;
  doc.process = json::Object{};
  const json::Value* own = meta.find("process");
  if (!own || !own->is_object()) return doc;
  doc.process = *own;
  doc.inherited = false;
  if (const json::Value* f = own->find("floors")) {
    // A floors member that cannot be read declares nothing.
    if (auto floors = json::from_value<Floors>(*f)) doc.floors = std::move(*floors);
  }
  return doc;
}

}  // namespace rez::api

