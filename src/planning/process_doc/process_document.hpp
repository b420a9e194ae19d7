#pragma once
// The process document a project follows right now, and the quality floors
// its verify step measures against.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::api {

// The largest Largest Contentful Paint allowed.
struct PerfFloor {
  std::optional<std::uint64_t> lcp_ms;
  static const json::Record<PerfFloor>& json_record();
};

// The floors of the verify step; each absent one is not declared and is
// left out when written.
struct Floors {
  std::optional<std::string> a11y;
  std::optional<PerfFloor> perf;
  std::optional<std::string> security;
  static const json::Record<Floors>& json_record();
};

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
