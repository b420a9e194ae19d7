#pragma once
// The one-way road of an installation's projects from the database into
// files: plan, dry run, copy, rehearsal into another folder, verification,
// and the real move, which takes a fresh dump first and switches the service
// to the files only when every project and the root read back the same. The
// database and its data are never changed.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::move_to_files {

namespace fs = std::filesystem;

struct Request {
  bool dryRun = false;
  bool verifyOnly = false;
  bool finish = false;
  std::vector<std::string> projects;
  std::optional<std::string> root;
  static const json::Record<Request>& json_record();
};

using ProgressSink = std::function<void(const std::string&)>;

// The sentence of an act only the person may do from the window.
std::string human_act(std::string_view action);

// YYYYMMDDTHHMMSSZ of now.
std::string backup_stamp();
// The dump of the database (every table but those the files never need),
// written owner-only to backups/pre-files-<stamp>.json of the configuration
// folder: {path, bytes, projects, memories}.
Result<json::Value> dump_database(const std::string& stamp);
// The service's connection setting moved aside and the store opened again
// on the files: the switch record.
Result<json::Value> switch_to_files(const fs::path& root, const ProgressSink& sink);
// The checks, then the verification, the copy or the move; the result document.
Result<json::Value> run(const fs::path& root, const Request& request, const ProgressSink& sink);
// GET: a dry run over the projects folder when a database is connected.
Result<json::Value> plan(const fs::path& root);

}  // namespace rez::move_to_files
