#include "ui/ui_intel/queries.hpp"

#include "base/json/record.hpp"

namespace rez::ui_intel {

const json::Record<UiIntelSearchQuery>& UiIntelSearchQuery::json_record() {
  using Q = UiIntelSearchQuery;
  static const auto r = json::record<Q>("UiIntelSearchQuery", json::field("q", &Q::q).defaulted(),
                                        json::field("domain", &Q::domain), json::field("limit", &Q::limit));
  return r;
}

const json::Record<ProSearchQuery>& ProSearchQuery::json_record() {
  using Q = ProSearchQuery;
  static const auto r =
      json::record<Q>("ProSearchQuery", json::field("q", &Q::q).defaulted(), json::field("domain", &Q::domain),
                      json::field("stack", &Q::stack), json::field("limit", &Q::limit));
  return r;
}

}  // namespace rez::ui_intel

REZ_QUERY_RECORD(rez::ui_intel::UiIntelSearchQuery);
REZ_QUERY_RECORD(rez::ui_intel::ProSearchQuery);
