/*
 * Takes a request to move from the database to files and answers with a JSON document. run refuses
 * what cannot be done, then chooses between a verification, a dry run, a copy without a switch,
 * and a finishing move. The finishing move dumps the database, copies the projects and calls
 * switch_to_files only if the copy's report is clean; that order leaves the database in use
 * whenever an earlier step fails. plan is the dry run without a request, for showing what a move
 * would do.
 */
#include "upgrade/move_to_files/move_to_files.hpp"
#include "upgrade/move_to_files/reasons.hpp"

#include "service/bus/bus.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/time/time.hpp"
#include "secrets/secrets_json/secrets_json.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/migrate/migrate.hpp"
#include "storedb/storage_boot/storage_boot.hpp"
#include "store/atomic/atomic.hpp"
#include "upgrade/from_pg/move.hpp"

namespace rez::move_to_files {

namespace {

constexpr const char* kNoDatabase = "no database is connected, so there is nothing to move: Rez is already working on files";

// Tables the files never need: logs, the retired mirror, sync bookkeeping
// and the change-event queues.
const std::vector<std::string>& not_dumped() {
  static const std::vector<std::string> t = {"logs",           "zevireru_doc_versions", "zevireru_outbox",
                                             "zevireru_conflicts", "dodezidov_sync",    "change_events",
                                             "change_deliveries"};
  return t;
}

// Looked up anew for each answer, in its display form, and null when there is no current address.
// After a switch it therefore tells the state left behind by the switch.
json::Value database() {
  auto url = db::current_url();
  return url ? json::Value(db::display_url(*url)) : json::Value();
}

// Absent, empty and whitespace-only count as the same, so a `root` of " " is treated as no root
// given.
bool blank(const std::optional<std::string>& s) {
  return !s || s->find_first_not_of(" \t\r\n") == std::string::npos;
}

// The engine's stamp: the digits and 'T' of now, at most 15 of them, then 'Z'.
std::string engine_stamp() {
  // Eight digits of the date, the 'T' and six digits of the time make the 15; digits of a fraction
  // or an offset after them are cut off.
  std::string out;
  for (char c : time::now_rfc3339())
    if ((c >= '0' && c <= '9') || c == 'T')
      if (out.size() < 15) out.push_back(c);
  return out + "Z";
}

// A writing copy or move holds the migration block on its own thread.
struct Block {
  // Empty for a dry run, which then holds no block. Otherwise the guard lives as long as the
  // Block, so the scope it is declared in is the span of the block.
  std::optional<db::MigrationGuard> guard;
  explicit Block(bool on) {
    if (on) guard.emplace();
  }
};

// The answer for runs that do not finish, hence the fixed false for `switched` and `finish`. A dry
// run is ok whatever its report says; a real copy is ok only when the report is clean.
json::Value copy_document(const from_pg::MoveReport& report, const std::string& root, bool rehearsal) {
  json::Object o;
  o.push_back("ok", report.dry_run || report.clean());
  o.push_back("switched", false);
  o.push_back("finish", false);
  o.push_back("report", report.to_json());
  o.push_back("database", database());
  o.push_back("root", root);
  o.push_back("rehearsal", rehearsal);
  return json::Value(std::move(o));
}

std::string not_switching_reason(const from_pg::MoveReport& r) { return refusal_reasons(r); }

}  // namespace

// The four defaulted keys may be left out of a request. `root` is an optional, so its absence is a
// value of its own, which run reads as the usual folder.
const json::Record<Request>& Request::json_record() {
  static const auto r = json::record<Request>(
      "Request", json::field("dryRun", &Request::dryRun).defaulted(),
      json::field("verifyOnly", &Request::verifyOnly).defaulted(), json::field("finish", &Request::finish).defaulted(),
      json::field("projects", &Request::projects).defaulted(), json::field("root", &Request::root));
  return r;
}

std::string human_act(std::string_view action) {
  return std::string(action) +
         " is a human act — do it from the window (Settings → Database), or run `rez migrate pg-to-files` at a terminal";
}

// Goes into a file name, so the separators are dropped: "07:08:09.5Z" becomes "0708095Z". Nothing
// is cut off, so unlike engine_stamp it keeps the digits of a fraction.
std::string backup_stamp() {
  std::string out;
  for (char c : time::now_rfc3339())
    if (c != '-' && c != ':' && c != '.') out.push_back(c);
  return out;
}

// Exports the database without the tables of not_dumped and writes the bundle under the
// configuration folder. An error from either step goes back to the caller, which then starts no
// copy.
Result<json::Value> dump_database(const std::string& stamp) {
  auto bundle = migrate::export_bundle(not_dumped());
  if (!bundle) return std::unexpected(bundle.error());
  fs::path file = paths::rez_config_dir() / "backups" / ("pre-files-" + stamp + ".json");
  auto written = migrate::write_bundle(file, *bundle);
  if (!written) return std::unexpected(written.error());
  std::error_code ec;
  // The dump is already written here, so a size that cannot be read is given as 0 bytes and does
  // not fail it.
  auto size = fs::file_size(file, ec);
  json::Object o;
  o.push_back("path", file.string());
  o.push_back("bytes", json::Value(static_cast<std::uint64_t>(ec ? 0 : size)));
  o.push_back("projects", json::Value(static_cast<std::uint64_t>(bundle->projects.size())));
  o.push_back("memories", json::Value(static_cast<std::uint64_t>(bundle->memory.size())));
  return json::Value(std::move(o));
}

// The order matters: the address is kept, then cleared, and only then is the connection closed. If
// either write of the secrets fails, the method returns with the connection still open.
Result<json::Value> switch_to_files(const fs::path& root, const ProgressSink& sink) {
  // Clearing the stored address has no effect on a variable of the environment. This is answered
  // before anything is changed, as a result with `switched` false and a reason and not as an
  // error, since the copy itself succeeded.
  if (secrets_json::env_value("DATABASE_URL")) {
    sink("DATABASE_URL is set in the environment; it cannot be forgotten from here");
    json::Object o;
    o.push_back("switched", false);
    o.push_back("reason",
                "DATABASE_URL is set in the environment of this process. Remove it there (and restart Rez); the "
                "projects are copied and verified, and Rez keeps using the database until then.");
    return json::Value(std::move(o));
  }
  auto previous = secrets_json::stored_value("DATABASE_URL");
  bool kept = false;
  // A blank stored address is not copied, so it cannot overwrite a DATABASE_URL_PREVIOUS kept
  // earlier; `previousUrlKept` is then false.
  if (!blank(previous)) {
    if (auto s = secrets_json::set("DATABASE_URL_PREVIOUS", *previous); !s) return std::unexpected(s.error());
    kept = true;
  }
  if (auto s = secrets_json::set("DATABASE_URL", ""); !s) return std::unexpected(s.error());
  db::disconnect();
  (void)paths::create_service_dirs(root / ".rez");
  // A failure here is only told to the sink: the connection is closed by now, and new projects get
  // layout v2 without this file.
  if (auto w = store::atomic::apply_batch_ok({store::atomic::FileOp::write(root / ".rez" / "format", "2\n")}); !w)
    sink("could not write .rez/format (" + w.error().text() + "); new projects are layout v2 by default");
  // Comes after the disconnect and before the events, so whoever reacts to them already meets the
  // new generation.
  bus::advance_projects_generation();
  bus::publish(std::nullopt, "projects", std::nullopt, std::nullopt, {}, "upgrade");
  bus::publish(std::nullopt, "*", std::nullopt, std::nullopt, {}, "upgrade");
  storage_boot::recheck(root);
  sink("Rez now works on the files. The database and its data were not touched; its address is kept as "
       "DATABASE_URL_PREVIOUS.");
  json::Object o;
  o.push_back("switched", true);
  o.push_back("previousUrlKept", kept);
  o.push_back("restartRecommended", true);
  return json::Value(std::move(o));
}

// The refusals come first, before a folder is created or a project is read. An unclean finishing
// move is not an error but a document with `ok` false, so the caller still gets the report and the
// dump's path.
Result<json::Value> run(const fs::path& root, const Request& request, const ProgressSink& sink) {
  if (request.finish && !request.projects.empty())
    return fail(
        "a move that switches Rez to files is of every project: `projects` is for a dry run, a rehearsal or a "
        "verification (leave it out, or leave `finish` out)");
  if (!db::pool_present()) return fail(kNoDatabase);
  const bool rehearsal_root = !blank(request.root);
  const fs::path target = rehearsal_root ? fs::path(*request.root) : root;
  if (!target.is_absolute()) return fail(target.string() + " is not an absolute path");
  // Only runs that write create the target folder; a dry run or a verification of a missing folder
  // does not bring it into being.
  if (!request.dryRun && !request.verifyOnly) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return fail("create " + target.string() + ": " + ec.message());
  }
  from_pg::MoveOptions options;
  options.projects = request.projects;
  options.dry_run = request.dryRun;
  options.verify_only = request.verifyOnly;
  auto verification = [&]() -> Result<json::Value> {
    auto v = from_pg::verify_only(target, options);
    if (!v) return fail(v.error());
    json::Object o;
    o.push_back("ok", v->ok);
    o.push_back("switched", false);
    o.push_back("finish", false);
    o.push_back("verification", v->to_json());
    o.push_back("database", database());
    o.push_back("root", target.string());
    return json::Value(std::move(o));
  };
  // The block is held only when files are written. The answer counts as a rehearsal if another
  // root was given or `finish` was not asked for; a dry run with `finish` on the usual root is
  // therefore not marked as one.
  auto copy = [&]() -> Result<json::Value> {
    Block block(!request.dryRun);
    auto r = from_pg::run(target, options, sink);
    if (!r) return fail(r.error());
    return copy_document(*r, target.string(), rehearsal_root || !request.finish);
  };
  // `dryRun` is tested before `finish`, so a request with both never switches. Together with
  // `verifyOnly` it gives a verification.
  if (request.dryRun && request.verifyOnly) return verification();
  if (request.dryRun) return copy();
  if (request.finish) {
    if (rehearsal_root)
      return fail("a copy into another folder is a rehearsal and never switches Rez over; leave `root` out to move your projects");
    // Held until the method returns, so it spans the dump, the copy and the switch as one piece.
    Block block(true);
    const std::string stamp = backup_stamp();
    sink("taking a fresh dump of the database …");
    // Taken before the first project is copied; if it fails, the move ends here.
    auto dump = dump_database(stamp);
    if (!dump) return std::unexpected(dump.error());
    sink("dump written: " + dump->find("path")->as_string() + " (" + std::to_string(dump->find("bytes")->as_uint()) +
         " bytes)");
    // Set for a finishing move only; the other runs pass no stamp.
    options.stamp = engine_stamp();
    auto report = from_pg::run(target, options, sink);
    if (!report) return fail(report.error());
    json::Object o;
    // The one gate before the switch: a report that is not clean leaves the database address and
    // the connection untouched.
    if (report->clean()) {
      auto sw = switch_to_files(target, sink);
      if (!sw) return std::unexpected(sw.error());
      const auto* switched = sw->find("switched");
      o.push_back("ok", true);
      // Can be false although `ok` is true: with DATABASE_URL in the environment the copy succeeds
      // but the switch does not happen.
      o.push_back("switched", switched ? *switched : json::Value());
      o.push_back("finish", true);
      o.push_back("switch", *sw);
      o.push_back("report", report->to_json());
      o.push_back("dump", *dump);
      o.push_back("database", database());
      o.push_back("root", target.string());
    } else {
      std::string reason = not_switching_reason(*report);
      sink("not switching: " + reason);
      o.push_back("ok", false);
      o.push_back("switched", false);
      o.push_back("finish", true);
      o.push_back("reason", reason);
      o.push_back("report", report->to_json());
      o.push_back("dump", *dump);
      o.push_back("database", database());
      o.push_back("note",
                  "Rez is still working on the database, exactly as before. The copies of the projects that were made "
                  "are files in the projects folder that Rez does not read while the database is connected; run the "
                  "move again after the cause is fixed.");
    }
    return json::Value(std::move(o));
  }
  if (request.verifyOnly) return verification();
  return copy();
}

// No connected database is an ordinary answer here, with `connected` false, where run returns an
// error. The sink ignores its messages, since only the finished report is wanted.
Result<json::Value> plan(const fs::path& root) {
  json::Object o;
  if (!db::pool_present()) {
    o.push_back("connected", false);
    o.push_back("root", root.string());
    o.push_back("message", "No database is connected; Rez is already working on files.");
    return json::Value(std::move(o));
  }
  from_pg::MoveOptions options;
  options.dry_run = true;
  auto report = from_pg::run(root, options, [](const std::string&) {});
  if (!report) return fail(report.error());
  o.push_back("connected", true);
  o.push_back("database", database());
  o.push_back("root", root.string());
  o.push_back("plan", report->to_json());
  return json::Value(std::move(o));
}

}  // namespace rez::move_to_files

REZ_JSON_RECORD(rez::move_to_files::Request);
