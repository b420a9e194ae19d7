/*
 * Answers the HTTP requests that connect, provision, switch, migrate, export and import the
 * platform's database. The handlers share two pieces of state: the process-wide connection behind
 * connect, disconnect and pool_present, and the stored secrets DATABASE_URL, DATABASE_URL_NEXT and
 * DATABASE_URL_PREVIOUS. DATABASE_URL takes a new address only after that address has been
 * connected to, so a failed attempt does not replace the stored one. Building the next database
 * and moving data into it run as registered jobs: the request gets 202 and the caller polls the
 * job routes. Answers carry the display form of a URL, while secrets keep the full one.
 */
#include "storedb/db/routes.hpp"

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "secrets/secrets_json/secrets_json.hpp"
#include "storedb/db_client/db.hpp"
#include "control/db_job_registry/db_jobs.hpp"
#include "storedb/db_jobs/work.hpp"
#include "storedb/migrate/copy.hpp"
#include "storedb/migrate/migrate.hpp"
#include "storedb/provision/provision.hpp"

namespace rez::db {

namespace {

using Answer = Result<json::Value, api::Failure>;

// A failure sentence as {"error": sentence}: 500 for a pool that is gone
// (the program's mistake), 404 when it names something that does not
// exist, else 400.
api::Failure text_error(std::string sentence) {
  if (sentence == kPoolGone) return api::error_body(500, std::move(sentence));
  return api::error_body(std::move(sentence));
}

// Every field may be left out, so an empty object still parses; connect_url is what refuses a body
// that names no database.
struct ConnectBody {
  std::optional<std::string> url;
  std::optional<Parts> parts;
  bool remember = false;
  static const json::Record<ConnectBody>& json_record() {
    static const auto r = json::record<ConnectBody>("DbConnectBody", json::field("url", &ConnectBody::url).defaulted(),
                                                    json::field("parts", &ConnectBody::parts).defaulted(),
                                                    json::field("remember", &ConnectBody::remember).defaulted());
    return r;
  }
};

// Strips spaces, tabs and line ends from both ends. Input of nothing but whitespace becomes an
// empty string, which the callers treat as not given.
std::string trimmed(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The URL of a connect or test body: the URL when not blank, else the parts.
Result<std::string> connect_url(const ConnectBody& body) {
  // A URL wins over parts when both are sent. A body with url "  " and parts falls through to the
  // parts; with url "  " alone it ends in the failure sentence.
  if (body.url) {
    std::string url = trimmed(*body.url);
    if (!url.empty()) return url;
  }
  if (body.parts) return parts_url(*body.parts);
  return fail("give either a connection URL or the host, database and user");
}

Answer status(api::Context&) {
  DatabaseStatus s = database_status();
  auto docker = provision::docker_check();
  // database_status covers the connection; the container facts are added here. The yes or no and
  // its hint come from one docker_check, so they cannot disagree within an answer.
  s.can_provision = docker.usable;
  s.provision_hint = docker.hint;
  s.image = provision::existing_image("rez-postgres");
  s.targets = provision::targets_json();
  return s.to_json();
}

Answer bootstrap_route(api::Context&) {
  // Tested before the pool, so that during a migration the caller is told to retry rather than
  // having the schema set up under a running copy.
  if (migration_running()) return std::unexpected(text_error("the database is being migrated — retry in a moment"));
  if (!pool_present()) return std::unexpected(text_error("no database connected"));
  auto probe = bootstrap_shared();
  if (!probe) return std::unexpected(text_error(probe.error().message));
  return probe->to_json();
}

Answer disconnect_route(api::Context&) {
  // Only the live connection is dropped. The stored DATABASE_URL stays, which is the difference
  // from forget.
  disconnect();
  return json::Object{{"ok", true}, {"backend", "files"}};
}

Answer forget(api::Context&) {
  auto stored = secrets_json::stored_value("DATABASE_URL");
  // A blank stored value counts as none. Otherwise forgetting twice would overwrite the remembered
  // previous URL with an empty one.
  if (stored && trimmed(*stored).empty()) stored.reset();
  disconnect();
  // The old URL is saved before DATABASE_URL is cleared. If the save fails the handler returns
  // here with DATABASE_URL still stored, so the address is not lost.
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
  // Reached only after the connection and its probe succeeded, so a mistyped URL is never
  // remembered. The secret takes the full URL, while the answer below gets display_url, which
  // leaves the password out.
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
  // Nothing here touches the shared connection or the secrets; the pool is a local and goes when
  // the handler returns.
  auto probe = probe_pool(*pool);
  if (!probe) return std::unexpected(text_error(probe.error().message));
  return json::Object{{"url", display_url(*url)}, {"probe", probe->to_json()}};
}

enum class SwitchTarget : std::uint8_t { Current, Next };
// The unnamed parameter only selects this overload by its type; the value passed is not used. The
// table is built once and holds the spellings accepted in a request.
const json::Words<SwitchTarget>& json_words(SwitchTarget) {
  static const json::Words<SwitchTarget> w{{"current", SwitchTarget::Current}, {"next", SwitchTarget::Next}};
  return w;
}

struct SwitchBody {
  SwitchTarget target = SwitchTarget::Current;
  static const json::Record<SwitchBody>& json_record() {
    static const auto r = json::record<SwitchBody>("SwitchBody", json::field("target", &SwitchBody::target));
    return r;
  }
};

// Moves the app to the next database or back to the current one in four steps: find the target
// URL, remember the live one as the way back, connect, then store the target as DATABASE_URL.
Answer switch_route(api::Context&, SwitchBody body) {
  if (auto refused = api::require_human("switching the live database")) return std::unexpected(std::move(*refused));
  const bool next = body.target == SwitchTarget::Next;
  // Result needs a starting value; this failure is a placeholder that both branches below replace.
  Result<std::string> target = fail("");
  if (next) {
    auto url = secrets_json::lookup("DATABASE_URL_NEXT");
    if (!url)
      return std::unexpected(text_error("the next database has no stored URL yet — build and start it first (Settings "
                                        "→ Database → Next database → Build & start)."));
    target = *url;
  } else {
    // The way back is the URL remembered by an earlier switch, or else one read from the current
    // database's container. If neither can be had, the failure sentence explains both.
    target = provision::previous_or_container_url(secrets_json::lookup("DATABASE_URL_PREVIOUS"),
                                                  provision::current_container_url());
  }
  if (!target) return std::unexpected(text_error(target.error().message));
  // Compared without passwords, so switching to the database already in use does not record it as
  // its own predecessor: with A live, B remembered and A asked for, B stays. Going back from B to
  // A stores B here, which is harmless to the switch because target already holds its own copy of
  // A's URL.
  if (auto live = secrets_json::lookup("DATABASE_URL"); live && display_url(*live) != display_url(*target))
    if (auto kept = secrets_json::set("DATABASE_URL_PREVIOUS", *live); !kept)
      return std::unexpected(text_error(kept.error().message));
  auto probe = connect(*target);
  if (!probe) return std::unexpected(text_error(probe.error().message));
  // Stored only once the target has answered, so an unreachable database does not become the one
  // used from DATABASE_URL.
  if (auto stored = secrets_json::set("DATABASE_URL", *target); !stored)
    return std::unexpected(text_error(stored.error().message));
  return json::Object{
      {"ok", true}, {"target", next ? "next" : "current"}, {"url", display_url(*target)}, {"probe", probe->to_json()}};
}

// The current database is made here and used at once; the next one is a
// database job the request does not wait for.
Result<http::Response, api::Failure> provision_route(api::Context& cx, provision::Request req) {
  if (req.target == provision::Target::Next) {
    auto job = db_jobs::start(*cx.state().db_jobs, "provision");
    // start refuses while another database job is running, and its sentence names that job; 409
    // tells the caller to wait, not to correct the request.
    if (!job) return std::unexpected(api::error_body(409, job.error().message));
    auto registry = cx.state().db_jobs;
    // The lambda takes registry, id and request by value, because the job may still run after this
    // handler has returned and its locals and cx are gone.
    db_jobs::spawn_job(registry, *job, [registry, id = job->id, req] { db_jobs::run_provision_next(*registry, id, req); });
    return http::Response::json_text(202, json::write(db_jobs::job_json(*job)));
  }
  auto outcome = provision::provision_now(provision::Target::Current, req);
  if (!outcome) return std::unexpected(text_error(outcome.error().message));
  // A container image that differs from the wanted one is answered with status 200 and ok false,
  // so callers must read ok and not just the status. Returning here leaves the connection and the
  // stored URL untouched.
  if (const auto* mismatch = std::get_if<provision::ImageMismatch>(&*outcome))
    return http::Response::json_text(
        200, json::write(json::Object{
                 {"ok", false}, {"imageMismatch", true}, {"image", mismatch->image}, {"message", mismatch->message}}));
  const auto& p = std::get<provision::Provisioned>(*outcome);
  // connect has to come first: bootstrap_shared works on the shared pool, which must already point
  // at the new database.
  if (auto connected = connect(p.url); !connected) return std::unexpected(text_error(connected.error().message));
  auto probe = bootstrap_shared();
  if (!probe) return std::unexpected(text_error(probe.error().message));
  // The credential goes last: a failure before it leaves the stored URL as it was.
  if (auto stored = secrets_json::set("DATABASE_URL", p.url); !stored)
    return std::unexpected(text_error(stored.error().message));
  json::Array log;
  for (const auto& line : p.log) log.push_back(line);
  return http::Response::json_text(
      200, json::write(json::Object{{"ok", true},
                                    {"url", p.display_url},
                                    {"container", p.container},
                                    {"reused", p.reused},
                                    {"log", std::move(log)},
                                    {"probe", probe->to_json()}}));
}

// What a move should do. An empty body means switch over and reindex but do not overwrite. The
// member is called switch_over because switch is a C++ keyword; the JSON field is still "switch".
struct MigrateNextBody {
  bool switch_over = true;
  bool reindex = true;
  bool overwrite = false;
  static const json::Record<MigrateNextBody>& json_record() {
    static const auto r = json::record<MigrateNextBody>(
        "MigrateNextRequest", json::field("switch", &MigrateNextBody::switch_over).defaults_to(true),
        json::field("reindex", &MigrateNextBody::reindex).defaults_to(true),
        json::field("overwrite", &MigrateNextBody::overwrite).defaulted());
    return r;
  }
};

// Checks that a move can start, registers it and leaves it to run; the
// request does not wait.
Result<http::Response, api::Failure> migrate_next(api::Context& cx, MigrateNextBody body) {
  if (auto refused = api::require_human("migrating into the next database")) return std::unexpected(std::move(*refused));
  auto registry = cx.state().db_jobs;
  // Looked at in order: nothing further once one refuses.
  const bool connected = pool_present();
  // Each flag is worked out only if the one before allows it. With no connection, running, busy
  // and holds are all false without asking Docker or the next database, and the refusal is about
  // the connection.
  const bool running = connected && provision::next_running();
  const bool busy = running && db_jobs::any_running(*registry);
  const bool holds = running && !busy && db_jobs::next_holds_data(running);
  if (auto refusal = db_jobs::migrate_next_refusal(connected, running, busy, holds, body.overwrite))
    return std::unexpected(text_error(*refusal));
  auto job = db_jobs::start(*registry, "migrate");
  // start can still refuse after the busy check above, since another request may have registered a
  // job in between.
  if (!job) return std::unexpected(text_error(job.error().message));
  // overwrite is not handed on: it matters only for the refusal above, which has been settled by
  // now.
  db_jobs::MigrateFlags flags{body.switch_over, body.reindex};
  db_jobs::spawn_job(registry, *job, [registry, id = job->id, flags] { db_jobs::run_migrate_next(*registry, id, flags); });
  return http::Response::json_text(202, json::write(db_jobs::job_json(*job)));
}

// Shared by export and import, which treat a missing path differently: export falls back to a
// default place, import refuses.
struct FileBody {
  std::optional<std::string> path;
  static const json::Record<FileBody>& json_record() {
    static const auto r = json::record<FileBody>("DbFileBody", json::field("path", &FileBody::path).defaulted());
    return r;
  }
};

// The whole connected database as one portable file (in the projects folder
// unless a path is given).
Answer export_route(api::Context& cx, FileBody body) {
  std::optional<std::string> path = body.path;
  // A blank path counts as missing, so an empty form field gives the default place instead of a
  // file with no name.
  if (path && trimmed(*path).empty()) path.reset();
  auto written = migrate::export_to_file(cx.state().root, path);
  if (!written) return std::unexpected(text_error(written.error().message));
  return std::move(*written);
}

// An export file read back into the connected database.
Answer import_route(api::Context&, FileBody body) {
  // Checked before import_file, since reading has no default file to fall back on.
  if (!body.path || trimmed(*body.path).empty())
    return std::unexpected(text_error("give the path of an export to import"));
  auto report = migrate::import_file(*body.path);
  if (!report) return std::unexpected(text_error(report.error().message));
  return report->to_json();
}

// The projects folder's files copied into the connected database; the
// report as it came, or the sentence of a run that could not start.
Answer migrate_route(api::Context& cx) {
  auto report = migrate::copy_files_to_db(cx.state().root);
  if (!report) return std::unexpected(text_error(report.error().message));
  return report->to_json();
}

Answer jobs(api::Context& cx) {
  // With no jobs this stays an empty array, so the caller gets [] and not null.
  json::Array out;
  for (const auto& job : db_jobs::list(*cx.state().db_jobs)) out.push_back(db_jobs::job_json(job));
  return json::Value(std::move(out));
}

Answer job(api::Context& cx, const api::Param<"id">& path_id) {
  std::string id = path_id.value;
  auto found = db_jobs::get(*cx.state().db_jobs, id);
  // An unknown id is a failure, so a poller can tell a wrong id from a job that is still running.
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
  // The :id segment is what job receives as its Param<"id">, so the two names belong together.
  routes.get("/api/db/jobs/:id", &job, api::Runs::WhereRead);
  routes.post("/api/db/switch", &switch_route);
  routes.post("/api/db/provision", &provision_route);
  routes.post("/api/db/migrate-next", &migrate_next);
  routes.post("/api/db/export", &export_route);
  routes.post("/api/db/import", &import_route);
  routes.post("/api/db/migrate", &migrate_route);
}

}  // namespace rez::db
