// The emulator routes on the real program: a fake SDK tree found through
// ANDROID_HOME whose programs log their arguments and answer as the real
// ones do, and fake systemd-run and systemctl first on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/env/env.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/time_scale.hpp"
#include "store/digest/digest.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace emulator_on_kivd {

// Replaces whatever stands at p, which is how later tests swap in a changed adb. The `#!/bin/sh`
// line is written here, so a body taken from an existing script has to lose its own first line
// before it is passed in.
void write_exec(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed by the end of this statement.
  // Linux refuses to execute a file that is still open for writing, so a named stream living until
  // the end of the function could make a quick start fail.
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
}

// A file that is missing or cannot be opened reads as an empty string, so a log no fake has
// written yet is simply empty. Reading goes on to end of file instead of asking for the size,
// which matters for the /proc files read further down: they report a size of zero.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fakes: every program appends one line "<name> <args…> token=<MACHINE_TOKEN or none>"
// to $F/log. The emulator's behaviour on stop comes from $F/emulator-mode.
struct FakeSdk {
  // The SDK, the control files, the log and the fake systemd programs all lie below this one
  // folder. processes_under relies on that: a fake script's command line contains this path.
  rez::testing::TempDir dir;
  fs::path sdk() const { return dir / "sdk"; }
  fs::path f() const { return dir / "f"; }
  fs::path bin() const { return dir / "bin"; }
  fs::path log() const { return f() / "log"; }
  std::string log_text() const { return read(log()); }
  // The lines of the SDK's own programs (the service runs systemctl for
  // other reasons too).
  std::string sdk_log() const {
    std::istringstream in(log_text());
    std::string line, out;
    // The space that ends each prefix makes it match a whole program name. `emulator -list-avds
    // token=none` is kept, while the `env ANDROID_AVD_HOME=...` line, which the fake emulator also
    // writes, is dropped along with the systemd-run and systemctl lines.
    while (std::getline(in, line))
      if (line.rfind("adb ", 0) == 0 || line.rfind("emulator ", 0) == 0 || line.rfind("sdkmanager ", 0) == 0 ||
          line.rfind("avdmanager ", 0) == 0)
        out += line + "\n";
    return out;
  }

  // Writes the programs but none of the control files apart from the screen picture. With no
  // emulator-mode, booted, am-out or screencap-fails file, the fakes take their plain path: the
  // emulator runs until it is killed, boot is not complete, and am and screencap succeed.
  FakeSdk() {
    fs::create_directories(f());
    // Put in front of each fake's body, so a call is logged before the script shifts its arguments
    // or exits early. `$*` joins the arguments with single spaces, so the log does not show where
    // one argument ends. REZ_FAKE_DIR has to reach the child through the service's environment;
    // env() sets it.
    const std::string logline = "echo \"$(basename \"$0\") $* token=${MACHINE_TOKEN:-none}\" >> \"$REZ_FAKE_DIR/log\"\n";
    // The log line keeps `-s <serial>`, but the script then shifts it away, so one set of patterns
    // serves calls with and without a serial. Files in $F carry the state between programs: `emu
    // kill` creates killed, which the fake emulator watches. Apart from a failing screencap every
    // call exits 0, even when am-out holds an error, so am's failures can be recognised by their
    // text alone.
    write_exec(sdk() / "platform-tools/adb", logline + R"(F="$REZ_FAKE_DIR"
if [ "$1" = devices ]; then printf 'List of devices attached\nemulator-5554          device product:sdk_gphone64 model:sdk\n'; exit 0; fi
if [ "$1" = -s ]; then shift 2; fi
case "$*" in
  "emu avd name") printf 'rez-pixel\nOK\n' ;;
  "emu kill") touch "$F/killed"; echo OK ;;
  "shell wm size") echo "Physical size: 1080x2400" ;;
  "shell getprop sys.boot_completed") cat "$F/booted" 2>/dev/null || echo 0 ;;
  "exec-out screencap -p") if [ -f "$F/screencap-fails" ]; then echo "error: closed" >&2; exit 1; fi; cat "$F/screen.png" ;;
  shell\ am\ start*) if [ -f "$F/am-out" ]; then cat "$F/am-out"; else echo "Starting: Intent"; fi ;;
  *) ;;
esac
exit 0
)");
    // A listing exits before the env line is written, so that line proves a real start. Crash mode
    // leaves with 139, which is 128 + signal 11. Stubborn mode ignores SIGTERM and does not look
    // at killed, so it takes SIGKILL. Flaky mode counts down from pid modulo 15 in steps of 0.2 s,
    // at most 2.8 s. The plain mode removes an old killed file first, or the kill of an earlier
    // run would end the new one at once.
    write_exec(sdk() / "emulator/emulator", logline + R"(F="$REZ_FAKE_DIR"
if [ "$1" = -list-avds ]; then printf 'rez-pixel\nother\n'; exit 0; fi
echo "env ANDROID_AVD_HOME=$ANDROID_AVD_HOME" >> "$F/log"
mode=$(cat "$F/emulator-mode" 2>/dev/null)
if [ "$mode" = crash ]; then sleep 2; echo "emulator: FATAL: gpu"; exit 139; fi
if [ "$mode" = stubborn ]; then trap '' TERM; while true; do sleep 0.2; done; fi
if [ "$mode" = flaky ]; then
  # Dies on its own within three seconds, unless killed first.
  n=$(( $$ % 15 )); rm -f "$F/killed"
  while [ $n -gt 0 ] && [ ! -f "$F/killed" ]; do sleep 0.2; n=$((n - 1)); done
  exit 1
fi
rm -f "$F/killed"
while [ ! -f "$F/killed" ]; do sleep 0.1; done
exit 0
)");
    // In this tree the two managers only log their call. The ones that lay out packages and make
    // an AVD come from InstallSite's archive.
    write_exec(sdk() / "cmdline-tools/latest/bin/sdkmanager", logline);
    write_exec(sdk() / "cmdline-tools/latest/bin/avdmanager", logline);
    // The first loop leaves the last argument in `last`; a call that ends in `true` succeeds
    // without running anything. Otherwise the options up to `--` are dropped and the rest is run
    // with exec. That keeps the process id, so the emulator can be watched and signalled under the
    // pid of the systemd-run that was started.
    write_exec(bin() / "systemd-run", logline + R"(for last; do :; done
if [ "$last" = true ]; then exit 0; fi
while [ "$1" != -- ]; do shift; done
shift
exec "$@"
)");
    // Logs the call and stops nothing. When a test sees the emulator gone, the kill command or a
    // signal ended it, not this program.
    write_exec(bin() / "systemctl", logline);
    // A PNG signature and a few bytes.
    std::ofstream(f() / "screen.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << "frame-1";
  }

  // Without the SDK just ANDROID_HOME is left out. The fake systemd-run and systemctl stay first
  // on PATH, so such a test still does not reach the real ones.
  std::map<std::string, std::string> env(bool with_sdk = true) const {
    std::map<std::string, std::string> e{{"REZ_FAKE_DIR", f().string()},
                                         {"PATH", bin().string() + ":" + rez::env::raw("PATH").value_or("/usr/bin:/bin")}};
    if (with_sdk) e["ANDROID_HOME"] = sdk().string();
    return e;
  }

  // The AVD home of the served program's home, with rez-pixel and other.
  static void make_avds(const kf::Served& s) {
    // The home belongs to the served program, so this runs after kf::Served is built and before
    // the first request that needs an AVD. The AVD other gets an ini file, but no folder is made
    // behind it.
    fs::path avd = fs::path(s.home.env().at("HOME")) / ".android/avd";
    fs::create_directories(avd / "rez-pixel.avd");
    std::ofstream(avd / "rez-pixel.ini") << "path=" << (avd / "rez-pixel.avd").string() << "\n";
    std::ofstream(avd / "rez-pixel.avd/config.ini") << "disk.dataPartition.size=64M\nhw.ramSize=2048\n";
    std::ofstream(avd / "other.ini") << "path=" << (avd / "other.avd").string() << "\n";
  }
};

// Keeps the object's own order, so comparing with a vector checks the order of the keys in the
// answer as well as their names. Anything that is not an object gives an empty list, which then
// fails the comparison instead of throwing.
std::vector<std::string> answer_keys(const json::Value& v) {
  std::vector<std::string> out;
  if (!v.is_object()) return out;
  for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

// An answer that is not a JSON object comes back as a marked copy of its body, so a failed
// comparison prints what the service really sent.
std::string error_of(const kf::Answer& a) {
  auto v = a.json();
  return v.is_object() ? kf::str(v, "error") : "<not json> " + a.body;
}

// Reads the file anew on each call, so it can be used in a waiting loop. The search covers the
// whole log since the fixture was made: a hit may come from an earlier request, and a test that
// needs a fresh line must look for text no earlier call wrote.
bool log_has(const FakeSdk& fake, const std::string& s) { return fake.log_text().find(s) != std::string::npos; }

// No AVD folders are made here and ANDROID_HOME is absent, so the report has to be complete from
// nothing: all its keys are present, with null, empty or false values instead of gaps. The empty
// sdk_log shows that producing it started no adb and no emulator.
TEST(EmulatorOnKivd, ReportWithoutAnSdkRunsNothing) {
  FakeSdk fake;
  kf::Served s(fake.env(false));
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto a = s.call("GET", "/api/emulator");
  ASSERT_EQ(a.status, 200u) << a.body;
  auto v = a.json();
  EXPECT_EQ(answer_keys(v), (std::vector<std::string>{"sdk", "managedRoot", "kvm", "install", "avds", "devices", "running",
                                                  "lastExit", "space", "reverses", "toolchain"}));
  EXPECT_FALSE(kf::member(kf::member(v, "sdk"), "found").as_bool());
  EXPECT_EQ(kf::str(v, "managedRoot"), s.home.env().at("HOME") + "/.local/share/rez-zevireru/android");
  EXPECT_TRUE(kf::member(v, "avds").as_array().empty());
  EXPECT_TRUE(kf::member(v, "devices").as_array().empty());
  EXPECT_TRUE(kf::member(v, "running").is_null());
  EXPECT_TRUE(kf::member(v, "lastExit").is_null());
  EXPECT_TRUE(kf::member(v, "space").is_null());
  EXPECT_EQ(kf::str(kf::member(v, "install"), "state"), "idle");
  EXPECT_FALSE(kf::member(kf::member(v, "toolchain"), "ready").as_bool());
  EXPECT_EQ(fake.sdk_log(), "");

  // Bodies are refused before any device is looked for, SDK or not.
  auto bad = s.call("POST", "/api/emulator/open", R"({"url":"ftp://x/y"})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(error_of(bad), "scheme 'ftp' is not allowed — Open on phone takes an http(s) URL");
  auto none = s.call("POST", "/api/emulator/input", R"({"tap":{"x":1,"y":1}})");
  EXPECT_EQ(none.status, 400u);
  // This body is valid, so it gets past the check that refused the ftp address and fails on the
  // missing SDK instead.
  EXPECT_EQ(error_of(none), "Android SDK not found — install it under Settings → Mobile, or set ANDROID_HOME");
  // Stopping nothing is answered with ok false and a message, not with an error field.
  auto stop = s.call("POST", "/api/emulator/stop", "{}");
  EXPECT_EQ(stop.body, R"({"ok":false,"message":"nothing is running"})");
  EXPECT_EQ(fake.sdk_log(), "");
}

// All device calls here go to the one device the fake adb lists. The parts share state: the log
// grows through the whole test, and the am-out and screencap-fails files stay once written, so
// moving a block across one of those writes changes what it sees.
TEST(EmulatorOnKivd, DevicesInputOpenLaunchAndScreen) {
  FakeSdk fake;
  kf::Served s(fake.env());
  ASSERT_TRUE(s.healthy) << s.k.err();
  FakeSdk::make_avds(s);

  auto v = s.call("GET", "/api/emulator").json();
  const auto& sdk = kf::member(v, "sdk");
  auto sdk_keys = answer_keys(sdk);
  std::erase(sdk_keys, "java");  // present when this machine has a JDK on PATH
  EXPECT_EQ(sdk_keys, (std::vector<std::string>{"found", "root", "source", "adb", "emulator", "sdkmanager", "avdmanager",
                                                "ndk", "buildTools"}));
  EXPECT_EQ(kf::str(sdk, "source"), "env");
  EXPECT_EQ(kf::str(sdk, "root"), fake.sdk().string());
  EXPECT_EQ(kf::str(sdk, "adb"), (fake.sdk() / "platform-tools/adb").string());
  // The order is that of the fake's -list-avds output. The device's avd field below comes from
  // another source, the first line of `adb emu avd name`.
  EXPECT_EQ(json::to_json(kf::member(v, "avds")), R"(["rez-pixel","other"])");
  EXPECT_EQ(json::to_json(kf::member(v, "devices")), R"([{"serial":"emulator-5554","state":"device","avd":"rez-pixel"}])");
  EXPECT_EQ(kf::str(kf::member(v, "space"), "avd"), "rez-pixel");
  EXPECT_TRUE(kf::member(kf::member(v, "space"), "ok").as_bool());
  // A fake's log line ends with the MACHINE_TOKEN it found in its environment, or none. The
  // service holds a token itself, so a child that inherited it would show it here.
  EXPECT_EQ(fake.log_text().find("token=5a1e"), std::string::npos) << "a child saw the machine token";

  // Input: each action's adb arguments, and the refusals.
  struct Case {
    // For status 200 answer_or_error is the whole body; for the others it is the error field
    // alone. A null logged means the log is not checked for that case.
    const char* body;
    unsigned status;
    const char* answer_or_error;
    const char* logged;
  };
  // The fake screen is 1080x2400 and positions are fractions of it. 0.5 gives 540 and 1200, while
  // 1 would give 1080 and 2400, one past the edge, and is held to 1079 and 2399. A swipe of 20000
  // ms is cut to 10000. In typed text a space goes out as %s and the quote is escaped, yet typed
  // counts the six characters asked for. Cases without a serial get the single attached device.
  const Case cases[] = {
      {R"({"serial":"emulator-5554","tap":{"x":1,"y":1}})", 200, R"({"ok":true,"tap":[1079,2399]})",
       "adb -s emulator-5554 shell input tap 1079 2399"},
      {R"({"swipe":{"x1":0,"y1":0,"x2":0.5,"y2":0.5,"ms":20000}})", 200, R"({"ok":true,"swipe":[0,0,540,1200,10000]})",
       "shell input swipe 0 0 540 1200 10000"},
      {R"({"text":"it's a"})", 200, R"({"ok":true,"typed":6})", "shell input text it\\'s%sa token"},
      {R"({"key":" Home "})", 200, R"({"ok":true,"key":"3"})", "shell input keyevent 3"},
      {R"({"rotate":1})", 200, R"({"ok":true,"rotation":1})", "settings put system user_rotation 1"},
      {R"({"key":"nope"})", 400,
       "unknown key 'nope' — use home, back, recents, power, volume_up, volume_down, enter, delete, tab, escape, menu, "
       "a number or a KEYCODE_* name",
       nullptr},
      {R"({"tap":{"x":1,"y":1},"text":"a"})", 400, "send exactly one of tap, swipe, text, key or rotate — not several",
       nullptr},
      {R"({"rotate":7})", 400, "rotate must be 0..3", nullptr},
      {R"({"serial":"x"})", 400, "send exactly one of tap, swipe, text, key or rotate", nullptr},
  };
  for (const auto& c : cases) {
    auto a = s.call("POST", "/api/emulator/input", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    if (c.status == 200)
      EXPECT_EQ(a.body, c.answer_or_error) << c.body;
    else
      EXPECT_EQ(error_of(a), c.answer_or_error) << c.body;
    if (c.logged) EXPECT_TRUE(log_has(fake, c.logged)) << c.logged << "\n" << fake.log_text();
  }

  // Open reverses the page's port and opens it on localhost.
  auto open = s.call("POST", "/api/emulator/open", R"({"url":"http://192.168.1.5:5173/app?x=1#f"})");
  ASSERT_EQ(open.status, 200u) << open.body;
  // The host is replaced by localhost because the reversed port leads from the device back to this
  // machine. The path and query are kept and the fragment #f is dropped.
  EXPECT_EQ(open.body, R"({"ok":true,"reversed":5173,"url":"http://localhost:5173/app?x=1"})");
  EXPECT_TRUE(log_has(fake, "reverse tcp:5173 tcp:5173"));
  EXPECT_TRUE(log_has(fake, "shell am start -a android.intent.action.VIEW -d http://localhost:5173/app?x=1 token"));
  // The fake adb answers a reverse with nothing and remembers none, so this entry is the service's
  // own record of what it reversed.
  auto after = s.call("GET", "/api/emulator").json();
  EXPECT_EQ(json::to_json(kf::member(after, "reverses")), R"([{"device":"emulator-5554","port":5173}])");

  // Launch: the package check, the component, am's own failures.
  auto bad = s.call("POST", "/api/emulator/launch", R"({"package":"bad"})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(error_of(bad),
            "package 'bad' is not an Android package id (letters, digits and _ in at least two dot-separated segments)");
  auto ok = s.call("POST", "/api/emulator/launch", R"({"package":"com.example.app"})");
  // The request names no activity, so the component falls back to .MainActivity in the package.
  EXPECT_EQ(ok.body, R"({"ok":true,"component":"com.example.app/.MainActivity","output":"Starting: Intent"})");
  // From here on am prints an error while adb still exits 0, so the 502 answers below have to come
  // from reading the output. The file is not removed, which is why the open after the launch fails
  // too.
  std::ofstream(fake.f() / "am-out") << "Starting: Intent\nError type 3\nError: Activity class does not exist.\n";
  auto missing = s.call("POST", "/api/emulator/launch", R"({"package":"com.example.app"})");
  EXPECT_EQ(missing.status, 502u);
  EXPECT_EQ(error_of(missing).rfind("am start: ", 0), 0u) << missing.body;
  EXPECT_NE(error_of(missing).find("the app is not installed on this device"), std::string::npos);
  auto open_err = s.call("POST", "/api/emulator/open", R"({"url":"https://example.test"})");
  EXPECT_EQ(open_err.status, 502u);
  // An https address without a port means 443. The reverse runs before am, so it is in the log
  // although the open as a whole failed.
  EXPECT_TRUE(log_has(fake, "reverse tcp:443 tcp:443"));

  // The screen: PNG with its tag, 304 for the same tag, a weak tag never matches.
  auto shot = s.get_tagged("/api/emulator/screen?serial=emulator-5554");
  ASSERT_EQ(shot.status, 200u) << shot.body;
  EXPECT_EQ(shot.header("content-type").value_or(""), "image/png");
  EXPECT_EQ(shot.header("cache-control").value_or(""), "no-cache");
  const std::string tag = shot.header("etag").value_or("");
  // An HTTP entity tag includes its quotes, so 26 leaves 24 characters inside. The assertion also
  // keeps an empty tag out of the conditional requests that follow.
  ASSERT_EQ(tag.size(), 26u) << tag;
  EXPECT_EQ(shot.body, read(fake.f() / "screen.png"));
  auto same = s.get_tagged("/api/emulator/screen?serial=emulator-5554", tag);
  EXPECT_EQ(same.status, 304u);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(same.header("etag").value_or(""), tag);
  EXPECT_EQ(s.get_tagged("/api/emulator/screen?serial=emulator-5554", "W/" + tag).status, 200u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // An empty file is enough, since the fake asks just whether it exists. The next screencap then
  // exits 1, and its stderr text has to turn up in the error answer.
  std::ofstream(fake.f() / "screencap-fails");
  auto failed = s.get_tagged("/api/emulator/screen?serial=emulator-5554");
  EXPECT_EQ(failed.status, 502u);
  EXPECT_EQ(error_of(failed), "screencap failed on emulator-5554: error: closed");
}

// Follows one emulator through booting, booted and a clean stop. The test moves the phone on
// itself: writing booted changes what getprop answers, and the stop request makes the fake adb
// create the file the fake emulator waits for.
TEST(EmulatorOnKivd, StartBootStopInItsScope) {
  FakeSdk fake;
  kf::Served s(fake.env());
  ASSERT_TRUE(s.healthy) << s.k.err();
  FakeSdk::make_avds(s);

  auto unknown = s.call("POST", "/api/emulator/start", R"({"avd":"nope"})");
  EXPECT_EQ(unknown.status, 400u);
  // The names offered come from the SDK's own listing, in its order.
  EXPECT_EQ(error_of(unknown), "no AVD named 'nope' — available: rez-pixel, other");

  auto a = s.call("POST", "/api/emulator/start", R"({"avd":"rez-pixel"})");
  ASSERT_EQ(a.status, 200u) << a.body;
  auto v = a.json();
  EXPECT_EQ(answer_keys(v), (std::vector<std::string>{"serial", "avd", "pid", "state", "profile", "scope", "log"}));
  EXPECT_EQ(kf::str(v, "serial"), "emulator-5554");
  EXPECT_EQ(kf::str(v, "state"), "booting");
  // The unit is named after the AVD and the console port, so rez-pixel on 5554 gives this name.
  // The stubborn test looks for the same name when the scope is stopped.
  EXPECT_EQ(kf::str(v, "scope"), "rez-emulator-rez-pixel-5554");
  EXPECT_NE(kf::str(v, "profile").find("; capped in its own systemd scope"), std::string::npos);
  // The same start again answers the running one.
  EXPECT_EQ(kf::num(s.call("POST", "/api/emulator/start", "").json(), "pid"), kf::num(v, "pid"));

  // The scope's line comes first, the emulator's own a moment later (slower
  // under a sanitizer): wait for the line the emulator writes itself.
  for (int i = 0; i < 100 && !log_has(fake, "env ANDROID_AVD_HOME="); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // One copy of the log serves the checks below, so they all judge the same moment.
  const std::string log = fake.log_text();
  // The number after MemoryHigh= is left out of the comparison, and so are any further properties
  // up to OOMPolicy.
  EXPECT_NE(log.find("systemd-run --user --scope --quiet --collect --unit=rez-emulator-rez-pixel-5554 -p MemoryHigh="),
            std::string::npos)
      << log;
  // The text after `--` is the part the fake systemd-run executes, so this checks both the end of
  // the scope's options and the emulator's own arguments.
  EXPECT_NE(log.find("-p OOMPolicy=continue -- " + (fake.sdk() / "emulator/emulator").string() + " -avd rez-pixel -port 5554"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("token=5a1e"), std::string::npos) << log;
  EXPECT_NE(log.find("env ANDROID_AVD_HOME=" + s.home.env().at("HOME") + "/.android/avd"), std::string::npos) << log;

  // Until this file exists the fake getprop prints 0, which kept the state at booting. With it the
  // next look at the device reads 1.
  std::ofstream(fake.f() / "booted") << "1\n";
  auto booted = s.poll("/api/emulator", [](const json::Value& r) {
    return kf::str(kf::member(r, "running"), "state") == "booted";
  }, std::chrono::seconds(10));
  EXPECT_EQ(kf::str(kf::member(booted, "running"), "state"), "booted");
  EXPECT_GT(kf::num(kf::member(booted, "running"), "bootedAt"), 0);

  // `adb emu kill` creates killed, the fake emulator notices within about 0.1 s and exits 0. No
  // signal and no systemctl call is needed.
  auto stop = s.call("POST", "/api/emulator/stop", "{}");
  EXPECT_EQ(stop.body, R"({"ok":true,"serial":"emulator-5554"})");
  EXPECT_TRUE(log_has(fake, "adb -s emulator-5554 emu kill"));
  EXPECT_FALSE(log_has(fake, "systemctl --user stop")) << "an emulator that left by itself needs no scope stop";
  auto after = s.call("GET", "/api/emulator").json();
  EXPECT_TRUE(kf::member(after, "running").is_null());
  // An exit that was asked for is not recorded as the last exit; that field is for an emulator
  // that ended by itself, as in the crash test.
  EXPECT_TRUE(kf::member(after, "lastExit").is_null());
  EXPECT_EQ(s.call("POST", "/api/emulator/stop", "").body, R"({"ok":false,"message":"nothing is running"})");
}

TEST(EmulatorOnKivd, AStubbornEmulatorIsKilledAndItsScopeStopped) {
  FakeSdk fake;
  // Written before the service starts. The fake reads its mode once per start, so a change made
  // later would reach the next emulator and not a running one.
  std::ofstream(fake.f() / "emulator-mode") << "stubborn";
  kf::Served s(fake.env());
  ASSERT_TRUE(s.healthy) << s.k.err();
  FakeSdk::make_avds(s);
  auto a = s.call("POST", "/api/emulator/start", "{}");
  ASSERT_EQ(a.status, 200u) << a.body;
  const auto pid = static_cast<pid_t>(kf::num(a.json(), "pid"));
  // Wait until the emulator script itself is running. A stop that arrived earlier could end it
  // before it has read its mode, and the test would no longer show what happens to one that
  // ignores SIGTERM.
  for (int i = 0; i < 100 && !log_has(fake, "env ANDROID_AVD_HOME="); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = std::chrono::steady_clock::now();
  auto stop = s.call("POST", "/api/emulator/stop", "{}");
  EXPECT_EQ(stop.body, R"({"ok":true,"serial":"emulator-5554"})");
  // The stop has to try the polite ways and then go on to SIGKILL; this bounds the time all of
  // that may take.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  // Signal 0 delivers nothing and just asks whether the process exists. A zombie still counts as
  // existing, so the check also requires that the dead emulator has been reaped by the time stop
  // answers.
  EXPECT_NE(::kill(pid, 0), 0) << "the emulator outlived its stop";
  EXPECT_TRUE(log_has(fake, "systemctl --user stop rez-emulator-rez-pixel-5554.scope")) << fake.log_text();
  EXPECT_TRUE(kf::member(s.call("GET", "/api/emulator").json(), "lastExit").is_null()) << "a stop is no crash";
}

// The fake lives two seconds before it crashes, so the start request succeeds and the failure has
// to be noticed afterwards. The poll therefore waits for lastExit instead of looking at the
// start's answer.
TEST(EmulatorOnKivd, ACrashUnderHostGraphicsFallsBackToGuest) {
  FakeSdk fake;
  std::ofstream(fake.f() / "emulator-mode") << "crash";
  auto env = fake.env();
  env["REZ_EMULATOR_GPU"] = "host";
  kf::Served s(env);
  ASSERT_TRUE(s.healthy) << s.k.err();
  FakeSdk::make_avds(s);
  auto a = s.call("POST", "/api/emulator/start", R"({"avd":"rez-pixel"})");
  ASSERT_EQ(a.status, 200u) << a.body;
  auto v = s.poll("/api/emulator", [](const json::Value& r) { return !kf::member(r, "lastExit").is_null(); },
                  std::chrono::seconds(10));
  const auto& last = kf::member(v, "lastExit");
  EXPECT_EQ(kf::str(last, "avd"), "rez-pixel");
  // The process ended through a plain exit with 139, not through a signal. The report has to
  // derive the signal from the shell convention: 139 - 128 = 11.
  EXPECT_EQ(kf::num(last, "signal"), 11);
  EXPECT_EQ(kf::num(last, "code"), 139);
  EXPECT_EQ(kf::str(last, "fatal"), "emulator: FATAL: gpu");
  const std::string headline = kf::str(last, "headline");
  const std::string ending = " The emulator crashed with -gpu host; the next start uses -gpu guest.";
  // The sizes are unsigned: with a shorter headline the subtraction below would wrap to a huge
  // offset and substr would throw. Only the ending is compared, so the words before it are free to
  // change.
  ASSERT_GE(headline.size(), ending.size());
  EXPECT_EQ(headline.substr(headline.size() - ending.size()), ending) << headline;
  EXPECT_TRUE(kf::member(v, "running").is_null());
  EXPECT_FALSE(kf::member(last, "logTail").as_array().empty());
}

TEST(EmulatorOnKivd, ApksOfAProjectAndTheirInstall) {
  FakeSdk fake;
  kf::Served s(fake.env());
  ASSERT_TRUE(s.healthy) << s.k.err();
  const fs::path repo = kf::new_repo(fake.dir / "app");
  // The folder in which the listing finds packages. The variant reported below is the path from
  // here to the file's folder, universal/release.
  const fs::path out = repo / "src-tauri/gen/android/app/build/outputs/apk";
  fs::create_directories(out / "universal/release");
  std::ofstream(out / "universal/release/app-universal-release.apk") << "apk";
  std::ofstream(out / "notes.txt") << "not an apk";
  std::ofstream(fake.dir / "outside.apk") << "apk";
  // The link lies inside the repository and its target outside. The listing must leave it out, and
  // the install must judge it by where it leads.
  fs::create_symlink(fake.dir / "outside.apk", out / "linked.apk");
  // The project is created without a repository and gets its path in the second request. Both must
  // succeed, or the listing below would have no folder to search.
  ASSERT_EQ(kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})", "ui")->status, 200u);
  ASSERT_EQ(s.call("POST", "/api/projects/p1/meta", R"({"repo":)" + json::write(json::Value(repo.string())) + "}").status,
            200u);

  auto list = s.call("GET", "/api/emulator/apks?projectId=p1");
  ASSERT_EQ(list.status, 200u) << list.body;
  // Kept in a named value because apks and its elements are references into it; they would dangle
  // if they were taken from a temporary.
  const json::Value listed = list.json();
  const auto& apks = kf::member(listed, "apks").as_array();
  ASSERT_EQ(apks.size(), 1u) << list.body << " (a link out of the repository is not listed)";
  const std::string apk = kf::str(apks[0], "path");
  EXPECT_EQ(apk, fs::canonical(out / "universal/release/app-universal-release.apk").string());
  EXPECT_EQ(kf::str(apks[0], "variant"), "universal/release");
  EXPECT_EQ(kf::num(apks[0], "bytes"), 3);
  EXPECT_EQ(s.call("GET", "/api/emulator/apks").json(), list.json()) << "every project's when none is named";
  EXPECT_EQ(s.call("GET", "/api/emulator/apks?projectId=nope").status, 400u);

  struct Case {
    std::string path;
    unsigned status;
    std::string error;
  };
  // The paths in the errors are canonical, so linked.apk is refused under the name of outside.apk,
  // its target. The last case is a folder inside the repository: it passes the repository check
  // and fails on not being a file.
  const Case cases[] = {
      {"relative.apk", 400, "path must be absolute"},
      {(fake.dir / "outside.apk").string(), 400,
       fs::canonical(fake.dir / "outside.apk").string() + " is not inside a project's repository"},
      {(out / "linked.apk").string(), 400,
       fs::canonical(fake.dir / "outside.apk").string() + " is not inside a project's repository"},
      {out.string(), 400, fs::canonical(out).string() + " is not a file"},
  };
  for (const auto& c : cases) {
    // json::write quotes and escapes the path, so the body stays valid JSON whatever the temporary
    // folder is called.
    auto a = s.call("POST", "/api/emulator/install-apk", R"({"path":)" + json::write(json::Value(c.path)) + "}");
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    EXPECT_EQ(error_of(a), c.error) << c.path;
  }
  EXPECT_EQ(fake.sdk_log(), "") << "a refused path chooses no device";

  // An open naming no known project answers as one without it.
  EXPECT_EQ(s.call("POST", "/api/emulator/open", R"({"url":"http://localhost:5173/","projectId":"nope"})").status, 200u);

  auto ok = s.call("POST", "/api/emulator/install-apk", R"({"path":)" + json::write(json::Value(apk)) + R"(,"projectId":"p1"})");
  ASSERT_EQ(ok.status, 200u) << ok.body;
  // The request names no serial, so the only attached device is chosen. The path logged is the one
  // the listing gave.
  EXPECT_TRUE(log_has(fake, "adb -s emulator-5554 install -r " + apk));
}

// A PATH whose programs are this machine's, without java, so the install
// plans its own JDK.
fs::path path_without_java(const fs::path& at) {
  // Builds one folder of links to the programs of the usual three. The folders are taken in PATH
  // order and a name already linked is skipped, so the first one wins as in a normal lookup. A
  // folder that does not exist sets ec and yields no entries, and a link that cannot be made is
  // passed over.
  fs::create_directories(at);
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      // The prefix also leaves out javac and its relatives, so no part of this machine's JDK is on
      // the new PATH.
      if (name.rfind("java", 0) == 0 || fs::exists(at / name)) continue;
      fs::create_symlink(e.path(), at / name, ec);
    }
  }
  return at;
}

// The command must name its archive as the third word, as in `zip -qr clt.zip ...` or `tar -czf
// jdk.tar.gz ...`; that word is the file read back. The words are joined without quoting, so none
// may hold a space. EXPECT is used because gtest's ASSERT macros cannot stand in a function that
// returns a value.
std::string archive_of(const fs::path& dir, const std::vector<std::string>& command) {
  std::string line;
  for (const auto& a : command) line += (line.empty() ? "" : " ") + a;
  EXPECT_EQ(std::system(("cd '" + dir.string() + "' && " + line + " >/dev/null").c_str()), 0) << line;
  return read(dir / command[2]);  // the archive the command named
}

// Holds the downloads in memory and answers for the web servers they come from. The packed scripts
// copy adb and emulator out of the FakeSdk when the install runs them, not when the archive is
// built, so that FakeSdk must stay alive as long as an install can run.
struct InstallSite {
  rez::testing::TempDir dir;
  std::string clt_zip, jdk_tgz, jdk_sum;
  explicit InstallSite(const FakeSdk& fake) {
    // The command-line tools: sdkmanager lays out the packages it is asked
    // for, avdmanager makes the AVD where ANDROID_AVD_HOME says.
    const std::string logline = "echo \"$(basename \"$0\") $* token=${MACHINE_TOKEN:-none}\" >> \"$REZ_FAKE_DIR/log\"\n";
    // The root is taken from --sdk_root, wherever it stands among the arguments. The licence call
    // reads its input to the end, so whoever pipes in the answers does not hit a closed pipe. The
    // progress is printed with a carriage return between two updates, as a terminal bar does,
    // which lets the test check how the job's log splits it.
    write_exec(dir / "clt/cmdline-tools/bin/sdkmanager", logline + R"(root=
for a; do case "$a" in --sdk_root=*) root="${a#--sdk_root=}" ;; esac; done
case "$*" in *--licenses*) cat >/dev/null; echo "All SDK package licenses accepted"; exit 0 ;; esac
mkdir -p "$root/platform-tools" "$root/emulator" "$root/platforms/android-35" "$root/system-images/android-35/google_apis/x86_64"
cp ")" + (fake.sdk() / "platform-tools/adb").string() + R"(" "$root/platform-tools/adb"
cp ")" + (fake.sdk() / "emulator/emulator").string() + R"(" "$root/emulator/emulator"
printf '[=====  ] 50%%\r[=======] 100%%\n'
)");
    // The disk size stands between two other settings, so a test can see that a rewrite changes
    // this one line and leaves its neighbours and their order alone.
    write_exec(dir / "clt/cmdline-tools/bin/avdmanager", logline + R"(mkdir -p "$ANDROID_AVD_HOME/rez-pixel.avd"
echo "path=$ANDROID_AVD_HOME/rez-pixel.avd" > "$ANDROID_AVD_HOME/rez-pixel.ini"
printf 'hw.ramSize=2048\ndisk.dataPartition.size=10G\nhw.cpu.ncore=2\n' > "$ANDROID_AVD_HOME/rez-pixel.avd/config.ini"
)");
    clt_zip = archive_of(dir / "clt", {"zip", "-qr", "clt.zip", "cmdline-tools"});
    // A script is enough for java here, since the fake managers are shell scripts and do not need
    // a JVM.
    write_exec(dir / "jdk/amazon-corretto-17/bin/java", "echo 17\n");
    jdk_tgz = archive_of(dir / "jdk", {"tar", "-czf", "jdk.tar.gz", "amazon-corretto-17"});
    // The form sha256sum prints: the digest in hex, two spaces and a file name. The reader has to
    // take the digest out of the line instead of comparing the whole text.
    jdk_sum = rez::store::digest::sha256_hex(jdk_tgz) + "  amazon-corretto-17-x64-linux-jdk.tar.gz\n";
  }
  // Targets must match exactly and anything else is a 404, so a wrong address fails the install
  // instead of passing unnoticed. The stub's lambdas hold the site by reference, which is why the
  // tests declare it before the stub and so destroy it after.
  rez::testing::HttpStub::Reply reply(const rez::testing::HttpStub::Seen& r) const {
    if (r.target == "/android/repository/commandlinetools-linux-13114758_latest.zip")
      return {200, "application/zip", clt_zip};
    if (r.target == "/downloads/latest/amazon-corretto-17-x64-linux-jdk.tar.gz") return {200, "application/gzip", jdk_tgz};
    if (r.target == "/downloads/latest/amazon-corretto-17-x64-linux-jdk.tar.gz.sha256") return {200, "text/plain", jdk_sum};
    return {404, "text/plain", "no", "Not Found"};
  }
};

TEST(EmulatorOnKivd, TheManagedInstallLaysOutJdkSdkAndPhoneOnce) {
  FakeSdk fake;
  InstallSite site(fake);
  rez::testing::HttpStub stub([&](const auto& r) { return site.reply(r); });
  auto env = fake.env(false);
  // Replaces the PATH that env() built: the fakes stay first, and behind them come this machine's
  // programs without java, so the unpacking tools are still found.
  env["PATH"] = fake.bin().string() + ":" + path_without_java(fake.dir / "usrbin").string();
  const std::string base = "http://127.0.0.1:" + std::to_string(stub.port());
  env["REZ_ANDROID_REPO_URL"] = base;
  // One base address ends in a slash and the other does not. The stub compares whole targets, so a
  // doubled slash would be answered with 404 and fail the install.
  env["REZ_JDK_URL"] = base + "/";
  kf::Served s(env);
  ASSERT_TRUE(s.healthy) << s.k.err();
  const fs::path managed = fs::path(s.home.env().at("HOME")) / ".local/share/rez-zevireru/android";

  auto first = s.call("POST", "/api/emulator/install", "{}");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_TRUE(kf::member(first.json(), "started").as_bool());
  // An install that is already running is not an error: the answer is 200 with started false. The
  // body is not JSON on purpose, which shows that it is not held against the request.
  auto again = s.call("POST", "/api/emulator/install", "not json");
  EXPECT_EQ(again.status, 200u);
  EXPECT_FALSE(kf::member(again.json(), "started").as_bool()) << again.body;
  // Failed ends the wait too, so a broken install shows its log at once instead of after the full
  // 30 seconds.
  auto done = s.poll("/api/emulator", [](const json::Value& v) {
    auto st = kf::str(kf::member(v, "install"), "state");
    return st == "done" || st == "failed";
  }, std::chrono::seconds(30));
  const auto& job = kf::member(done, "install");
  ASSERT_EQ(kf::str(job, "state"), "done") << json::to_json(job);
  EXPECT_TRUE(fs::exists(managed / "jdk/bin/java"));
  // The archive holds cmdline-tools/bin, while the SDK layout wants cmdline-tools/latest/bin, so
  // the install has to move the tools as it unpacks them.
  EXPECT_TRUE(fs::exists(managed / "sdk/cmdline-tools/latest/bin/sdkmanager"));
  EXPECT_FALSE(fs::exists(managed / "corretto17.tar.gz")) << "the archive is gone once extracted";
  const std::string log = fake.log_text();
  // All programs write to one log, so the offsets of these three lines give the order of the
  // steps: licences, then packages, then the AVD, which needs the system image to be there.
  const auto licenses = log.find("sdkmanager --sdk_root=" + (managed / "sdk").string() + " --licenses");
  const auto packages = log.find(" platform-tools emulator platforms;android-35 system-images;android-35;google_apis;x86_64");
  const auto avd = log.find("avdmanager create avd -n rez-pixel -k system-images;android-35;google_apis;x86_64 -d pixel_7");
  EXPECT_NE(licenses, std::string::npos) << log;
  EXPECT_LT(licenses, packages) << log;
  EXPECT_LT(packages, avd) << log;
  EXPECT_EQ(log.find("token=5a1e"), std::string::npos);
  EXPECT_EQ(kf::str(kf::member(done, "sdk"), "source"), "managed");
  // sdkmanager's progress bar: each update is a line of the job's log.
  const std::string job_text = json::to_json(kf::member(job, "log"));
  // The two updates must be neighbouring entries of the JSON array, so the carriage return has to
  // end a line just as a newline does.
  EXPECT_NE(job_text.find(R"("[=====  ] 50%","[=======] 100%")"), std::string::npos) << job_text;
  EXPECT_EQ(json::to_json(kf::member(done, "avds")), R"(["rez-pixel","other"])") << "the fake emulator lists its own";

  // The phone's folder and data disk: a disk below 10 GiB (a virtual machine,
  // or a disk without room for the large one) is written into its config.
  std::string chosen;
  for (const auto& l : kf::member(job, "log").as_array())
    if (l.as_string().rfind("The phone's disk goes to ", 0) == 0) chosen = l.as_string();
  const fs::path config = fs::path(s.home.env().at("HOME")) / ".android/avd/rez-pixel.avd/config.ini";
  ASSERT_NE(chosen.find(" free); its data disk is "), std::string::npos) << json::to_json(job);
  // The size depends on the free space of the machine running the test, so both outcomes are
  // accepted. In each one the job's log and the config file must agree: 6.0 GB goes with a
  // rewritten 6G line, and 10 GB with the file as avdmanager left it.
  if (chosen.ends_with("its data disk is 6.0 GB")) {
    EXPECT_EQ(read(config), "hw.ramSize=2048\ndisk.dataPartition.size=6G\nhw.cpu.ncore=2\n");
    EXPECT_NE(json::to_json(job).find("Its data disk is set to 6G in " + config.string()), std::string::npos);
  } else {
    EXPECT_TRUE(chosen.ends_with("its data disk is 10 GB")) << chosen;
    EXPECT_EQ(read(config), "hw.ramSize=2048\ndisk.dataPartition.size=10G\nhw.cpu.ncore=2\n");
  }

  // Everything is there now: a second install runs no step.
  ASSERT_TRUE(kf::member(s.call("POST", "/api/emulator/install", "{}").json(), "started").as_bool());
  auto second = s.poll("/api/emulator", [](const json::Value& v) {
    return kf::str(kf::member(v, "install"), "state") != "running";
  }, std::chrono::seconds(30));
  const auto& lines = kf::member(kf::member(second, "install"), "log").as_array();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().as_string(), "Everything is already installed.");
}

// A phone with nowhere to go fails the install before anything is
// downloaded: the phone's only folder is on a small file system of its own
// (a tmpfs mounted for the test; skipped where this user cannot mount one).
TEST(EmulatorOnKivd, APhoneWithNoRoomFailsTheInstallBeforeAnyDownload) {
  FakeSdk fake;
  InstallSite site(fake);
  // Atomic because the stub may answer on a thread other than the one that reads the count at the
  // end.
  std::atomic<int> asked{0};
  rez::testing::HttpStub stub([&](const auto& r) {
    ++asked;
    return site.reply(r);
  });
  auto env = fake.env(false);
  env["PATH"] = fake.bin().string() + ":" + path_without_java(fake.dir / "usrbin").string();
  env["REZ_ANDROID_REPO_URL"] = env["REZ_JDK_URL"] = "http://127.0.0.1:" + std::to_string(stub.port());
  kf::Served s(env);
  ASSERT_TRUE(s.healthy) << s.k.err();
  // The home is known once the service exists, and the mount must be in place before the install
  // is asked for, so it is made between the two.
  const fs::path android = fs::path(s.home.env().at("HOME")) / ".android";
  fs::create_directories(android);
  const auto mounted = rez::testing::run_shell("mount -t tmpfs -o size=16m tmpfs '" + android.string() + "' 2>&1");
  if (mounted.code != 0) GTEST_SKIP() << "no tmpfs can be mounted here: " << mounted.out;
  // Unmounts on every way out of the test, including a failed ASSERT. It is declared after the
  // service and so is destroyed before it, while the home folder still exists. The lazy form
  // detaches the mount even if something still has a file open there.
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)rez::testing::run_shell("umount -l '" + at.string() + "'"); }
  } unmount{android};

  ASSERT_EQ(s.call("POST", "/api/emulator/install", "{}").status, 200u);
  auto done = s.poll("/api/emulator", [](const json::Value& v) {
    auto st = kf::str(kf::member(v, "install"), "state");
    return st == "done" || st == "failed";
  }, std::chrono::seconds(30));
  const auto& job = kf::member(done, "install");
  ASSERT_EQ(kf::str(job, "state"), "failed") << json::to_json(job);
  const std::string error = kf::str(job, "error");
  EXPECT_TRUE(error.starts_with("The phone needs about 7.2 GB free on the disk of " + (android / "avd").string() + " ("))
      << error;
  // The file system has 16 MB, which rounds to 0.0 when written in GB with one decimal.
  EXPECT_NE(error.find(") and there is 0.0 GB."), std::string::npos) << error;
  // Any request to the stub counts, even one that would get a 404, so zero means the room was
  // checked before the first contact.
  EXPECT_EQ(asked.load(), 0) << "something was downloaded before the room was checked";
  EXPECT_FALSE(fs::exists(fs::path(s.home.env().at("HOME")) / ".local/share/rez-zevireru/android/jdk"));
}

TEST(EmulatorOnKivd, AJdkWhoseDigestDiffersIsRefusedAndDeleted) {
  FakeSdk fake;
  InstallSite site(fake);
  // Changed before any request is made; the stub's lambda reads the site when it answers, so the
  // install is given this digest. It has the right length and form and fails purely by not
  // matching the archive.
  site.jdk_sum = std::string(64, '0') + "\n";
  rez::testing::HttpStub stub([&](const auto& r) { return site.reply(r); });
  auto env = fake.env(false);
  env["PATH"] = fake.bin().string() + ":" + path_without_java(fake.dir / "usrbin").string();
  env["REZ_ANDROID_REPO_URL"] = env["REZ_JDK_URL"] = "http://127.0.0.1:" + std::to_string(stub.port());
  kf::Served s(env);
  ASSERT_TRUE(s.healthy) << s.k.err();
  const fs::path managed = fs::path(s.home.env().at("HOME")) / ".local/share/rez-zevireru/android";
  ASSERT_EQ(s.call("POST", "/api/emulator/install", "").status, 200u);
  auto done = s.poll("/api/emulator", [](const json::Value& v) {
    return kf::str(kf::member(v, "install"), "state") == "failed";
  }, std::chrono::seconds(30));
  const auto& job = kf::member(done, "install");
  ASSERT_EQ(kf::str(job, "state"), "failed") << json::to_json(job);
  // The error has to name both digests, the one computed from the download and the one that was
  // announced.
  EXPECT_NE(kf::str(job, "error").find(rez::store::digest::sha256_hex(site.jdk_tgz)), std::string::npos) << json::to_json(job);
  EXPECT_NE(kf::str(job, "error").find(std::string(64, '0')), std::string::npos);
  // Nothing of the refused download may stay: no unpacked JDK, no archive and no partial file, any
  // of which a later install could take for its own work.
  EXPECT_FALSE(fs::exists(managed / "jdk"));
  EXPECT_FALSE(fs::exists(managed / "corretto17.tar.gz"));
  EXPECT_FALSE(fs::exists(managed / "corretto17.tar.gz.part"));
}

// Whether a process is gone (or only a zombie waiting for its parent).
bool gone(pid_t pid) {
  // The kernel removes the whole folder with the process, so a file that cannot be read means the
  // process is gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(stat, all)) return true;
  // The line reads `pid (name) state ...`, and the name may itself hold spaces and brackets, so
  // the last closing bracket is the one to count from. In `42 (sh) Z 1` it is at index 6 and the
  // state at index 8.
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

// The emulator ignores SIGTERM, so it ends here only if the service goes as far as SIGKILL while
// shutting down. The service is held by a pointer so that the test can end it and still look at
// the process afterwards.
TEST(EmulatorOnKivd, ThePhoneEndsWithTheService) {
  FakeSdk fake;
  std::ofstream(fake.f() / "emulator-mode") << "stubborn";
  auto s = std::make_unique<kf::Served>(fake.env());
  ASSERT_TRUE(s->healthy) << s->k.err();
  FakeSdk::make_avds(*s);
  auto a = s->call("POST", "/api/emulator/start", "{}");
  ASSERT_EQ(a.status, 200u) << a.body;
  const auto pid = static_cast<pid_t>(kf::num(a.json(), "pid"));
  // Makes sure there is a live process to begin with, or the check at the end would pass without
  // showing anything.
  ASSERT_FALSE(gone(pid));
  s.reset();
  for (int i = 0; i < 50 && !gone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(gone(pid)) << "the emulator outlived the service";
}

// The processes still running whose command line names `dir` (the fakes
// all live under the test's own temporary folder).
std::vector<pid_t> processes_under(const fs::path& dir) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Process folders have names of digits alone. This skips entries such as self, which std::stoi
    // would reject with an exception.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A script started through its `#!/bin/sh` line has its path as an argument of the shell, so
    // the fakes are found by their folder. The arguments are separated by NUL bytes, which the
    // string keeps. A process that ends during the scan reads as empty and does not match.
    const std::string cmd = read(e.path() / "cmdline");
    if (cmd.find(dir.string()) != std::string::npos && !gone(std::stoi(name))) out.push_back(std::stoi(name));
  }
  return out;
}

// Four clients start, stop, capture and tap at once while the emulator dies
// on its own at random: the service keeps answering, never reports a dead
// emulator as running for longer than its exit watch takes, and leaves no
// emulator or adb behind when it ends.
TEST(EmulatorOnKivd, ClientsAtOnceWhileTheEmulatorDiesAtRandom) {
  FakeSdk fake;
  std::ofstream(fake.f() / "emulator-mode") << "flaky";
  auto s = std::make_unique<kf::Served>(fake.env());
  ASSERT_TRUE(s->healthy) << s->k.err();
  FakeSdk::make_avds(*s);
  std::atomic<bool> done{false};
  std::atomic<int> unhealthy{0}, lost{0};
  std::mutex mu;
  std::vector<std::string> faults;
  auto client = [&](int which) {
    // Each client gets its own fixed seed, so its sequence of pauses is the same in every run. The
    // upper bits of the seed modulo 400, plus 50, give pauses from 50 to 449 ms.
    std::uint32_t seed = 7u + static_cast<std::uint32_t>(which);
    while (!done) {
      seed = seed * 1103515245u + 12345u;
      kf::Answer a;
      switch (which) {
        case 0: a = s->call("POST", "/api/emulator/start", "{}"); break;
        case 1: a = s->call("POST", "/api/emulator/stop", "{}"); break;
        case 2: a = s->get_tagged("/api/emulator/screen?serial=emulator-5554"); break;
        default: a = s->call("POST", "/api/emulator/input", R"({"tap":{"x":0.5,"y":0.5}})"); break;
      }
      // Status 0 stands for no answer at all. Refusals and 502 are expected here, since the
      // emulator is often away or dying when a request arrives, so counting starts at 503.
      if (a.status == 0 || a.status >= 503) ++lost;
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + (seed >> 16) % 400));
    }
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) clients.emplace_back(client, i);
  // A dead emulator may stay listed for one exit-watch pass (half a
  // second), with room to spare for a machine running many tests at once.
  const auto grace = std::chrono::seconds(5) * rez::testing::kTimeScale;
  // Holds when each pid was first seen dead while still listed. emplace leaves an existing entry
  // alone, so the time keeps counting from the first sighting, and fresh is true just that once.
  std::map<pid_t, std::chrono::steady_clock::time_point> dead_since;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (s->call("GET", "/api/health").status != 200) ++unhealthy;
    auto v = s->call("GET", "/api/emulator").json();
    const auto& run = kf::member(v, "running");
    if (!run.is_null()) {
      const auto pid = static_cast<pid_t>(kf::num(run, "pid"));
      if (gone(pid)) {
        auto [at, fresh] = dead_since.emplace(pid, std::chrono::steady_clock::now());
        if (!fresh && std::chrono::steady_clock::now() - at->second > grace) {
          std::lock_guard<std::mutex> l(mu);
          faults.push_back("pid " + std::to_string(pid) + " is listed " +
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - at->second)
                                              .count()) +
                           " ms after it died");
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The clients use the service and the counters, so they are told to finish and joined before the
  // results are read and before the service is ended further down.
  done = true;
  for (auto& c : clients) c.join();
  EXPECT_EQ(unhealthy.load(), 0);
  EXPECT_EQ(lost.load(), 0) << "a request got no answer, or the service was unavailable";
  // gtest evaluates the message only when the check fails, so front() is not called on an empty
  // vector. The last check of this test relies on the same.
  EXPECT_TRUE(faults.empty()) << faults.front();
  std::size_t starts = 0;
  // The leading newline picks out lines the emulator wrote itself. In a systemd-run line the same
  // words follow a slash, and a listing has -list-avds instead of -avd. The log is read again on
  // each pass, and the old offset stays valid because the file is only appended to.
  for (auto at = fake.log_text().find("\nemulator -avd"); at != std::string::npos;
       at = fake.log_text().find("\nemulator -avd", at + 1))
    ++starts;
  EXPECT_GT(starts, 1u) << "the emulator never came back after it died";
  s.reset();
  std::vector<pid_t> left;
  for (int i = 0; i < 50; ++i) {
    left = processes_under(fake.dir.path());
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(left.empty()) << left.size() << " fake programs outlived the service, the first " << left.front();
}

// A real adb client starts the server on first use and leaves it running
// for every later client. The fake does the same: when no server runs it
// starts one that lets go of its streams, as a daemon does. The server
// outlives the command that started it, so the next one finds it.
TEST(EmulatorOnKivd, TheAdbServerAClientStartsOutlivesTheCommand) {
  FakeSdk fake;
  const std::string adb = read(fake.sdk() / "platform-tools/adb");
  // The raw string uses the delimiter sh because the script contains a bracket followed by a
  // quote, which would end a plain one. The old script follows without its first line, since
  // write_exec adds that again. The sleep gives up its streams because a service reading adb's
  // output to the end would otherwise wait the whole 120 seconds.
  write_exec(fake.sdk() / "platform-tools/adb", R"sh(F="$REZ_FAKE_DIR"
if ! kill -0 "$(cat "$F/server.pid" 2>/dev/null)" 2>/dev/null; then
  echo started >> "$F/servers"
  sleep 120 </dev/null >/dev/null 2>&1 &
  echo $! > "$F/server.pid"
fi
)sh" + adb.substr(adb.find('\n') + 1));
  kf::Served s(fake.env());
  ASSERT_TRUE(s.healthy) << s.k.err();
  FakeSdk::make_avds(s);
  auto a = s.call("GET", "/api/emulator");
  ASSERT_EQ(a.status, 200u) << a.body;
  ASSERT_EQ(kf::member(a.json(), "devices").as_array().size(), 1u) << a.body;
  const auto server = static_cast<pid_t>(std::stol(read(fake.f() / "server.pid")));
  // Time for a late cleanup of the command's processes to reach the server; looking at once could
  // miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(gone(server)) << "the command that started the adb server took it down";
  // Input, a capture and the report again: all on the one server.
  EXPECT_EQ(s.call("POST", "/api/emulator/input", R"({"serial":"emulator-5554","key":"home"})").status, 200u);
  EXPECT_EQ(s.call("GET", "/api/emulator/screen?serial=emulator-5554").status, 200u);
  EXPECT_EQ(s.call("GET", "/api/emulator").status, 200u);
  EXPECT_FALSE(gone(server));
  // Each new server adds a line, so exactly one shows that all later commands found the first
  // server alive.
  EXPECT_EQ(read(fake.f() / "servers"), "started\n");
  ::kill(server, SIGKILL);
}

// The device calls block on adb: they wait on the blocking pool, and the
// service answers others meanwhile.
TEST(EmulatorOnKivd, SlowDeviceCallsLeaveTheServiceAnswering) {
  FakeSdk fake;
  std::ofstream(fake.f() / "am-out") << "Starting: Intent\n";
  const std::string adb = read(fake.sdk() / "platform-tools/adb");
  // The delay goes in front of the old script, before it shifts the serial away, so the pattern
  // looks for `am start` anywhere in the arguments. After three seconds the call goes on and
  // answers as usual.
  write_exec(fake.sdk() / "platform-tools/adb", "case \"$*\" in *\" am start \"*) sleep 3 ;; esac\n" +
                                                    adb.substr(adb.find('\n') + 1));
  kf::Served s(fake.env());
  ASSERT_TRUE(s.healthy) << s.k.err();
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i)
    clients.emplace_back([&] {
      auto a = s.call("POST", "/api/emulator/launch", R"({"serial":"emulator-5554","package":"com.example.app"})");
      if (a.status == 200u) ++ok;
    });
  // Lets the launches get as far as adb. It has to stay well below their three seconds, or they
  // would be over before the health request is made.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(s.call("GET", "/api/health").status, 200u);
  // About 2.5 s of the launches' sleep is left when the question is asked. At a time scale of 1,
  // an answer that had to wait for one of them would miss this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1500) * rez::testing::kTimeScale);
  for (auto& c : clients) c.join();
  // The slow calls must also succeed, all sixteen of them: the service may not stay responsive by
  // turning launches away.
  EXPECT_EQ(ok.load(), 16);
}

}  // namespace emulator_on_kivd
