#pragma once
// kivd, the background service: its command line and its service run.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "service/daemon/daemon.hpp"

namespace rez::kivd {

inline constexpr const char* kVersionText = "kivd 0.5.4";
extern const char* const kUsage;

struct ServiceOptions {
  std::optional<std::string> root;
  std::optional<std::uint16_t> port;
  std::optional<std::string> data_dir;
  bool ensure_zavava = false;
};

struct ParsedArgs {
  enum class Kind : std::uint8_t { Run, Version, Help, Usage } kind = Kind::Run;
  ServiceOptions options;
  std::string error;  // Usage: the message without "[kivd] "
};

// Reads the arguments after the program's name, strictly left to right.
ParsedArgs parse_args(const std::vector<std::string>& args);

// The projects folder: REZ_PROJECTS_DIR when set and not empty; else the
// data folder's "projects-root" file when it names an existing absolute
// folder; else data_dir/projects. Settled (absolute and canonical).
std::filesystem::path projects_dir(const std::filesystem::path& data_dir);

// How long a stop waits for open requests: 5 s, or REZ_STOP_DRAIN_MS (a
// whole number of milliseconds up to 60,000; the tests' setting) when that
// is given.
inline constexpr std::chrono::milliseconds kStopDrain{5000};
std::chrono::milliseconds stop_drain(const char* setting);

// The whole program; returns the exit status.
int main(const std::vector<std::string>& args);

// The service run from the taken lock to its end; returns the exit status.
int serve(daemon::ServiceLock lock, std::filesystem::path root);

}  // namespace rez::kivd
