// The emulator's two polled answers against their floors, on a fake SDK
// whose adb and emulator are small shell scripts:
//  - 50 screen captures of one device within 250 ms (one screencap, the
//    rest the kept frame with its tag compared) against one screencap run
//    directly: aim at most 1.2x;
//  - the state report with 200 AVDs against the emulator's -list-avds and
//    adb's devices -l run once each directly: aim at most 1.5x.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "aim.hpp"
#include "local/emulator/emulator.hpp"
#include "local/emulator/report.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
namespace em = rez::emulator;

namespace {

// Writes `body` as a shell script under a `#!/bin/sh` line, making the parent directories first.
// The stream is a temporary, so the file is flushed and closed before its mode is set and before
// anything runs it.
void write_exec(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
}

}  // namespace

int main() {
  // The process id in the name keeps two runs at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("rez-bench-emulator-" + std::to_string(::getpid()));
  const fs::path sdk = dir / "sdk";
  fs::create_directories(dir);
  std::ofstream(dir / "screen.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(200000, 'x');
  // The device list is chosen by the first argument, but the other two answers match anywhere in
  // the arguments, because `-s emulator-5554` comes before the command.
  write_exec(sdk / "platform-tools/adb", "if [ \"$1\" = devices ]; then printf 'List of devices attached\\nemulator-5554 device product:sdk model:sdk transport_id:1\\n'; exit 0; fi\n"
                                         "case \"$*\" in *screencap*) cat '" + (dir / "screen.png").string() + "' ;; "
                                         "*'emu avd name'*) printf 'rez-pixel\\nOK\\n' ;; esac\n");
  std::string avds;
  // The backslash and n reach the script as two characters, and its printf turns them into a line
  // end. The names become printf's format, so they must hold no percent sign or single quote.
  for (int i = 0; i < 200; ++i) avds += "avd" + std::to_string(i) + "\\n";
  write_exec(sdk / "emulator/emulator", "printf '" + avds + "'\n");
  fs::create_directories(dir / "home/.android/avd");
  for (int i = 0; i < 200; ++i) std::ofstream(dir / "home/.android/avd" / ("avd" + std::to_string(i) + ".ini")) << "x\n";

  em::HostEnv env;
  env.home = dir / "home";
  env.android_home = sdk;
  auto cmds = em::system_commands();
  // The state gets the same command runner that the floors below call directly, so both sides
  // start programs the same way.
  auto st = em::new_state(cmds, env);
  rez::bench::Aims aims;

  // Screens: a fresh capture starts each round.
  std::size_t frames = 0;
  const auto screens = [&] {
    // Without this, a frame kept from the round before could answer the first capture, and the
    // round would have no fresh screencap in it.
    st->frames.with([](auto& m) { m.clear(); });
    std::string tag;
    for (int i = 0; i < 50; ++i) {
      // The first call has no tag to offer; later ones pass the tag of the last full frame. An
      // answer that is not a `Frame` leaves the tag as it is but still counts.
      auto shot = em::capture_screen(*st, "emulator-5554", tag.empty() ? std::nullopt : std::optional<std::string>(tag));
      if (!shot) continue;
      if (auto* f = std::get_if<em::Frame>(&*shot)) tag = f->etag;
      ++frames;
    }
  };
  std::size_t floor_bytes = 0;
  const auto one_capture = [&] {
    auto r = cmds->run(em::Command{(sdk / "platform-tools/adb").string(), {"-s", "emulator-5554", "exec-out", "screencap", "-p"}});
    if (r) floor_bytes = r->out.size();
  };
  screens();
  // `frames` is never reset, so this holds only after exactly one round and must stay ahead of the
  // timed turns.
  aims.holds("every capture answers", frames == 50);
  one_capture();
  // 8 signature bytes and 200,000 of filler make 200,008.
  aims.holds("the floor's screencap answers the PNG", floor_bytes == 200008);
  const auto ts = rez::bench::turns(41, one_capture, screens);
  std::printf("50 screen captures within 250 ms: %.2f ms against one screencap run directly %.2f ms (%.2fx median, "
              "%.2fx best) [aim 1.2]\n",
              ts.code_median(), ts.floor_median(), ts.ratio(), ts.best_ratio());
  aims.at_most("50 captures / one screencap", ts.ratio(), 1.2);

  // The report.
  std::size_t listed = 0;
  const auto report = [&] {
    auto v = em::state_report(*st);
    const auto* a = v.as_object().find("avds");
    // A report without the list counts as 0, so the check for 200 fails.
    listed = a ? a->as_array().size() : 0;
  };
  bool floor_ok = true;
  const auto two_runs = [&] {
    auto a = cmds->run(em::Command{(sdk / "emulator/emulator").string(), {"-list-avds"}});
    auto d = cmds->run(em::Command{(sdk / "platform-tools/adb").string(), {"devices", "-l"}});
    // One failed run keeps this false from then on.
    floor_ok = floor_ok && a && d && a->success() && d->success();
  };
  report();
  aims.holds("the report lists the 200 AVDs", listed == 200);
  two_runs();
  aims.holds("the floor's two programs answer", floor_ok);
  const auto tr = rez::bench::turns(41, two_runs, report);
  std::printf("the state report with 200 AVDs: %.2f ms against -list-avds and devices -l run directly %.2f ms (%.2fx "
              "median, %.2fx best) [aim 1.5]\n",
              tr.code_median(), tr.floor_median(), tr.ratio(), tr.best_ratio());
  aims.at_most("state report / its two programs", tr.ratio(), 1.5);
  std::error_code ec;
  // With the error code passed, a failed removal does not throw, and the exit code still comes
  // from the aims.
  fs::remove_all(dir, ec);
  return aims.exit_code();
}
