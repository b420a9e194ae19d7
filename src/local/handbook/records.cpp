/*
 * Ties the fields of each handbook request type to the names used on the wire, so that a query
 * string or JSON body can become a typed value before a route handler runs. The json_record()
 * functions build their description once, on the first call, and hand out the same reference
 * afterwards; a function-local static makes that first call sound from several threads. The quoted
 * names are the public interface: renaming a C++ member is harmless, renaming its string changes
 * what clients must send.
 */
#include "local/handbook/records.hpp"

#include "base/json/record.hpp"

namespace rez::handbook {

const json::Record<IndexQuery>& IndexQuery::json_record() {
  static const auto r = json::record<IndexQuery>("IndexQuery", json::field("status", &IndexQuery::status));
  return r;
}

const json::Record<SearchQuery>& SearchQuery::json_record() {
  using Q = SearchQuery;
  static const auto r = json::record<Q>("SearchQuery", json::field("q", &Q::q), json::field("status", &Q::status),
                                        json::field("group", &Q::group), json::field("limit", &Q::limit));
  return r;
}

const json::Record<EntryQuery>& EntryQuery::json_record() {
  static const auto r = json::record<EntryQuery>("EntryQuery", json::field("id", &EntryQuery::id));
  return r;
}

const json::Record<AssetQuery>& AssetQuery::json_record() {
  static const auto r = json::record<AssetQuery>("AssetQuery", json::field("path", &AssetQuery::path));
  return r;
}

const json::Record<EntryWrite>& EntryWrite::json_record() {
  using B = EntryWrite;
  // The optional members let update_entry tell a field that was not sent, which keeps its old
  // value, from one sent empty.
  static const auto r = json::record<B>(
      "EntryWrite", json::field("id", &B::id), json::field("title", &B::title), json::field("status", &B::status),
      json::field("body", &B::body), json::field("tags", &B::tags), json::field("tools", &B::tools),
      json::field("cli", &B::cli), json::field("routes", &B::routes), json::field("ifHash", &B::ifHash),
      json::field("force", &B::force).defaulted());
  return r;
}

const json::Record<ResetBody>& ResetBody::json_record() {
  static const auto r = json::record<ResetBody>("ResetBody", json::field("id", &ResetBody::id));
  return r;
}

}  // namespace rez::handbook

// These stand outside the namespace, hence the fully qualified names.
REZ_QUERY_RECORD(rez::handbook::IndexQuery);
REZ_QUERY_RECORD(rez::handbook::SearchQuery);
REZ_QUERY_RECORD(rez::handbook::EntryQuery);
REZ_QUERY_RECORD(rez::handbook::AssetQuery);
REZ_JSON_RECORD(rez::handbook::EntryWrite);
REZ_JSON_RECORD(rez::handbook::ResetBody);
