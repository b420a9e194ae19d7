#include "providers/cloudflare_api/routes.hpp"

#include <algorithm>

#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "control/state/state.hpp"
#include "net/http/http.hpp"
#include "providers/cloudflare/client.hpp"
#include "providers/cloudflare/r2.hpp"
#include "providers/cloudflare/worker_source.hpp"
#include "providers/cloudflare_workers/workers.hpp"
#include "providers/cloudflare_api/queries.hpp"
#include "providers/cloudflare_api/status.hpp"
#include "providers/cloudflare_api/users.hpp"
#include "providers/cloudflare_api/worker_folders_routes.hpp"

namespace rez::cloudflare_api {

using cloudflare::member_or_null;

namespace {

using Answer = Result<json::Value, api::Failure>;

// The credentials and a client, or 412 (or 500 for a refused API base).
Result<cloudflare::Client, api::Failure> account_client() {
  auto cred = cloudflare::credentials();
  if (!cred) return std::unexpected(api::Failure(cloudflare::not_configured()));
  auto c = cloudflare::Client::make(*cred);
  if (!c) return std::unexpected(api::Failure(std::move(c.error())));
  return std::move(*c);
}

Answer status_route(api::Context& cx) { return cloud_status(identity_database_name(cx.state().root)); }

// One bucket row: its dates and class, the managed public domain (null when
// that lookup fails) and the custom domains (empty when it fails).
json::Value bucket_row(const cloudflare::Client& c, const json::Value& item) {
  const json::Value* n = item.is_object() ? item.find("name") : nullptr;
  const std::string name = n && n->is_string() ? n->as_string() : "";
  json::Value public_domain(nullptr);
  json::Array custom;
  if (auto seg = cloudflare::segment(name, "bucket")) {
    const std::string at = c.account_url() + "/r2/buckets/" + *seg + "/domains/";
    if (auto managed = c.call("GET", at + "managed")) {
      const json::Value* en = managed->result.is_object() ? managed->result.find("enabled") : nullptr;
      public_domain = json::Value(json::Object{{"domain", member_or_null(managed->result, "domain")},
                                               {"enabled", en && en->is_bool() && en->as_bool()}});
    }
    if (auto listed = c.call("GET", at + "custom")) {
      const json::Value* domains = listed->result.is_object() ? listed->result.find("domains") : nullptr;
      if (domains && domains->is_array())
        for (const auto& d : domains->as_array())
          if (const json::Value* dn = d.is_object() ? d.find("domain") : nullptr; dn && dn->is_string())
            custom.push_back(*dn);
    }
  }
  return json::Value(json::Object{{"name", name},
                                  {"createdAt", member_or_null(item, "creation_date")},
                                  {"location", member_or_null(item, "location")},
                                  {"storageClass", member_or_null(item, "storage_class")},
                                  {"publicDomain", std::move(public_domain)},
                                  {"customDomains", json::Value(std::move(custom))}});
}

Answer r2_buckets_route(api::Context&) {
  auto c = account_client();
  if (!c) return std::unexpected(std::move(c.error()));
  auto r = cloudflare::r2_buckets(*c);
  if (!r) return std::unexpected(api::Failure(std::move(r.error())));
  json::Array rows;
  const json::Value* buckets = r->is_object() ? r->find("buckets") : nullptr;
  if (buckets && buckets->is_array())
    for (const auto& b : buckets->as_array()) rows.push_back(bucket_row(*c, b));
  return json::Value(std::move(rows));
}

Answer r2_objects_route(api::Context&, const api::Param<"bucket">& bucket, const ListObjectsQuery& q) {
  auto seg = cloudflare::segment(bucket.value, "bucket");
  if (!seg) return std::unexpected(api::Failure(std::move(seg.error())));
  auto c = account_client();
  if (!c) return std::unexpected(std::move(c.error()));
  const std::uint32_t per_page = std::clamp<std::uint32_t>(q.per_page.value_or(200), 1, 1000);
  const std::string prefix = q.prefix.value_or("");
  cloudflare::QueryPairs pairs{{"delimiter", "/"}, {"per_page", std::to_string(per_page)}};
  if (!prefix.empty()) pairs.emplace_back("prefix", prefix);
  if (q.cursor) pairs.emplace_back("cursor", *q.cursor);
  auto page = c->call("GET", c->account_url() + "/r2/buckets/" + *seg + "/objects", pairs);
  if (!page) return std::unexpected(api::Failure(std::move(page.error())));
  json::Array objects, folders;
  if (page->result.is_array())
    for (const auto& o : page->result.as_array()) {
      const json::Value* k = o.is_object() ? o.find("key") : nullptr;
      json::Value modified = member_or_null(o, "last_modified");
      if (modified.is_null()) modified = member_or_null(o, "uploaded");
      objects.push_back(json::Value(json::Object{
          {"key", k && k->is_string() ? k->as_string() : std::string()},
          {"size", member_or_null(o, "size")},
          {"etag", member_or_null(o, "etag")},
          {"lastModified", std::move(modified)},
          {"contentType", member_or_null(member_or_null(o, "http_metadata"), "contentType")}}));
    }
  json::Value cursor(nullptr);
  if (page->result_info && page->result_info->is_object()) {
    const json::Value& info = *page->result_info;
    if (const json::Value* d = info.find("delimited"); d && d->is_array())
      for (const auto& f : d->as_array())
        if (f.is_string()) folders.push_back(f);
    const json::Value* more = info.find("is_truncated");
    const json::Value* next = info.find("cursor");
    if (!(more && more->is_bool() && !more->as_bool()) && next && next->is_string() && !next->as_string().empty())
      cursor = *next;
  }
  return json::Value(json::Object{{"prefix", prefix},
                                  {"folders", json::Value(std::move(folders))},
                                  {"objects", json::Value(std::move(objects))},
                                  {"cursor", std::move(cursor)}});
}

Result<http::Response, api::Failure> r2_object_download_route(api::Context&, const api::Param<"bucket">& bucket,
                                                const ObjectKeyQuery& q) {
  auto c = account_client();
  if (!c) return std::unexpected(std::move(c.error()));
  cloudflare::TransferSlot slot;
  auto o = cloudflare::r2_get_object(*c, bucket.value, q.key);
  if (!o) return std::unexpected(api::Failure(std::move(o.error())));
  http::Response r = http::Response::text(200, std::move(o->bytes), o->content_type.value_or("application/octet-stream"));
  if (q.download == "true" || q.download == "1") {
    std::string name = q.key.substr(q.key.rfind('/') == std::string::npos ? 0 : q.key.rfind('/') + 1);
    std::erase(name, '"');
    const std::string value = "attachment; filename=\"" + name + "\"";
    if (cloudflare::visible_header_value(value)) r.headers.set("Content-Disposition", value);
  }
  return r;
}

Answer r2_object_upload_route(api::Context& cx, const api::Param<"bucket">& bucket, const ObjectKeyQuery& q) {
  const std::string& body = cx.request().body;
  if (body.size() > cloudflare::kMaxObjectBytes)
    return std::unexpected(api::Failure(cloudflare::json_error(413, "an object may be at most 104857600 bytes")));
  auto c = account_client();
  if (!c) return std::unexpected(std::move(c.error()));
  std::optional<std::string> type;
  if (auto t = cx.request().headers.get("content-type"); t && cloudflare::visible_header_value(*t)) type = std::string(*t);
  const std::size_t size = body.size();
  cloudflare::TransferSlot slot;
  if (auto put = cloudflare::r2_put_object(*c, bucket.value, q.key, body, type); !put)
    return std::unexpected(api::Failure(std::move(put.error())));
  return json::Value(json::Object{{"key", q.key}, {"size", static_cast<std::uint64_t>(size)}});
}

Answer r2_folder_route(api::Context&, const api::Param<"bucket">& bucket, const FolderBody& b) {
  auto c = account_client();
  if (!c) return std::unexpected(std::move(c.error()));
  const std::string marker = b.prefix.ends_with('/') ? b.prefix : b.prefix + "/";
  if (auto put = cloudflare::r2_put_object(*c, bucket.value, marker, std::string(), std::nullopt); !put)
    return std::unexpected(api::Failure(std::move(put.error())));
  return json::Value(json::Object{{"key", marker}});
}

constexpr std::size_t kMostKeys = 5000;

Answer r2_delete_route(api::Context&, const api::Param<"bucket">& bucket, const DeleteBody& b) {
  auto c = account_client();
  if (!c) return std::unexpected(std::move(c.error()));
  std::vector<std::string> keys = b.keys;
  for (const auto& p : b.prefixes) {
    if (keys.size() >= kMostKeys) break;
    if (auto walked = cloudflare::r2_collect_keys(*c, bucket.value, p, keys, kMostKeys); !walked)
      return std::unexpected(api::Failure(std::move(walked.error())));
  }
  if (keys.size() > kMostKeys) keys.resize(kMostKeys);
  std::uint64_t deleted = 0;
  for (const auto& k : keys) {
    if (auto d = cloudflare::r2_delete_object(*c, bucket.value, k); !d)
      return std::unexpected(api::Failure(std::move(d.error())));
    ++deleted;
  }
  return json::Value(json::Object{{"deleted", deleted}});
}

Answer r2_move_route(api::Context&, const api::Param<"bucket">& bucket, const MoveBody& b) {
  auto c = account_client();
  if (!c) return std::unexpected(std::move(c.error()));
  if (b.from == b.to) return json::Value(json::Object{{"moved", 0}});  // nothing copied onto itself, nothing removed
  const bool folder = !b.from.empty() && !b.to.empty() && b.from.ends_with('/') && b.to.ends_with('/');
  if (!folder) {
    if (auto m = cloudflare::r2_move_object(*c, bucket.value, b.from, b.to); !m)
      return std::unexpected(api::Failure(std::move(m.error())));
    return json::Value(json::Object{{"moved", 1}});
  }
  std::vector<std::string> keys;
  if (auto walked = cloudflare::r2_collect_keys(*c, bucket.value, b.from, keys, kMostKeys); !walked)
    return std::unexpected(api::Failure(std::move(walked.error())));
  std::uint64_t moved = 0;
  for (const auto& k : keys) {
    const std::string to = b.to + (k.starts_with(b.from) ? k.substr(b.from.size()) : k);
    if (auto m = cloudflare::r2_move_object(*c, bucket.value, k, to); !m)
      return std::unexpected(api::Failure(std::move(m.error())));
    ++moved;
  }
  return json::Value(json::Object{{"moved", moved}});
}

Answer worker_source_route(api::Context&, const api::Param<"name">& name, const WorkerSourceQuery& q) {
  auto source = cloudflare::worker_source(name.value, q.dispatch);
  if (!source) return std::unexpected(api::Failure(std::move(source.error())));
  return std::move(*source);
}

Answer workers_index_route(api::Context& cx, const FreshQuery& q) {
  auto index = cloudflare::workers_index(cx.state().root, cloudflare::flag_value(q.fresh));
  if (!index) return std::unexpected(api::Failure(std::move(index.error())));
  return std::move(*index);
}

// The account's scripts, each with the local places that hold a Worker of
// its name; without the index the list as it came.
Answer workers_route(api::Context& cx, const FreshQuery& q) {
  const bool fresh = cloudflare::flag_value(q.fresh);
  auto listed = cloudflare::list_workers(fresh);
  if (!listed) return std::unexpected(api::Failure(std::move(listed.error())));
  auto index = cloudflare::workers_index(cx.state().root, fresh);
  if (!index) return std::move(*listed);
  const json::Value* by_name = index->find("byName");
  json::Value* scripts = listed->is_object() ? listed->as_object().find("scripts") : nullptr;
  if (scripts && scripts->is_array())
    for (auto& s : scripts->as_array()) {
      if (!s.is_object()) continue;
      const json::Value* n = s.find("name");
      const std::string name = n && n->is_string() ? n->as_string() : "";
      const json::Value* places = by_name && by_name->is_object() ? by_name->find(name) : nullptr;
      s.as_object().set("projects", places ? *places : json::Value(json::Array{}));
    }
  return std::move(*listed);
}

Answer worker_route(api::Context&, const api::Param<"name">& name) {
  auto listed = cloudflare::list_workers(false);
  if (!listed) return std::unexpected(api::Failure(std::move(listed.error())));
  auto row = cloudflare::find_script_row(*listed, name.value);
  if (!row) return std::unexpected(api::Failure(cloudflare::json_error(404, "no such worker: " + name.value)));
  if (auto cred = cloudflare::credentials(); cred && row->is_object())
    row->as_object().set("dashboardUrl", std::string(cloudflare::kDashboardBase) + "/" + cred->account_id +
                                             "/workers/services/view/" + name.value);
  return std::move(*row);
}

Answer worker_delete_route(api::Context&, const api::Param<"name">& name, const WorkerSourceQuery& q) {
  auto c = account_client();
  if (!c) return std::unexpected(std::move(c.error()));
  auto d = cloudflare::delete_script(*c, name.value, q.dispatch);
  if (!d) return std::unexpected(api::Failure(std::move(d.error())));
  if (*d == cloudflare::Deletion::NotFound)
    return std::unexpected(api::Failure(cloudflare::json_error(404, "no such worker: " + name.value)));
  cloudflare::invalidate_worker_caches();
  return json::Value(json::Object{{"ok", true}, {"deleted", name.value}});
}

Answer project_workers_route(api::Context& cx, const api::Param<"id">& id) {
  auto rows = cloudflare::project_workers(cx.state().root, id.value);
  if (!rows) return std::unexpected(api::Failure(std::move(rows.error())));
  return std::move(*rows);
}

Answer users_route(api::Context& cx, const UsersQuery& q) {
  auto users = list_identity_users(cx.state().root, q);
  if (!users) return std::unexpected(api::Failure(std::move(users.error())));
  return std::move(*users);
}

Answer user_update_route(api::Context& cx, const api::Param<"id">& id, const UserUpdateBody& b) {
  auto user = update_identity_user(cx.state().root, id.value, b);
  if (!user) return std::unexpected(api::Failure(std::move(user.error())));
  return std::move(*user);
}

// Switches the script's workers.dev address, then answers its row as a
// fresh list shows it.
Answer worker_subdomain_route(api::Context&, const api::Param<"name">& name, const SubdomainBody& b) {
  auto c = account_client();
  if (!c) return std::unexpected(std::move(c.error()));
  auto script = cloudflare::segment(name.value, "worker name");
  if (!script) return std::unexpected(api::Failure(std::move(script.error())));
  auto switched = c->call("POST", c->account_url() + "/workers/scripts/" + *script + "/subdomain", {},
                          json::Value(json::Object{{"enabled", b.enabled}, {"previews_enabled", b.enabled}}));
  if (!switched) return std::unexpected(api::Failure(std::move(switched.error())));
  cloudflare::invalidate_worker_caches();
  auto listed = cloudflare::list_workers(true);
  if (!listed) return std::unexpected(api::Failure(std::move(listed.error())));
  auto row = cloudflare::find_script_row(*listed, name.value);
  if (!row) return std::unexpected(api::Failure(cloudflare::json_error(404, "no such worker: " + name.value)));
  return std::move(*row);
}

// One D1 database row of the account's list.
json::Value database_row(const json::Value& e) {
  const json::Value* u = e.is_object() ? e.find("uuid") : nullptr;
  return json::Value(json::Object{{"id", u && u->is_string() ? u->as_string() : std::string()},
                                  {"name", member_or_null(e, "name")},
                                  {"version", member_or_null(e, "version")},
                                  {"numTables", member_or_null(e, "num_tables")},
                                  {"fileSize", member_or_null(e, "file_size")},
                                  {"createdAt", member_or_null(e, "created_at")}});
}

// The list the D1 browser then checks its database ids against (kept 30 s).
Answer d1_databases_route(api::Context&) {
  auto cred = cloudflare::credentials();
  if (!cred) return std::unexpected(api::Failure(cloudflare::not_configured()));
  auto listed = cloudflare::d1_databases_cached(*cred);
  if (!listed) return std::unexpected(api::Failure(std::move(listed.error())));
  json::Array rows;
  for (const auto& e : *listed) rows.push_back(database_row(e));
  return json::Value(std::move(rows));
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/cloud/status", &status_route);
  routes.get("/api/cloud/r2/buckets", &r2_buckets_route);
  routes.get("/api/cloud/r2/:bucket/objects", &r2_objects_route);
  routes.get("/api/cloud/d1", &d1_databases_route);
  routes.get("/api/cloud/r2/:bucket/object", &r2_object_download_route);
  routes.put("/api/cloud/r2/:bucket/object", &r2_object_upload_route);
  routes.post("/api/cloud/r2/:bucket/folder", &r2_folder_route);
  routes.post("/api/cloud/r2/:bucket/delete", &r2_delete_route);
  routes.post("/api/cloud/r2/:bucket/move", &r2_move_route);
  routes.get("/api/cloud/workers/:name/source", &worker_source_route);
  routes.get("/api/cloud/workers", &workers_route);
  routes.get("/api/cloud/workers/index", &workers_index_route);
  routes.get("/api/cloud/workers/:name", &worker_route);
  routes.del("/api/cloud/workers/:name", &worker_delete_route);
  routes.post("/api/cloud/workers/:name/subdomain", &worker_subdomain_route);
  routes.get("/api/cloud/projects/:id/workers", &project_workers_route);
  routes.get("/api/cloud/users", &users_route);
  routes.post("/api/cloud/users/:id", &user_update_route);
  worker_folder_routes(routes);
}

}  // namespace rez::cloudflare_api
