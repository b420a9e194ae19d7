#pragma once
// An Android build of a project put on a phone or an emulator: a release's
// APK fetched from the machine's Git server, or a build between releases
// from its package registry, each kept in a cache under its SHA-256 (so a
// second install downloads nothing) and checked against the manifest's or
// the registry's hash before adb installs it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"

namespace rez::device_installs {

struct InstallBody {
  std::string name;
  std::optional<std::string> serial;
  static const json::Record<InstallBody>& json_record();
};

struct BuildInstallBody {
  std::string version;
  std::string name;
  std::optional<std::string> serial;
  static const json::Record<BuildInstallBody>& json_record();
};

// <root>/<project>/pipeline/builds/<sha256>/<name>, or "not a hash and a
// file name this stores" unless the hash is 64 lower-case hex characters
// and the name a plain file name.
Result<std::filesystem::path> build_cache_path(const std::filesystem::path& root, std::string_view project,
                                               std::string_view sha256, std::string_view name);

// The device steps: the serial to use (the given one, else the one
// attached), and adb's install of a local file with its output.
struct Device {
  std::function<Result<std::string>(const std::optional<std::string>& serial)> pick;
  std::function<Result<std::string>(std::string_view serial, const std::filesystem::path& apk)> install;
};
// The emulator service's steps.
Device emulator_device();

// The Android devices attached now, as adb lists them: {serial, state,
// avd?}; the releases list shows them.
Result<json::Array> attached_devices();

// POST …/pipeline/releases/:version/install.
Result<json::Value, api::Failure> install_release(const std::filesystem::path& root, std::string_view project,
                                                  std::string_view version, const InstallBody& body,
                                                  const Device& device);
// GET …/pipeline/builds.
Result<json::Value, api::Failure> list_builds(const std::filesystem::path& root, std::string_view project);
// POST …/pipeline/builds/install.
Result<json::Value, api::Failure> install_build(const std::filesystem::path& root, std::string_view project,
                                                const BuildInstallBody& body, const Device& device);

}  // namespace rez::device_installs
