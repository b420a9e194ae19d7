#pragma once
// The change of a project's application mark (the `application` key of its
// document, project::ApplicationMeta), and the rules a stored mark keeps.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"

namespace rez::application {

using project::AppScanSettings;
using project::AppSource;
using project::ApplicationMeta;
using project::SourceKind;

// A change of a mark; what is not given changes nothing.
struct ScanPatch {
  std::optional<std::string> mode;
  std::optional<bool> auto_scan;
};
struct Patch {
  std::optional<bool> enabled;
  std::optional<ScanPatch> scan;
  json::Patch<std::string> member_of;  // a text adds by hand, null takes the add back
  std::optional<bool> excluded;
  // {enabled, memberOf, excluded, scan: {mode, auto} | null}, nulls for what is not given.
  json::Value journal_args() const;
};

// Equal to the default mark in every field: stored as no mark at all.
bool marker_is_empty(const ApplicationMeta& m);
// The first rule the mark breaks: its memberOf id, at most 24 sources, each
// source's label, id, path and GitHub name, the scan mode.
Status validate_marker(const ApplicationMeta& m);

}  // namespace rez::application
