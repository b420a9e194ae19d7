#pragma once
// An Android SDK for the device steps' tests: its adb lists one emulator
// (emulator-5554), answers a screencap with a small PNG, installs with
// "Success", and logs each call to <dir>/adb.log; its emulator does nothing.
#include <filesystem>
#include <string>

#include "base/testing/testing.hpp"

namespace rez::pipeline_routes::testing_sdk {

inline std::filesystem::path write_fake_sdk(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  rez::testing::write_file(dir / "sdk/platform-tools/adb", R"(#!/bin/sh
echo "adb $*" >> ")" + (dir / "adb.log").string() + R"("
if [ "$1" = devices ]; then printf 'List of devices attached\nemulator-5554          device product:sdk\n'; exit 0; fi
if [ "$1" = -s ]; then shift 2; fi
case "$1 $2" in
  "exec-out screencap") printf '\211PNG\r\n\032\nframe-1' ;;
  "install -r") echo Success ;;
esac
exit 0
)");
  rez::testing::write_file(dir / "sdk/emulator/emulator", "#!/bin/sh\nexit 0\n");
  for (const char* tool : {"platform-tools/adb", "emulator/emulator"})
    fs::permissions(dir / "sdk" / tool, fs::perms::owner_all);
  return dir / "sdk";
}

}  // namespace rez::pipeline_routes::testing_sdk
