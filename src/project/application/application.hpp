#pragma once
// Applications over the list of all project documents: which projects are
// applications, which application a project is in, the members, the list
// of applications and a project's placement; and the changes of a mark.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "project/application/membership.hpp"
#include "project/application/records.hpp"
#include "v2/project_records/records.hpp"

namespace rez::application {

using project::Meta;

// One row of the list of applications.
struct ApplicationSummary {
  std::string id;
  std::string title;
  bool archived = false;
  std::uint64_t members = 0;
  std::uint64_t sources = 0;
  AppScanSettings scan;
  static const json::Record<ApplicationSummary>& json_record();
};

// The project list as the membership walks see it.
class Projects {
 public:
  explicit Projects(std::span<const Meta> metas);
  Projects(const Projects&) = delete;
  Projects& operator=(const Projects&) = delete;

  const Table& table() const { return table_; }
  const std::optional<ApplicationMeta>& mark(std::size_t i) const { return metas_[i].application; }
  const Meta* find(std::string_view id) const;

 private:
  std::span<const Meta> metas_;
  std::vector<Entry> entries_;
  Table table_;
};

bool is_application(std::span<const Meta> metas, std::string_view id);
std::optional<Membership> membership(std::span<const Meta> metas, std::string_view id);
std::vector<std::string> members(std::span<const Meta> metas, std::string_view application_id);
// The members' documents in list order.
std::vector<Meta> member_projects(std::span<const Meta> metas, std::string_view application_id);
// Sorted by lower-cased title, then id.
std::vector<ApplicationSummary> list(std::span<const Meta> metas);
// {applicationId, via, viaProject?}
json::Value membership_json(const Membership& m);
// {projectId, application, membership, root}, nulls where there is none.
json::Value placement(std::span<const Meta> metas, std::string_view id);

// Changes the project's mark under its write lock; a mark equal to the
// default is stored as none, and an unchanged mark is not written. Journals
// "application_set" with the patch.
Result<Meta> set(const std::filesystem::path& root, std::string_view id, const Patch& patch);
// Puts the project into the application: back by nesting when it was left
// out of it, else by hand. Journals "application_member_added" {project}
// in the application's changelog.
Result<Meta> add_member(const std::filesystem::path& root, std::string_view application_id,
                        std::string_view member_id);
// Takes the project out: its hand-made add goes, and where it would still
// be in by nesting or an ancestor's add it is left out. Journals
// "application_member_removed" {project} in the application's changelog.
Result<Meta> remove_member(const std::filesystem::path& root, std::string_view application_id,
                           std::string_view member_id);

}  // namespace rez::application
