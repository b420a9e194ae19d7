#pragma once
// Where the projects live, decided at start: the projects folder, or the
// Postgres database an earlier set-up stored. A stored database that does not
// answer never looks like lost projects: with projects in the folder the
// service shows those with a notice; with an empty folder it is blocked (exit
// status 4, or only the way out is served).
//
// One report says what was found; the last one and the blocked flag are
// process-wide. A folder chosen from the window is remembered in
// `projects-root` of the data folder for the next start.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::storage_boot {

enum class StoreSituation : std::uint8_t { Files, Database, DatabaseDown, DatabaseDownEmpty };
const json::Words<StoreSituation>& json_words(StoreSituation);
std::string_view situation_text(StoreSituation s);

// The database part of a report.
struct SituationDatabase {
  std::string url;                           // without the password
  std::optional<std::string> error;          // why it did not answer
  std::optional<std::int64_t> schemaVersion;  // when it answered with a schema
  static const json::Record<SituationDatabase>& json_record();
};

struct StoreBootReport {
  StoreSituation situation = StoreSituation::Files;
  bool blocked = false;
  std::string root;
  std::uint64_t fileProjects = 0;
  std::uint64_t v2Projects = 0;
  std::optional<SituationDatabase> database;
  std::string message;
  std::vector<std::string> options;
  static const json::Record<StoreBootReport>& json_record();
};
json::Value to_value(const StoreBootReport& r);
std::string to_json(const StoreBootReport& r);

// The projects of a folder's first level: a sub-folder (not hidden, links
// followed) with rez.json is a project of the folder layout, else one with
// project.json a plain one. A folder that cannot be listed has none.
struct ProjectCount {
  std::uint64_t projects = 0;
  std::uint64_t v2 = 0;
};
ProjectCount count_projects(const std::filesystem::path& folder);

// What the connection to the stored database found.
struct DatabaseOutcome {
  enum class Kind : std::uint8_t { NoUrl, Connected, NotAnswering } kind = Kind::NoUrl;
  std::string display_url;  // without the password
  std::string error;        // NotAnswering
  std::string server_version;
  std::optional<std::int64_t> schema_version;
};
// The start-up connection to DATABASE_URL (the environment, else the
// machine's secrets file): connects, brings an older schema up, and gives
// the outcome. Never fails.
DatabaseOutcome connect_stored_database();

// The report for a root and an outcome (no console, no state).
StoreBootReport build_report(const std::filesystem::path& root, const DatabaseOutcome& db);

// Connects, builds the report, writes its console lines, sets the blocked
// flag and keeps the report as the last one. Never fails.
StoreBootReport decide(const std::filesystem::path& root);
// decide(); when the database now answers, the project list's change is
// announced (as "storage") so an open window reloads it.
StoreBootReport recheck(const std::filesystem::path& root);
// The last report; before any decision, a files report for root.
StoreBootReport current(const std::filesystem::path& root);
// The blocked flag of the last decision.
bool blocked();
// While blocked: the 503 body of a request the gate does not let through
// ({"error", "storage", "options"}); else none.
std::optional<json::Object> blocked_answer();
// (The paths it lets through are the router's: router::storage_boot_exempt.)

// REZ_SERVE_WHEN_BLOCKED is exactly "1", "on" or "true" (the environment only).
bool serve_when_blocked();

// `projects-root` in the data folder.
std::filesystem::path root_file_path();
// The remembered root when it is an absolute path of an existing folder
// (of the data folder, or of the one given).
std::optional<std::filesystem::path> remembered_root();
std::optional<std::filesystem::path> remembered_root(const std::filesystem::path& data_dir);

// The folder choice: the answer's record, or the sentence of the refusal.
struct FolderAnswer {
  bool ok = true;
  std::string root;
  std::uint64_t projects = 0;
  std::uint64_t v2Projects = 0;
  bool restartRequired = true;
  std::string note;
  static const json::Record<FolderAnswer>& json_record();
};
Result<FolderAnswer> choose_folder(std::string_view text);

// Starts this app's stopped Postgres container that publishes the stored
// URL's port; gives the container's name or the refusal's sentence. The
// container module installs it; until then a start is refused.
using DatabaseStarter = std::function<Result<std::string>(const std::string& url)>;
void set_database_starter(DatabaseStarter starter);

// The start route's work after its guard: the stored URL ("no database is
// stored" without one), the container started, then decisions every 1.5 s
// (on the base clock) until the database answers or ten more were made.
struct StartAnswer {
  std::string started;
  StoreBootReport report;
  static const json::Record<StartAnswer>& json_record();
};
Result<StartAnswer> start_stored_database(const std::filesystem::path& root);

}  // namespace rez::storage_boot
