/*
 * Describes the JSON shape of the request bodies that change a project's working tree. Each type
 * ties its key names to its members in a static table, built on first use and returned by
 * reference. The tables apply no path rule, so a decoded body still holds its paths as they were
 * sent.
 */
#include "repo/repofs/bodies.hpp"

#include "base/json/record.hpp"

namespace rez::repofs {

const json::Record<RepoFileWriteBody>& RepoFileWriteBody::json_record() {
  // A body with just `path` and `content` is accepted. A missing `expectedHash` stays unset, which
  // is not the same as the empty text: the empty text asks that no file exists yet.
  static const auto r = json::record<RepoFileWriteBody>(
      "RepoFileWriteBody", json::field("path", &RepoFileWriteBody::path),
      json::field("content", &RepoFileWriteBody::content), json::field("expectedHash", &RepoFileWriteBody::expectedHash).defaulted(),
      json::field("force", &RepoFileWriteBody::force).defaulted());
  return r;
}
const json::Record<RepoBlobWriteBody>& RepoBlobWriteBody::json_record() {
  // The content stays in its encoded form here; no bytes are decoded while the body is read.
  static const auto r = json::record<RepoBlobWriteBody>("RepoBlobWriteBody",
                                                        json::field("path", &RepoBlobWriteBody::path),
                                                        json::field("base64", &RepoBlobWriteBody::base64));
  return r;
}
const json::Record<RepoCreateBody>& RepoCreateBody::json_record() {
  // `kind` is plain text and not a word table, so this record does not limit its values. Without
  // `mkdirParents` the flag stays false.
  static const auto r = json::record<RepoCreateBody>("RepoCreateBody", json::field("path", &RepoCreateBody::path),
                                                     json::field("kind", &RepoCreateBody::kind),
                                                     json::field("mkdirParents", &RepoCreateBody::mkdirParents).defaulted());
  return r;
}
const json::Record<RepoRenameBody>& RepoRenameBody::json_record() {
  // Neither key is marked as defaulted, unlike the flags of the other bodies.
  static const auto r = json::record<RepoRenameBody>("RepoRenameBody", json::field("from", &RepoRenameBody::from),
                                                     json::field("to", &RepoRenameBody::to));
  return r;
}
const json::Record<RepoCopyBody>& RepoCopyBody::json_record() {
  static const auto r = json::record<RepoCopyBody>("RepoCopyBody", json::field("from", &RepoCopyBody::from),
                                                   json::field("to", &RepoCopyBody::to));
  return r;
}
const json::Record<RepoTrashBody>& RepoTrashBody::json_record() {
  // The body names only what to remove and has no field for a destination.
  static const auto r = json::record<RepoTrashBody>("RepoTrashBody", json::field("path", &RepoTrashBody::path));
  return r;
}

}  // namespace rez::repofs

REZ_JSON_RECORD(rez::repofs::RepoFileWriteBody);
REZ_JSON_RECORD(rez::repofs::RepoBlobWriteBody);
REZ_JSON_RECORD(rez::repofs::RepoCreateBody);
REZ_JSON_RECORD(rez::repofs::RepoRenameBody);
REZ_JSON_RECORD(rez::repofs::RepoCopyBody);
REZ_JSON_RECORD(rez::repofs::RepoTrashBody);
