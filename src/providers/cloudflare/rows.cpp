/*
 * Turns Cloudflare's records for D1 databases, R2 buckets and objects, Workers and zones into rows
 * with the service's own member names. The row functions are pure mappings that rows_of applies to
 * a result array. Bucket rows and D1 details need further requests, and a failure there leaves the
 * value empty instead of failing the list. For D1, load_d1_list reads and caches the list, and
 * with_d1_details then fills in the counts from each database's own record.
 */
#include "providers/cloudflare/rows.hpp"

#include <algorithm>
#include <utility>

#include "base/parallel/parallel.hpp"

namespace rez::cloudflare {

namespace {

// The most detail lookups handed to one parallel call.
constexpr std::size_t kDetailGroup = 8;

// Gives an empty string for a missing member, a member that is no string, or a value that is no
// object.
std::string text_or_empty(const json::Value& o, std::string_view key) {
  const json::Value* v = o.is_object() ? o.find(key) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}

// A member holding null counts as present, since only its existence is tested.
bool has_member(const json::Value& o, std::string_view key) { return o.is_object() && o.find(key); }

// Gives one text per row in the same order, empty ones included, so an index here is also the
// index of the row.
std::vector<std::string> texts_of(const json::Array& rows, std::string_view key) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(text_or_empty(r, key));
  return out;
}

}  // namespace

// The id is always a string, empty when uuid is missing, because later code uses it as text for
// the detail lookup.
json::Value d1_database_row(const json::Value& item) {
  return json::Value(json::Object{{"id", text_or_empty(item, "uuid")},
                                  {"name", member_or_null(item, "name")},
                                  {"version", member_or_null(item, "version")},
                                  {"numTables", member_or_null(item, "num_tables")},
                                  {"fileSize", member_or_null(item, "file_size")},
                                  {"createdAt", member_or_null(item, "created_at")}});
}

json::Value r2_object_row(const json::Value& item) {
  // uploaded is used only when last_modified is absent; a last_modified of null is kept as null.
  json::Value modified = has_member(item, "last_modified") ? member_or_null(item, "last_modified")
                                                           : member_or_null(item, "uploaded");
  return json::Value(json::Object{
      {"key", text_or_empty(item, "key")},
      {"size", has_member(item, "size") ? member_or_null(item, "size") : json::Value(std::uint64_t{0})},
      {"etag", member_or_null(item, "etag")},
      {"lastModified", std::move(modified)},
      {"contentType", member_or_null(member_or_null(item, "http_metadata"), "contentType")}});
}

// The id serves as the name whenever it is present. An id that is no string gives an empty name,
// and the name member is not tried.
json::Value worker_script_row(const json::Value& item) {
  return json::Value(json::Object{
      {"name", has_member(item, "id") ? text_or_empty(item, "id") : text_or_empty(item, "name")},
      {"createdOn", member_or_null(item, "created_on")},
      {"modifiedOn", member_or_null(item, "modified_on")},
      {"deploymentId", member_or_null(item, "deployment_id")},
      {"handlers", has_member(item, "handlers") ? member_or_null(item, "handlers") : json::Value(json::Array{})}});
}

json::Value zone_row(const json::Value& item) {
  return json::Value(json::Object{{"id", member_or_null(item, "id")}, {"name", member_or_null(item, "name")}});
}

// Any result that is no array gives no rows. Otherwise each item gives one row, so the order and
// count match the answer.
json::Array rows_of(const json::Value& result, json::Value (*row)(const json::Value&)) {
  json::Array out;
  if (!result.is_array()) return out;
  for (const auto& item : result.as_array()) out.push_back(row(item));
  return out;
}

std::vector<std::string> d1_database_ids(const json::Array& rows) { return texts_of(rows, "id"); }
std::vector<std::string> worker_script_names(const json::Array& rows) { return texts_of(rows, "name"); }

std::optional<std::string> domain_text(const json::Value& entry) {
  const json::Value* d = entry.is_object() ? entry.find("domain") : nullptr;
  if (d && d->is_string()) return d->as_string();
  return std::nullopt;
}

// Gives none for a bad bucket name and for any failed call alike, so the caller cannot tell a
// refusal from an unreachable service.
std::optional<json::Value> r2_managed_domain(const Client& c, std::string_view bucket) {
  auto seg = segment(bucket, "bucket");
  if (!seg) return std::nullopt;
  auto r = c.call("GET", c.account_url() + "/r2/buckets/" + *seg + "/domains/managed");
  if (!r) return std::nullopt;
  return std::move(r->result);
}

// A failed call gives an empty list, just as a bucket without custom domains does. Entries without
// a domain string are skipped.
json::Array r2_custom_domains(const Client& c, std::string_view bucket) {
  json::Array out;
  auto seg = segment(bucket, "bucket");
  if (!seg) return out;
  auto r = c.call("GET", c.account_url() + "/r2/buckets/" + *seg + "/domains/custom");
  if (!r) return out;
  const json::Value* domains = r->result.is_object() ? r->result.find("domains") : nullptr;
  if (domains && domains->is_array())
    for (const auto& d : domains->as_array())
      if (auto text = domain_text(d)) out.push_back(json::Value(std::move(*text)));
  return out;
}

// Makes up to two more requests per bucket, one after the other, so ten buckets can cost twenty
// calls on top of the listing. An empty name is refused by segment and costs none.
json::Value r2_bucket_row(const Client& c, const json::Value& item) {
  const std::string name = text_or_empty(item, "name");
  json::Value public_domain(nullptr);
  if (auto managed = r2_managed_domain(c, name)) {
    // Only a JSON true counts as enabled; a missing flag or one of another type is reported as
    // false.
    const json::Value* en = managed->is_object() ? managed->find("enabled") : nullptr;
    public_domain = json::Value(json::Object{{"domain", member_or_null(*managed, "domain")},
                                             {"enabled", en && en->is_bool() && en->as_bool()}});
  }
  return json::Value(json::Object{{"name", name},
                                  {"createdAt", member_or_null(item, "creation_date")},
                                  {"location", member_or_null(item, "location")},
                                  {"storageClass", member_or_null(item, "storage_class")},
                                  {"publicDomain", std::move(public_domain)},
                                  {"customDomains", json::Value(r2_custom_domains(c, name))}});
}

// Only a failure of the bucket listing itself is returned as an error; failed domain lookups show
// as a null publicDomain or empty customDomains.
Result<json::Array, ErrorAnswer> list_r2_buckets(const Client& c) {
  auto r = r2_buckets(c);
  if (!r) return std::unexpected(std::move(r.error()));
  json::Array rows;
  const json::Value* buckets = r->is_object() ? r->find("buckets") : nullptr;
  if (buckets && buckets->is_array())
    for (const auto& b : buckets->as_array()) rows.push_back(r2_bucket_row(c, b));
  return rows;
}

// Reads one page of one folder level. The caller passes the returned cursor back for the next
// page, and a null cursor means there is none.
Result<json::Value, ErrorAnswer> r2_list_objects(const Client& c, std::string_view bucket, const std::string& prefix,
                                                 const std::optional<std::string>& cursor, std::uint32_t per_page) {
  auto seg = segment(bucket, "bucket");
  if (!seg) return std::unexpected(std::move(seg.error()));
  QueryPairs pairs{{"delimiter", "/"}, {"per_page", std::to_string(per_page)}};
  if (!prefix.empty()) pairs.emplace_back("prefix", prefix);
  if (cursor) pairs.emplace_back("cursor", *cursor);
  auto page = c.call("GET", c.account_url() + "/r2/buckets/" + *seg + "/objects", pairs);
  if (!page) return std::unexpected(std::move(page.error()));
  json::Array folders;
  json::Value next_cursor(nullptr);
  if (page->result_info && page->result_info->is_object()) {
    const json::Value& info = *page->result_info;
    if (const json::Value* d = info.find("delimited"); d && d->is_array())
      for (const auto& f : d->as_array())
        if (f.is_string()) folders.push_back(f);
    const json::Value* more = info.find("is_truncated");
    const json::Value* next = info.find("cursor");
    // The cursor is passed on unless is_truncated is exactly false. A page with cursor abc and no
    // flag gives abc; with the flag false it gives null.
    if (!(more && more->is_bool() && !more->as_bool()) && next && next->is_string() && !next->as_string().empty())
      next_cursor = *next;
  }
  return json::Value(json::Object{{"prefix", prefix},
                                  {"folders", json::Value(std::move(folders))},
                                  {"objects", json::Value(rows_of(page->result, &r2_object_row))},
                                  {"cursor", std::move(next_cursor)}});
}

Result<json::Value, ErrorAnswer> fetch_d1_database(const Client& c, std::string_view id) {
  auto seg = segment(id, "database id");
  if (!seg) return std::unexpected(std::move(seg.error()));
  auto r = c.call("GET", c.account_url() + "/d1/database/" + *seg);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->result);
}

// Makes its own client on each call, so lookups running in parallel do not share one. Every
// failure becomes none, as a detail is only an addition to the row.
std::optional<json::Value> d1_database_detail(const Credentials& cred, std::string_view id) {
  if (id.empty()) return std::nullopt;
  auto c = Client::make(cred);
  if (!c) return std::nullopt;
  auto r = fetch_d1_database(*c, id);
  if (!r) return std::nullopt;
  return std::move(*r);
}

void merge_d1_detail(json::Value& row, const json::Value& record) {
  if (!record.is_object() || !row.is_object()) return;
  // A null in the record does not overwrite the listed value: with 3 tables in the row and
  // num_tables null in the record, 3 stays.
  for (const auto& [from, to] : {std::pair{"num_tables", "numTables"}, std::pair{"file_size", "fileSize"}})
    if (const json::Value* v = record.find(from); v && !v->is_null()) row.as_object().set(to, *v);
}

Result<D1List, ErrorAnswer> load_d1_list() {
  auto cred = credentials();
  if (!cred) return std::unexpected(not_configured());
  auto c = Client::make(*cred);
  if (!c) return std::unexpected(std::move(c.error()));
  auto r = list_d1_databases(*c);
  if (!r) return std::unexpected(std::move(r.error()));
  // The rows are built before the next line moves the raw array into the cache; afterwards the
  // result is empty.
  json::Array rows = rows_of(*r, &d1_database_row);
  keep_d1_databases(*cred, r->is_array() ? std::move(r->as_array()) : json::Array{});
  // The credentials travel with the rows, so the details can be asked with the same account and
  // token as the list. They are moved only here, after the cache has used them.
  return D1List{std::move(*cred), std::move(rows)};
}

json::Array with_d1_details(const Credentials& cred, json::Array rows) {
  const std::vector<std::string> ids = d1_database_ids(rows);
  // Sized up front, so each parallel task writes only its own element and the vector never grows
  // meanwhile.
  std::vector<std::optional<json::Value>> records(ids.size());
  // Goes through the ids in groups of eight: 20 ids give groups of 8, 8 and 4, starting at 0, 8
  // and 16.
  for (std::size_t start = 0; start < ids.size(); start += kDetailGroup) {
    const std::size_t n = std::min(kDetailGroup, ids.size() - start);
    parallel::for_each_index(
        n, [&](std::size_t i) { records[start + i] = d1_database_detail(cred, ids[start + i]); }, n);
  }
  // Merging happens here on one thread. A database whose lookup failed, perhaps because it was
  // deleted since the listing, keeps its row as listed.
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (records[i]) merge_d1_detail(rows[i], *records[i]);
  return rows;
}

}  // namespace rez::cloudflare
