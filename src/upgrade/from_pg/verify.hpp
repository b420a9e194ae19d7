#pragma once
// Proof that the projects folder holds what the database holds: every copied
// project read back through the application's own readers and held against
// its rows collection by collection, then the workspace, the session, the
// memory notes and the on-change rules at the root. Only reads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "upgrade/from_pg/compare.hpp"
#include "upgrade/from_pg/snapshot.hpp"
#include "upgrade/upgrade/write.hpp"

namespace rez::store {
struct StoreHandle;
}

namespace rez::from_pg {

namespace fs = std::filesystem;

struct MoveOptions {
  std::vector<std::string> projects;  // empty: every project of the database
  std::optional<std::string> stamp;
  bool dry_run = false;
  bool verify_only = false;
  bool wants(const std::string& id) const;
};

struct ProjectVerification {
  std::string project;
  bool ok = false;
  std::optional<std::string> reason;
  std::vector<CollectionComparison> collections;
  std::pair<std::uint64_t, std::uint64_t> task_total{0, 0}, adr_total{0, 0}, changelog_total{0, 0};
  bool postgres_changed = false;
  double seconds = 0;
  static const json::Record<ProjectVerification>& json_record();
  json::Value to_json() const;
};

struct Verification {
  std::string root;
  bool ok = false;
  std::vector<ProjectVerification> projects;
  std::uint64_t differences = 0;
  std::uint64_t explained = 0;
  std::vector<std::string> not_migrated;
  std::vector<std::string> root_problems;
  std::uint64_t records_checked = 0;
  double seconds = 0;
  static const json::Record<Verification>& json_record();
  json::Value to_json() const;
};

// The project's copy held against its rows, collection by collection in a
// fixed order; a files-side reader's failure is the error.
Result<std::vector<CollectionComparison>, std::string> compare_project(store::StoreHandle& h,
                                                                       const upgrade::ProjectContent& content,
                                                                       const ProjectRows& rows, const fs::path& root);

Result<Verification, std::string> verify_all(const fs::path& root, const MoveOptions& options,
                                             const RootSnapshot& snapshot);

// Seconds rounded to thousandths.
double round_ms(double seconds);
// The change kind an old table's rules now watch, or none.
std::optional<std::string> kind_for_table(std::string_view table);

}  // namespace rez::from_pg
