/*
 * Describes the JSON form of each request body by pairing a key with the struct member that holds
 * its value. Each `json_record` builds its record in a function-local static on the first call and
 * then hands out a reference to that same object, so callers may keep the reference and concurrent
 * first calls build it once.
 */
#include "ui/component_library/bodies.hpp"

#include "base/json/record.hpp"

namespace rez::component_library {

const json::Record<NewSetBody>& NewSetBody::json_record() {
  static const auto r = json::record<NewSetBody>("NewSetBody", json::field("id", &NewSetBody::id),
                                                 json::field("label", &NewSetBody::label),
                                                 json::field("zevireru", &NewSetBody::zevireru));
  return r;
}

// Both members are optional, matching `rename_set`, which leaves an absent label or id as it is.
const json::Record<RenameSetBody>& RenameSetBody::json_record() {
  static const auto r = json::record<RenameSetBody>("RenameSetBody", json::field("label", &RenameSetBody::label),
                                                    json::field("id", &RenameSetBody::id));
  return r;
}

// `set` and `name` together form the component id `<set>/<name>`.
const json::Record<NewComponentBody>& NewComponentBody::json_record() {
  static const auto r = json::record<NewComponentBody>("NewComponentBody", json::field("set", &NewComponentBody::set),
                                                       json::field("name", &NewComponentBody::name));
  return r;
}

const json::Record<RenameComponentBody>& RenameComponentBody::json_record() {
  static const auto r =
      json::record<RenameComponentBody>("RenameComponentBody", json::field("name", &RenameComponentBody::name));
  return r;
}

const json::Record<MoveBody>& MoveBody::json_record() {
  static const auto r =
      json::record<MoveBody>("MoveBody", json::field("id", &MoveBody::id), json::field("to", &MoveBody::to));
  return r;
}

const json::Record<SettingsBody>& SettingsBody::json_record() {
  static const auto r = json::record<SettingsBody>("SettingsBody", json::field("enabled", &SettingsBody::enabled));
  return r;
}

}  // namespace rez::component_library
