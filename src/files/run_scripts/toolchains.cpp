/*
 * Turns the toolchain names of a script into variables for the child and at most one sentence
 * about what is missing. toolchain_env asks the installed lookup once for each Android name, lets
 * one of the two judges word the problem, and merges the results. The variables found are passed
 * on even when there is a problem.
 */
#include "files/run_scripts/toolchains.hpp"

#include <atomic>

namespace rez::run_scripts {

namespace {

// Atomic because it is shared by the whole process; null means that no lookup is installed.
std::atomic<AndroidSdkLookup> g_android_lookup{nullptr};

constexpr const char* kNoSdk = "Android SDK not found — open the Phone tab and run Install.";
constexpr const char* kNoJdk = "No JDK found — open the Phone tab and run Install (it provisions Corretto 17).";

}  // namespace

void set_android_sdk_lookup(AndroidSdkLookup lookup) { g_android_lookup.store(lookup); }

ToolchainEnv android_sdk_toolchain(const AndroidSdkEnv& sdk) {
  ToolchainEnv out{sdk.env, std::nullopt};
  if (!sdk.usable) out.problem = kNoSdk;
  else if (!sdk.env.count("JAVA_HOME")) out.problem = kNoJdk;
  return out;
}

// The checks run from the broadest gap to the narrowest. NDK_HOME and JAVA_HOME are settled before
// the loop, so it can only report ANDROID_HOME, ANDROID_SDK_ROOT or PATH.
ToolchainEnv android_toolchain_env(const AndroidSdkEnv& sdk) {
  ToolchainEnv out{sdk.env, std::nullopt};
  if (!sdk.usable) out.problem = kNoSdk;
  else if (!sdk.env.count("NDK_HOME"))
    out.problem = "The Android SDK is here but the Tauri mobile toolchain is not — open the Phone tab and run Install "
                  "with the toolchain option.";
  else if (!sdk.env.count("JAVA_HOME")) out.problem = kNoJdk;
  else
    for (const char* v : {"ANDROID_HOME", "ANDROID_SDK_ROOT", "JAVA_HOME", "NDK_HOME", "PATH"})
      if (!sdk.env.count(v)) {
        out.problem = std::string("The Android toolchain is incomplete — ") + v + " could not be resolved.";
        break;
      }
  return out;
}

ToolchainEnv toolchain_env(const std::vector<std::string>& names) {
  ToolchainEnv out;
  const AndroidSdkLookup lookup = g_android_lookup.load();
  for (const auto& name : names) {
    ToolchainEnv one;
    if (name == "android-sdk" || name == "android") {
      // Without a lookup nothing can be judged, so the name adds neither variables nor a problem.
      if (!lookup) continue;
      const AndroidSdkEnv sdk = lookup();
      one = name == "android" ? android_toolchain_env(sdk) : android_sdk_toolchain(sdk);
    } else {
      one.problem = "Unknown toolchain '" + name + "' — known: android, android-sdk";
    }
    for (auto& [k, v] : one.env) out.env[k] = std::move(v);
    if (!out.problem) out.problem = std::move(one.problem);
  }
  return out;
}

std::vector<std::string> implied_platforms(std::string_view source, std::string_view name) {
  if (source == "flutter" && name == "build-linux") return {"linux"};
  return {};
}

}  // namespace rez::run_scripts
