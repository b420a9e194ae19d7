/*
 * Binds the request-body structs to their JSON keys, so a route's handler receives a typed struct
 * instead of raw JSON. Each json_record() builds its description in a function-local static on the
 * first call and returns a reference to that one object, which stays valid for later callers.
 * Fields marked defaulted() may be left out of the body; the others are expected in it. The macro
 * lines at the end stand at global scope and so name the types in full.
 */
#include "data_sync/data_sync_api/bodies.hpp"

#include "base/json/record.hpp"

namespace rez::data_sync_api {

const json::Record<CheckpointBody>& CheckpointBody::json_record() {
  static const auto r = json::record<CheckpointBody>("CheckpointBody", json::field("reason", &CheckpointBody::reason).defaulted());
  return r;
}
const json::Record<NowBody>& NowBody::json_record() {
  static const auto r = json::record<NowBody>("NowBody", json::field("remote", &NowBody::remote).defaulted());
  return r;
}
const json::Record<AllNowBody>& AllNowBody::json_record() {
  static const auto r = json::record<AllNowBody>("AllNowBody", json::field("project", &AllNowBody::project).defaulted());
  return r;
}
const json::Record<FocusBody>& FocusBody::json_record() {
  static const auto r = json::record<FocusBody>("FocusBody", json::field("awayMs", &FocusBody::awayMs).defaulted());
  return r;
}
// `enabled` is not defaulted, so a body must say which way to switch; `person` may be left out.
const json::Record<EnableBody>& EnableBody::json_record() {
  static const auto r = json::record<EnableBody>("EnableBody", json::field("enabled", &EnableBody::enabled),
                                                 json::field("person", &EnableBody::person).defaulted());
  return r;
}
// Both flags are optional, so a body that names one of them leaves the other unset, which differs
// from false. The member is private_ because `private` is a C++ keyword; the key has no
// underscore.
const json::Record<ProjectSettingsBody>& ProjectSettingsBody::json_record() {
  static const auto r = json::record<ProjectSettingsBody>(
      "ProjectSettingsBody", json::field("include", &ProjectSettingsBody::include).defaulted(),
      json::field("private", &ProjectSettingsBody::private_).defaulted());
  return r;
}
// Without the key, `confirm` keeps the struct's own false.
const json::Record<NewDeviceKeyBody>& NewDeviceKeyBody::json_record() {
  static const auto r = json::record<NewDeviceKeyBody>(
      "NewDeviceKeyBody", json::field("confirm", &NewDeviceKeyBody::confirm).defaulted());
  return r;
}
const json::Record<PullBody>& PullBody::json_record() {
  static const auto r = json::record<PullBody>("PullBody", json::field("projects", &PullBody::projects).defaulted());
  return r;
}
const json::Record<GuardBody>& GuardBody::json_record() {
  static const auto r = json::record<GuardBody>("GuardBody", json::field("action", &GuardBody::action),
                                                json::field("fingerprints", &GuardBody::fingerprints).defaulted());
  return r;
}
const json::Record<ResolveBody>& ResolveBody::json_record() {
  static const auto r = json::record<ResolveBody>("ResolveBody", json::field("action", &ResolveBody::action),
                                                  json::field("text", &ResolveBody::text).defaulted());
  return r;
}
// The keys are `old` and `new`, while the members carry a suffix since `new` is a C++ keyword.
const json::Record<DiffBody>& DiffBody::json_record() {
  static const auto r = json::record<DiffBody>("DiffBody", json::field("path", &DiffBody::path),
                                               json::field("old", &DiffBody::old_text).defaulted(),
                                               json::field("new", &DiffBody::new_text).defaulted());
  return r;
}

}  // namespace rez::data_sync_api

REZ_JSON_RECORD(rez::data_sync_api::CheckpointBody);
REZ_JSON_RECORD(rez::data_sync_api::NowBody);
REZ_JSON_RECORD(rez::data_sync_api::AllNowBody);
REZ_JSON_RECORD(rez::data_sync_api::FocusBody);
REZ_JSON_RECORD(rez::data_sync_api::EnableBody);
REZ_JSON_RECORD(rez::data_sync_api::ProjectSettingsBody);
REZ_JSON_RECORD(rez::data_sync_api::NewDeviceKeyBody);
REZ_JSON_RECORD(rez::data_sync_api::PullBody);
REZ_JSON_RECORD(rez::data_sync_api::GuardBody);
REZ_JSON_RECORD(rez::data_sync_api::ResolveBody);
REZ_JSON_RECORD(rez::data_sync_api::DiffBody);
