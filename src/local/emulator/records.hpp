#pragma once
// The request bodies and the query of the emulator routes.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::emulator {

struct Point {
  double x = 0;
  double y = 0;
  static const json::Record<Point>& json_record();
};

struct SwipeBody {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  std::optional<std::uint32_t> ms;
  static const json::Record<SwipeBody>& json_record();
};

struct InputBody {
  std::optional<std::string> serial;
  std::optional<Point> tap;
  std::optional<SwipeBody> swipe;
  std::optional<std::string> text;
  std::optional<std::string> key;
  std::optional<std::uint8_t> rotate;
  static const json::Record<InputBody>& json_record();
};

struct OpenBody {
  std::optional<std::string> serial;
  std::string url;
  std::optional<std::string> project_id;
  static const json::Record<OpenBody>& json_record();
};

struct LaunchBody {
  std::optional<std::string> serial;
  std::string package;
  std::optional<std::string> activity;
  static const json::Record<LaunchBody>& json_record();
};

struct StartBody {
  std::optional<std::string> avd;
  static const json::Record<StartBody>& json_record();
};

struct StopBody {
  std::optional<std::string> serial;
  static const json::Record<StopBody>& json_record();
};

struct ApkListQuery {
  std::optional<std::string> project_id;
  std::optional<std::string> worktree;
  static constexpr bool kQuery = true;
  static const json::Record<ApkListQuery>& json_record();
};

struct InstallApkBody {
  std::optional<std::string> serial;
  std::string path;
  std::optional<std::string> project_id;
  std::optional<std::string> worktree;
  static const json::Record<InstallApkBody>& json_record();
};

struct InstallBody {
  std::optional<bool> toolchain;
  static const json::Record<InstallBody>& json_record();
};

struct EmulatorScreenQuery {
  std::optional<std::string> serial;
  static constexpr bool kQuery = true;
  static const json::Record<EmulatorScreenQuery>& json_record();
};

}  // namespace rez::emulator
