#pragma once
// The move of the projects out of the database into split-layout folders:
// the run over every project of the database (plan, copy, copy again what no
// longer holds), the copy of one project from its rows with its markers and
// backups, the root of the workspace, and the report. The database is only
// read.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "upgrade/from_pg/snapshot.hpp"
#include "upgrade/from_pg/verify.hpp"
#include "upgrade/upgrade/write.hpp"

namespace rez::from_pg {

namespace fs = std::filesystem;

struct ProjectMove {
  std::string project;
  std::string outcome;  // would-migrate, already-migrated, skipped, failed, migrated, refreshed, verify-only
  std::optional<std::string> reason;
  json::OrderedMap<std::uint64_t> counts;  // in the report's order
  std::uint64_t rows = 0;
  double seconds = 0;
  std::vector<std::string> moved;
  std::vector<std::string> notes;
  std::optional<std::string> fingerprint;
  static const json::Record<ProjectMove>& json_record();
  json::Value to_json() const;
};

// The move with outcome "failed" and the text as its reason (an earlier
// reason replaced); every other field as it was.
ProjectMove mark_failed(ProjectMove move, std::string reason);

struct MoveReport {
  std::string root;
  bool dry_run = false;
  std::vector<ProjectMove> projects;
  std::optional<std::string> workspace;
  std::uint64_t memory_notes = 0;
  std::vector<std::string> root_problems;
  std::vector<std::string> notes;
  std::uint64_t rules = 0;
  std::map<std::string, std::int64_t> left;
  std::uint64_t migrated = 0, already = 0, skipped = 0, failed = 0;
  std::uint64_t rows = 0;
  double seconds = 0;
  std::uint64_t rows_per_second = 0;
  std::optional<std::string> backup;
  std::optional<Verification> verification;
  static const json::Record<MoveReport>& json_record();
  json::Value to_json() const;
  // Failed and skipped none, no root problem, not a dry run, verified ok.
  bool clean() const;
};

using LogLine = std::function<void(const std::string&)>;

// What writing one project needs.
struct WriteInput {
  fs::path root;
  const ProjectRows* rows = nullptr;
  const upgrade::ProjectContent* content = nullptr;
  std::string stamp;
  bool redo = false;
  // The created list of an interrupted attempt's upgrade marker, if any.
  std::optional<std::vector<std::string>> interrupted;
};

// Writes the project into <root>/<id>, proves it, retires older files into
// the run's backup and leaves the copy marker; the names moved aside.
Result<std::vector<std::string>, std::string> write_project(const WriteInput& in);
// Plans or copies one project (the outcome words above); never throws.
ProjectMove copy_project(const fs::path& root, const MoveOptions& options, const ProjectRows& rows,
                         const std::string& stamp);

// The workspace, session, memory notes and on-change rules into the root;
// whether the run's backup folder exists afterwards.
Result<bool, std::string> copy_root(const fs::path& root, const std::string& stamp, const RootSnapshot& snapshot,
                                    MoveReport& report);

Result<MoveReport, std::string> run(const fs::path& root, const MoveOptions& options, const LogLine& log);
Result<Verification, std::string> verify_only(const fs::path& root, const MoveOptions& options);

// "stopped unexpectedly ({}); the other projects were not affected"
std::string stopped_unexpectedly(const std::string& what);

}  // namespace rez::from_pg
