#pragma once
// The process document a project follows right now, and the quality floors
// its verify step measures against.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "v2/project_records/records.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::api {

// The floors of the verify step (the process document's records); each
// absent one is not declared and is left out when written.
using PerfFloor = project::PerfFloor;
using Floors = project::Floors;

struct ProcessDocument {
  json::Value process;  // the whole document, as an object
  Floors floors;
  // False only when the document is the project's own process.
  bool inherited = true;
};

// The project's own process (the "process" member of its project document)
// when it has one; else the empty default process, marked inherited.
ProcessDocument process_document(const state::ControlPlaneState& st, const json::Value& meta);

}  // namespace rez::api
