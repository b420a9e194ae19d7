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

// POST …/pipeline/connect: push the branch once the remote is in place
// (none, or null, pushes).
struct ConnectBody {
  std::optional<bool> push;
  static const json::Record<ConnectBody>& json_record();
};

// POST …/sessions/:sid/mark: a step's verdict.
struct MarkBody {
  std::string item;
  std::string status;
  std::optional<std::string> note;
  static const json::Record<MarkBody>& json_record();
};

// POST …/sessions/:sid/shot: a screenshot the caller has, as base64.
struct ShotBody {
  std::string item;
  std::string png;
  static const json::Record<ShotBody>& json_record();
};

// POST …/sessions/:sid/capture: the step the device's screen is kept on.
struct CaptureBody {
  std::string item;
  std::optional<std::string> serial;
  static const json::Record<CaptureBody>& json_record();
};

// POST …/sessions/:sid/install: the device, else one of the session's target.
struct InstallBody {
  std::optional<std::string> serial;
  static const json::Record<InstallBody>& json_record();
};

// POST …/sessions/:sid/finish: "pass" or "fail".
struct FinishBody {
  std::string verdict;
  std::optional<std::string> note;
  static const json::Record<FinishBody>& json_record();
};

// POST …/sessions/:sid/flows: a flow to keep in the repository.
struct FlowBody {
  std::string kind;
  std::string name;
  std::string content;
  bool overwrite = false;
  static const json::Record<FlowBody>& json_record();
};

// POST …/sessions/:sid/flows/run: a kept flow's path in the repository.
struct FlowRunBody {
  std::string path;
  static const json::Record<FlowRunBody>& json_record();
};

}  // namespace rez::pipeline_routes
