#pragma once
// The merged catalogue of layout presets: the shipped ones, then the
// user's own from their presets file, with the sentences about what in that
// file could not be used. The file is read again when it changes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/layout_records/layout.hpp"

namespace rez::layout {

// The user's presets file: a JSON object whose `presets` holds the list.
struct PresetsFile {
  std::vector<Preset> presets;
  static const json::Record<PresetsFile>& json_record();
};

struct Catalogue {
  std::vector<Preset> presets;  // shipped first, in file order, then the user's
  std::vector<std::string> warnings;
};

struct UserPresetsPath {
  std::filesystem::path path;
  bool from_env = false;  // REZ_LAYOUT_PRESETS named it
};
// REZ_LAYOUT_PRESETS when set, else layout-presets.json in the per-user
// configuration folder.
UserPresetsPath user_presets_path();

// A file's stamp: its modification time and size; none when its metadata
// cannot be read.
struct FileTime {
  std::int64_t mtime_ns = 0;
  std::uintmax_t size = 0;
  bool operator==(const FileTime&) const = default;
};
std::optional<FileTime> file_time(const std::filesystem::path& path);

// Whether a preset can be offered: its id is lowercase letters, digits and
// dashes, and its layout passes the project-type check.
Status validate_preset(const Preset& p);

// The shipped presets followed by the usable presets of the file at `path`;
// what could not be used becomes a warning, never an error.
Catalogue load_catalogue(const std::filesystem::path& path);

// Through the process-wide cache, which reads the user's file again when its
// stamp changes.
std::optional<Preset> presets(std::string_view id);
Catalogue catalogue();
void clear_catalogue_cache();

// Adds the preset to the user's file (replacing one with its id); gives the
// path written, or the sentence that refuses it. A file that is there but
// cannot be read, or is not a presets file, is left as it is.
Result<std::filesystem::path> save_preset(const Preset& p);

// The object the window is served per preset.
json::Value preset_summary(const Preset& p);

}  // namespace rez::layout
