#pragma once
// The rows the cloud answers are made of, one per item of Cloudflare's
// lists (D1 databases, R2 objects, Workers scripts, zones), the R2 bucket
// row with its two domain lookups, one R2 folder page, and the D1 database
// list with each database's own counts. Blocking where a client is taken.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "providers/cloudflare/client.hpp"

namespace rez::cloudflare {

// One row per item, in order; an item that is not an object gives the
// row's defaults.
// {id: uuid as text or "", name, version, numTables, fileSize, createdAt}
json::Value d1_database_row(const json::Value& item);
// {key: text or "", size (0 when absent), etag, lastModified (last_modified
// when present, else uploaded), contentType (of http_metadata)}
json::Value r2_object_row(const json::Value& item);
// {name: id when present (text or ""), else name, createdOn, modifiedOn,
// deploymentId, handlers ([] when absent)}
json::Value worker_script_row(const json::Value& item);
// {id, name}
json::Value zone_row(const json::Value& item);
// The rows of a list result; none when the result is not a list.
json::Array rows_of(const json::Value& result, json::Value (*row)(const json::Value&));
// The `id` of each D1 row / the `name` of each script row, as text or "".
std::vector<std::string> d1_database_ids(const json::Array& rows);
std::vector<std::string> worker_script_names(const json::Array& rows);

// A custom-domain entry's `domain` when it is text.
std::optional<std::string> domain_text(const json::Value& entry);
// The result of <account>/r2/buckets/<bucket>/domains/managed; none on any
// failure.
std::optional<json::Value> r2_managed_domain(const Client& c, std::string_view bucket);
// The texts of <account>/r2/buckets/<bucket>/domains/custom's `domains`;
// empty on any failure.
json::Array r2_custom_domains(const Client& c, std::string_view bucket);
// {name, createdAt, location, storageClass, publicDomain: {domain, enabled}
// or null when that lookup failed, customDomains}
json::Value r2_bucket_row(const Client& c, const json::Value& item);
// One row per element of the bucket list's `buckets`.
Result<json::Array, ErrorAnswer> list_r2_buckets(const Client& c);

// One folder level of a bucket: {prefix, folders, objects, cursor}; the
// cursor only when the listing says there is more.
Result<json::Value, ErrorAnswer> r2_list_objects(const Client& c, std::string_view bucket, const std::string& prefix,
                                                 const std::optional<std::string>& cursor, std::uint32_t per_page);

// <account>/d1/database/<id>'s result.
Result<json::Value, ErrorAnswer> fetch_d1_database(const Client& c, std::string_view id);
// The same for these credentials with a client of its own; none for an
// empty id and on every failure.
std::optional<json::Value> d1_database_detail(const Credentials& cred, std::string_view id);
// The record's num_tables and file_size, where present and not null, over
// the row's numTables and fileSize.
void merge_d1_detail(json::Value& row, const json::Value& record);
// The account's D1 rows, listed afresh (412 without credentials), with the
// credentials that listed them; the list is kept for the D1 browser's
// checks as d1_databases_cached keeps it.
struct D1List {
  Credentials credentials;
  json::Array rows;
};
Result<D1List, ErrorAnswer> load_d1_list();
// The rows with each database's own counts, read eight at a time; a record
// that cannot be read leaves its row as the list had it.
json::Array with_d1_details(const Credentials& cred, json::Array rows);

inline Result<json::Value, ErrorAnswer> d1_database(const Client& c, std::string_view id) {
  return fetch_d1_database(c, id);
}
inline Result<json::Array, ErrorAnswer> r2_list_buckets(const Client& c) { return list_r2_buckets(c); }

}  // namespace rez::cloudflare
