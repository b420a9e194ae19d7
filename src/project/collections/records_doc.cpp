/*
 * Ties the members of Record and RecordsDoc to their JSON names, with one table per type built on
 * first use and shared afterwards. A missing origin reads as "authored"; next, records and
 * tombstones may be absent, and an empty tombstones list is not written at all.
 */
#include "project/collections/records_doc.hpp"

#include "base/json/record.hpp"

namespace rez::records {

const json::Record<Record>& Record::json_record() {
  using R = Record;
  static const auto r = json::record<R>(
      "Record", json::field("id", &R::id), json::field("title", &R::title), json::field("fields", &R::fields).defaulted(),
      json::field("origin", &R::origin).defaults_to("authored"), json::field("createdAt", &R::created_at),
      json::field("updatedAt", &R::updated_at));
  return r;
}

const json::Record<RecordsDoc>& RecordsDoc::json_record() {
  using D = RecordsDoc;
  static const auto r = json::record<D>("RecordsDoc", json::field("next", &D::next).defaulted(),
                                        json::field("records", &D::records).defaulted(),
                                        json::field("tombstones", &D::tombstones).defaulted().skip_if_empty());
  return r;
}

}  // namespace rez::records

REZ_JSON_RECORD(rez::records::Record);
REZ_JSON_RECORD(rez::records::RecordsDoc);
