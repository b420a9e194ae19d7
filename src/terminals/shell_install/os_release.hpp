#pragma once
// The fields of /etc/os-release that choose a Linux package manager.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rez::os_release {

struct OsRelease {
  std::optional<std::string> id;
  std::vector<std::string> id_like;
  std::optional<std::string> variant_id;
  std::optional<std::string> pretty_name;
  std::optional<std::string> version_id;
  bool operator==(const OsRelease&) const = default;
};

// KEY=VALUE lines (values optionally quoted, "#" lines skipped); none when
// the text holds none of the five fields.
std::optional<OsRelease> parse(std::string_view text);

}  // namespace rez::os_release
