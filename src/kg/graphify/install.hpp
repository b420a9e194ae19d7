#pragma once
// Graphify's install: the hash-locked requirements file and the one
// command the window runs in a visible terminal tab (the service runs
// nothing), and the probe of what is installed in the venv with the
// packages' licences.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "terminals/shell_install/shell_install.hpp"

namespace rez::graphify::install {

namespace fs = std::filesystem;

// The requirements file built into the program.
std::string_view lock_text();

// A path as one word of `sh`: single quotes, each ' inside as '\''.
std::string sh_quote(std::string_view s);
// A path as one word of PowerShell: single quotes, each ' inside doubled.
std::string ps_quote(std::string_view s);

// Makes the home and writes the lock file when its bytes differ, then the
// plan: "tab" with argv ["sh","-c",script] (or PowerShell), or "copy" with
// the reason when the disk refused.
shell_install::InstallPlan plan(const fs::path& home, bool posix_sh);

// The value of a METADATA field: the first line (of all of them, split at
// line feeds) that begins with key, the rest trimmed; none when absent,
// empty or UNKNOWN. Later lines are not looked at once one matched.
std::optional<std::string> metadata_header(std::string_view metadata, std::string_view key);
// The licence a METADATA text states, else "not stated".
std::string licence_of(std::string_view metadata);

struct Package {
  std::string name;
  std::string version;
  std::string licence;
  auto operator<=>(const Package&) const = default;
  static const json::Record<Package>& json_record();
};

// The 15-member status record.
struct Status {
  bool installed = false;
  std::optional<std::string> version;
  std::string pin;
  std::string state;  // ok, other, missing
  std::string root;
  std::string venv;
  std::string bin;
  std::optional<std::string> mcpBin;
  std::optional<std::string> uv;
  std::optional<std::string> python;
  std::uint64_t packages = 0;
  std::string label;
  std::string licence;
  std::string notice;
  std::string page;
  static const json::Record<Status>& json_record();
};

// Probes the venv; writes installed.json the first time it sees the pin.
Status status(const fs::path& home);

// installed.json as read: {graphify, packages}; graphify null and no
// packages when the file is missing or not JSON.
json::Value read_install_record(const fs::path& home);

}  // namespace rez::graphify::install
