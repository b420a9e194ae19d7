// The toolchains a script names: each Android sentence over a lookup's
// answer, the merge in list order with the first problem kept, an unknown
// name, and the platforms a flutter script implies.
#include "files/run_scripts/toolchains.hpp"

#include <gtest/gtest.h>

#include "files/run_scripts/entry.hpp"

namespace rez::run_scripts {
namespace {

// A complete answer of the lookup; the cases below take variables away from it.
const std::map<std::string, std::string> kFull = {{"ANDROID_HOME", "/sdk"},
                                                  {"ANDROID_SDK_ROOT", "/sdk"},
                                                  {"JAVA_HOME", "/jdk"},
                                                  {"NDK_HOME", "/sdk/ndk/27"},
                                                  {"PATH", "/jdk/bin:/sdk/platform-tools:/sdk/emulator:/usr/bin"}};

// Works on a copy, so kFull stays whole for the next case.
std::map<std::string, std::string> without(std::initializer_list<const char*> names) {
  auto m = kFull;
  for (const char* n : names) m.erase(n);
  return m;
}

// The sentences are spelled out again because the implementation keeps its own in an unnamed
// namespace. A change of wording there therefore fails here.
constexpr const char* kNoSdk = "Android SDK not found — open the Phone tab and run Install.";
constexpr const char* kNoJdk = "No JDK found — open the Phone tab and run Install (it provisions Corretto 17).";

// Each row is one lookup answer with the sentence expected from either judge. A missing NDK_HOME,
// ANDROID_SDK_ROOT or PATH concerns only `android`; a missing JAVA_HOME stops both.
TEST(RunToolchains, TheAndroidSentences) {
  const struct {
    AndroidSdkEnv sdk;
    std::optional<std::string> sdk_problem, android_problem;
  } cases[] = {
      {{without({"ANDROID_HOME", "ANDROID_SDK_ROOT", "NDK_HOME"}), false}, kNoSdk, kNoSdk},
      {{without({"JAVA_HOME"}), true}, kNoJdk, kNoJdk},
      {{without({"NDK_HOME"}), true}, std::nullopt,
       "The Android SDK is here but the Tauri mobile toolchain is not — open the Phone tab and run Install with the "
       "toolchain option."},
      {{without({"ANDROID_SDK_ROOT"}), true}, std::nullopt,
       "The Android toolchain is incomplete — ANDROID_SDK_ROOT could not be resolved."},
      {{without({"PATH"}), true}, std::nullopt, "The Android toolchain is incomplete — PATH could not be resolved."},
      {{kFull, true}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The whole result is compared, so the variables must come through unchanged even beside a
    // problem.
    EXPECT_EQ(android_sdk_toolchain(c.sdk), (ToolchainEnv{c.sdk.env, c.sdk_problem})) << c.sdk.env.size();
    EXPECT_EQ(android_toolchain_env(c.sdk), (ToolchainEnv{c.sdk.env, c.android_problem})) << c.sdk.env.size();
  }
}

// The lookup is a plain function pointer and cannot capture anything, so the answer it gives has
// to live in a global.
AndroidSdkEnv g_answer;
AndroidSdkEnv answer() { return g_answer; }

TEST(RunToolchains, NamesInOrderTheFirstProblemAndTheLaunchesFit) {
  // The lookup belongs to the whole process, so the test clears it first and again after its last
  // use, whatever order the tests run in.
  set_android_sdk_lookup(nullptr);
  EXPECT_EQ(toolchain_env({"android-sdk", "android"}), ToolchainEnv{}) << "no lookup: a known toolchain passes";
  EXPECT_EQ(toolchain_env({"rust"}).problem, "Unknown toolchain 'rust' — known: android, android-sdk");
  set_android_sdk_lookup(&answer);
  EXPECT_EQ(toolchain_env({}), ToolchainEnv{});
  g_answer = {{{"JAVA_HOME", "/jdk"}}, false};
  // All three names have a problem here; the one from the first name is kept, and the unknown
  // `rust` goes unreported.
  const ToolchainEnv both = toolchain_env({"android-sdk", "android", "rust"});
  EXPECT_EQ(both.problem, kNoSdk) << "the first problem only";
  EXPECT_EQ(both.env, g_answer.env) << "what was found still goes to the child";
  // unavailable_reason reaches the same installed lookup, so its answer changes with g_answer.
  EXPECT_EQ(unavailable_reason({}, {"android-sdk"}), kNoSdk);
  g_answer = {kFull, true};
  // Both names bring the same variables, so merging them twice still gives kFull.
  EXPECT_EQ(toolchain_env({"android-sdk", "android"}), (ToolchainEnv{kFull, std::nullopt}));
  EXPECT_EQ(unavailable_reason({}, {"android"}), std::nullopt);
  set_android_sdk_lookup(nullptr);

  EXPECT_EQ(implied_platforms("flutter", "build-linux"), std::vector<std::string>{"linux"});
  // Source and name must both match for a platform to be implied.
  EXPECT_TRUE(implied_platforms("flutter", "build-web").empty());
  EXPECT_TRUE(implied_platforms("make", "build-linux").empty());
}

}  // namespace
}  // namespace rez::run_scripts
