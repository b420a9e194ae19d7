/*
 * Describes to the JSON reader how each request body maps to its struct. Each function builds its
 * record once, in a local static, and returns a reference that stays valid while the program runs.
 * Fields marked defaulted() may be missing from a request; the others must be sent. The quoted
 * names are the ones callers send, and since bodies can also come as arrays, the order of the
 * fields is part of the format too.
 */
#include "pipeline/pipeline_routes/bodies.hpp"

#include "base/json/record.hpp"

namespace rez::pipeline_routes {

// No field is required, so "{}" is a full request. The flag from_targets is sent as "fromTargets".
const json::Record<InitBody>& InitBody::json_record() {
  static const auto r = json::record<InitBody>(
      "InitBody", json::field("type", &InitBody::type).defaulted(), json::field("app", &InitBody::app).defaulted(),
      json::field("force", &InitBody::force).defaulted(), json::field("fromTargets", &InitBody::from_targets).defaulted());
  return r;
}

const json::Record<GenerateBody>& GenerateBody::json_record() {
  static const auto r = json::record<GenerateBody>("GenerateBody",
                                                   json::field("force", &GenerateBody::force).defaulted(),
                                                   json::field("commit", &GenerateBody::commit).defaulted());
  return r;
}

// push is an optional and not a plain bool, so that a missing value can be told from an explicit
// false.
const json::Record<ConnectBody>& ConnectBody::json_record() {
  static const auto r = json::record<ConnectBody>("ConnectBody", json::field("push", &ConnectBody::push).defaulted());
  return r;
}

const json::Record<MarkBody>& MarkBody::json_record() {
  static const auto r = json::record<MarkBody>("MarkBody", json::field("item", &MarkBody::item),
                                               json::field("status", &MarkBody::status),
                                               json::field("note", &MarkBody::note).defaulted());
  return r;
}

const json::Record<ShotBody>& ShotBody::json_record() {
  static const auto r = json::record<ShotBody>("ShotBody", json::field("item", &ShotBody::item),
                                               json::field("png", &ShotBody::png));
  return r;
}

const json::Record<CaptureBody>& CaptureBody::json_record() {
  static const auto r = json::record<CaptureBody>("CaptureBody", json::field("item", &CaptureBody::item),
                                                  json::field("serial", &CaptureBody::serial).defaulted());
  return r;
}

const json::Record<InstallBody>& InstallBody::json_record() {
  static const auto r =
      json::record<InstallBody>("InstallBody", json::field("serial", &InstallBody::serial).defaulted());
  return r;
}

// verdict is read as free text here; nothing in this record limits it to the two words the route
// knows.
const json::Record<FinishBody>& FinishBody::json_record() {
  static const auto r = json::record<FinishBody>("FinishBody", json::field("verdict", &FinishBody::verdict),
                                                 json::field("note", &FinishBody::note).defaulted());
  return r;
}

// Only overwrite may be left out, and it is then false.
const json::Record<FlowBody>& FlowBody::json_record() {
  static const auto r = json::record<FlowBody>(
      "FlowBody", json::field("kind", &FlowBody::kind), json::field("name", &FlowBody::name),
      json::field("content", &FlowBody::content), json::field("overwrite", &FlowBody::overwrite).defaulted());
  return r;
}

const json::Record<FlowRunBody>& FlowRunBody::json_record() {
  static const auto r = json::record<FlowRunBody>("FlowRunBody", json::field("path", &FlowRunBody::path));
  return r;
}

}  // namespace rez::pipeline_routes
