#include "artifacts/artifacts/queries.hpp"

#include "base/json/record.hpp"

namespace rez::artifacts {

const json::Record<DeleteLockQuery>& DeleteLockQuery::json_record() {
  static const auto r = json::record<DeleteLockQuery>("DeleteLockQuery", json::field("force", &DeleteLockQuery::force),
                                                      json::field("unlock", &DeleteLockQuery::unlock));
  return r;
}

}  // namespace rez::artifacts

REZ_QUERY_RECORD(rez::artifacts::DeleteLockQuery);
