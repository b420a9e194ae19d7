/*
 * Works out which process document applies to a project from its metadata, and reads the quality
 * floors out of it. The two records above it let Floors, with PerfFloor nested inside, be
 * converted from JSON.
 */
#include "planning/process_doc/process_document.hpp"

#include "base/json/record.hpp"
#include "control/state/state.hpp"

namespace rez::api {

const json::Record<PerfFloor>& PerfFloor::json_record() {
  static const auto r =
      json::record<PerfFloor>("PerfFloor", json::field("lcpMs", &PerfFloor::lcp_ms).skip_if_empty());
  return r;
}

const json::Record<Floors>& Floors::json_record() {
  static const auto r = json::record<Floors>("Floors", json::field("a11y", &Floors::a11y).skip_if_empty(),
                                             json::field("perf", &Floors::perf).skip_if_empty(),
                                             json::field("security", &Floors::security).skip_if_empty());
  return r;
}

ProcessDocument process_document(const state::ControlPlaneState&, const json::Value& meta) {
  ProcessDocument doc;
  doc.process = json::Object{};
  const json::Value* own = meta.find("process");
  // A missing "process" or one that is not an object leaves the empty default in place: still
  // marked inherited, with no floors declared.
  if (!own || !own->is_object()) return doc;
  doc.process = *own;
  doc.inherited = false;
  // Floors that cannot be read affect only doc.floors; doc.process keeps the member exactly as the
  // project wrote it.
  if (const json::Value* f = own->find("floors")) {
    // A floors member that cannot be read declares nothing.
    if (auto floors = json::from_value<Floors>(*f)) doc.floors = std::move(*floors);
  }
  return doc;
}

}  // namespace rez::api

REZ_JSON_RECORD(rez::api::PerfFloor);
REZ_JSON_RECORD(rez::api::Floors);
