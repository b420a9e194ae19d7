/*
 * Describes the fields of the Files panel's request structs so that the JSON layer can fill them.
 * Each json_record() builds its record in a function-local static, so it is made once, on the
 * first call, even when several threads arrive together, and later calls return the same object.
 * The macros at the end stand outside the namespace and name the types in full.
 */
#include "files/files_top/bodies.hpp"

#include "base/json/record.hpp"

namespace rez::files_top {

const json::Record<TopBody>& TopBody::json_record() {
  static const auto r = json::record<TopBody>("TopBody", json::field("path", &TopBody::path)).deny_unknown();
  return r;
}
const json::Record<TreeQuery>& TreeQuery::json_record() {
  static const auto r = json::record<TreeQuery>("FsTreeQuery", json::field("path", &TreeQuery::path).defaulted(),
                                                json::field("space", &TreeQuery::space));
  return r;
}
// `path` and `kind` carry no default; `mkdirParents` left out keeps the struct's false. `kind` is
// a plain string here, so its value is not checked at this point.
const json::Record<CreateBody>& CreateBody::json_record() {
  static const auto r = json::record<CreateBody>("CreateBody", json::field("path", &CreateBody::path),
                                                 json::field("kind", &CreateBody::kind),
                                                 json::field("mkdirParents", &CreateBody::mkdirParents).defaulted(),
                                                 json::field("space", &CreateBody::space).defaulted());
  return r;
}
const json::Record<FromTo>& FromTo::json_record() {
  static const auto r = json::record<FromTo>("FromTo", json::field("from", &FromTo::from), json::field("to", &FromTo::to),
                                             json::field("space", &FromTo::space).defaulted());
  return r;
}
const json::Record<TrashBody>& TrashBody::json_record() {
  static const auto r = json::record<TrashBody>("TrashBody", json::field("path", &TrashBody::path),
                                                json::field("space", &TrashBody::space).defaulted());
  return r;
}
// `etag` is a std::optional without defaulted(), and a body may still leave it out.
const json::Record<FileWriteBody>& FileWriteBody::json_record() {
  static const auto r = json::record<FileWriteBody>("FileWriteBody", json::field("path", &FileWriteBody::path),
                                                    json::field("content", &FileWriteBody::content),
                                                    json::field("etag", &FileWriteBody::etag));
  return r;
}

}  // namespace rez::files_top

REZ_JSON_RECORD(rez::files_top::TopBody);
// TreeQuery is the one type here with kQuery set, hence the query macro.
REZ_QUERY_RECORD(rez::files_top::TreeQuery);
REZ_JSON_RECORD(rez::files_top::CreateBody);
REZ_JSON_RECORD(rez::files_top::FromTo);
REZ_JSON_RECORD(rez::files_top::TrashBody);
REZ_JSON_RECORD(rez::files_top::FileWriteBody);
