/*
 * Serves the /api/cloud routes for R2, D1, Workers and identity users. The router binds each path
 * to a handler, which receives its path parameters and its query or body already parsed, calls the
 * Cloudflare layer and returns its JSON, or its error wrapped as an api::Failure. Handlers that
 * talk to R2 or change a script first get a client from account_client(). Worker lists may come
 * from kept answers, so the handlers that change a script drop those caches once Cloudflare has
 * accepted the change.
 */
#include "providers/cloudflare_api/routes.hpp"

#include <algorithm>

#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "control/state/state.hpp"
#include "net/http/http.hpp"
#include "providers/cloudflare/client.hpp"
#include "providers/cloudflare/rows.hpp"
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
  // A client is built for each request and belongs to its handler; no handler here keeps one for
  // the next request.
  auto cred = cloudflare::credentials();
  if (!cred) return std::unexpected(api::Failure(cloudflare::not_configured()));
  auto c = cloudflare::Client::make(*cred);
  if (!c) return std::unexpected(api::Failure(std::move(c.error())));
  return std::move(*c);
}

// Does not pass through account_client(), so missing credentials do not end this route with that
// function's 412.
Answer status_route(api::Context& cx) { return cloud_status(identity_database_name(cx.state().root)); }

Answer r2_buckets_route(api::Context&) {
  auto c = account_client();
  if (!c) return std::unexpected(std::move(c.error()));
  auto rows = cloudflare::list_r2_buckets(*c);
  if (!rows) return std::unexpected(api::Failure(std::move(rows.error())));
  return json::Value(std::move(*rows));
}

Answer r2_objects_route(api::Context&, const api::Param<"bucket">& bucket, const ListObjectsQuery& q) {
  // Checked before the credentials, so a bad bucket name is refused even when no account is set
  // up. Only the verdict is used; the listing gets the name as it came.
  if (auto seg = cloudflare::segment(bucket.value, "bucket"); !seg) return std::unexpected(api::Failure(std::move(seg.error())));
  auto c = account_client();
  if (!c) return std::unexpected(std::move(c.error()));
  // An absent perPage gives 200, 0 becomes 1 and 5000 becomes 1000.
  const std::uint32_t per_page = std::clamp<std::uint32_t>(q.per_page.value_or(200), 1, 1000);
  auto page = cloudflare::r2_list_objects(*c, bucket.value, q.prefix.value_or(""), q.cursor, per_page);
  if (!page) return std::unexpected(api::Failure(std::move(page.error())));
  return std::move(*page);
}

// Returns a whole HTTP response instead of JSON, because the object's bytes are the body and its
// stored content type goes with them.
Result<http::Response, api::Failure> r2_object_download_route(api::Context&, const api::Param<"bucket">& bucket,
                                                const ObjectKeyQuery& q) {
  auto c = account_client();
  if (!c) return std::unexpected(std::move(c.error()));
  // Held until the handler returns, on failure too, and so for the whole transfer. It is taken
  // after the credentials, so a request refused there never takes one.
  cloudflare::TransferSlot slot;
  auto o = cloudflare::r2_get_object(*c, bucket.value, q.key);
  if (!o) return std::unexpected(api::Failure(std::move(o.error())));
  // The bytes are moved, not copied, since an object can be large.
  http::Response r = http::Response::text(200, std::move(o->bytes), o->content_type.value_or("application/octet-stream"));
  if (q.download == "true" || q.download == "1") {
    // The file name is the part after the last slash: "docs/a.txt" gives "a.txt", and a key
    // without a slash is used whole.
    std::string name = q.key.substr(q.key.rfind('/') == std::string::npos ? 0 : q.key.rfind('/') + 1);
    // A quote inside the name would end the quoted filename value early.
    std::erase(name, '"');
    const std::string value = "attachment; filename=\"" + name + "\"";
    // If the name does not fit a header value, the object is still sent, just without this header.
    if (cloudflare::visible_header_value(value)) r.headers.set("Content-Disposition", value);
  }
  return r;
}

Answer r2_object_upload_route(api::Context& cx, const api::Param<"bucket">& bucket, const ObjectKeyQuery& q) {
  const std::string& body = cx.request().body;
  // Tested before credentials or Cloudflare are touched. The comparison is strict, so a body of
  // exactly the limit passes.
  if (body.size() > cloudflare::kMaxObjectBytes)
    return std::unexpected(api::Failure(cloudflare::json_error(413, "an object may be at most 104857600 bytes")));
  auto c = account_client();
  if (!c) return std::unexpected(std::move(c.error()));
  std::optional<std::string> type;
  // A missing or unfit content type does not fail the upload; the object is then stored with no
  // type given by this handler.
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
  // A folder is represented by an empty object whose key ends in a slash: "photos" and "photos/"
  // both give "photos/". The answer returns that final key.
  const std::string marker = b.prefix.ends_with('/') ? b.prefix : b.prefix + "/";
  if (auto put = cloudflare::r2_put_object(*c, bucket.value, marker, std::string(), std::nullopt); !put)
    return std::unexpected(api::Failure(std::move(put.error())));
  return json::Value(json::Object{{"key", marker}});
}

// The most keys one delete request acts on, and the limit handed to the key walk of a folder move.
constexpr std::size_t kMostKeys = 5000;

Answer r2_delete_route(api::Context&, const api::Param<"bucket">& bucket, const DeleteBody& b) {
  auto c = account_client();
  if (!c) return std::unexpected(std::move(c.error()));
  // Keys named outright come first and those found under prefixes are appended, so the named ones
  // take precedence under the cap. With 4990 named keys, at most 10 from the prefixes are deleted.
  std::vector<std::string> keys = b.keys;
  for (const auto& p : b.prefixes) {
    if (keys.size() >= kMostKeys) break;
    // All prefixes are walked before the first deletion, so a failed walk leaves the bucket
    // untouched.
    if (auto walked = cloudflare::r2_collect_keys(*c, bucket.value, p, keys, kMostKeys); !walked)
      return std::unexpected(api::Failure(std::move(walked.error())));
  }
  // Needed because the named keys alone can exceed the cap: of 6000, the first 5000 are kept.
  if (keys.size() > kMostKeys) keys.resize(kMostKeys);
  std::uint64_t deleted = 0;
  for (const auto& k : keys) {
    // Objects go one at a time and the first failure ends the request with its error. Those
    // deleted before it stay deleted, and the count is reported only when the whole list succeeds.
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
  // Both texts must end in a slash. "a/" to "b" is therefore handled as the move of the single key
  // "a/".
  const bool folder = !b.from.empty() && !b.to.empty() && b.from.ends_with('/') && b.to.ends_with('/');
  if (!folder) {
    if (auto m = cloudflare::r2_move_object(*c, bucket.value, b.from, b.to); !m)
      return std::unexpected(api::Failure(std::move(m.error())));
    return json::Value(json::Object{{"moved", 1}});
  }
  std::vector<std::string> keys;
  // The keys are collected before anything moves, so moving "a/" into "a/b/" does not meet its own
  // freshly moved objects during the walk.
  if (auto walked = cloudflare::r2_collect_keys(*c, bucket.value, b.from, keys, kMostKeys); !walked)
    return std::unexpected(api::Failure(std::move(walked.error())));
  std::uint64_t moved = 0;
  for (const auto& k : keys) {
    // Swaps the leading folder and keeps the rest: with from "mv1/" and to "mw1/", "mv1/x/a"
    // becomes "mw1/x/a". A key that lacked the source prefix would be placed whole under the
    // target.
    const std::string to = b.to + (k.starts_with(b.from) ? k.substr(b.from.size()) : k);
    // A failure stops the loop, and the objects already moved stay in the new folder.
    if (auto m = cloudflare::r2_move_object(*c, bucket.value, k, to); !m)
      return std::unexpected(api::Failure(std::move(m.error())));
    ++moved;
  }
  return json::Value(json::Object{{"moved", moved}});
}

Answer worker_source_route(api::Context&, const api::Param<"name">& name, const WorkerSourceQuery& q) {
  // No client is made here; an absent dispatch is passed on as absent, not as an empty name.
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
  // The one flag governs both reads, so a fresh request renews the script list and the local index
  // alike.
  const bool fresh = cloudflare::flag_value(q.fresh);
  auto listed = cloudflare::list_workers(fresh);
  if (!listed) return std::unexpected(api::Failure(std::move(listed.error())));
  auto index = cloudflare::workers_index(cx.state().root, fresh);
  // The index only adds to the answer, so its failure is not the route's failure.
  if (!index) return std::move(*listed);
  const json::Value* by_name = index->find("byName");
  // A pointer into the list itself, so the loop below edits the answer in place. If the shape is
  // not the expected one, the list goes out unchanged.
  json::Value* scripts = listed->is_object() ? listed->as_object().find("scripts") : nullptr;
  if (scripts && scripts->is_array())
    for (auto& s : scripts->as_array()) {
      if (!s.is_object()) continue;
      const json::Value* n = s.find("name");
      const std::string name = n && n->is_string() ? n->as_string() : "";
      const json::Value* places = by_name && by_name->is_object() ? by_name->find(name) : nullptr;
      // Set even when no local place is found, so each script row that is an object carries an
      // array, possibly empty. The places are copied because the index keeps its own.
      s.as_object().set("projects", places ? *places : json::Value(json::Array{}));
    }
  return std::move(*listed);
}

Answer worker_route(api::Context&, const api::Param<"name">& name) {
  // Accepts the kept list, unlike the subdomain route, which must show a change it has just made.
  auto listed = cloudflare::list_workers(false);
  if (!listed) return std::unexpected(api::Failure(std::move(listed.error())));
  auto row = cloudflare::find_script_row(*listed, name.value);
  if (!row) return std::unexpected(api::Failure(cloudflare::json_error(404, "no such worker: " + name.value)));
  // The link needs the account id. Without credentials the row is still answered, only without
  // dashboardUrl.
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
  // Cloudflare not knowing the script is a result of its own, not an error of the call. It becomes
  // a 404 and leaves the caches alone.
  if (*d == cloudflare::Deletion::NotFound)
    return std::unexpected(api::Failure(cloudflare::json_error(404, "no such worker: " + name.value)));
  // Dropped before answering, so that a list asked for next does not show the deleted script from
  // a kept answer.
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
  // The checked segment goes into the URL, while the row is later looked up by the name as it
  // came.
  auto script = cloudflare::segment(name.value, "worker name");
  if (!script) return std::unexpected(api::Failure(std::move(script.error())));
  // Previews follow the same switch, so turning the address off turns its previews off as well.
  auto switched = c->call("POST", c->account_url() + "/workers/scripts/" + *script + "/subdomain", {},
                          json::Value(json::Object{{"enabled", b.enabled}, {"previews_enabled", b.enabled}}));
  if (!switched) return std::unexpected(api::Failure(std::move(switched.error())));
  // Must stand between the switch and the list, or kept answers would still show the old state. An
  // error after this point does not undo the switch.
  cloudflare::invalidate_worker_caches();
  auto listed = cloudflare::list_workers(true);
  if (!listed) return std::unexpected(api::Failure(std::move(listed.error())));
  auto row = cloudflare::find_script_row(*listed, name.value);
  if (!row) return std::unexpected(api::Failure(cloudflare::json_error(404, "no such worker: " + name.value)));
  return std::move(*row);
}

// The account's databases listed afresh (the list then kept for the D1
// browser's checks), each with its own table count and size.
Answer d1_databases_route(api::Context&) {
  auto listed = cloudflare::load_d1_list();
  if (!listed) return std::unexpected(api::Failure(std::move(listed.error())));
  // The details are read with the very credentials the list was loaded with, so both concern the
  // same account.
  return json::Value(cloudflare::with_d1_details(listed->credentials, std::move(listed->rows)));
}

}  // namespace

// The placeholder names must match the Param names in the handlers' signatures, such as :bucket
// and Param<"bucket">, so rename them together.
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
  // The pattern with :name below would fit this path too; the fixed path is registered ahead of
  // it.
  routes.get("/api/cloud/workers/index", &workers_index_route);
  routes.get("/api/cloud/workers/:name", &worker_route);
  routes.del("/api/cloud/workers/:name", &worker_delete_route);
  routes.post("/api/cloud/workers/:name/subdomain", &worker_subdomain_route);
  routes.get("/api/cloud/projects/:id/workers", &project_workers_route);
  routes.get("/api/cloud/users", &users_route);
  routes.post("/api/cloud/users/:id", &user_update_route);
  // Adds the routes for local Worker folders, which are declared in a header of their own, to the
  // same table.
  worker_folder_routes(routes);
}

}  // namespace rez::cloudflare_api
