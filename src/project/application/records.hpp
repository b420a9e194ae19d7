#pragma once
// A project's application mark (the `application` key of its document) and
// the change of it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::application {

enum class SourceKind { Folder, Github };
const json::Words<SourceKind>& json_words(SourceKind);

// One linked source: a folder or a GitHub repository.
struct AppSource {
  std::string id;
  SourceKind kind = SourceKind::Folder;
  std::string path;
  std::optional<std::string> full_name;
  std::optional<std::string> label;
  std::optional<std::string> job_id;
  std::string added_at;
  bool operator==(const AppSource&) const = default;
  static const json::Record<AppSource>& json_record();
};

struct AppScanSettings {
  std::string mode = "light";
  bool auto_scan = false;  // key `auto`
  bool operator==(const AppScanSettings&) const = default;
  static const json::Record<AppScanSettings>& json_record();
};

// The mark. Enabled: the project is an application; not enabled, the mark
// keeps its settings, or places the project by hand (memberOf, excluded).
struct ApplicationMeta {
  bool enabled = false;
  std::vector<AppSource> sources;
  AppScanSettings scan;
  std::optional<std::string> member_of;
  bool excluded = false;
  bool operator==(const ApplicationMeta&) const = default;
  static const json::Record<ApplicationMeta>& json_record();
};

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

// The mark as read from a document's `application` value; a value that does
// not read as a mark is none.
std::optional<ApplicationMeta> mark_from(const std::optional<json::Value>& v);
std::optional<json::Value> mark_value(const std::optional<ApplicationMeta>& m);

// Equal to the default mark in every field: stored as no mark at all.
bool marker_is_empty(const ApplicationMeta& m);
// The first rule the mark breaks: its memberOf id, at most 24 sources, each
// source's label, id, path and GitHub name, the scan mode.
Status validate_marker(const ApplicationMeta& m);

}  // namespace rez::application
