/*
 * Tells the JSON layer how the two attachment bodies map to their structs, each key bound to a
 * member of the same name. A table is built on the first call and lives as long as the program, so
 * the returned reference stays valid.
 */
#include "planning/attachments/bodies.hpp"

#include "base/json/record.hpp"

namespace rez::attachments {

const json::Record<AttachBody>& AttachBody::json_record() {
  static const auto r = json::record<AttachBody>(
      "AttachBody", json::field("target", &AttachBody::target), json::field("kind", &AttachBody::kind),
      json::field("ref", &AttachBody::ref), json::field("title", &AttachBody::title),
      json::field("note", &AttachBody::note));
  return r;
}
const json::Record<AttachmentPatch>& AttachmentPatch::json_record() {
  static const auto r = json::record<AttachmentPatch>("AttachmentPatch", json::field("title", &AttachmentPatch::title),
                                                      json::field("note", &AttachmentPatch::note));
  return r;
}

}  // namespace rez::attachments

REZ_JSON_RECORD(rez::attachments::AttachBody);
REZ_JSON_RECORD(rez::attachments::AttachmentPatch);
