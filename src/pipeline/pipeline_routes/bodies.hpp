#pragma once
// The JSON bodies of the pipeline routes that write.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::pipeline_routes {

// POST …/pipeline/init: the kind and app of a new document (default: what
// the checkout shows), force to start over, fromTargets to refresh from the
// project's applications.
struct InitBody {
  std::optional<std::string> type;
  std::optional<std::string> app;
  bool force = false;
  bool from_targets = false;
  static const json::Record<InitBody>& json_record();
};

// POST …/pipeline/generate: force rewrites files a person edited or made;
// commit commits the files written and the document.
struct GenerateBody {
  bool force = false;
  bool commit = false;
  static const json::Record<GenerateBody>& json_record();
};

}  // namespace rez::pipeline_routes
