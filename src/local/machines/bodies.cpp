/*
 * Builds the tables by which the JSON reader fills the request bodies of the machine routes. Each
 * json_record() makes its table on the first call, as a function-local static, and returns a
 * reference to that same object afterwards. The order of the fields is part of the contract as
 * much as the key names: the array form is read by position, and the refusal of an unknown key
 * lists the keys in this order.
 */
#include "local/machines/bodies.hpp"

#include "base/json/record.hpp"

namespace rez::machines {

// No field is marked defaulted, yet {"limits":{}} reads with all four unset. The difference shows
// in the array form: [1,2,3] is refused for its length, while [null,2,null,null] reads.
const json::Record<LimitsPatch>& LimitsPatch::json_record() {
  // Every key may be absent, but the array form names all four.
  static const auto r = json::record<LimitsPatch>("LimitsPatch", json::field("cpus", &LimitsPatch::cpus),
                                                  json::field("memoryMiB", &LimitsPatch::memoryMiB),
                                                  json::field("diskGiB", &LimitsPatch::diskGiB),
                                                  json::field("processes", &LimitsPatch::processes))
                            .deny_unknown();
  return r;
}

// With every field defaulted, both {} and [] read, and an absent key leaves the member at its
// initializer. That covers absence, not null: null unsets an optional member, but for start or
// labels it is refused as a wrong type.
const json::Record<CreateBody>& CreateBody::json_record() {
  static const auto r =
      json::record<CreateBody>(
          "CreateReq", json::field("project", &CreateBody::project).defaulted(),
          json::field("kind", &CreateBody::kind).defaulted(), json::field("image", &CreateBody::image).defaulted(),
          json::field("title", &CreateBody::title).defaulted(), json::field("backend", &CreateBody::backend).defaulted(),
          json::field("limits", &CreateBody::limits).defaulted(),
          json::field("network", &CreateBody::network).defaulted(),
          json::field("lifetime", &CreateBody::lifetime).defaulted(),
          json::field("labels", &CreateBody::labels).defaulted(), json::field("start", &CreateBody::start).defaulted(),
          json::field("wait", &CreateBody::wait).defaulted(), json::field("waitSecs", &CreateBody::waitSecs).defaulted())
          .deny_unknown();
  return r;
}

// A new field belongs at the end, since one put in the middle would shift the positions of the
// array form.
const json::Record<EditBody>& EditBody::json_record() {
  static const auto r = json::record<EditBody>("EditReq", json::field("title", &EditBody::title).defaulted(),
                                               json::field("lifetime", &EditBody::lifetime).defaulted(),
                                               json::field("limits", &EditBody::limits).defaulted(),
                                               json::field("network", &EditBody::network).defaulted())
                            .deny_unknown();
  return r;
}

const json::Record<CloneBody>& CloneBody::json_record() {
  static const auto r =
      json::record<CloneBody>("CloneReq", json::field("snapshot", &CloneBody::snapshot).defaulted(),
                              json::field("title", &CloneBody::title).defaulted(),
                              json::field("project", &CloneBody::project).defaulted(),
                              json::field("start", &CloneBody::start).defaulted(),
                              json::field("wait", &CloneBody::wait).defaulted(),
                              json::field("waitSecs", &CloneBody::waitSecs).defaulted())
          .deny_unknown();
  return r;
}

// argv alone is required: [["echo","hi"]] reads with the other four at their defaults, while [] is
// refused. The name "ExecReq" reaches clients in that refusal.
const json::Record<ExecBody>& ExecBody::json_record() {
  static const auto r = json::record<ExecBody>("ExecReq", json::field("argv", &ExecBody::argv),
                                               json::field("cwd", &ExecBody::cwd).defaulted(),
                                               json::field("env", &ExecBody::env).defaulted(),
                                               json::field("stdin", &ExecBody::stdin_text).defaulted(),
                                               json::field("timeoutSecs", &ExecBody::timeoutSecs).defaulted())
                            .deny_unknown();
  return r;
}

}  // namespace rez::machines

REZ_JSON_RECORD(rez::machines::LimitsPatch);
REZ_JSON_RECORD(rez::machines::CreateBody);
REZ_JSON_RECORD(rez::machines::EditBody);
REZ_JSON_RECORD(rez::machines::CloneBody);
REZ_JSON_RECORD(rez::machines::ExecBody);
