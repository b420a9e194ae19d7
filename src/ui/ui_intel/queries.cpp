/*
 * Ties the members of each request type to the JSON names they are read by. Each json_record()
 * builds its table in a function-local static on the first call and returns the same reference
 * afterwards, so callers may keep it. The search and design texts are marked defaulted, while the
 * ids of the apply bodies are not.
 */
#include "ui/ui_intel/queries.hpp"

#include "base/json/record.hpp"

namespace rez::ui_intel {

const json::Record<UiIntelSearchQuery>& UiIntelSearchQuery::json_record() {
  using Q = UiIntelSearchQuery;
  // A request without `q` still gives a record, with an empty text that the search takes as "match
  // everything". The defaults of `domain` and `limit` are chosen in the route, which can tell
  // absent from given because both are optional.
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

const json::Record<DesignSystemBody>& DesignSystemBody::json_record() {
  using B = DesignSystemBody;
  static const auto r = json::record<B>("DesignSystemBody", json::field("query", &B::query).defaulted(),
                                        json::field("stack", &B::stack), json::field("guidelines", &B::guidelines));
  return r;
}

const json::Record<ProDesignBody>& ProDesignBody::json_record() {
  using B = ProDesignBody;
  // The dials are stored as sent; pro_arguments brings them into 1 to 10.
  static const auto r = json::record<B>("ProDesignBody", json::field("query", &B::query).defaulted(),
                                        json::field("stack", &B::stack), json::field("variance", &B::variance),
                                        json::field("motion", &B::motion), json::field("density", &B::density));
  return r;
}

const json::Record<ApplyPaletteBody>& ApplyPaletteBody::json_record() {
  static const auto r = json::record<ApplyPaletteBody>("ApplyPaletteBody", json::field("palette", &ApplyPaletteBody::palette));
  return r;
}

const json::Record<ApplyPairingBody>& ApplyPairingBody::json_record() {
  static const auto r = json::record<ApplyPairingBody>("ApplyPairingBody", json::field("pairing", &ApplyPairingBody::pairing));
  return r;
}

const json::Record<ApplyStyleBody>& ApplyStyleBody::json_record() {
  static const auto r = json::record<ApplyStyleBody>("ApplyStyleBody", json::field("style", &ApplyStyleBody::style));
  return r;
}

const json::Record<ApplyGuidelineBody>& ApplyGuidelineBody::json_record() {
  static const auto r =
      json::record<ApplyGuidelineBody>("ApplyGuidelineBody", json::field("guideline", &ApplyGuidelineBody::guideline));
  return r;
}

}  // namespace rez::ui_intel

// Placed outside the namespace with full type names. The two types listed are those with kQuery
// set; the POST bodies have no entry here.
REZ_QUERY_RECORD(rez::ui_intel::UiIntelSearchQuery);
REZ_QUERY_RECORD(rez::ui_intel::ProSearchQuery);
