#pragma once
// The work of the database jobs: each runs on a blocking thread, moves its
// job to running, writes its progress lines into the job's log, and ends it
// done with a result or failed with a sentence. A job whose work throws is
// failed with "database <kind> job task failed: <why>".
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "control/db_job_registry/db_jobs.hpp"
#include "storedb/migrate/migrate.hpp"
#include "storedb/provision/provision.hpp"

namespace rez::db_jobs {

// Runs work(id) for the registered job on the blocking pool; the request
// does not wait. The job is marked running first, except a `migrate` one,
// which stays queued until its runner ends it.
void spawn_job(std::shared_ptr<Registry> registry, const DbJob& job, std::function<void()> work);

// Provisions the next database's container; on success its URL is stored as
// DATABASE_URL_NEXT and the job's result is {ok, url, container, reused, log}
// (an image mismatch: {ok: false, imageMismatch, image, message}).
void run_provision_next(Registry& registry, const std::string& id, const provision::Request& request);

}  // namespace rez::db_jobs

namespace rez::db_jobs {

// --- the move to the next database ------------------------------------------------

// The first reason not to start a move, in order: nothing connected, the next
// database not running, a job running, the next one holding data without
// overwrite.
std::optional<std::string> migrate_next_refusal(bool current_connected, bool next_running, bool job_running,
                                                bool next_holds_data, bool overwrite);
// Whether the next database (its container running and DATABASE_URL_NEXT
// stored) holds this system's metadata row; any failure counts as no.
bool next_holds_data(bool next_is_running);

struct MigrateFlags {
  bool switch_over = true;
  bool reindex = true;
};

// The rows each table should hold after the import: the nine own tables and
// every further table of the bundle.
std::map<std::string, std::uint64_t> expected_counts(const migrate::Bundle& bundle);
// The sentence naming a table with fewer rows than expected, or none.
std::optional<std::string> first_shortfall(const std::map<std::string, std::uint64_t>& expected,
                                           const std::map<std::string, std::uint64_t>& actual);
// "<n> item(s) failed to import: a; b", or none.
std::optional<std::string> import_failures(const migrate::ImportReport& report);

// Exports the connected database (a backup in backups/ of the configuration
// folder), fills the next one and verifies its row counts, then keeps it as
// the live database (switch) or goes back (a dry run). Any failure after the
// connection moved puts the previous one back.
void run_migrate_next(Registry& registry, const std::string& id, MigrateFlags flags);
// Starts a reindex of every project's knowledge graph; answers how many
// started. The knowledge graph's reindex jobs come with their area: until
// then none starts.
std::uint64_t start_reindex_all();

}  // namespace rez::db_jobs
