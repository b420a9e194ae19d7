#include "pipeline/pipeline_routes/bodies.hpp"

#include "base/json/record.hpp"

namespace rez::pipeline_routes {

const json::Record<InitBody>& InitBody::json_record() {
  static const auto r = json::record<InitBody>(
      "PipelineInitBody", json::field("type", &InitBody::type).defaulted(), json::field("app", &InitBody::app).defaulted(),
      json::field("force", &InitBody::force).defaulted(), json::field("fromTargets", &InitBody::from_targets).defaulted());
  return r;
}

const json::Record<GenerateBody>& GenerateBody::json_record() {
  static const auto r = json::record<GenerateBody>("PipelineGenerateBody",
                                                   json::field("force", &GenerateBody::force).defaulted(),
                                                   json::field("commit", &GenerateBody::commit).defaulted());
  return r;
}

}  // namespace rez::pipeline_routes
