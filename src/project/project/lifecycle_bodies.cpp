/*
 * Ties the JSON keys of the creation and asset bodies to their struct fields. Each record is a
 * function-local static, built once on first use and then shared by reference.
 */
#include "project/project/lifecycle_bodies.hpp"

#include "base/json/record.hpp"

namespace rez::project {

// `id` and `title` are the two fields without defaulted(). The camel-case keys `typeId` and
// `ownRepo` are spelled out because the fields are named differently.
const json::Record<CreateBody>& CreateBody::json_record() {
  static const auto r = json::record<CreateBody>(
      "CreateBody", json::field("id", &CreateBody::id), json::field("title", &CreateBody::title),
      json::field("typeId", &CreateBody::type_id).defaulted(), json::field("repo", &CreateBody::repo).defaulted(),
      json::field("cloud", &CreateBody::cloud).defaulted(), json::field("kind", &CreateBody::kind).defaulted(),
      json::field("folder", &CreateBody::folder).defaulted(), json::field("parent", &CreateBody::parent).defaulted(),
      json::field("ownRepo", &CreateBody::own_repo).defaulted());
  return r;
}

// The "jpg" given here repeats the struct's own initial value; change both together.
const json::Record<AssetPutBody>& AssetPutBody::json_record() {
  static const auto r =
      json::record<AssetPutBody>("AssetPutBody", json::field("dataBase64", &AssetPutBody::data_base64),
                                 json::field("ext", &AssetPutBody::ext).defaults_to(std::string("jpg")));
  return r;
}

}  // namespace rez::project

REZ_JSON_RECORD(rez::project::CreateBody);
REZ_JSON_RECORD(rez::project::AssetPutBody);
