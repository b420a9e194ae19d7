// The emulator's own steps: input parsing and escaping, addresses, packages,
// headlines and arguments as tables; discovery on real folders; the device
// choice and the screen size through a recording command service; a real
// child held by its pidfd.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "base/json/parse.hpp"
#include "local/emulator/emulator.hpp"
#include "local/emulator/report.hpp"
#include "local/emulator/screen_stream.hpp"

namespace rez::emulator {
namespace {

// A bad value is reported before the count of actions: the unknown key and rotate 7 each sit
// beside a tap, yet the refusal names the bad value and not "several". An empty text counts as an
// action because it is present; only an absent field is no action.
TEST(EmulatorInput, ParsesOneActionOrSaysWhy) {
  struct Case {
    const char* name;
    InputRequest body;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"tap", {.tap = Tap{0.5, 0.5}}, ""},
      {"empty text counts", {.text = std::string()}, ""},
      {"nothing", {}, "send exactly one of tap, swipe, text, key or rotate"},
      {"tap and text", {.tap = Tap{}, .text = std::string("a")}, "send exactly one of tap, swipe, text, key or rotate — not several"},
      {"bad key beside a tap", {.tap = Tap{}, .key = std::string("nope")},
       "unknown key 'nope' — use home, back, recents, power, volume_up, volume_down, enter, delete, tab, escape, menu, "
       "a number or a KEYCODE_* name"},
      {"rotate 7 beside a tap", {.tap = Tap{}, .rotate = std::uint8_t{7}}, "rotate must be 0..3"},
      {"rotate 3", {.rotate = std::uint8_t{3}}, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_input(c.body);
    // The streamed message is evaluated only when the expectation fails, so error() is not touched
    // on an accepted result.
    if (*c.error == 0)
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error().message, c.error) << c.name;
  }
  // A swipe's duration: 300 when absent, held to 1..10000.
  for (auto [ms, sent] : std::vector<std::pair<std::optional<std::uint32_t>, std::uint32_t>>{
           {std::nullopt, 300}, {0u, 1}, {20000u, 10000}, {450u, 450}}) {
    // The duration travels beside the swipe in the request and ends up in the parsed Swipe's own
    // ms, which is what is checked below.
    auto r = parse_input({.swipe = Swipe{}, .swipe_ms = ms});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::get<Swipe>(*r).ms, sent);
  }
}

// Names are trimmed and matched in any case, digits go through as written ("007" keeps its zeros),
// and a KEYCODE_ name must be in capitals without a hyphen. A null code marks a key that must be
// refused, the empty one among them.
TEST(EmulatorInput, KeysResolveByNameNumberOrKeycode) {
  const std::pair<const char*, const char*> cases[] = {
      {" Home ", "3"}, {"BACK", "4"}, {"esc", "111"}, {"app_switch", "187"}, {"007", "007"},
      {"KEYCODE_CAMERA", "KEYCODE_CAMERA"}, {"keycode_camera", nullptr}, {"", nullptr}, {"KEYCODE_A-B", nullptr},
  };
  for (auto [key, code] : cases) {
    auto r = resolve_key(key);
    if (code) {
      EXPECT_EQ(r.value_or(Error{}.message), code) << key;
    } else {
      ASSERT_FALSE(r.has_value()) << key;
      // rfind with position 0 looks at the start alone, so 0 means "begins with". The refusal
      // quotes the key as it was given, and the list of names after it may grow without touching
      // this test.
      EXPECT_EQ(r.error().message.rfind("unknown key '" + std::string(key) + "' — use home", 0), 0u) << key;
    }
  }
}

TEST(EmulatorInput, FractionsMapOntoTheLastPixelAtMost) {
  const std::tuple<double, std::uint32_t, std::uint32_t> cases[] = {
      {1.0, 1080, 1079}, {0.5, 1080, 540}, {-3.0, 2400, 0}, {7.0, 2400, 2399}, {0.5, 0, 0}, {0.00046, 1080, 0},
      {0.000463, 1080, 1}};
  for (auto [f, n, px] : cases) EXPECT_EQ(pixel(f, n), px) << f << " of " << n;
}

// The text passes through the device's shell before the input program sees it. A space becomes %s,
// which that program turns back into a space; characters the shell would act on get a backslash;
// line feeds are dropped, as one would end the command. The backslash goes before a whole
// character, so the four bytes of the emoji get one and not four.
TEST(EmulatorInput, TypedTextStaysOneDeviceShellWord) {
  const std::pair<const char*, const char*> cases[] = {
      {"a b", "a%sb"},
      {"it's a", "it\\'s%sa"},
      {"x&y", "x\\&y"},
      {"é", "é"},
      {"\n", ""},
      {"ab\n", "ab"},
      {"a;rm -rf $HOME", "a\\;rm%s-rf%s\\$HOME"},
      {"$(id)`id`|>", "\\$\\(id\\)\\`id\\`\\|\\>"},
      {"100%", "100\\%"},
      {"+,-./:=@_", "+,-./:=@_"},
      {"\"q\"\\", "\\\"q\\\"\\\\"},
      {"🙂", "\\🙂"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(escape_input_text(in), out) << in;
}

// The host is replaced by localhost while port, path and query are kept; user info and fragment
// are dropped. The port is written out even when it came from the scheme, 80 for http and 443 for
// https, because the caller needs the number as well as the address. An address without a path
// gets "/".
TEST(EmulatorOpen, AddressesBecomeLocalhostOnTheirPort) {
  struct Case {
    const char* in;
    const char* url;  // or the refusal
    // Zero marks a row that must be refused; url then holds the message.
    std::uint16_t port;
  };
  const Case cases[] = {
      {"  http://192.168.1.5:5173/app?x=1#f ", "http://localhost:5173/app?x=1", 5173},
      {"https://example.test", "https://localhost:443/", 443},
      {"http://example.test:80/", "http://localhost:80/", 80},
      {"HTTP://a.test/x?", "http://localhost:80/x?", 80},
      {"http://user:pw@a.test:3000/p", "http://localhost:3000/p", 3000},
      {"ftp://a.test/f", "scheme 'ftp' is not allowed — Open on phone takes an http(s) URL", 0},
      {"localhost:5173", "scheme 'localhost' is not allowed — Open on phone takes an http(s) URL", 0},
      {"", "url is required", 0},
      {"not a url at all", "\"not a url at all\" is not a URL (relative URL without a base)", 0},
      {"http:///path", "http://localhost:80/", 80},  // the slashes are skipped: the host is "path"
  };
  for (const auto& c : cases) {
    auto r = phone_url(c.in);
    if (c.port) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message;
      EXPECT_EQ(r->first, c.url) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    } else {
      EXPECT_EQ(r ? std::string("accepted") : r.error().message, c.url) << c.in;
    }
  }
}

// Within one binding url comes before siteUrl, and the bindings keep their order: b1 gives 54321
// and 3000, the cloud binding b2 is passed over, the ftp address of b3 gives no port, and b4 gives
// 443 from its https scheme.
TEST(EmulatorOpen, AProjectsLocalBindingsGiveTheirPortsInOrder) {
  const char* bindings = R"([{"id":"b1","mode":"local","url":"http://127.0.0.1:54321","siteUrl":"http://localhost:3000"},
      {"id":"b2","mode":"cloud","url":"https://x.test:8443"},{"id":"b3","mode":"local","url":"ftp://x/"},
      {"id":"b4","mode":"local","siteUrl":"https://app.test"}])";
  // The same list is tried at the top of the document and under "meta"; both places must give the
  // same ports.
  for (std::string doc : {std::string(R"({"bindings":)") + bindings + "}",
                          std::string(R"({"meta":{"bindings":)") + bindings + "}}"}) {
    auto v = json::parse(doc);
    ASSERT_TRUE(v.has_value()) << doc;
    EXPECT_EQ(local_binding_ports(*v), (std::vector<std::uint16_t>{54321, 3000, 443}));
  }
  // A null document has no bindings and is no error.
  EXPECT_TRUE(local_binding_ports(json::Value(nullptr)).empty());
}

// Both parts are trimmed and checked before they are joined with a slash. An absent or blank
// activity becomes .MainActivity, while a name without a leading dot is kept as it is. A dollar
// sign passes, since inner classes have one in their names; a semicolon or a space inside does
// not.
TEST(EmulatorLaunch, PackagesAndActivitiesAreChecked) {
  // The text begins with the closing quote, so a row puts "package '" and the id in front of it to
  // get the full message.
  const char* pkg_refusal = "' is not an Android package id (letters, digits and _ in at least two dot-separated segments)";
  struct Case {
    const char* package;
    std::optional<std::string> activity;
    std::string want;
  };
  const Case cases[] = {
      {"com.example.app", std::nullopt, "com.example.app/.MainActivity"},
      {" com.example.app ", std::string("  "), "com.example.app/.MainActivity"},
      {"com.example.app", std::string("MainActivity"), "com.example.app/MainActivity"},
      {"com.example.app", std::string(".ui.Main$Inner"), "com.example.app/.ui.Main$Inner"},
      {"app", std::nullopt, std::string("package 'app") + pkg_refusal},
      {"com..app", std::nullopt, std::string("package 'com..app") + pkg_refusal},
      {"com.1app", std::nullopt, std::string("package 'com.1app") + pkg_refusal},
      {"com.a;reboot", std::nullopt, std::string("package 'com.a;reboot") + pkg_refusal},
      {"com.example.app", std::string("."), "activity '.' is not an Android class name"},
      {"com.example.app", std::string("..Main"), "activity '..Main' is not an Android class name"},
      {"com.example.app", std::string(".Ma in"), "activity '.Ma in' is not an Android class name"},
  };
  for (const auto& c : cases) {
    auto r = launch_component(c.package, c.activity);
    // One comparison serves both outcomes: the component when accepted, the message when refused.
    EXPECT_EQ(r ? *r : r.error().message, c.want) << c.package;
  }
}

// adb joins the arguments of a shell command and the device's shell splits them again, so each
// must come through as one word. A word with nothing special stays bare, others go in single
// quotes. A quote inside closes the quoting, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'. The empty word needs '' or it would vanish from the command.
TEST(EmulatorOpen, AddressesAndClassesStayOneDeviceShellWord) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://localhost:5173/app?x=1", "http://localhost:5173/app?x=1"},
      {"http://localhost:80/?a=1&b=2", "'http://localhost:80/?a=1&b=2'"},
      {"com.example.app/.ui.Main$Inner", "'com.example.app/.ui.Main$Inner'"},
      {"http://localhost:80/it's;reboot", "'http://localhost:80/it'\\''s;reboot'"},
      {"", "''"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(device_shell_word(in), out) << in;
}

// The whole argument lists are compared, order included, so a new option in either builder has to
// be added here too.
TEST(EmulatorRun, ArgumentsUnitAndScope) {
  LaunchProfile p;
  p.cores = 3;
  p.memory_mb = 2048;
  p.gpu = "guest";
  EXPECT_EQ(emulator_args("rez-pixel", 5554, p),
            (std::vector<std::string>{"-avd", "rez-pixel", "-port", "5554", "-no-window", "-no-boot-anim", "-no-audio",
                                      "-gpu", "guest", "-cores", "3", "-memory", "2048", "-no-snapshot-save"}));
  // With room for a snapshot the option -no-snapshot-save is left out, which makes the memory size
  // the last argument.
  p.snapshot_room = true;
  EXPECT_EQ(emulator_args("a", 5556, p).back(), "2048");
  EXPECT_EQ(scope_unit_name("rez-pixel", 5554), "rez-emulator-rez-pixel-5554");
  // Each character that does not fit a unit name becomes one hyphen, by character and not by byte:
  // after "phone" the dot gives one, the two-byte é gives one, and the third is the separator
  // before the port.
  EXPECT_EQ(scope_unit_name("my phone.é", 5600), "rez-emulator-my-phone---5600");
  // The scope's limits lie above the guest's own figures, as the emulator needs memory and time
  // beside its guest: 2048 MB of guest memory gives a hard limit of 4608M, and three cores give
  // 400%, which is four CPUs. MemoryHigh is the lower of the two memory limits, so the scope is
  // slowed before it is killed. The closing "--" parts these options from the program that
  // follows.
  EXPECT_EQ(scope_args("u", p), (std::vector<std::string>{"--user", "--scope", "--quiet", "--collect", "--unit=u", "-p",
                                                          "MemoryHigh=4148M", "-p", "MemoryMax=4608M", "-p",
                                                          "MemorySwapMax=512M", "-p", "CPUQuota=400%", "-p",
                                                          "OOMPolicy=continue", "--"}));
}

// A fatal line in the log outranks the exit code, and a code above 128 is read as a signal: 139 -
// 128 = 11. Exit code 0 is judged by time: after 30 s it is a normal shutdown, after 2 s it is a
// phone that failed at once.
TEST(EmulatorRun, CrashHeadlinesAndTheGpuFallback) {
  struct Case {
    const char* log;
    std::optional<int> code, signal;
    std::uint64_t secs;
    // Only the start is compared, since advice may follow in the headline.
    const char* headline_start;
    // The signal the report must carry, also when it came in as an exit code: the first row passes
    // 139 and no signal, and expects 11.
    std::optional<int> signal_seen;
  };
  const Case cases[] = {
      {"boot\n", 139, std::nullopt, 20, "The emulator itself crashed (SIGSEGV) after 20 s.", 11},
      {"", std::nullopt, 9, 40, "The phone was killed (SIGKILL) after 40 s: it ran out of memory", 9},
      {"", std::nullopt, 15, 3, "The phone was ended by SIGTERM after 3 s.", 15},
      {"", 1, std::nullopt, 5, "The phone exited with code 1 after 5 s. Open the log.", std::nullopt},
      {"", 0, std::nullopt, 30, "The phone was shut down.", std::nullopt},
      {"", 0, std::nullopt, 2, "The phone exited at once without an error. Open the log.", std::nullopt},
      {"", std::nullopt, std::nullopt, 2, "The phone stopped and left no exit status. Open the log.", std::nullopt},
      {"x\n  FATAL: no space left on device  \n", 1, std::nullopt, 2,
       "The phone stopped: FATAL: no space left on device The phone's disk does not fit", std::nullopt},
      {"PANIC: /dev/kvm permission denied\n", 1, std::nullopt, 2,
       "The phone stopped: PANIC: /dev/kvm permission denied Hardware acceleration is not available", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = crash_report(c.log, c.code, c.signal, c.secs);
    EXPECT_EQ(r.headline.rfind(c.headline_start, 0), 0u) << r.headline;
    EXPECT_EQ(r.signal, c.signal_seen) << c.headline_start;
  }
  std::string many;
  for (int i = 0; i < 30; ++i) many += "line " + std::to_string(i) + "\n";
  auto r = crash_report(many, 1, std::nullopt, 1);
  ASSERT_EQ(r.tail.size(), 12u);
  EXPECT_EQ(r.tail.front(), "line 18");

  // The fallback answers SIGSEGV (11) and SIGABRT (6) within the first 180 seconds: 179 still
  // counts, 180 does not. SIGKILL (9) gives none, as it comes from outside the emulator, and
  // neither does a phone that already draws in the guest, for there is nothing further to fall
  // back to.
  EXPECT_EQ(gpu_fallback("host", true, 11, 20), std::optional<std::string>("guest"));
  EXPECT_EQ(gpu_fallback("swiftshader_indirect", true, 6, 179), std::optional<std::string>("guest"));
  EXPECT_EQ(gpu_fallback("guest", true, 11, 20), std::nullopt);
  EXPECT_EQ(gpu_fallback("host", true, 11, 180), std::nullopt);
  EXPECT_EQ(gpu_fallback("host", true, 9, 20), std::nullopt);
  EXPECT_EQ(gpu_fallback("host", false, 0, 20), std::nullopt);
}

// The tag is 24 hexadecimal digits inside double quotes, which belong to an HTTP entity tag. It
// depends on the frame's bytes alone, so an unchanged picture keeps its tag and a changed one gets
// another.
TEST(EmulatorScreen, FrameTagsAreTheDigestsHead) {
  EXPECT_EQ(frame_etag(""), "\"e3b0c44298fc1c149afbf4c8\"");
  EXPECT_EQ(frame_etag("abc"), frame_etag("abc"));
  EXPECT_NE(frame_etag("abc"), frame_etag("abd"));
}

// Makes a stub program with its folders. The unnamed stream is closed at the end of its statement,
// so the file is complete before its mode is set.
void make_exec(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  ::chmod(p.c_str(), 0755);
}

// adb alone reaches a phone: REZ_ADB_BIN first, else the SDK's, else the
// first on PATH; none of these makes an SDK of it.
TEST(EmulatorDiscovery, AdbComesFromTheSettingThenTheSdkThenPath) {
  testing::TempDir t;
  // The host environment is filled in by hand, so an SDK or an adb on the machine that runs the
  // test has no part in the result.
  HostEnv env;
  env.home = t / "home";
  env.path = {t / "empty", t / "bin1", t / "bin2"};
  EXPECT_FALSE(discover_sdk(env).adb);
  // bin2 gets its adb first although bin1 stands before it in the path: the order of the path
  // decides, not the order of creation.
  make_exec(t / "bin2/adb");
  make_exec(t / "bin1/adb");
  EXPECT_EQ(discover_sdk(env).adb, std::optional<fs::path>(t / "bin1/adb"));
  // An adb from the path serves as adb, but found needs a root that holds both adb and the
  // emulator.
  EXPECT_FALSE(discover_sdk(env).found);
  env.android_home = t / "sdk";
  make_exec(t / "sdk/platform-tools/adb");
  make_exec(t / "sdk/emulator/emulator");
  EXPECT_EQ(discover_sdk(env).adb, std::optional<fs::path>(t / "sdk/platform-tools/adb"));
  make_exec(t / "own/adb");
  env.adb_bin = t / "own/adb";
  EXPECT_EQ(discover_sdk(env).adb, std::optional<fs::path>(t / "own/adb"));
  // The setting replaces adb alone; the SDK and its emulator are still found in their own root.
  EXPECT_TRUE(discover_sdk(env).found);
  env.adb_bin = t / "own/missing";  // a setting naming nothing falls back
  EXPECT_EQ(discover_sdk(env).adb, std::optional<fs::path>(t / "sdk/platform-tools/adb"));
}

TEST(EmulatorDiscovery, TheFirstRootWithBothProgramsWins) {
  testing::TempDir t;
  HostEnv env;
  env.home = t / "home";
  // This root is looked at first and passed over, since it has no emulator. A half installed SDK
  // must not hide a full one further down the list.
  env.android_home = t / "half";  // adb only
  make_exec(t / "half/platform-tools/adb");
  env.android_sdk_root = t / "full";
  make_exec(t / "full/platform-tools/adb");
  make_exec(t / "full/emulator/emulator");
  make_exec(t / "full/cmdline-tools/latest/bin/sdkmanager");
  // An empty version folder is enough for build_tools; no program inside it is looked for.
  fs::create_directories(t / "full/build-tools/35.0.0");
  auto sdk = discover_sdk(env);
  EXPECT_TRUE(sdk.found);
  EXPECT_EQ(sdk.root, t / "full");
  EXPECT_EQ(sdk.source, std::optional<std::string>("env"));
  EXPECT_TRUE(sdk.sdkmanager.has_value());
  // A missing avdmanager is reported on its own and does not stop the SDK from being found.
  EXPECT_FALSE(sdk.avdmanager.has_value());
  EXPECT_TRUE(sdk.build_tools);
  EXPECT_FALSE(sdk.ndk);

  // Only the half tree: the default and managed folders are looked at next.
  env.android_sdk_root.reset();
  EXPECT_FALSE(discover_sdk(env).found);
  // The managed folder is filled before the default one, so that it is found alone first. Once
  // both are complete the default one wins, which fixes the order: environment, default, managed.
  make_exec(env.home / ".local/share/rez-zevireru/android/sdk/platform-tools/adb");
  make_exec(env.home / ".local/share/rez-zevireru/android/sdk/emulator/emulator");
  EXPECT_EQ(discover_sdk(env).source, std::optional<std::string>("managed"));
  make_exec(env.home / "Android/Sdk/platform-tools/adb");
  make_exec(env.home / "Android/Sdk/emulator/emulator");
  EXPECT_EQ(discover_sdk(env).source, std::optional<std::string>("default"));

  // A state with its own host environment never reads the process's.
  auto st = new_state(system_commands(), env);
  {
    // For the life of this block each lookup of a variable answers "unset". A discovery that read
    // the process's variables would lose the home folder and miss the SDK under it.
    env::ScopedLookup none([](const char*) -> std::optional<std::string> { return std::nullopt; });
    EXPECT_EQ(discover(*st).second.root, env.home / "Android/Sdk");
  }
  // An empty ANDROID_HOME counts as unset.
  {
    // HOME still answers, so the only thing under test is how an empty value of ANDROID_HOME is
    // read.
    env::ScopedLookup lookup([&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "ANDROID_HOME") return std::string();
      if (std::string_view(name) == "HOME") return env.home.string();
      return std::nullopt;
    });
    EXPECT_FALSE(capture_host_env().android_home.has_value());
  }
}

// Covers the variables a build gets, the longer path a run script gets, and what remains of both
// when a folder cannot be joined or Java is absent.
TEST(EmulatorDiscovery, TheToolchainEnvironmentOfABuild) {
  testing::TempDir t;
  fs::create_directories(t / "sdk/ndk/27.1.0");
  fs::create_directories(t / "sdk/ndk/9.0");
  std::ofstream(t / "sdk/ndk/99-a-file") << "";
  // The versions are compared as text: "9.0" comes after "27.1.0" because '9' is greater than '2'.
  // "99-a-file" would come last of all, but it is a file and is left out.
  EXPECT_EQ(newest_ndk(t / "sdk"), std::optional<fs::path>(t / "sdk/ndk/9.0")) << "text order, folders only";
  EXPECT_EQ(newest_ndk(t / "none"), std::nullopt);
  make_exec(t / "jdk-17/bin/java");
  fs::create_directories(t / "usr/bin");
  fs::create_symlink(t / "jdk-17/bin/java", t / "usr/bin/java");
  // The link is resolved first and the folder above bin is taken from the real path. Taken from
  // the link, the answer would be usr, which is no JDK.
  EXPECT_EQ(java_home_of(t / "usr/bin/java"), std::optional<fs::path>(fs::canonical(t / "jdk-17")))
      << "a link is followed to the JDK it belongs to";
  // This java does not lie in a folder named bin, so no JDK home can be told from its place.
  make_exec(t / "odd/java");
  EXPECT_EQ(java_home_of(t / "odd/java"), std::nullopt);

  HostEnv env;
  env.home = t / "home";
  env.path = {t / "usr/bin", "/bin"};
  SdkInfo sdk;
  sdk.found = true;
  sdk.root = t / "sdk";
  sdk.java = t / "usr/bin/java";
  const auto pairs = toolchain_env(env, sdk);
  // The pairs are compared in order. The JDK's bin folder stands in front of the user's own path,
  // so a build finds that java before another one.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"ANDROID_HOME", (t / "sdk").string()},
      {"ANDROID_SDK_ROOT", (t / "sdk").string()},
      {"NDK_HOME", (t / "sdk/ndk/9.0").string()},
      {"JAVA_HOME", fs::canonical(t / "jdk-17").string()},
      {"PATH", (fs::canonical(t / "jdk-17") / "bin").string() + ":" + (t / "usr/bin").string() + ":/bin"}};
  EXPECT_EQ(pairs, want);
  // A run script's Android environment: the SDK's tool folders after the JDK's.
  auto [run_env, usable] = run_script_sdk_env(env, sdk);
  EXPECT_TRUE(usable);
  EXPECT_EQ(run_env["PATH"], (fs::canonical(t / "jdk-17") / "bin").string() + ":" + (t / "sdk/platform-tools").string() +
                                 ":" + (t / "sdk/emulator").string() + ":" + (t / "usr/bin").string() + ":/bin");
  // A colon separates the folders of PATH and cannot be escaped there, so a folder with one in its
  // name would be read as two. The whole variable is left out then: five pairs become four, and a
  // run script gets no PATH either.
  env.path.push_back("/a:b");
  EXPECT_EQ(toolchain_env(env, sdk).size(), 4u) << "a folder with ':' cannot join: no PATH";
  EXPECT_FALSE(run_script_sdk_env(env, sdk).first.count("PATH"));
  EXPECT_EQ(sdk_problem(sdk), std::nullopt);
  sdk.java.reset();
  EXPECT_EQ(sdk_problem(sdk).value_or(""), "no Java found — install the managed JDK under Settings → Mobile, or set JAVA_HOME");
  // Takes the folder with the colon away again; otherwise no PATH would be built and the check of
  // its first folder below would fail.
  env.path.pop_back();
  auto [no_jdk, still_usable] = run_script_sdk_env(env, sdk);
  // A missing Java is a problem for a build but not for a run script: adb and the emulator stay
  // usable, JAVA_HOME is left out, and the path begins with the SDK's own tools.
  EXPECT_TRUE(still_usable);
  EXPECT_FALSE(no_jdk.count("JAVA_HOME"));
  EXPECT_TRUE(no_jdk["PATH"].starts_with((t / "sdk/platform-tools").string() + ":")) << no_jdk["PATH"];
}

// The device and the proc, etc and sys roots are passed in, so the check reads a small made-up
// machine instead of the real one.
TEST(EmulatorDiscovery, TheKvmCheckSaysWhatIsMissingAndWhatToRun) {
  testing::TempDir t;
  fs::create_directories(t / "proc");
  fs::create_directories(t / "etc");
  fs::create_directories(t / "sys/module");
  std::ofstream(t / "etc/os-release") << "NAME=\"Debian\"\nID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12\"\n";
  // Two processor blocks give a CPU count of 2. The svm flag and the vendor lead to kvm_amd as the
  // module to load.
  std::ofstream(t / "proc/cpuinfo") << "processor\t: 0\nvendor_id\t: AuthenticAMD\nflags\t\t: fpu svm sse\n\n"
                                       "processor\t: 1\nvendor_id\t: AuthenticAMD\nflags\t\t: fpu svm sse\n";
  auto k = kvm_status(t / "kvm", t / "proc", t / "etc", t / "sys");
  EXPECT_FALSE(k.ok);
  EXPECT_EQ(k.message, (t / "kvm").string() +
                           " is missing: turn on virtualisation (VT-x or AMD-V) in the BIOS, then load the kvm module "
                           "(sudo modprobe kvm_amd).");
  EXPECT_EQ(k.diagnosis.distro_id, "debian");
  EXPECT_EQ(k.diagnosis.distro_family, "debian");
  EXPECT_EQ(k.diagnosis.distro_name, "Debian GNU/Linux 12");
  EXPECT_EQ(k.diagnosis.cpu_count, 2u);
  EXPECT_EQ(k.diagnosis.cpu_flag, "svm");
  ASSERT_EQ(k.diagnosis.checks.size(), 4u);
  EXPECT_TRUE(k.diagnosis.checks[0].present);
  EXPECT_FALSE(k.diagnosis.checks[2].present);
  // The processor already shows its virtualisation flag, so loading the module is the one step
  // left, although the message also speaks of the BIOS.
  ASSERT_EQ(k.diagnosis.steps.size(), 1u);
  EXPECT_EQ(k.diagnosis.steps[0].command, "sudo modprobe kvm_amd");

  // Opening the file again empties it, so the machine now has one processor of the other vendor,
  // without a virtualisation flag.
  std::ofstream(t / "proc/cpuinfo") << "processor\t: 0\nvendor_id\t: GenuineIntel\nflags\t\t: fpu sse\n";
  fs::create_directories(t / "sys/module/kvm");
  // An ordinary file that can be opened stands for the device; the check does not ask for a real
  // one.
  std::ofstream(t / "kvm") << "";
  k = kvm_status(t / "kvm", t / "proc", t / "etc", t / "sys");
  EXPECT_TRUE(k.ok) << k.message;
  // ok and the steps are judged apart: the device opens, so the check passes, while the missing
  // flag still yields a step.
  ASSERT_EQ(k.diagnosis.steps.size(), 1u);
  EXPECT_EQ(k.diagnosis.steps[0].id, "bios") << "no vmx flag: the BIOS step is named";
  EXPECT_EQ(k.diagnosis.cpu_module, "kvm_intel");
}

// The user's number is an argument, so the ownership rule can be tried without root and without a
// second account.
TEST(EmulatorDiscovery, ASharedAvdHomeIsUsedOnlyWhenItIsTheUsersOwnFolder) {
  testing::TempDir t;
  EXPECT_EQ(shared_avd_home(t.path(), "ann", ::getuid()), std::nullopt) << "never created";
  // Asking for the folder must not create it.
  EXPECT_FALSE(fs::exists(t / "ann"));
  fs::create_directories(t / "ann");
  EXPECT_EQ(shared_avd_home(t.path(), "ann", ::getuid()), std::optional<fs::path>(t / "ann"));
  // The folder belongs to the user who runs the test, so asking with the next number makes it
  // somebody else's.
  EXPECT_EQ(shared_avd_home(t.path(), "ann", ::getuid() + 1), std::nullopt) << "another's folder";
  std::ofstream(t / "bob") << "file";
  EXPECT_EQ(shared_avd_home(t.path(), "bob", ::getuid()), std::nullopt);
  // The link leads to a folder that would pass on its own. It is refused because the entry itself
  // is examined, not what it points to.
  fs::create_symlink(t / "ann", t / "cat");
  EXPECT_EQ(shared_avd_home(t.path(), "cat", ::getuid()), std::nullopt) << "a link is not the folder";
  // As a user name ".." would leave the shared root and name the folder above it.
  EXPECT_EQ(shared_avd_home(t.path(), "..", ::getuid()), std::nullopt);

  // The shared folder is a candidate only through that rule, and nothing is
  // made there when the phone's home is looked for.
  HostEnv env;
  env.home = t / "home";
  env::ScopedLookup user([](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "USER") return std::string("nobody-here");
    return std::nullopt;
  });
  // This user has no folder under the shared root, so the home's own .android/avd is the single
  // candidate.
  EXPECT_EQ(phone_home_candidates(env.home, "nobody-here", std::nullopt, std::nullopt, t.path()),
            std::vector<fs::path>{env.home / ".android/avd"});
  // ann's folder exists, so its avd folder joins the list although it has not been made yet. It
  // comes after the one in the home.
  EXPECT_EQ(phone_home_candidates(env.home, "ann", std::nullopt, std::nullopt, t.path()),
            (std::vector<fs::path>{env.home / ".android/avd", t / "ann/avd"}));
  (void)locate_phone_home(env, false, t.path());
  EXPECT_FALSE(fs::exists(t / "nobody-here"));
  EXPECT_FALSE(fs::exists(env.home)) << "looking makes no folder";
}

// Where a new phone's disk goes and how large it is made, and the sentence
// when it fits nowhere.
TEST(EmulatorDisk, TheFolderAndTheDataDiskOfANewPhone) {
  // One GiB. The large data disk is 10 of these and the small one 6. A folder must hold the disk
  // plus a fifth, and a tenth over that: 10 × 1.2 × 1.1 = 13.2 and 6 × 1.2 × 1.1 = 7.92.
  constexpr std::uint64_t G = 1ull << 30;
  const fs::path a = "/a", b = "/b";
  struct Case {
    const char* what;
    bool vm;
    // Each folder with its free bytes, in the order in which they are tried.
    std::vector<std::pair<fs::path, std::uint64_t>> candidates;
    fs::path folder;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"a virtual machine never gets the large disk", true, {{a, 20 * G}}, a, 6 * G},
      {"12 GiB is short of 13.2 GiB: the second folder", false, {{a, 12 * G}, {b, 14 * G}}, b, 10 * G},
      {"no room for the large disk: the small one in the first", false, {{a, 8 * G}, {b, 7 * G}}, a, 6 * G},
      {"7.92 GiB is the least the small disk takes", true, {{a, 7 * G}, {b, 8 * G}}, b, 6 * G},
  };
  for (const auto& c : cases) {
    // The large disk is tried in each folder before the small one is tried in any. That is why 12
    // and 14 GiB give the large disk in the second folder, though the first could have held the
    // small one.
    auto home = choose_phone_home(c.vm, c.candidates);
    ASSERT_TRUE(home) << c.what << ": " << home.error().message;
    EXPECT_EQ(home->folder, c.folder) << c.what;
    EXPECT_EQ(home->data_disk, c.size) << c.what;
  }

  // Two folders of 5 GiB: the sentence names the one listed last.
  auto none = choose_phone_home(false, {{a, 5 * G}, {b, 5 * G}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "The phone needs about 7.2 GB free on the disk of /b (its 6.0 GB data disk plus 20 % room, which the "
            "emulator insists on) and there is 5.0 GB. Free some space there, or make the phone again where there is "
            "room (`avdmanager delete avd -n rez-pixel`, then Install in Settings → Mobile: REZ puts a new phone on "
            "the disk with the most room).");
  EXPECT_EQ(choose_phone_home(false, {}).error().message,
            "There is no folder on this machine that REZ can put the phone's disk in.");

  // A growing disk with a snapshot names both; a need that fits says nothing.
  const DiskNeed growing{3 * G, 10 * G, 2 * G, true};
  auto tight = room_check("/c", G, growing);
  EXPECT_FALSE(tight.fits);
  EXPECT_EQ(tight.needed_bytes, 3 * G);
  EXPECT_NE(tight.sentence.find("(its 10 GB data disk still has to grow and a tenth over and 2.0 GB for the quick-boot "
                                "snapshot) and there is 1.0 GB."),
            std::string::npos)
      << tight.sentence;
  // Free space equal to the need is enough.
  auto roomy = room_check("/c", 3 * G, growing);
  EXPECT_TRUE(roomy.fits);
  EXPECT_EQ(roomy.sentence, "");

  // The override and the recorded folder come first, each folder once.
  EXPECT_EQ(phone_home_candidates("/h", "nobody-here", fs::path("/h/.android/avd"), fs::path("/r")),
            (std::vector<fs::path>{"/h/.android/avd", "/r"}));

  // The data disk's line of a config is replaced, or added.
  EXPECT_EQ(set_ini_value("hw.ramSize=2048\ndisk.dataPartition.size = 10G\nx=1\n", "disk.dataPartition.size", "6G"),
            "hw.ramSize=2048\ndisk.dataPartition.size=6G\nx=1\n");
  // The last line lacks its line feed. One has to be put in before the new line, or the two
  // settings would run together.
  EXPECT_EQ(set_ini_value("hw.ramSize=2048", "disk.dataPartition.size", "6G"),
            "hw.ramSize=2048\ndisk.dataPartition.size=6G\n");
}

TEST(EmulatorDiscovery, DiskNeedFromTheAvdsConfig) {
  // Units count in steps of 1024, in either case and with or without a B: "1.5k" is 1536. A bare
  // number is bytes; a unit without a number and an unknown letter are refused, not taken as zero.
  EXPECT_EQ(parse_byte_size("6G"), std::optional<std::uint64_t>(6ull << 30));
  EXPECT_EQ(parse_byte_size(" 512 MB "), std::optional<std::uint64_t>(512ull << 20));
  EXPECT_EQ(parse_byte_size("1.5k"), std::optional<std::uint64_t>(1536));
  EXPECT_EQ(parse_byte_size("12"), std::optional<std::uint64_t>(12));
  EXPECT_EQ(parse_byte_size("G"), std::nullopt);
  EXPECT_EQ(parse_byte_size("5X"), std::nullopt);
  // The data disk comes first in the pair, whatever the order of the file. It is in bytes, while
  // memory is in MiB: 2G becomes 2048, and the bare 1536 below is already in MiB.
  auto [data, mem] = parse_avd_config("hw.ramSize = 2G\ndisk.dataPartition.size=800M\n");
  EXPECT_EQ(data, std::optional<std::uint64_t>(800ull << 20));
  EXPECT_EQ(mem, std::optional<std::uint64_t>(2048));
  EXPECT_EQ(parse_avd_config("hw.ramSize=1536\n").second, std::optional<std::uint64_t>(1536));

  testing::TempDir t;
  HostEnv env;
  env.home = t.path();
  fs::create_directories(t / ".android/avd/a.avd");
  // The .ini file beside the folder tells where the AVD lies; the report follows its path line to
  // the config.
  std::ofstream(t / ".android/avd/a.ini") << "avd.ini.encoding=UTF-8\npath=" << (t / ".android/avd/a.avd").string() << "\n";
  std::ofstream(t / ".android/avd/a.avd/config.ini") << "disk.dataPartition.size=100M\n";
  auto r = space_report(env, "a");
  EXPECT_EQ(r.dir, (t / ".android/avd/a.avd").string());
  EXPECT_EQ(r.needed_bytes, (100ull << 20) + (20ull << 20));  // no data image yet: the partition and a fifth
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "");
}

// A command service that answers from a table and records what it ran.
class TableCommands final : public CommandService {
 public:
  // Set by the test before it starts anything that runs on other threads.
  std::map<std::string, CommandOutput> answers;
  // The arguments of each run, joined by single spaces and without the program's name. The same
  // text is the key into the answers, so "devices -l" matches whichever path adb was found under.
  std::vector<std::string> ran;
  std::mutex mu;
  Result<CommandOutput> run(const Command& cmd) override {
    std::string line;
    for (const auto& a : cmd.args) line += (line.empty() ? "" : " ") + a;
    // Covers both the record and the lookup, since the emulator's background threads run commands
    // too.
    std::lock_guard<std::mutex> l(mu);
    ran.push_back(line);
    auto it = answers.find(line);
    // A command missing from the table succeeds with empty output, so a test lists only the
    // answers it depends on.
    if (it == answers.end()) return CommandOutput{true, 0, 0, "", "", false};
    return it->second;
  }
  // Spawned children: what they were started with, and how each ends.
  struct EndCell {
    std::mutex mu;
    // Empty while the child is "running"; once set, it is how the child ended.
    std::optional<CommandOutput> end;
    void set(std::optional<CommandOutput> v) {
      std::lock_guard<std::mutex> l(mu);
      end = std::move(v);
    }
  };
  // A child without a process behind it. Terminate and kill do nothing, so it ends when the test
  // fills its cell and not before.
  struct Held final : ChildHandle {
    pid_t id;
    std::shared_ptr<EndCell> end;
    pid_t pid() const override { return id; }
    // The end is copied out and stays in the cell, so asking again gives the same answer.
    std::optional<CommandOutput> try_wait() override {
      std::lock_guard<std::mutex> l(end->mu);
      return end->end;
    }
    void terminate() override {}
    void kill() override {}
  };
  std::vector<Command> spawned;
  // Shared by the children spawned from now on, so setting it ends all of them. A test that starts
  // another child has to empty it first.
  std::shared_ptr<EndCell> next_end = std::make_shared<EndCell>();
  Result<std::unique_ptr<ChildHandle>> spawn(const Command& cmd, const fs::path&) override {
    std::lock_guard<std::mutex> l(mu);
    spawned.push_back(cmd);
    auto h = std::make_unique<Held>();
    // The count is taken after the command was added, so the first child is 4000001 and no two
    // share a number.
    h->id = static_cast<pid_t>(4000000 + spawned.size());
    h->end = next_end;
    return std::unique_ptr<ChildHandle>(std::move(h));
  }
};

// The crash travels through the state: the exit watch sees the child's end, writes the last exit
// with the fallback and clears the running record, and the next start reads the fallback from
// there.
TEST(EmulatorRun, ACrashUnderHostGraphicsMakesTheNextStartDrawInTheGuest) {
  testing::TempDir t;
  HostEnv env;
  env.home = t / "home";
  env.android_home = t / "sdk";
  make_exec(t / "sdk/platform-tools/adb");
  make_exec(t / "sdk/emulator/emulator");
  std::ofstream(t / "kvm") << "";
  auto cmds = std::make_shared<TableCommands>();
  // No name is given to the first start, and rez-pixel is chosen although "other" is listed before
  // it.
  cmds->answers["-list-avds"] = CommandOutput{true, 0, 0, "other\nrez-pixel\n", "", false};
  auto st = new_state(cmds, env);
  st->kvm_device = t / "kvm";  // a file this test may open for writing

  // The word after -gpu, or nothing when the option is absent or stands last. It searches the
  // whole list because the program is systemd-run and the emulator's arguments come after the
  // scope's.
  auto gpu_of = [](const Command& c) {
    auto it = std::find(c.args.begin(), c.args.end(), "-gpu");
    return it == c.args.end() || it + 1 == c.args.end() ? std::string() : *(it + 1);
  };
  {
    // The setting asks for host graphics; without that the crash below would not be one of the
    // host's drawing.
    env::ScopedLookup host([](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "REZ_EMULATOR_GPU") return std::string("host");
      return std::nullopt;
    });
    auto first = start_emulator(*st, std::nullopt);
    ASSERT_TRUE(first.running.has_value()) << first.error;
    EXPECT_EQ(first.running->avd, "rez-pixel");
    EXPECT_EQ(first.running->gpu, "host");
  }
  ASSERT_EQ(cmds->spawned.size(), 1u);
  EXPECT_EQ(cmds->spawned[0].program, "systemd-run");
  EXPECT_EQ(gpu_of(cmds->spawned[0]), "host");
  // It dies by SIGSEGV (exit 139) early: the exit watch records it.
  fs::create_directories(managed_root(env));
  // The log has to be in place before the child ends, because the exit watch takes the fatal line
  // from it when it notices the end.
  std::ofstream(managed_root(env) / "emulator.log") << "starting\nFATAL: gpu\n";
  cmds->next_end->set(CommandOutput{true, 139, 0, "", "", false});
  // The watch works on a thread of its own, so the test polls for at most 100 × 50 ms = 5 s
  // instead of relying on one sleep.
  for (int i = 0; i < 100 && !st->last_exit.get(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto last = st->last_exit.get();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->signal, std::optional<std::int32_t>(11));
  EXPECT_EQ(last->fatal, std::optional<std::string>("FATAL: gpu"));
  const std::string ending = " The emulator crashed with -gpu host; the next start uses -gpu guest.";
  EXPECT_TRUE(last->headline.ends_with(ending)) << last->headline;
  // The last exit and the running record are separate cells, so seeing one change does not show
  // that the other has. The next start needs the running record gone.
  for (int i = 0; i < 100 && st->running.get(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(st->running.get().has_value());

  // The cell still holds the crash; left there, the second child would count as dead from its
  // first moment.
  cmds->next_end->set(std::nullopt);
  {
    // With no setting in the environment, the fallback from the crash is what chooses the
    // graphics.
    env::ScopedLookup none([](const char*) -> std::optional<std::string> { return std::nullopt; });
    auto second = start_emulator(*st, std::string(" rez-pixel "));
    ASSERT_TRUE(second.running.has_value()) << second.error;
    EXPECT_EQ(second.running->gpu, "guest");
    EXPECT_FALSE(st->last_exit.get().has_value()) << "a start clears the last exit";
    // The name is not even looked up while a phone runs, so an unknown one is no error here.
    auto unknown = start_emulator(*st, std::string("nope"));
    EXPECT_EQ(unknown.running->pid, second.running->pid) << "one runs: the start answers it";
  }
  EXPECT_EQ(gpu_of(cmds->spawned.back()), "guest");
  // Its end lets the exit watch and the boot wait go.
  cmds->next_end->set(CommandOutput{true, 0, 0, "", "", false});
  // Waits for the exit watch to finish with this child before the test's folder and commands are
  // taken down.
  for (int i = 0; i < 100 && st->running.get(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(st->running.get().has_value());
}

// adb's answers come from the table, and the record of what ran shows which questions were
// answered from memory.
TEST(EmulatorDevices, TheChoiceAndTheScreenSizeCache) {
  testing::TempDir t;
  HostEnv env;
  env.home = t.path();
  env.android_home = t / "sdk";
  make_exec(t / "sdk/platform-tools/adb");
  make_exec(t / "sdk/emulator/emulator");
  auto cmds = std::make_shared<TableCommands>();
  auto st = new_state(cmds, env);
  auto ok = [](std::string out) { return CommandOutput{true, 0, 0, std::move(out), "", false}; };

  struct Case {
    const char* listing;
    const char* want;  // the serial, or the refusal
  };
  // A single running emulator is preferred to a phone, and an offline one does not count, so the
  // phone is taken then. Two of a kind are refused with both serials named, since a guess could
  // act on the wrong device.
  const Case cases[] = {
      {"List of devices attached\nemulator-5554 device\nR58M phone device\n", "emulator-5554"},
      {"List of devices attached\nemulator-5554 device\nemulator-5556 device\n",
       "several emulators are running (emulator-5554, emulator-5556); pass serial"},
      {"List of devices attached\nemulator-5554 offline\nR58M device\n", "R58M"},
      {"List of devices attached\nA device\nB device\n", "several devices are attached (A, B); pass serial"},
      {"List of devices attached\n\n",
       "no emulator is running and no device is attached — start one first (POST /api/emulator/start) or plug in a "
       "phone with USB debugging on"},
  };
  for (const auto& c : cases) {
    cmds->answers["devices -l"] = ok(c.listing);
    auto r = pick_device(*st, std::nullopt);
    EXPECT_EQ(r ? *r : r.error().message, c.want) << c.listing;
  }
  // The listings above left their traces; the record must be empty for the next check to mean
  // anything.
  cmds->ran.clear();
  EXPECT_EQ(pick_device(*st, std::string("  given  ")).value_or(""), "given");
  EXPECT_TRUE(cmds->ran.empty()) << "a given serial asks adb nothing";

  cmds->answers["-s s1 shell wm size"] = ok("Physical size: 1080x2400\nOverride size: 720x1600\n");
  auto size = screen_size(*st, "s1");
  ASSERT_TRUE(size.has_value());
  // The override wins over the physical size: 720 by 1600, not 1080 by 2400.
  EXPECT_EQ(*size, std::make_pair(720u, 1600u));
  (void)screen_size(*st, "s1");
  // Two calls but one question to adb: the second size came from the cache.
  EXPECT_EQ(std::count(cmds->ran.begin(), cmds->ran.end(), "-s s1 shell wm size"), 1);
  cmds->answers["-s s2 shell wm size"] = ok("garbage");
  EXPECT_EQ(screen_size(*st, "s2").error().message, "could not read the screen size of s2: garbage");

  // A failing adb names its arguments and its own words.
  cmds->answers["-s s1 reverse tcp:80 tcp:80"] = CommandOutput{true, 1, 0, "", "error: closed\n", false};
  EXPECT_EQ(adb_reverse(*st, "s1", 80).error().message, "adb reverse tcp:80 tcp:80: error: closed");
  // A reverse is recorded after adb accepted it, so the refused port 80 left nothing behind.
  EXPECT_TRUE(st->reverses.get().empty());
  ASSERT_TRUE(adb_reverse(*st, "s1", 81).has_value());
  ASSERT_TRUE(adb_reverse(*st, "s1", 81).has_value());
  EXPECT_EQ(st->reverses.get().size(), 1u) << "a reverse is listed once";
  // Drops what was kept for this serial, so a device that comes back does not seem to have its old
  // reverses.
  forget_device(*st, "s1");
  EXPECT_TRUE(st->reverses.get().empty());

  // The AVD behind an emulator is asked once per adb transport: a restart
  // on the same port comes back on a new one and is asked again.
  auto sdk = discover(*st).second;
  cmds->answers["-s emulator-5554 emu avd name"] = ok("rez-pixel\nOK\n");
  // Counts how often the emulator was asked for its AVD's name since the record was last emptied.
  auto asked = [&] { return std::count(cmds->ran.begin(), cmds->ran.end(), "-s emulator-5554 emu avd name"); };
  cmds->ran.clear();
  for (const char* transport : {"7", "7", "8"}) {
    cmds->answers["devices -l"] = ok(std::string("List of devices attached\nemulator-5554 device product:sdk transport_id:") +
                                     transport + "\n");
    auto devices = adb_devices(*st, sdk);
    ASSERT_TRUE(devices.has_value());
    EXPECT_EQ(devices->at(0).avd, std::optional<std::string>("rez-pixel"));
  }
  // Transport 7 is asked on its first listing and remembered on the second; 8 is new and is asked
  // again.
  EXPECT_EQ(asked(), 2);
  cmds->answers["devices -l"] = ok("List of devices attached\nemulator-5554 device\n");
  (void)adb_devices(*st, sdk);
  (void)adb_devices(*st, sdk);
  // Two more listings without an id add two questions to the two from before.
  EXPECT_EQ(asked(), 4) << "without a transport id nothing is kept";
}

TEST(EmulatorRun, TheChildIsHeldByItsPidfd) {
  testing::TempDir t;
  auto cmds = system_commands();
  // The logs folder does not exist yet; spawn has to make it along with the file.
  auto child = cmds->spawn(Command{"sleep", {"30"}, {}, std::chrono::seconds(60)}, t / "logs/emulator.log");
  ASSERT_TRUE(child.has_value()) << child.error().message;
  auto& c = **child;
  // Empty means still running. The call returns at once instead of waiting for the end.
  EXPECT_EQ(c.try_wait(), std::nullopt);
  c.terminate();
  std::optional<CommandOutput> end;
  // The end arrives some time after the signal, so it is polled for, at most 50 × 20 ms = 1 s.
  for (int i = 0; i < 50 && !end; ++i) {
    end = c.try_wait();
    if (!end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(end.has_value());
  // A death by signal is no exit: exited is false and signal holds 15 for SIGTERM.
  EXPECT_FALSE(end->exited);
  EXPECT_EQ(end->signal, 15);
  // Signals after the end reach nobody (the pidfd names that one process).
  c.kill();
  EXPECT_TRUE(fs::exists(t / "logs/emulator.log"));
}

// Lines of a command's output, as its pieces arrive.
TEST(EmulatorOutput, LinesAreCutAtLineFeedsAndCarriageReturns) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"CR LF ends one line", {"a\r\nb\n"}, {"a", "b"}},
      {"a progress bar's updates, one each", {"[==  ] 50%\r[====] 100%\n"}, {"[==  ] 50%", "[====] 100%"}},
      {"blank and empty lines are left out", {"  \n\n\t x \n"}, {"x"}},
      {"a line split across pieces", {"hel", "lo\nwor", "ld"}, {"hello", "world"}},
      {"ill-formed UTF-8", {"caf\xc3", "\n"}, {"caf\xef\xbf\xbd"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // The cutter hands each line to this function when it is complete and keeps an unfinished
    // piece until more arrives.
    OutputLines lines([&](std::string l) { got.push_back(std::move(l)); });
    for (const auto& p : c.pieces) lines.feed(p);
    // Gives out a last line that had no line feed: "world" would be missing without this call.
    lines.finish();
    EXPECT_EQ(got, c.lines) << c.what;
  }

  // On a real child: its first line reaches the handler while it runs (the
  // child waits for the file the handler makes), and each stream is cut on
  // its own; the output is still all kept.
  testing::TempDir t;
  const fs::path go = t / "go";
  std::mutex mu;
  std::vector<std::string> got;
  // The word after the script becomes $0, so the path of the file is $1. It travels as an
  // argument, and odd characters in the folder's name need no quoting in the script.
  Command cmd{"sh",
              {"-c", "printf 'ready\\n'; while [ ! -f \"$1\" ]; do sleep 0.05; done; printf 'o1\\ro2' ; printf 'e1\\n' >&2",
               "sh", go.string()},
              {},
              std::chrono::seconds(30)};
  cmd.on_line = [&](std::string l) {
    std::lock_guard<std::mutex> lock(mu);
    // This file ends the child's loop. Were lines handed over only after the end, the child would
    // wait for it until the 30 s limit and the run would time out.
    if (l == "ready") std::ofstream(go) << "";
    got.push_back(std::move(l));
  };
  auto r = system_commands()->run(cmd);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_FALSE(r->timed_out) << "the first line never reached the handler while the child ran";
  // The kept output is raw: the carriage return is still in it, and what went to standard error is
  // not.
  EXPECT_EQ(r->out, "ready\no1\ro2");
  // The two streams are read independently, so e1 may come before or after o1; sorting takes that
  // order out of the comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"e1", "o1", "o2", "ready"}));
}

// The tool runner on real children: its two failures in its own words,
// a tool that fills standard error before it writes anything else still
// ends, and what an ordinary tool leaves in its group goes with it while an
// adb client's server stays.
TEST(EmulatorOutput, TheToolRunnerSaysWhyAndKeepsOnlyAdbsServer) {
  testing::TempDir t;
  auto st = new_state(system_commands());
  // The message gives the program's bare name, though the command holds its full path.
  auto missing = run_tool(*st, Command{(t / "no-such-tool").string(), {}, {}, std::chrono::seconds(5)});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("could not start no-such-tool: ")) << missing.error().message;
  // The limit is told in whole seconds, rounded down: 1500 ms reads as "1s".
  auto slow = run_tool(*st, Command{"sleep", {"30"}, {}, std::chrono::milliseconds(1500)});
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().message, "sleep timed out after 1s");
  // A million bytes are far more than a pipe holds. A runner that read standard output to its end
  // first would wait for a child that is itself stuck writing to standard error.
  auto loud = run_tool(*st, Command{"sh", {"-c", "head -c 1000000 /dev/zero >&2; echo done"}, {}, std::chrono::seconds(30)});
  ASSERT_TRUE(loud.has_value()) << loud.error().message;
  EXPECT_EQ(loud->out, "done\n");
  EXPECT_EQ(loud->err.size(), 1000000u);

  // Gives the number in the file and whether that process still lives. The state letter stands two
  // places after the last closing bracket; the last, because a program's name may hold brackets
  // too. A zombie (Z) has ended and counts as dead.
  auto alive = [](const fs::path& pid_file) {
    std::ifstream in(pid_file);
    pid_t pid = 0;
    in >> pid;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (pid <= 0 || !std::getline(stat, all)) return std::make_pair(pid, false);
    auto close = all.rfind(')');
    return std::make_pair(pid, close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z');
  };
  // Leaves a sleeper behind and writes its number to $1. Its three streams go to /dev/null, so it
  // does not hold the runner's pipes open after the shell has ended.
  const std::string daemon = "sleep 60 </dev/null >/dev/null 2>&1 & echo $! > \"$1\"";
  ASSERT_TRUE(run_tool(*st, Command{"sh", {"-c", daemon, "sh", (t / "plain").string()}, {}, std::chrono::seconds(10)}));
  // The same script as before, but built as an adb command. That difference alone must keep the
  // sleeper alive.
  ASSERT_TRUE(run_tool(*st, adb_command("sh", {"-c", daemon, "sh", (t / "adb").string()}, {}, std::chrono::seconds(10))));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto [plain, plain_alive] = alive(t / "plain");
  auto [server, server_alive] = alive(t / "adb");
  EXPECT_FALSE(plain_alive) << "what an ordinary tool left behind outlived it";
  EXPECT_TRUE(server_alive) << "the server an adb client started went with the client";
  // The runner left this one alive on purpose, so the test ends it itself instead of leaving it
  // for the rest of its 60 s.
  if (server > 0) ::kill(server, SIGKILL);
  if (plain > 0 && plain_alive) ::kill(plain, SIGKILL);
}

// An emulator's processes: its scope's members, else its descendants.
TEST(EmulatorProcesses, TheScopesMembersElseItsDescendants) {
  testing::TempDir t;
  // Both roots are made-up folders, so process numbers such as 100 have nothing to do with the
  // real ones.
  const fs::path proc = t / "proc", cg = t / "cgroup";
  auto put = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  const std::string scope = "/user.slice/user-1000.slice/app.slice/rez-emulator-rez-pixel-5554.scope";
  // The line that begins with "0::" names the group in the unified hierarchy; the line before it
  // belongs to an older one and is passed over.
  put(proc / "100/cgroup", "1:name=systemd:/x\n0::" + scope + "\n");
  // The leading slash is cut off because joining an absolute path would replace the folder instead
  // of extending it. The member list holds the emulator itself, which is left out of the result,
  // and a word that is no number, which is skipped.
  put(cg / (scope.substr(1) + "/cgroup.procs"), "100\n101\nnope\n102\n");
  EXPECT_EQ(process_tree(100, proc, cg), (std::vector<std::uint32_t>{101, 102}));
  // Another scope, a path that climbs out, or no scope: the descendants.
  put(proc / "200/cgroup", "0::/user.slice/other.scope\n");
  put(proc / "200/task/200/children", "201 202 ");
  // The kernel lists children by the thread that started them, so 204 appears under thread 205 and
  // would be missed by reading the main thread alone.
  put(proc / "200/task/205/children", "204");
  put(proc / "201/task/201/children", "203\n");
  // These numbers lead back to 200 and 201. The walk has to remember where it has been or it would
  // not end, and 200 must not appear among its own descendants.
  put(proc / "203/task/203/children", "200 201");
  put(proc / "202/task/202/children", "");
  put(proc / "204/task/204/children", "");
  auto tree = process_tree(200, proc, cg);  // tasks are listed in no set order
  std::sort(tree.begin(), tree.end());
  EXPECT_EQ(tree, (std::vector<std::uint32_t>{201, 202, 203, 204}));
  put(proc / "210/cgroup", "0::/../../rez-emulator-x-5556.scope\n");
  // The scope's name looks right, but the path climbs above the root, so it is not followed.
  // Without children files the result is empty.
  EXPECT_EQ(process_tree(210, proc, cg), std::vector<std::uint32_t>{});
  // A kernel without the children files: the parents in the stat lines.
  put(proc / "300/stat", "300 (emulator) S 1 300");
  put(proc / "301/stat", "301 (qemu (x) y) S 300 300");
  // A grandchild: its parent is 301, whose own parent is 300. The parent of 301 has to be read
  // after the last bracket of "(qemu (x) y)"; 303 belongs to process 1 and stays out.
  put(proc / "302/stat", "302 (crashpad) S 301 300");
  put(proc / "303/stat", "303 (other) S 1 303");
  auto found = process_tree(300, proc, cg);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::uint32_t>{301, 302}));

  // On real processes: a child in a session of its own outlives the kill of
  // the emulator's process group, but not the held set.
  auto st = new_state(system_commands());
  // setsid gives the sleeper a session and a process group of its own, and wait keeps the shell
  // alive as its parent, so it can still be found as a descendant.
  auto child = st->commands->spawn(Command{"sh", {"-c", "setsid sleep 300 & wait"}, {}, std::chrono::seconds(60)},
                                   t / "logs/emulator.log");
  ASSERT_TRUE(child.has_value()) << child.error().message;
  const auto pid = static_cast<std::uint32_t>((*child)->pid());
  RunningEmulator rec;
  rec.serial = "emulator-5554";
  rec.pid = pid;
  // The state is filled by hand, as no start has run here. The passes below compare their number
  // with this record.
  st->running.set(rec);
  std::shared_ptr<ChildHandle> held(std::move(*child));
  st->child.set(held);
  std::vector<std::uint32_t> kids;
  // The shell needs a moment to start its child, so the tree is read again for up to 100 × 20 ms =
  // 2 s.
  for (int i = 0; i < 100 && kids.empty(); ++i) {
    kids = process_tree(pid);
    if (kids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(kids.size(), 1u);
  const std::uint32_t sleeper = kids[0];
  // The pass must come while the shell lives: once it is dead, the sleeper gets another parent and
  // can no longer be reached from the emulator's number.
  process_set_pass(*st, pid);
  process_set_pass(*st, pid);  // a second pass holds it once
  ASSERT_EQ(st->processes.get().members.size(), 1u);
  // A process whose stat file can be read counts as alive unless its state is Z, so an ended child
  // that nobody has collected is not taken for a living one.
  auto alive = [](std::uint32_t p) {
    std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
    std::string all;
    if (!std::getline(stat, all)) return false;
    auto close = all.rfind(')');
    return close == std::string::npos || close + 2 >= all.size() || all[close + 2] != 'Z';
  };
  held->kill();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(alive(sleeper)) << "the session of its own kept it out of the group";
  process_set_pass(*st, 4242424);  // not the running emulator: nothing changes
  // Ends the held members by what was recorded of them, although their parent is gone, and empties
  // the set.
  kill_process_set(*st, pid);
  for (int i = 0; i < 100 && alive(sleeper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(sleeper)) << "the held set was not ended";
  EXPECT_TRUE(st->processes.get().members.empty());
}

namespace ss = screen_stream;

// The lowest n bytes of v, the highest first, as the stream and the frames carry their numbers:
// 1080 in four bytes is 00 00 04 38.
std::string be_bytes(std::uint64_t v, int n) {
  std::string out;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

TEST(EmulatorScreenStream, TheDeviceStreamReadsInAnyPieces) {
  // One zero byte, the codec's four letters, width and height, then packets of an eight-byte time,
  // a four-byte length and the payload. The top two bits of the time are flags: bit 63 marks
  // configuration, bit 62 a key frame.
  const std::string stream = std::string(1, '\0') + "h264" + be_bytes(1080, 4) + be_bytes(2400, 4) +
                             be_bytes((1ull << 63) | 5, 8) + be_bytes(3, 4) + "cfg" +
                             be_bytes((1ull << 62) | 7, 8) + be_bytes(2, 4) + "kf" + be_bytes(9, 8) + be_bytes(1, 4) + "p";
  // One byte at a time splits every field, five bytes cut across their borders, and the full size
  // brings all packets in one call. The events must be the same in each case.
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, stream.size()}) {
    ss::StreamReader r;
    std::vector<ss::Event> events;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      auto got = r.feed(std::string_view(stream).substr(at, piece));
      ASSERT_TRUE(got.has_value()) << got.error().message;
      events.insert(events.end(), got->begin(), got->end());
    }
    ASSERT_EQ(events.size(), 4u) << piece;
    const auto& meta = std::get<ss::Meta>(events[0]);
    EXPECT_EQ(meta.codec, "h264");
    EXPECT_EQ(meta.width, 1080u);
    EXPECT_EQ(meta.height, 2400u);
    // Kind, time and payload. The flag bits are gone from the time: bit 63 with 5 gives kind 0 and
    // time 5, bit 62 with 7 gives kind 1, and no flag gives kind 2.
    const std::tuple<std::uint8_t, std::uint64_t, const char*> want[] = {{0, 5, "cfg"}, {1, 7, "kf"}, {2, 9, "p"}};
    for (int i = 0; i < 3; ++i) {
      const auto& p = std::get<ss::Packet>(events[i + 1]);
      EXPECT_EQ(p.kind, std::get<0>(want[i]));
      EXPECT_EQ(p.pts, std::get<1>(want[i]));
      EXPECT_EQ(p.payload, std::get<2>(want[i]));
    }
  }
  // Each is refused as soon as the bad field is complete. In "0x5" the x stands between width and
  // height, it is no hexadecimal number. The last length is one byte over the limit of 4194304,
  // and is refused before any payload has come.
  const std::pair<std::string, const char*> broken[] = {
      {std::string(1, '\x07'), "expected scrcpy dummy byte 0x00, got 0x07"},
      {std::string(1, '\0') + "h264" + be_bytes(0, 4) + be_bytes(5, 4), "scrcpy codec meta has a zero dimension (0x5)"},
      {std::string(1, '\0') + "h264" + be_bytes(1, 4) + be_bytes(1, 4) + be_bytes(0, 8) + be_bytes(4194305, 4),
       "scrcpy packet size 4194305 is out of range (max 4194304)"},
  };
  for (const auto& [bytes, why] : broken) {
    ss::StreamReader r;
    auto got = r.feed(bytes);
    ASSERT_FALSE(got.has_value()) << why;
    EXPECT_EQ(got.error().message, why);
    // After an error the reader cannot know where the next packet begins, so it refuses further
    // input instead of reading from a wrong place.
    EXPECT_FALSE(r.feed("more").has_value()) << "a broken stream stays broken";
  }
}

TEST(EmulatorScreenStream, FramesParametersAndTheServerFile) {
  ss::Packet p{"xyz", 0x0102030405060708ull, 1};
  // A leading byte, the serial's length (0x0d is 13), the serial, the kind, eight bytes of time
  // and the payload. The literal is split before "emulator" because its e is a hexadecimal digit
  // and would be read as part of the \x0d escape.
  EXPECT_EQ(ss::video_frame("emulator-5554", p),
            std::string("\x02\x0d") + "emulator-5554" + std::string("\x01\x01\x02\x03\x04\x05\x06\x07\x08", 9) + "xyz");
  const std::string long_name(300, 'n');
  // The length has one byte, so a name of 300 is cut to 255; otherwise the reader would look for
  // the kind in the wrong place. Eleven bytes surround the name: the leading one, the length, the
  // kind and eight of time.
  auto frame = ss::video_frame(long_name, p);
  EXPECT_EQ(static_cast<unsigned char>(frame[1]), 255u);
  EXPECT_EQ(frame.size(), 11u + 255u + 3u);

  // Zero as the size becomes 1920, while a small size of 100 is raised to 240 below. Bit rate and
  // frame rate are held to 500000..16000000 and 1..60.
  auto c = ss::clamped({0, 0, 0});
  EXPECT_EQ(std::make_tuple(c.max_size, c.bit_rate, c.max_fps), std::make_tuple(1920u, 500000u, 1u));
  c = ss::clamped({100, 99000000, 240});
  EXPECT_EQ(std::make_tuple(c.max_size, c.bit_rate, c.max_fps), std::make_tuple(240u, 16000000u, 60u));
  auto args = ss::server_start_args("0000abcd", ss::clamped({}));
  // The server is started from this path, and the push below has to write to the same one, or the
  // device would run an old file or none.
  EXPECT_EQ(args[1], "CLASSPATH=/data/local/tmp/scrcpy-server.jar");
  EXPECT_EQ(args[6], "scid=0000abcd");
  EXPECT_EQ(args[12], "max_size=1080");
  EXPECT_EQ(ss::push_args(std::string("s1"), "/j.jar"),
            (std::vector<std::string>{"-s", "s1", "push", "/j.jar", "/data/local/tmp/scrcpy-server.jar"}));
  // Each stream gets an id of its own, so two calls in a row must differ.
  const std::string a = ss::new_scid(), b = ss::new_scid();
  EXPECT_EQ(a.size(), 8u);
  EXPECT_NE(a, b);

  testing::TempDir t;
  HostEnv env;
  env.home = t.path();
  EXPECT_EQ(ss::server_jar(env, ::getuid()).error().message, std::string(ss::kNotInstalled));
  const fs::path jar = managed_root(env) / "scrcpy/scrcpy-server-v2.4.jar";
  fs::create_directories(jar.parent_path());
  // The mode is set after writing, as the one a new file gets depends on the umask of whoever runs
  // the test.
  std::ofstream(jar) << "jar";
  ::chmod(jar.c_str(), 0664);
  EXPECT_FALSE(ss::server_jar(env, ::getuid()).has_value()) << "a group-writable server is not run";
  ::chmod(jar.c_str(), 0644);
  // With the group's write permission taken away the same file is accepted, so the mode alone made
  // the difference.
  EXPECT_EQ(ss::server_jar(env, ::getuid()).value_or(""), jar);
  EXPECT_FALSE(ss::server_jar(env, ::getuid() + 1).has_value()) << "another's file is not run";
}

}  // namespace
}  // namespace rez::emulator
