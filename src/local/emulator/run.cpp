// Booting an AVD in a capped systemd scope, the boot wait and the exit
// watch, the crash headline and GPU fallback, and the stop.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/text/text.hpp"
#include "local/emulator/emulator.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::emulator {

namespace {

// Reads a whole number from the environment. Unset, blank, negative, non-numeric and too large
// values all give nullopt, so the caller keeps its own default. One leading plus is accepted: " +4
// " gives 4.
std::optional<std::uint32_t> env_u32(const char* name) {
  auto v = env::raw(name);
  if (!v) return std::nullopt;
  std::string_view t = text::trim(*v);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // The limit of ten digits keeps std::stoull from throwing on overflow. Ten digits can still
  // exceed 32 bits, as 4294967296 does, which the next check catches.
  if (t.empty() || t.size() > 10 || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  auto n = std::stoull(std::string(t));
  if (n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// The defaults stand in for facts that cannot be read: with no MemAvailable in /proc/meminfo,
// available_mb stays 4096.
struct HostFacts {
  std::uint32_t cpus = 1;
  std::uint64_t available_mb = 4096;
  bool virtual_machine = false;
};

HostFacts host_facts() {
  HostFacts f;
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  f.cpus = n > 0 ? static_cast<std::uint32_t>(n) : 1;
  std::ifstream mem("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  // Each round takes a name and its number, then skips the rest of the line with the unit. The
  // loop ends at the end of the file or at a line that does not have this form. 8388608 kB becomes
  // 8192 MB.
  while (mem >> key >> kb) {
    if (key == "MemAvailable:") f.available_mb = kb / 1024;
    mem.ignore(256, '\n');
  }
  f.virtual_machine = on_virtual_machine();
  return f;
}

// Chooses cores, memory, graphics and boot limit from the host, then lets the caller's values
// replace them. A virtual machine gets fewer cores, fixed memory and a longer boot limit.
LaunchProfile launch_profile(const HostFacts& h, std::optional<std::uint32_t> cores, std::optional<std::uint32_t> memory,
                             const std::optional<std::string>& gpu) {
  LaunchProfile p;
  if (h.virtual_machine) {
    // Half the processors, held to 1 or 2: with one processor the division gives 0 and the clamp
    // makes it 1.
    p.cores = std::clamp<std::uint32_t>(h.cpus / 2, 1, 2);
    p.memory_mb = 2560;
    p.gpu = "guest";
    p.boot_limit = std::chrono::seconds(420);
    p.summary = "this is a virtual machine: " + std::to_string(p.cores) + " cores and " + std::to_string(p.memory_mb) +
                " MB, the phone draws for itself (-gpu guest)";
  } else {
    p.cores = std::clamp<std::uint32_t>(h.cpus / 2, 2, 4);
    // A quarter of the free memory within fixed bounds: 12000 MB free gives 3000, 8000 gives 2560
    // and 32000 gives 4096.
    p.memory_mb = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(h.available_mb / 4, 2560, 4096));
    p.gpu = "swiftshader_indirect";
    p.boot_limit = std::chrono::seconds(240);
    p.summary = std::to_string(p.cores) + " cores and " + std::to_string(p.memory_mb) + " MB, software graphics";
  }
  // The overrides come last, so the ranges above do not bind them. Only a floor remains, 1 core
  // and 1024 MB, and a blank graphics mode is ignored.
  if (gpu && !text::trim(*gpu).empty()) p.gpu = *gpu;
  if (cores) p.cores = std::max<std::uint32_t>(*cores, 1);
  if (memory) p.memory_mb = std::max<std::uint32_t>(*memory, 1024);
  return p;
}

// Tests a port by binding it on loopback and closing the socket at once, so nothing is kept
// reserved. If no socket can be made, the port counts as taken.
bool port_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string read_log_tail(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  auto size = static_cast<std::uint64_t>(in.tellg());
  // Reads at most the last 64 KiB: a log of 100000 bytes is read from byte 34464. The cut can fall
  // inside a UTF-8 character, and so the text goes through lossy_utf8.
  std::uint64_t from = size > 65536 ? size - 65536 : 0;
  in.seekg(static_cast<std::streamoff>(from));
  std::ostringstream s;
  s << in.rdbuf();
  return text::lossy_utf8(s.str());
}

// Returns the earliest line with FATAL or PANIC in capitals, trimmed and cut to 400 characters, or
// nothing. Both crash_report and the boot timeout use it.
std::optional<std::string> first_fatal_line(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("FATAL") == std::string::npos && line.find("PANIC") == std::string::npos) continue;
    return std::string(text::truncate_chars(text::trim(line), 400));
  }
  return std::nullopt;
}

std::string signal_name(int s) {
  switch (s) {
    case 4: return "SIGILL";
    case 6: return "SIGABRT";
    case 7: return "SIGBUS";
    case 9: return "SIGKILL";
    case 11: return "SIGSEGV";
    case 15: return "SIGTERM";
    default: return "a signal";
  }
}

// Changes ASCII letters only, so the bytes of other UTF-8 characters pass through untouched.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// Clears what the state holds about one run. Each slot is emptied only while it still carries this
// pid, so a late call from an old run cannot erase a newer one, and the second call, when both the
// watcher and the stop get here, changes nothing.
void forget_child(EmulatorState& st, std::uint32_t pid) {
  st.child.with([&](auto& c) {
    if (c && static_cast<std::uint32_t>(c->pid()) == pid) c.reset();
  });
  auto taken = st.running.with([&](auto& r) -> std::optional<RunningEmulator> {
    if (!r || r->pid != pid) return std::nullopt;
    // Moving from an optional leaves it engaged, so the reset below is what empties the record.
    auto out = std::move(r);
    r.reset();
    return out;
  });
  st.processes.with([&](ProcessSet& set) {
    if (set.pid == pid) set = ProcessSet{};
  });
  if (taken) forget_device(st, taken->serial);
}

// Stores the report of an exit that nobody asked for. It needs the running record for the log
// path, the graphics mode and the start time, so it has to run before forget_child. A pid in
// expected_exit belongs to a deliberate stop and is skipped.
void record_exit(EmulatorState& st, std::uint32_t pid, std::optional<int> code, std::optional<int> signal) {
  if (st.expected_exit.get() == pid) return;
  auto run = st.running.get();
  if (!run || run->pid != pid) return;
  auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(clock::now_unix_ms(), 0));
  // Both times are unsigned, so a clock set back during the run would wrap to a huge duration; it
  // counts as 0 seconds instead.
  std::uint64_t secs = now > run->started_at ? (now - run->started_at) / 1000 : 0;
  auto report = crash_report(read_log_tail(run->log), code, signal, secs);
  bool by_signal = report.signal.has_value();
  // Uses the signal from the report, not the raw argument, so an exit code such as 139 also counts
  // as a crash by signal 11. The mode stored here is read by start_emulator when REZ_EMULATOR_GPU
  // is not set.
  if (auto next = gpu_fallback(run->gpu, by_signal, report.signal.value_or(0), secs)) {
    st.gpu_fallback.set(*next);
    report.headline += " The emulator crashed with -gpu " + run->gpu + "; the next start uses -gpu " + *next + ".";
  }
  st.last_exit.set(LastExit{run->avd, now, report.headline, report.fatal, report.code, report.signal, report.tail, run->log});
}

// Polls the child twice a second on its own thread until it ends or the slot holds another
// process.
void watch_exit(EmulatorState& st, std::uint32_t pid) {
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Two layers of optional: the outer one is empty when the child is no longer this run's, which
    // ends the thread; the inner one is empty while the process still runs, which means another
    // round.
    auto ended = st.child.with([&](auto& c) -> std::optional<std::optional<CommandOutput>> {
      if (!c || static_cast<std::uint32_t>(c->pid()) != pid) return std::nullopt;  // not ours any more
      return std::optional<std::optional<CommandOutput>>(c->try_wait());
    });
    if (!ended) return;
    if (!*ended) continue;
    const CommandOutput& o = **ended;
    std::optional<int> code = o.exited ? std::optional<int>(o.code) : std::nullopt;
    // At most one of code and signal is set. If the process did not exit and the signal is 0, both
    // stay empty and crash_report says that there was no exit status.
    std::optional<int> sig = !o.exited && o.signal ? std::optional<int>(o.signal) : std::nullopt;
    record_exit(st, pid, code, sig);
    forget_child(st, pid);
    return;
  }
}

// Asks the phone every two seconds whether it has booted, and gives up at the deadline. The thread
// also ends as soon as the running record belongs to another pid or is gone.
void wait_for_boot(EmulatorState& st, std::string serial, std::chrono::seconds limit, std::uint32_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto ours = [&] {
    auto r = st.running.get();
    return r && r->pid == pid;
  };
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (!ours()) return;
    auto r = adb_capture(st, serial, {"shell", "getprop", "sys.boot_completed"});
    if (r && r->success() && text::trim(r->out) == "1") {
      st.running.with([&](auto& rec) {
        // The adb call takes time and the run may have been replaced meanwhile, so the pid is
        // compared again in the same access that writes the record.
        if (rec && rec->pid == pid) {
          rec->booted_at = static_cast<std::uint64_t>(clock::now_unix_ms());
          rec->state = "booted";
        }
      });
      return;
    }
  }
  // A timeout only marks the record; the emulator is left running. A fatal line from the log is
  // preferred to the plain sentence about the limit, as it names a cause.
  st.running.with([&](auto& rec) {
    if (!rec || rec->pid != pid) return;
    rec->state = "timeout";
    if (auto fatal = first_fatal_line(read_log_tail(rec->log)))
      rec->error = "The phone did not finish booting: " + *fatal;
    else
      rec->error = "The phone did not finish booting in " + std::to_string(limit.count()) +
                   " s. Open the log, or stop it and start again.";
  });
}

// Finds out whether a systemd user scope can be created by running the command true in one. The
// answer, yes or no, is kept for 300 seconds, so a start in that time skips the probe, and a
// session that appears later is noticed after it. The process id in the unit name keeps two
// servers from colliding.
bool session_usable(EmulatorState& st) {
  auto cached = st.session_probe.get();
  if (cached && std::chrono::steady_clock::now() - cached->second < std::chrono::seconds(300)) return cached->first;
  Command probe{"systemd-run",
                {"--user", "--scope", "--quiet", "--collect", "--unit=rez-probe-" + std::to_string(::getpid()), "true"},
                {},
                std::chrono::seconds(10)};
  auto r = st.commands->run(probe);
  bool ok = r && r->success();
  st.session_probe.set(std::make_pair(ok, std::chrono::steady_clock::now()));
  return ok;
}

}  // namespace

std::vector<std::string> emulator_args(std::string_view avd, std::uint16_t port, const LaunchProfile& p) {
  std::vector<std::string> a{"-avd", std::string(avd), "-port", std::to_string(port), "-no-window", "-no-boot-anim",
                             "-no-audio", "-gpu", p.gpu, "-cores", std::to_string(p.cores), "-memory",
                             std::to_string(p.memory_mb)};
  if (!p.snapshot_room) a.emplace_back("-no-snapshot-save");
  return a;
}

// Builds a unit name in which any character other than an ASCII letter, digit or underscore
// becomes a dash. It goes by decoded character, not byte, so é gives one dash. "Pixel 7" on port
// 5554 becomes rez-emulator-Pixel-7-5554.
std::string scope_unit_name(std::string_view avd, std::uint16_t port) {
  std::string name;
  while (!avd.empty()) {
    auto d = text::decode_step(avd);
    avd.remove_prefix(d.len);
    char32_t c = d.cp;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    name += keep ? static_cast<char>(c) : '-';
  }
  return "rez-emulator-" + name + "-" + std::to_string(port);
}

std::vector<std::string> scope_args(std::string_view unit, const LaunchProfile& p) {
  // The cap leaves 2048 MB above the phone's memory for the emulator itself, and counts the phone
  // as at least 2560. With 2560 MB the maximum is 4608 and the high mark 4148; with 4096 MB they
  // are 6144 and 5530.
  std::uint64_t max = std::max<std::uint64_t>(p.memory_mb, 2560) + 2048;
  std::uint64_t high = max - max / 10;
  // At MemoryHigh the kernel slows the scope and reclaims memory, at MemoryMax it kills. CPUQuota
  // allows one core more than the phone has, so 2 cores give 300%. The closing -- ends the options
  // of systemd-run; the caller appends the emulator's command after it.
  return {"--user",
          "--scope",
          "--quiet",
          "--collect",
          "--unit=" + std::string(unit),
          "-p",
          "MemoryHigh=" + std::to_string(high) + "M",
          "-p",
          "MemoryMax=" + std::to_string(max) + "M",
          "-p",
          "MemorySwapMax=512M",
          "-p",
          "CPUQuota=" + std::to_string((static_cast<std::uint64_t>(p.cores) + 1) * 100) + "%",
          "-p",
          "OOMPolicy=continue",
          "--"};
}

// Suggests guest graphics after a crash within the first 179 seconds. Signals 9 and 15 are left
// out, as they come from outside rather than from a fault in the drawing. A run already on guest
// has nothing left to fall back to.
std::optional<std::string> gpu_fallback(std::string_view gpu, bool by_signal, int signal, std::uint64_t seconds) {
  if (!by_signal || seconds > 179 || gpu == "guest") return std::nullopt;
  if (signal != 4 && signal != 6 && signal != 7 && signal != 11) return std::nullopt;
  return std::string("guest");
}

// Turns an exit into a headline, taking the most telling evidence first: a fatal line in the log,
// then the signal, then the exit code. Signal, code and the last lines of the log are filled in
// whichever headline is chosen.
CrashReport crash_report(std::string_view log_tail, std::optional<int> code, std::optional<int> signal,
                         std::uint64_t seconds) {
  CrashReport r;
  r.code = code;
  // A wrapping process can report death by signal as 128 plus its number, so code 139 is read as
  // signal 11. The range 129 to 159 covers signals 1 to 31.
  if (signal) r.signal = *signal;
  else if (code && *code >= 129 && *code <= 159) r.signal = *code - 128;
  r.fatal = first_fatal_line(log_tail);
  {
    std::vector<std::string> lines;
    std::istringstream in{std::string(log_tail)};
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    // Keeps the last 12 lines, or all of them when the log is shorter.
    std::size_t from = lines.size() > 12 ? lines.size() - 12 : 0;
    r.tail.assign(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
  }
  const std::string s = std::to_string(seconds);
  if (r.fatal) {
    // Matching is done on a lower-case copy, while the headline quotes the line as it was written.
    // When no known cause matches, why stays empty and the line stands alone.
    const std::string f = lower(*r.fatal);
    std::string why;
    if (f.find("not enough space") != std::string::npos || f.find("no space left") != std::string::npos ||
        (f.find("insufficient") != std::string::npos && f.find("space") != std::string::npos))
      why = " The phone's disk does not fit where it is: free some space there, or make the phone again where there "
            "is room (`avdmanager delete avd -n rez-pixel`, then Install in Settings → Mobile: REZ puts a new phone on "
            "the disk with the most room).";
    else if (f.find("/dev/kvm") != std::string::npos ||
             (f.find("kvm") != std::string::npos &&
              (f.find("permission") != std::string::npos || f.find("not found") != std::string::npos ||
               f.find("failed") != std::string::npos)))
      why = " Hardware acceleration is not available to this account: see the KVM check in this tab.";
    else if (f.find("missing emulator engine") != std::string::npos ||
             f.find("unknown cpu architecture") != std::string::npos)
      why = " The emulator and the phone image do not match: run the install again.";
    r.headline = "The phone stopped: " + *r.fatal + why;
    return r;
  }
  if (r.signal) {
    int g = *r.signal;
    if (g == 4 || g == 6 || g == 7 || g == 11)
      r.headline = "The emulator itself crashed (" + signal_name(g) + ") after " + s +
                   " s. In a virtual machine that is most often its graphics or the nested virtualisation: REZ starts "
                   "the phone drawing in the guest the next time (-gpu guest). systemd keeps the crash (coredumpctl "
                   "list); if it repeats, use a real machine or a phone on USB.";
    else if (g == 9)
      r.headline = "The phone was killed (SIGKILL) after " + s +
                   " s: it ran out of memory, either its own limit or the machine's. Close something, or start it "
                   "with less memory (REZ_EMULATOR_MEMORY=1536).";
    else
      r.headline = "The phone was ended by " + signal_name(g) + " after " + s + " s.";
  } else if (code && *code != 0) {
    r.headline = "The phone exited with code " + std::to_string(*code) + " after " + s + " s. Open the log.";
  } else if (code) {
    // A clean exit after 20 seconds or more reads as a shutdown; an earlier one means that the
    // phone never really ran, so the log is pointed to.
    r.headline = seconds > 19 ? "The phone was shut down." : "The phone exited at once without an error. Open the log.";
  } else {
    r.headline = "The phone stopped and left no exit status. Open the log.";
  }
  return r;
}

// Starts an emulator, or returns the one already running. Each precondition that fails returns a
// sentence for the user before anything is spawned: SDK, KVM, AVD, disk space and a free port, in
// that order.
StartOutcome start_emulator(EmulatorState& st, const std::optional<std::string>& requested) {
  auto [env, sdk] = discover(st);
  if (!sdk.found || !sdk.emulator) return {std::nullopt, std::string(kNoSdk)};
  auto kvm = kvm_status(st.kvm_device);
  if (!kvm.ok) return {std::nullopt, kvm.message};
  // Held until the function returns, so the check for a running emulator and the storing of the
  // new one count as one step. A second start that arrives meanwhile waits and then receives the
  // first one's record.
  std::lock_guard<std::mutex> hold(st.start_lock);
  if (auto run = st.running.get()) return {run, ""};
  auto avds = list_avds(st, sdk);
  if (!avds) return {std::nullopt, avds.error().message};
  std::string avd;
  // A blank name counts as none, which leads to the default choice: rez-pixel if it exists,
  // otherwise the first in the list.
  const std::string want = requested ? std::string(text::trim(*requested)) : std::string();
  if (!want.empty()) {
    if (std::find(avds->begin(), avds->end(), want) == avds->end()) {
      std::string all;
      for (std::size_t i = 0; i < avds->size(); ++i) all += (i ? ", " : "") + (*avds)[i];
      return {std::nullopt, "no AVD named '" + want + "' — available: " + all};
    }
    avd = want;
  } else if (avds->empty()) {
    return {std::nullopt, "no AVD exists yet — run the install under Settings → Mobile"};
  } else {
    avd = std::find(avds->begin(), avds->end(), "rez-pixel") != avds->end() ? "rez-pixel" : avds->front();
  }
  auto space = space_report(env, avd);
  if (!space.ok) return {std::nullopt, space.message};

  // The environment wins over the mode remembered from a crash; with neither, launch_profile keeps
  // its own choice.
  auto gpu = env::raw("REZ_EMULATOR_GPU");
  if (!gpu) gpu = st.gpu_fallback.get();
  auto profile = launch_profile(host_facts(), env_u32("REZ_EMULATOR_CORES"), env_u32("REZ_EMULATOR_MEMORY"), gpu);

  std::optional<std::uint16_t> port;
  // An emulator takes two ports, an even one for its console and the next for adb, so both must be
  // free. If 5555 is taken, the search moves on to 5556 and 5557. The serial below follows adb's
  // naming by console port, as in emulator-5556.
  for (std::uint32_t p = 5554; p <= 5680 && !port; p += 2)
    if (port_free(static_cast<std::uint16_t>(p)) && port_free(static_cast<std::uint16_t>(p + 1)))
      port = static_cast<std::uint16_t>(p);
  if (!port) return {std::nullopt, "no free emulator console port between 5554 and 5680"};
  const std::string serial = "emulator-" + std::to_string(*port);
  auto args = emulator_args(avd, *port, profile);

  const bool scope_off = env::raw("REZ_EMULATOR_SCOPE") == std::optional<std::string>("off");
  // With the scope switched off, the probe is not run at all.
  const bool capped = !scope_off && session_usable(st);
  std::optional<std::string> unit;
  Command cmd;
  if (capped) {
    unit = scope_unit_name(avd, *port);
    cmd.program = "systemd-run";
    // Order matters: the scope's options end in --, then come the emulator's path and its own
    // arguments.
    cmd.args = scope_args(*unit, profile);
    cmd.args.push_back(sdk.emulator->string());
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  } else {
    cmd.program = sdk.emulator->string();
    cmd.args = args;
  }
  cmd.env = android_env(sdk);
  cmd.env.emplace_back("ANDROID_AVD_HOME", avd_home_of(env, avd).string());
  const fs::path log = managed_root(env) / "emulator.log";

  // Cleared before the spawn, so that the report of an earlier run does not linger beside a new
  // one, even when the spawn fails.
  st.last_exit.set(std::nullopt);
  auto child = st.commands->spawn(cmd, log);
  if (!child) return {std::nullopt, child.error().message};

  RunningEmulator rec;
  rec.serial = serial;
  rec.avd = avd;
  rec.pid = static_cast<std::uint32_t>((*child)->pid());
  rec.started_at = static_cast<std::uint64_t>(clock::now_unix_ms());
  rec.log = log.string();
  rec.scope = unit;
  rec.profile = profile.summary + (capped ? "; capped in its own systemd scope" : "; NOT capped (no systemd user session)");
  rec.gpu = profile.gpu;
  rec.snapshot = profile.snapshot_room;
  // Child and record must both be in place before the threads start: watch_exit ends when the slot
  // does not hold its pid, and wait_for_boot ends when the record does not.
  st.child.set(std::shared_ptr<ChildHandle>(std::move(*child)));
  st.running.set(rec);

  const std::uint32_t pid = rec.pid;
  // Each thread holds a shared pointer to the state, which keeps it alive while they sleep. This
  // requires that the state itself is owned by a shared_ptr.
  runtime_threads::start_thread("emulator-exit", [keep = st.shared_from_this(), pid] { watch_exit(*keep, pid); });
  runtime_threads::start_thread("emulator-boot", [keep = st.shared_from_this(), serial, limit = profile.boot_limit, pid] {
    wait_for_boot(*keep, serial, limit, pid);
  });
  process_set_pass(st, pid);
  pass_schedule(st.shared_from_this(), pid);
  return {rec, ""};
}

// Ends the running emulator at once, without the polite steps or the waiting of stop_emulator. The
// expected exit is noted before the kill, so the watcher does not record it as a crash.
void stop_all() {
  auto& st = state();
  auto run = st.running.get();
  if (run) st.expected_exit.set(run->pid);
  st.child.with([](auto& c) {
    if (c) c->kill();
  });
  // What the emulator started outside its process group goes with it.
  if (run) kill_process_set(st, run->pid);
}

// Polls every 200 ms until the process has ended, and returns false at the limit. A slot that is
// empty or holds another pid counts as ended, since the watcher may have cleared it first. The
// check comes before the deadline, so it is made at least once.
bool wait_for_exit(EmulatorState& st, std::chrono::milliseconds limit, std::uint32_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    bool gone = st.child.with([&](auto& c) {
      if (!c || static_cast<std::uint32_t>(c->pid()) != pid) return true;
      auto r = c->try_wait();
      return r.has_value();
    });
    if (gone) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Stops a device in growing steps: the emulator's own kill command, then terminate, then a hard
// kill. With no serial given, it takes the running emulator.
StopOutcome stop_emulator(EmulatorState& st, const std::optional<std::string>& serial_in) {
  auto run = st.running.get();
  std::string serial = serial_in ? std::string(text::trim(*serial_in)) : std::string();
  if (serial.empty() && run) serial = run->serial;
  if (serial.empty()) return {false, "", "nothing is running"};
  // A device that this state did not start has no child to wait for or signal, so it only gets the
  // kill command and is forgotten.
  const bool own = run && run->serial == serial;
  // Set before the kill command goes out, because the watcher may notice the exit while adb is
  // still at work.
  if (own) st.expected_exit.set(run->pid);
  (void)adb_capture(st, serial, {"emu", "kill"});
  if (!own) {
    forget_device(st, serial);
    return {true, serial, ""};
  }
  const std::uint32_t pid = run->pid;
  auto signal_child = [&](bool hard) {
    st.child.with([&](auto& c) {
      if (!c || static_cast<std::uint32_t>(c->pid()) != pid) return;
      if (hard) c->kill();
      else c->terminate();
    });
  };
  // A run that saves a snapshot gets 40 seconds to write it, others 8. Terminate then has 5
  // seconds and the hard kill 3.
  if (!wait_for_exit(st, std::chrono::seconds(run->snapshot ? 40 : 8), pid)) {
    signal_child(false);
    if (!wait_for_exit(st, std::chrono::seconds(5), pid)) {
      signal_child(true);
      (void)wait_for_exit(st, std::chrono::seconds(3), pid);
    }
    // What it started outside its process group goes with it.
    kill_process_set(st, pid);
    // Reached only when the first wait ran out. Stopping the scope ends whatever is still inside
    // it; its result is ignored, as the scope may be gone already.
    if (run->scope) {
      Command stop{"systemctl", {"--user", "stop", *run->scope + ".scope"}, {}, std::chrono::seconds(20)};
      (void)st.commands->run(stop);
    }
  }
  // The run is forgotten before expected_exit is cleared. The other way round, the watcher could
  // find the record still there with no expected exit and report this stop as a crash.
  forget_child(st, pid);
  st.expected_exit.set(std::nullopt);
  return {true, serial, ""};
}

}  // namespace rez::emulator
