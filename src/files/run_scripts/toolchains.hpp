#pragma once
// The toolchains a script names (android, android-sdk): the variables a
// child needs to find them and, when one is not usable, the sentence that
// tells the person what to do. The Android lookup itself lives above this
// floor: the composition installs it.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rez::run_scripts {

// The Android SDK environment of this machine (ANDROID_HOME,
// ANDROID_SDK_ROOT, NDK_HOME, JAVA_HOME, PATH, each when found) and whether
// the SDK counts as usable.
struct AndroidSdkEnv {
  std::map<std::string, std::string> env;
  bool usable = false;
};
using AndroidSdkLookup = AndroidSdkEnv (*)();
// Unset, a known toolchain passes with no variables.
void set_android_sdk_lookup(AndroidSdkLookup lookup);

struct ToolchainEnv {
  std::map<std::string, std::string> env;
  std::optional<std::string> problem;  // the first found, in list order
  bool operator==(const ToolchainEnv&) const = default;
};

// The sentences of the two Android toolchains over one lookup's answer.
ToolchainEnv android_sdk_toolchain(const AndroidSdkEnv& sdk);
ToolchainEnv android_toolchain_env(const AndroidSdkEnv& sdk);
// Each name in order, the variables merged (a later one wins), the first
// problem kept; "Unknown toolchain '{name}' — known: android, android-sdk".
ToolchainEnv toolchain_env(const std::vector<std::string>& names);

// The platforms a discovered script implies by itself: flutter's
// build-linux runs on linux.
std::vector<std::string> implied_platforms(std::string_view source, std::string_view name);

}  // namespace rez::run_scripts
