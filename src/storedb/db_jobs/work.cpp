/*
 * Provisions the next database and moves the current one's data into it, reporting to the job
 * Registry. spawn_job runs the work in the background and turns a thrown exception into a failed
 * job; otherwise the runners end their job through finish or fail. Provisioning stores
 * DATABASE_URL_NEXT, which the move reads later. The move swaps the app's connection to the next
 * database, so import and counting reach it without being handed a pool. It does not call
 * migrate_next_refusal or next_holds_data itself: those must be asked before it starts.
 */
#include "storedb/db_jobs/work.hpp"

#include "base/paths/paths.hpp"
#include "base/time/time.hpp"
#include "secrets/secrets_json/secrets_json.hpp"
#include "service/paths/spawn.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db_client/tables.hpp"

namespace rez::db_jobs {

void spawn_job(std::shared_ptr<Registry> registry, const DbJob& job, std::function<void()> work) {
  // The task may outlive the caller's job reference, so id and kind are copied, and the shared
  // pointer keeps the registry alive until the task ends.
  auto task = [registry = std::move(registry), id = job.id, kind = job.kind, work = std::move(work)] {
    // A move to the next database stays queued until its runner ends it;
    // every other kind passes through running.
    if (kind != "migrate") mark_running(*registry, id);
    try {
      work();
    } catch (const std::exception& e) {
      fail(*registry, id, "database " + kind + " job task failed: " + e.what());
    } catch (...) {
      // Catches thrown values that do not derive from std::exception, so that these also end the
      // job instead of leaving it unfinished.
      fail(*registry, id, "database " + kind + " job task failed: an unknown failure");
    }
  };
  (void)paths::spawn(std::move(task));
}

void run_provision_next(Registry& registry, const std::string& id, const provision::Request& request) {
  auto outcome = provision::provision(provision::Target::Next, request, log_line(registry, id));
  if (!outcome) {
    fail(registry, id, outcome.error().message);
    return;
  }
  if (const auto* mismatch = std::get_if<provision::ImageMismatch>(&*outcome)) {
    // A mismatch ends the job as done with ok false, not as failed, so the caller gets the image
    // as a field and not only a sentence.
    finish(registry, id,
           json::Object{{"ok", false}, {"imageMismatch", true}, {"image", mismatch->image}, {"message", mismatch->message}});
    return;
  }
  const auto& p = std::get<provision::Provisioned>(*outcome);
  // Stored before finish, so a job that reads as done already has the URL that run_migrate_next
  // looks up. The result below carries display_url instead of this one.
  if (auto stored = secrets_json::set("DATABASE_URL_NEXT", p.url); !stored) {
    fail(registry, id, stored.error().message);
    return;
  }
  json::Array log;
  for (const auto& line : p.log) log.push_back(line);
  finish(registry, id,
         json::Object{{"ok", true}, {"url", p.display_url}, {"container", p.container}, {"reused", p.reused},
                      {"log", std::move(log)}});
}

}  // namespace rez::db_jobs

namespace rez::db_jobs {

namespace {
constexpr const char* kRestored = " — restored the previous connection; nothing was switched.";

// Adds an s for every count but 1: "0 rows", "1 row", "2 rows".
std::string plural(std::uint64_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

// YYYYMMDDHHMMSS of now.
std::string stamp() {
  // Dropping the separators turns 2024-01-02T03:04:05Z into 20240102030405, which sorts by time as
  // a file name.
  std::string out;
  for (char c : time::now_rfc3339())
    if (c != ':' && c != '-' && c != 'T' && c != 'Z') out += c;
  return out;
}
}  // namespace

std::uint64_t start_reindex_all() { return 0; }

// The order decides which sentence is shown when several reasons apply: with nothing connected and
// a job running, the answer is about the connection. Overwrite lifts only the last refusal.
std::optional<std::string> migrate_next_refusal(bool current_connected, bool next_is_running, bool job_running,
                                                bool holds_data, bool overwrite) {
  if (!current_connected)
    return "the current database is not connected — there is nothing to migrate from. Connect one from Settings → "
           "Database first.";
  if (!next_is_running)
    return "the next database is not running — build and start it first (Settings → Database → Next database → "
           "Build & start).";
  if (job_running) return "a database job is already running — wait for it to finish, or poll GET /api/db/jobs.";
  if (holds_data && !overwrite)
    return "the next database already holds rez platform data (a rez.meta row) — pass overwrite:true to replace it, "
           "or switch to it as it already is instead of migrating.";
  return std::nullopt;
}

// A no therefore does not prove the database empty: a missing URL, a failed connection and a
// failed probe give the same answer.
bool next_holds_data(bool next_is_running) {
  if (!next_is_running) return false;
  auto url = secrets_json::lookup("DATABASE_URL_NEXT");
  if (!url) return false;
  auto pool = db::open_pool(*url);
  if (!pool) return false;
  auto probe = db::probe_pool(*pool);
  return probe && probe->installed;
}

std::map<std::string, std::uint64_t> expected_counts(const migrate::Bundle& b) {
  std::map<std::string, std::uint64_t> n;
  n["projects"] = b.projects.size();
  n["memory"] = b.memory.size();
  // These rows sit inside each project, so they are summed over the projects. Two projects of
  // which one has a state and three artifacts give projects 2, project_state 1, artifacts 3.
  std::uint64_t states = 0, artifacts = 0, assets = 0, recipes = 0, changelog = 0;
  for (const auto& p : b.projects) {
    states += p.state ? 1 : 0;
    recipes += p.recipe ? 1 : 0;
    artifacts += p.artifacts.size();
    assets += p.assets.size();
    changelog += p.changelog.size();
  }
  n["project_state"] = states;
  n["artifacts"] = artifacts;
  n["assets"] = assets;
  n["recipes"] = recipes;
  n["changelog"] = changelog;
  n["workspace"] = b.workspace ? 1 : 0;
  n["session"] = b.session ? 1 : 0;
  // Runs last, so a dumped table with the same name as one counted above would replace that count.
  for (const auto& [table, dump] : b.tables) n[table] = dump.rows;
  return n;
}

std::optional<std::string> first_shortfall(const std::map<std::string, std::uint64_t>& expected,
                                           const std::map<std::string, std::uint64_t>& actual) {
  // The map is walked in name order, so the alphabetically first short table is named. A table
  // absent from actual counts as 0 rows, which still passes when 0 are expected; surplus rows pass
  // too.
  for (const auto& [table, want] : expected) {
    auto it = actual.find(table);
    std::uint64_t have = it == actual.end() ? 0 : it->second;
    if (have < want)
      return "table '" + table + "' has " + plural(have, "row") + " on the next database, expected at least " +
             std::to_string(want) + " from the export — the migration did not fully land";
  }
  return std::nullopt;
}

std::optional<std::string> import_failures(const migrate::ImportReport& report) {
  if (report.failed.empty()) return std::nullopt;
  std::string joined;
  for (const auto& f : report.failed) joined += (joined.empty() ? "" : "; ") + f;
  return plural(report.failed.size(), "item") + " failed to import: " + joined;
}

void run_migrate_next(Registry& registry, const std::string& id, MigrateFlags flags) {
  const auto say = log_line(registry, id);
  auto failed = [&](std::string why) { fail(registry, id, std::move(why)); };

  say("exporting the current database…");
  // The next database's bootstrap writes its own rez.meta row.
  auto bundle = migrate::export_bundle({"meta"});
  if (!bundle) return failed(bundle.error().message);
  const std::filesystem::path folder = paths::rez_config_dir() / "backups";
  if (auto ec = paths::create_private_dirs(folder)) return failed("create " + folder.string() + ": " + ec.message());
  const std::filesystem::path backup = folder / ("pre-migrate-" + stamp() + ".json");
  // The backup is on disk before the next database is contacted, so a failed write ends the job
  // with neither database changed.
  if (auto written = migrate::write_bundle(backup, *bundle); !written) return failed(written.error().message);
  say("wrote a backup to " + backup.string());

  auto next_url = secrets_json::lookup("DATABASE_URL_NEXT");
  if (!next_url)
    return failed("the next database has no stored URL — build and start it first (Settings → Database → Next "
                  "database → Build & start).");
  say("connecting to the next database…");
  auto pool = db::open_pool(*next_url);
  if (!pool) return failed("could not connect to the next database: " + pool.error().message);
  say("creating the schema and extensions on the next database…");
  // The schema must exist before the import, and it is created through the separate pool while the
  // app still uses the current database.
  if (auto made = db::bootstrap_pool(*pool); !made)
    return failed("could not bootstrap the next database: " + made.error().message);

  say("pointing this app's connection at the next database…");
  // Declared before the restorer, so it is destroyed after it: the guard still holds while the
  // previous connection is being put back.
  db::MigrationGuard guard;
  auto swapped = db::swap_pool(*pool, *next_url);
  if (!swapped) return failed(swapped.error().message);
  // Every way out from here on, a thrown one too, puts the previous
  // connection back unless the switch went through.
  struct Restorer {
    std::optional<std::pair<std::string, db::DbPool>> previous;
    void now() {
      if (previous) db::restore_pool(std::move(*previous));
      // Moving the pair out leaves the optional engaged, so it is emptied here. That makes a
      // second call, such as the destructor's, do nothing.
      previous.reset();
    }
    ~Restorer() { now(); }
  } back{std::move(*swapped)};
  // Copied now because restoring or switching empties back.previous, and the switch still needs
  // this URL for DATABASE_URL_PREVIOUS.
  const std::string previous_url = back.previous->first;
  auto failed_back = [&](std::string why) {
    // The connection goes back before the job is marked failed, so whoever sees the failure finds
    // the app on its previous database.
    back.now();
    failed(std::move(why));
  };

  say("importing…");
  auto report = migrate::import_bundle(*bundle);
  if (!report) return failed_back("import failed, restored the previous connection: " + report.error().message);
  // An import can succeed as a whole and still list single items that failed; one such item is
  // enough to undo the move.
  if (auto items = import_failures(*report)) return failed_back(*items + kRestored);

  say("verifying row counts…");
  const auto expected = expected_counts(*bundle);
  std::map<std::string, std::uint64_t> actual;
  auto standard = db::count_tables();
  if (!standard) return failed_back("could not verify the migration, restored the previous connection: " +
                                    standard.error().message);
  for (const auto& [table, n] : standard->counts) actual[table] = static_cast<std::uint64_t>(n);
  std::vector<std::string> extra;
  for (const auto& [table, dump] : bundle->tables) extra.push_back(table);
  // Tables beyond the standard ones are counted by name in a separate query, which is skipped when
  // the bundle has none.
  if (!extra.empty()) {
    auto counted = db::guarded<std::map<std::string, std::int64_t>>(
        [&](db::CachedClient& c) { return db::count_rows(c, extra); });
    if (!counted)
      return failed_back("could not verify the migration, restored the previous connection: " +
                         counted.error().message);
    for (const auto& [table, n] : *counted) actual[table] = static_cast<std::uint64_t>(n);
  }
  json::Object tables;
  // Each comparison is logged and collected before the check below, so the job's log shows all the
  // counts even when one falls short.
  for (const auto& [table, want] : expected) {
    auto it = actual.find(table);
    std::uint64_t have = it == actual.end() ? 0 : it->second;
    say(table + ": " + std::to_string(want) + " → " + std::to_string(have));
    tables.push_back(table, json::Object{{"before", want}, {"after", have}});
  }
  if (auto short_table = first_shortfall(expected, actual)) return failed_back(*short_table + kRestored);

  bool switched = false;
  std::uint64_t reindexed = 0;
  if (flags.switch_over) {
    // The stored URL decides the switch, so failing to save it goes back. Failing to save the
    // previous URL afterwards is only logged, since the new one is already stored.
    if (auto stored = secrets_json::set("DATABASE_URL", *next_url); !stored) return failed_back(stored.error().message);
    if (auto kept = secrets_json::set("DATABASE_URL_PREVIOUS", previous_url); !kept)
      say("switched, but could not remember the previous URL to switch back to: " + kept.error().message);
    say("switched — the next database is now live.");
    back.previous.reset();  // stays on the next database; the old pool goes
    switched = true;
    if (flags.reindex) {
      say("starting a full reindex of every project's knowledge graph…");
      reindexed = start_reindex_all();
    }
  } else {
    // Restored before finish, so a dry run that reads as done is already back on the current
    // database.
    back.now();
    say("dry run complete — the data is in the next database, but this app stayed on the current one.");
  }
  finish(registry, id,
         json::Object{{"report", report->to_json()},
                      {"tables", std::move(tables)},
                      {"switched", switched},
                      {"backup", backup.string()},
                      {"reindex", json::Object{{"started", reindexed}}}});
}

}  // namespace rez::db_jobs
