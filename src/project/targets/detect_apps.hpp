#pragma once
// The applications a project folder seems to hold, one per folder that
// looks like one (a Flutter app, a Tauri app, a Cloudflare Worker, a web
// front end, a library, a Rust crate, container services). Nothing is
// written; unreadable folders and manifests are passed over.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "project/targets/detect.hpp"

namespace rez::targets {

struct AppDetection {
  json::Array proposals;  // {id, folder, kind, files, why, confidence, pipeline?}, by folder
  std::vector<DetectedScript> scripts;
  std::vector<std::string> limits;
};

// A proposal's `pipeline` is the template kind of the folder's pipeline
// detection (pipeline::detect_template), left out when none fits.
AppDetection detect_applications(const std::filesystem::path& folder);
// Dot folders and the ten dependency and build folders ("node_modules",
// ".git", "target", "dist", "build", "vendor", ".svelte-kit", ".next",
// ".turbo", "coverage"; exact, case counts).
bool is_skipped_folder(std::string_view name);
// A folder of a listing the repository scans go into: a real folder (a
// link is not followed) whose name, read with invalid characters replaced,
// is not skipped.
bool is_visible_folder(const std::filesystem::directory_entry& entry);
// The folder relative to the project folder, "/" separated, "." for itself.
std::string relative_folder(const std::filesystem::path& project, const std::filesystem::path& folder);
// The short name of a folder: its last part, lowered, runs of other
// characters as one "-", at most 40; "app" when empty or ".".
std::string folder_slug(std::string_view folder);
// Whether the path belongs to the application at `app_folder` rather than
// to an application nested in it.
bool path_belongs_to_app(std::string_view path, std::string_view app_folder, const std::vector<std::string>& folders);

}  // namespace rez::targets
