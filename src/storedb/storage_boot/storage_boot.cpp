/*
 * Judges from a projects folder and the stored database what can be shown, and remembers the
 * verdict for the process. decide connects, has build_report word the result, then stores a flag
 * and a report; blocked, current and blocked_answer read them, and recheck replaces them. Only an
 * unanswering database together with a folder without projects blocks. There are two ways out
 * here: choose_folder writes a path that remembered_root reads back, and start_stored_database
 * calls the starter installed by set_database_starter and rechecks until the database answers or
 * the tries run out.
 */
#include "storedb/storage_boot/storage_boot.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>

#include "service/bus/bus.hpp"
#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "secrets/secrets_json/secrets_json.hpp"

namespace rez::storage_boot {

namespace fs = std::filesystem;

// The same four spellings stand in situation_text, which blocked_answer uses; a new situation has
// to be added to both.
const json::Words<StoreSituation>& json_words(StoreSituation) {
  static const json::Words<StoreSituation> w{{"files", StoreSituation::Files},
                                             {"database", StoreSituation::Database},
                                             {"database-down", StoreSituation::DatabaseDown},
                                             {"database-down-empty", StoreSituation::DatabaseDownEmpty}};
  return w;
}

std::string_view situation_text(StoreSituation s) {
  switch (s) {
    case StoreSituation::Files: return "files";
    case StoreSituation::Database: return "database";
    case StoreSituation::DatabaseDown: return "database-down";
    case StoreSituation::DatabaseDownEmpty: return "database-down-empty";
  }
  // Reached only for a value outside the enum. Leaving out a default case lets the compiler warn
  // when a new situation is not handled.
  return "files";
}

const json::Record<SituationDatabase>& SituationDatabase::json_record() {
  static const auto r = json::record<SituationDatabase>("SituationDatabase",
                                                        json::field("url", &SituationDatabase::url),
                                                        json::field("error", &SituationDatabase::error),
                                                        json::field("schemaVersion", &SituationDatabase::schemaVersion));
  return r;
}

const json::Record<StoreBootReport>& StoreBootReport::json_record() {
  static const auto r = json::record<StoreBootReport>(
      "StoreBootReport", json::field("situation", &StoreBootReport::situation),
      json::field("blocked", &StoreBootReport::blocked), json::field("root", &StoreBootReport::root),
      json::field("fileProjects", &StoreBootReport::fileProjects),
      json::field("v2Projects", &StoreBootReport::v2Projects), json::field("database", &StoreBootReport::database),
      json::field("message", &StoreBootReport::message), json::field("options", &StoreBootReport::options));
  return r;
}

const json::Record<FolderAnswer>& FolderAnswer::json_record() {
  static const auto r = json::record<FolderAnswer>(
      "FolderAnswer", json::field("ok", &FolderAnswer::ok), json::field("root", &FolderAnswer::root),
      json::field("projects", &FolderAnswer::projects), json::field("v2Projects", &FolderAnswer::v2Projects),
      json::field("restartRequired", &FolderAnswer::restartRequired), json::field("note", &FolderAnswer::note));
  return r;
}

json::Value to_value(const StoreBootReport& r) { return json::to_value(r); }
std::string to_json(const StoreBootReport& r) { return json::to_json(r); }

// ---------------------------------------------------------------- counting

ProjectCount count_projects(const fs::path& folder) {
  ProjectCount n;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened counts as zero projects, just like an empty one.
  if (ec) return n;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    // An error while listing ends the loop and keeps what was counted so far.
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || !text::valid_utf8(name)) continue;
    std::error_code e2;
    if (!fs::is_directory(it->path(), e2)) continue;  // follows links
    // rez.json is tested first, so a folder with both files counts once. Three folders holding
    // rez.json, both files and only project.json give projects 3 and v2 2.
    if (fs::is_regular_file(it->path() / "rez.json", e2)) {
      ++n.projects;
      ++n.v2;
    } else if (fs::is_regular_file(it->path() / "project.json", e2)) {
      ++n.projects;
    }
  }
  return n;
}

// ---------------------------------------------------------------- the report

namespace {

std::string count_phrase(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " project" : " projects"); }

// Kept apart from the report so that blocked() can answer without taking a lock.
std::atomic<bool> g_blocked{false};
std::shared_mutex g_report_mu;
// Callers must hold g_report_mu. The object is never destroyed, so threads still running at exit
// can use it.
std::optional<StoreBootReport>& last_report() {
  static auto* r = new std::optional<StoreBootReport>();
  return *r;
}

void say(const std::string& line) {
  std::string l = line + "\n";
  std::fputs(l.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Scans the folder and words the outcome but stores nothing, so current can call it without
// changing the verdict. The two early returns leave only the unanswering database for the code
// after the switch.
StoreBootReport build_report(const fs::path& root, const DatabaseOutcome& db) {
  using K = DatabaseOutcome::Kind;
  StoreBootReport r;
  const ProjectCount count = count_projects(root);
  r.root = root.string();
  r.fileProjects = count.projects;
  r.v2Projects = count.v2;
  const std::string counted = count_phrase(count.projects);
  switch (db.kind) {
    case K::NoUrl:
      r.situation = StoreSituation::Files;
      r.message = count.projects == 0 ? "A new projects folder: " + r.root + "." : counted + " in " + r.root + ".";
      return r;
    case K::Connected:
      r.situation = StoreSituation::Database;
      r.database = SituationDatabase{db.display_url, std::nullopt, db.schema_version};
      r.message = "The projects are in the database " + db.display_url + " (the old store). " + counted +
                  " are also in " + r.root +
                  ". \"Move your projects to files\" copies them into the folder and turns the database off.";
      return r;
    case K::NotAnswering: break;
  }
  // An unanswering database carries its error and no schema version; a connected one has it the
  // other way round.
  r.database = SituationDatabase{db.display_url, db.error, std::nullopt};
  if (count.projects != 0) {
    r.situation = StoreSituation::DatabaseDown;
    r.message = "The database " + db.display_url + " does not answer (" + db.error + "). Rez is showing the " +
                counted + " found in " + r.root +
                "; the projects that live only in the database are not shown until it answers.";
    r.options = {"retry", "start-postgres", "forget-database"};
    return r;
  }
  r.situation = StoreSituation::DatabaseDownEmpty;
  // The only place that sets blocked: no projects in the folder and none readable from the
  // database.
  r.blocked = true;
  r.message = "Rez has a database stored (" + db.display_url + ") and it does not answer (" + db.error +
              "). There are no projects in " + r.root +
              ", so nothing can be shown, and an empty workbench would look as if your projects were gone: they are "
              "not, they are in the database. Start the database and retry, open the projects folder you were using, "
              "or forget the database to start with an empty folder.";
  r.options = {"retry", "start-postgres", "open-folder", "forget-database"};
  return r;
}

// Connecting and scanning happen before the lock is taken, so readers of the last report do not
// wait for a slow database.
StoreBootReport decide(const fs::path& root) {
  const DatabaseOutcome db = connect_stored_database();
  StoreBootReport r = build_report(root, db);
  switch (r.situation) {
    case StoreSituation::DatabaseDown:
    case StoreSituation::DatabaseDownEmpty: say("[storage] " + r.message); break;
    case StoreSituation::Database:
      say("[db] using Postgres " + db.server_version + " — schema " +
          (db.schema_version ? std::to_string(*db.schema_version) : std::string("not installed")));
      break;
    case StoreSituation::Files: break;
  }
  // Rewritten on each decision, so a recheck whose report is not blocked lifts the block. The
  // release store pairs with the acquire load in blocked().
  g_blocked.store(r.blocked, std::memory_order_release);
  {
    std::unique_lock lk(g_report_mu);
    last_report() = r;
  }
  return r;
}

StoreBootReport recheck(const fs::path& root) {
  StoreBootReport r = decide(root);
  // Published after decide has stored the new report, so a listener that then asks for it gets the
  // new one. It is sent on each recheck that finds the database, even if it was connected before.
  if (r.situation == StoreSituation::Database) bus::publish(std::nullopt, "projects", std::nullopt, std::nullopt, {}, "storage");
  return r;
}

StoreBootReport current(const fs::path& root) {
  {
    std::shared_lock lk(g_report_mu);
    if (last_report()) return *last_report();
  }
  // No decision has been made yet. This report is built from a default outcome and is not stored,
  // so each call scans the folder again.
  return build_report(root, DatabaseOutcome{});
}

bool blocked() { return g_blocked.load(std::memory_order_acquire); }

std::optional<json::Object> blocked_answer() {
  if (!blocked()) return std::nullopt;
  // The empty path matters only if no report is stored. r is a copy, so moving its strings out
  // below leaves the stored report intact.
  StoreBootReport r = current(fs::path());
  json::Array options;
  for (auto& o : r.options) options.emplace_back(std::move(o));
  json::Object body;
  body.push_back("error", std::move(r.message));
  body.push_back("storage", std::string(situation_text(r.situation)));
  body.push_back("options", std::move(options));
  return body;
}

bool serve_when_blocked() {
  const auto v = env::raw("REZ_SERVE_WHEN_BLOCKED");
  // The match is exact: "TRUE" or "yes" does not count.
  return v && (*v == "1" || *v == "on" || *v == "true");
}

// ---------------------------------------------------------------- the remembered root

fs::path root_file_path() { return paths::rez_data_dir() / "projects-root"; }

std::optional<fs::path> remembered_root() { return remembered_root(paths::rez_data_dir()); }

// Reads the whole file and trims it, which removes the line break choose_folder writes. A missing
// file, an empty or relative path, or a folder that has since gone all give no root, so a stale
// entry is ignored rather than reported.
std::optional<fs::path> remembered_root(const fs::path& data_dir) {
  std::ifstream in(data_dir / "projects-root", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  fs::path p = std::string(text::trim(text));
  std::error_code ec;
  if (p.empty() || !p.is_absolute() || !fs::is_directory(p, ec)) return std::nullopt;
  return p;
}

// Nothing is written until the path has proved to be absolute, a folder and the home of at least
// one project. Empty input fails the first test, since an empty path is not absolute. The choice
// is only recorded for the next start; the root in use does not change.
Result<FolderAnswer> choose_folder(std::string_view text) {
  const fs::path p = std::string(text::trim(text));
  if (!p.is_absolute()) return fail("'" + std::string(text) + "' is not an absolute path");
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return fail(p.string() + " is not a folder");
  const ProjectCount count = count_projects(p);
  if (count.projects == 0)
    return fail(p.string() + " holds no project (a project is a folder with a project.json or a rez.json in it)");
  const fs::path file = root_file_path();
  if (auto ec2 = paths::create_private_dirs(file.parent_path()))
    return fail("write " + file.string() + ": " + ec2.message());
  // The writer's failure reads "write <file>: <error>".
  if (auto s = paths::write_atomic(file, p.string() + "\n", 0600); !s) return std::unexpected(s.error());
  // Reached only after the file was written, so the answer describes what is on disk.
  FolderAnswer a;
  a.root = p.string();
  a.projects = count.projects;
  a.v2Projects = count.v2;
  a.note = "REZ will use " + p.string() + " from the next start. To go back, delete " + file.string() + ".";
  return a;
}

// ---------------------------------------------------------------- starting the database

namespace {
std::mutex g_starter_mu;
DatabaseStarter& starter() {
  static auto* s = new DatabaseStarter();
  return *s;
}
}  // namespace

// Replaces any earlier starter. Until one is set, or after an empty one is set,
// start_stored_database refuses with a sentence.
void set_database_starter(DatabaseStarter s) {
  std::lock_guard lk(g_starter_mu);
  starter() = std::move(s);
}

const json::Record<StartAnswer>& StartAnswer::json_record() {
  static const auto r = json::record<StartAnswer>("StartAnswer", json::field("started", &StartAnswer::started),
                                                  json::field("report", &StartAnswer::report));
  return r;
}

// Starts the stored database's container and waits for the server behind it. An error means
// nothing could be started; success means only that the starter worked, so the caller must read
// report.situation to learn whether the database answers.
Result<StartAnswer> start_stored_database(const fs::path& root) {
  auto url = secrets_json::lookup("DATABASE_URL");
  if (!url) return fail("no database is stored");
  DatabaseStarter start;
  {
    std::lock_guard lk(g_starter_mu);
    // Copied under the lock and called outside it, so a slow start does not hold up
    // set_database_starter.
    start = starter();
  }
  if (!start)
    return fail("this build cannot start a Postgres container: start the database yourself, then retry");
  auto name = start(*url);
  if (!name) return std::unexpected(name.error());
  StartAnswer a;
  a.started = std::move(*name);
  a.report = recheck(root);
  // The first recheck runs at once, then up to ten more follow, each after 1.5 seconds: at most 15
  // seconds of sleep plus the time the connections take. Each one updates the shared report, so a
  // block can lift before this call returns.
  for (int i = 0; i < 10 && a.report.situation != StoreSituation::Database; ++i) {
    clock::sleep_for(std::chrono::milliseconds(1500));
    a.report = recheck(root);
  }
  return a;
}

}  // namespace rez::storage_boot
