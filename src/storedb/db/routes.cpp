#include "storedb/db/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/api/errors.hpp"
#include "control/state/state.hpp"
#include "secrets/secrets_json/secrets_json.hpp"
#include "storedb/db/db.hpp"
#include "storedb/db_jobs/db_jobs.hpp"

namespace rez::db {

namespace {

using Answer = Result<json::Value, api::Failure>;

// A failure sentence as {"error": sentence}: 404 when it names something
// that does not exist, else 400.
api::Failure text_error(std::string sentence) {
  std::uint16_t status = api::status_by(sentence, api::kMissingThing);
  return api::Refusal{status, json::Object{{"error", std::move(sentence)}}};
}

struct PartsBody {
  std::string host;
  std::optional<std::uint16_t> port;
  std::string database;
  std::string user;
  std::optional<std::string> password;
  std::optional<std::string> sslmode;
  static const json::Record<PartsBody>& json_record() {
    static const auto r = json::record<PartsBody>(
        "Parts", json::field("host", &PartsBody::host), json::field("port", &PartsBody::port),
        json::field("database", &PartsBody::database), json::field("user", &PartsBody::user),
        json::field("password", &PartsBody::password), json::field("sslmode", &PartsBody::sslmode));
    return r;
  }
};

struct ConnectBody {
  std::optional<std::string> url;
  std::optional<PartsBody> parts;
  bool remember = false;
  static const json::Record<ConnectBody>& json_record() {
    static const auto r = json::record<ConnectBody>("DbConnectBody", json::field("url", &ConnectBody::url),
                                                    json::field("parts", &ConnectBody::parts),
                                                    json::field("remember", &ConnectBody::remember).defaulted());
    return r;
  }
};

std::string trimmed(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The URL of a connect or test body: the URL when not blank, else the parts.
Result<std::string> connect_url(const ConnectBody& body) {
  if (body.url) {
    std::string url = trimmed(*body.url);
    if (!url.empty()) return url;
  }
  if (body.parts) {
    const PartsBody& p = *body.parts;
    return url_from_parts(UrlParts{p.host, p.port, p.database, p.user, p.password, p.sslmode});
  }
  return fail("give either a connection URL or the host, database and user");
}

Answer status(api::Context&) { return database_status().to_json(); }

Answer bootstrap_route(api::Context&) {
  if (migration_running()) return std::unexpected(text_error("the database is being migrated — retry in a moment"));
  if (!pool_present()) return std::unexpected(text_error("no database connected"));
  auto probe = bootstrap_shared();
  if (!probe) return std::unexpected(text_error(probe.error().message));
  return probe->to_json();
}

Answer disconnect_route(api::Context&) {
  disconnect();
  return json::Object{{"ok", true}, {"backend", "files"}};
}

Answer forget(api::Context&) {
  auto stored = secrets_json::stored_value("DATABASE_URL");
  if (stored && trimmed(*stored).empty()) stored.reset();
  disconnect();
  if (stored)
    if (auto kept = secrets_json::set("DATABASE_URL_PREVIOUS", *stored); !kept)
      return std::unexpected(text_error(kept.error().message));
  if (auto cleared = secrets_json::set("DATABASE_URL", ""); !cleared)
    return std::unexpected(text_error(cleared.error().message));
  return json::Object{{"ok", true}, {"backend", "files"}, {"previousUrlKept", stored.has_value()}};
}

Answer connect_route(api::Context&, ConnectBody body) {
  auto url = connect_url(body);
  if (!url) return std::unexpected(text_error(url.error().message));
  auto probe = connect(*url);
  if (!probe) return std::unexpected(text_error(probe.error().message));
  if (body.remember)
    if (auto kept = secrets_json::set("DATABASE_URL", *url); !kept)
      return std::unexpected(text_error(kept.error().message));
  return json::Object{
      {"ok", true}, {"url", display_url(*url)}, {"remembered", body.remember}, {"probe", probe->to_json()}};
}

// On a pool of its own, dropped afterwards: the live database stays.
Answer test_route(api::Context&, ConnectBody body) {
  auto url = connect_url(body);
  if (!url) return std::unexpected(text_error(url.error().message));
  auto pool = open_pool(*url);
  if (!pool) return std::unexpected(text_error(pool.error().message));
  auto probe = probe_pool(*pool);
  if (!probe) return std::unexpected(text_error(probe.error().message));
  return json::Object{{"url", display_url(*url)}, {"probe", probe->to_json()}};
}

Answer jobs(api::Context& cx) {
  json::Array out;
  for (const auto& job : db_jobs::list(*cx.state().db_jobs)) out.push_back(db_jobs::job_json(job));
  return json::Value(std::move(out));
}

Answer job(api::Context& cx) {
  std::string id(cx.param("id").value_or(""));
  auto found = db_jobs::get(*cx.state().db_jobs, id);
  if (!found) return std::unexpected(text_error("no such database job: " + id));
  return db_jobs::job_json(*found);
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/db", &status);
  routes.post("/api/db/bootstrap", &bootstrap_route);
  routes.post("/api/db/disconnect", &disconnect_route);
  routes.post("/api/db/forget", &forget);
  routes.post("/api/db/connect", &connect_route);
  routes.post("/api/db/test", &test_route);
  routes.get("/api/db/jobs", &jobs, api::Runs::WhereRead);
  routes.get("/api/db/jobs/:id", &job, api::Runs::WhereRead);
  // Served once the container, move and export work lands.
  for (const char* path : {"/api/db/switch", "/api/db/provision", "/api/db/migrate-next", "/api/db/export",
                           "/api/db/import", "/api/db/migrate"})
    routes.later("POST", path);
}

}  // namespace rez::db
