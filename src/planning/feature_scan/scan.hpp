#pragma once
// The feature scan: the nodes one project folder's router files describe,
// and their reconciliation with the project's feature tree.
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::project::targets {
struct App;
}

namespace rez::features_scan {

inline constexpr std::array<std::string_view, 6> TRIED = {"tanstack", "astro", "next", "react-router", "tauri", "blocks"};

struct NavEdge {
  std::string target;
  std::string file;
  std::string reason;
};

struct Node {
  std::string key;
  std::string title;
  std::string kind;
  std::optional<std::string> parent;
  std::optional<std::string> route;
  std::optional<std::string> summary;
  std::vector<std::string> realizes;
  std::vector<NavEdge> navigates;
  std::map<std::string, std::vector<std::string>> parts;  // part group -> refs
  std::optional<json::Object> meta;
};

struct FolderScan {
  std::vector<Node> nodes;
  std::vector<std::string> scanners;
  std::vector<std::string> files;  // the plain files the walk found, relative to the folder
};

// Never fails: an unreadable folder gives no nodes.
FolderScan scan_folder(const std::filesystem::path& folder, std::string_view app_label);

// The scan's report, in its answer's key order.
json::Value report_json(const json::Object& report);

// Which applications of the project a scan takes: every one, one by name,
// or (neither) the project's default.
struct Selection {
  bool all = false;
  std::optional<std::string> app;
};

// One application to scan: its folders relative to the project folder, its
// label, the folders and names of all the project's applications, and the
// "@name/" in front of its keys when the project has several.
struct ScanTarget {
  std::filesystem::path project_folder;
  std::vector<std::string> folders;
  std::optional<std::string> label;
  std::vector<std::string> app_folders;
  std::vector<std::string> app_names;
  std::string prefix;
};

// What every application's target copies from its project: the project
// folder, the folders and names of all its applications, and how many
// applications it has.
struct ScanContext {
  std::filesystem::path project_folder;
  std::vector<std::string> app_folders;
  std::vector<std::string> app_names;
  std::size_t apps = 0;
};
// One application's target: its scan folders (else its one folder, "."
// when it names none), its label (else the folder's last name, "The
// repository's root" for "."), and "@<id>/" before its keys when the
// project has more than one application.
ScanTarget app_scan_target(const ScanContext& cx, const project::targets::App& app);

// A project without an application list is one target at ".".
Result<std::vector<ScanTarget>> scan_targets(const std::filesystem::path& root, std::string_view project_id,
                                             const Selection& selection);
// The folder the first target's scan starts from.
Result<std::filesystem::path> scan_root(const std::filesystem::path& root, std::string_view project_id,
                                        const Selection& selection);

// Makes the project declare the "features" collection when none of the
// collections that apply to it is that one (an empty own list takes its
// layout preset's first), saved and journalled features_declare; a project
// that declares it already is not written.
Result<void> ensure_collection(const std::filesystem::path& root, std::string_view project_id);

// One scan of a project: its report merged over the targets, or the
// refusal's sentence. Nothing runs for a project whose graph is off. One
// scan of a project runs at a time: a second answers "a feature scan of
// <id> is already running".
Result<json::Value> run(const std::filesystem::path& root, std::string_view project_id, const Selection& selection,
                        bool dry_run);

}  // namespace rez::features_scan
