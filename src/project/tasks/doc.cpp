/*
 * Maps the task document to and from JSON: an absent key reads as its default, and an empty
 * migrated list is not written.
 */
#include "project/tasks/doc.hpp"

#include "base/json/record.hpp"

namespace rez::tasks {

const json::Record<Doc>& Doc::json_record() {
  static const auto r = json::record<Doc>("Doc", json::field("tasks", &Doc::tasks).defaulted(),
                                          json::field("next", &Doc::next).defaulted(),
                                          json::field("migrated", &Doc::migrated).defaulted().skip_if_empty());
  return r;
}

}  // namespace rez::tasks

REZ_JSON_RECORD(rez::tasks::Doc);
