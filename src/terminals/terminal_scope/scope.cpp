/*
 * Decides whether a terminal or check runs in a systemd user scope with memory limits, and builds
 * the systemd-run command for it. Settings are resolved from the environment, the machine's
 * document and built-in values, then combined with the latest probe answer, kept in one record
 * behind a mutex. An answer 60 s old is still used while a background thread renews it, so callers
 * wait for systemd-run just when no answer exists. A scope failure seen in a terminal replaces the
 * answer and asks for a new probe. Other functions read the journal and /proc and write the memory
 * report.
 */
#include "terminals/terminal_scope/scope.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/env/env.hpp"
#include "base/text/text.hpp"
#include "proc/launch/launch.hpp"
#include "proc/launch/spawn.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime_threads/threads.hpp"
#include "terminals/child_env/env_rules.hpp"

namespace rez::terminal_scope {

namespace {

using steady = std::chrono::steady_clock;

constexpr std::string_view kComponent = "terminal-scope";
constexpr std::uint64_t kSmallest = 268435456;  // 256 MiB

// scope_failure_line looks for these in a terminal's output to tell a failure of systemd-run
// itself from a program that simply ended early.
constexpr std::array<std::string_view, 5> kScopeFailures = {
    "Failed to connect to bus", "Failed to start transient scope", "Failed to create bus connection",
    "Failed to set up the connection", "Failed to allocate scope"};

// The latest probe answer. `result` and `at` mean something only once `probed` is true, and they
// are read and written under `mu`. `at` is when the probe began, or an earlier moment when the
// answer should count as stale.
struct Record {
  std::mutex mu;
  bool probed = false;
  Availability result;
  steady::time_point at{};
};

Record& record() {
  static Record* r = new Record;  // the probe thread may outlive static destruction
  return *r;
}

// True while a refresh started by start_probe runs, which keeps it to one at a time. The first
// probe and a direct probe() do not look at it.
std::atomic<bool>& probe_running() {
  static std::atomic<bool> running{false};
  return running;
}

// Stores the answer; whether one was stored before.
bool store(const Availability& a, steady::time_point at) {
  auto& r = record();
  std::lock_guard lk(r.mu);
  const bool had = r.probed;
  r.probed = true;
  r.result = a;
  r.at = at;
  return had;
}

Availability failed(std::string reason) { return Availability{false, {}, std::move(reason)}; }

bool blank(std::string_view t) { return text::trim(t).empty(); }

std::string limit_text(const MemoryLimit& l) {
  if (l.off()) return "off";
  const std::uint64_t b = *l.bytes;
  // Whole GiB print as G and the rest as MiB rounded down: 6442450944 gives 6G, and 1610612736
  // (1.5G) gives 1536M.
  if ((b & ((1ull << 30) - 1)) == 0) return std::to_string(b >> 30) + "G";
  return std::to_string(b >> 20) + "M";
}

}  // namespace

// ------------------------------------------------------------------ limits

Result<MemoryLimit, std::string> parse_limit(std::string_view given) {
  const std::string t(text::trim(given));
  const std::string lower = text::ascii_lower(t);
  // The whole text has to be one of these words. "0M" is not, so it goes on as a size and is
  // refused as below 256M.
  for (std::string_view w : {"0", "off", "none", "infinity", "unlimited"})
    if (lower == w) return MemoryLimit{};
  const auto not_size = [&] { return std::unexpected("'" + t + "' is not a size: use a number with M or G (6G, 512M) or off"); };
  // Counts the leading digits and dots. A sign is not among them, so "-1G" leaves n at 0 and is
  // refused.
  std::size_t n = 0;
  while (n < lower.size() && ((lower[n] >= '0' && lower[n] <= '9') || lower[n] == '.')) ++n;
  double number = 0;
  const auto [end, ec] = std::from_chars(lower.data(), lower.data() + n, number, std::chars_format::fixed);
  // The number has to use up the whole run: "1.2.3G" stops after 1.2 and is refused.
  if (n == 0 || ec != std::errc() || end != lower.data() + n || !std::isfinite(number) || number < 0) return not_size();
  // A trailing b is dropped, so "6GB" reads like "6G", and a number followed by just "b" counts
  // bytes like one without a unit.
  std::string unit(text::trim(std::string_view(lower).substr(n)));
  while (!unit.empty() && unit.back() == 'b') unit.pop_back();
  double scale = 0;
  if (unit.empty()) scale = 1;
  else if (unit == "k") scale = 1024.0;
  else if (unit == "m") scale = 1024.0 * 1024;
  else if (unit == "g") scale = 1024.0 * 1024 * 1024;
  else if (unit == "t") scale = 1024.0 * 1024 * 1024 * 1024;
  else return not_size();
  const double size = number * scale;
  // Converting a double past the 64-bit range is undefined in C++, so such sizes become the
  // largest value. An ordinary one such as 1.5G gives 1610612736.
  const std::uint64_t bytes = size >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                              : static_cast<std::uint64_t>(size);
  // Also catches a forgotten unit: "6" means 6 bytes and is refused.
  if (bytes < kSmallest) return std::unexpected("'" + t + "' is below the smallest limit, 256M; use off for no limit");
  return MemoryLimit{bytes};
}

// An exact byte count, such as MemoryMax=8589934592 for 8G. A limit that is off gives none, so the
// caller leaves the property out.
std::optional<std::string> property_arg(const MemoryLimit& limit, std::string_view property) {
  if (limit.off()) return std::nullopt;
  return std::string(property) + "=" + std::to_string(*limit.bytes);
}

std::string_view source_name(SettingSource s) {
  switch (s) {
    case SettingSource::Machine: return "machine";
    case SettingSource::Env: return "env";
    case SettingSource::Default: break;
  }
  return "default";
}

std::string source_label(SettingSource s, std::string_view key, std::string_view variable) {
  switch (s) {
    case SettingSource::Machine: return "this machine's settings (terminal.memory." + std::string(key) + ")";
    case SettingSource::Env: return "the environment (" + std::string(variable) + ")";
    case SettingSource::Default: break;
  }
  return "built in";
}

// Blank or unknown text is Invalid, which callers take as no answer: they keep the mode they had.
ScopeMode scope_mode(std::string_view given) {
  const std::string t = text::ascii_lower(text::trim(given));
  for (std::string_view w : {"0", "no", "off", "false"})
    if (t == w) return ScopeMode::Off;
  for (std::string_view w : {"1", "on", "yes", "auto", "true"})
    if (t == w) return ScopeMode::Auto;
  return ScopeMode::Invalid;
}

// The first source with a valid size wins: environment, then machine, then built in. A bad value
// adds a note and falls through, so REZ_TERMINAL_MEMORY_MAX=100 is noted as too small and the
// machine's value, or else 8G, applies.
LimitSetting resolve_limit(std::string_view key, const char* variable, std::string_view builtin,
                           const json::Value* machine_memory, std::vector<std::string>& notes) {
  if (auto v = env::text(variable); v && !blank(*v)) {
    if (auto parsed = parse_limit(*v)) return LimitSetting{*parsed, SettingSource::Env, std::string(variable)};
    else notes.push_back(std::string(variable) + ": " + parsed.error() + "; ignored");
  }
  // A member that is not text, or is blank, counts as not set and leaves no note.
  if (machine_memory && machine_memory->is_object())
    if (const auto* m = machine_memory->find(key); m && m->is_string() && !blank(m->as_string())) {
      if (auto parsed = parse_limit(m->as_string())) return LimitSetting{*parsed, SettingSource::Machine, std::nullopt};
      else notes.push_back("terminal.memory." + std::string(key) + ": " + parsed.error() + "; ignored");
    }
  return LimitSetting{parse_limit(builtin).value_or(MemoryLimit{}), SettingSource::Default, std::nullopt};
}

ScopeSettings terminal_settings() {
  ScopeSettings s;
  const auto memory = machine_terminal_setting("memory");
  // Points into `memory`, which has to stay alive until the last use of `m` below.
  const json::Value* m = memory ? &*memory : nullptr;
  s.high = resolve_limit("high", "REZ_TERMINAL_MEMORY_HIGH", "6G", m, s.notes);
  s.max = resolve_limit("max", "REZ_TERMINAL_MEMORY_MAX", "8G", m, s.notes);
  s.swap = resolve_limit("swap", "REZ_TERMINAL_MEMORY_SWAP", "2G", m, s.notes);
  // Here the machine's word is applied first and the environment may then replace it, so the
  // environment wins as it does for the limits. An unknown word on the machine is passed over
  // without a note.
  if (m && m->is_object())
    if (const auto* sc = m->find("scope"); sc && sc->is_string()) {
      const auto mode = scope_mode(sc->as_string());
      if (mode != ScopeMode::Invalid) {
        s.scope_on = mode == ScopeMode::Auto;
        s.scope_source = SettingSource::Machine;
      }
    }
  if (auto v = env::text("REZ_TERMINAL_SCOPE"); v && !blank(*v)) {
    const auto mode = scope_mode(*v);
    // An unknown word leaves the machine's choice and its source as they were.
    if (mode == ScopeMode::Invalid) {
      s.notes.push_back("REZ_TERMINAL_SCOPE: '" + *v + "' is not auto or off; ignored");
    } else {
      s.scope_on = mode == ScopeMode::Auto;
      s.scope_source = SettingSource::Env;
    }
  }
  return s;
}

// ------------------------------------------------------------ availability

namespace {
// The environment a probe runs with, read by the thread that asks for the
// probe: a probe thread never reads the process's environment, which
// another thread may be changing at that moment.
struct ProbeEnv {
  std::string path;
  std::vector<std::string> entries;
};
ProbeEnv probe_env() {
  ProbeEnv e;
  e.path = env::text("PATH").value_or("");
  e.entries = launch::child_environment(launch::Command("true", {}));
  return e;
}
Availability probe_with(const ProbeEnv& env);
}  // namespace

Availability probe() { return probe_with(probe_env()); }

namespace {
Availability probe_found(const std::string& program, const ProbeEnv& env);

Availability probe_with(const ProbeEnv& env) {
  // Taken before the run, so the age of the answer counts from the start of the probe, not from
  // its end.
  const auto now = steady::now();
  const auto program = launch::resolve_program("systemd-run", env.path);
  const auto a = program ? probe_found(*program, env) : failed("systemd-run was not found on the PATH");
  // The first answer says once why terminals and checks run without scopes.
  if (!store(a, now) && !a.available)
    logs::info_with_details(kComponent, "terminals and checks start in the app's own group, without a memory scope: " + a.reason);
  return a;
}

// Whether `program` makes a scope of the user manager that runs `true`.
Availability probe_found(const std::string& program, const ProbeEnv& env) {
  // Uses the same leading options as wrap_command, so the probe takes the path a real terminal
  // takes. With --scope, systemd-run runs the command itself, so success means that a scope was
  // made and `true` ran in it.
  launch::Command cmd(program, {"--user", "--scope", "--quiet", "--collect", "--", "true"});
  // With no input, nothing in the probe can wait for an answer at a terminal.
  cmd.in = launch::Stdio::Null;
  // Cleared and then filled from the entries read earlier, so the child sees that snapshot and not
  // the environment of the moment.
  cmd.clear_env = true;
  for (const auto& entry : env.entries)
    if (const auto eq = entry.find('='); eq != std::string::npos) cmd.set_env(entry.substr(0, eq), entry.substr(eq + 1));
  launch::RunLimits limits;
  // Also bounds the wait of a caller of availability() that finds no stored answer.
  limits.timeout = std::chrono::seconds(5);
  limits.drain = std::chrono::milliseconds(500);
  limits.max_output = 64 * 1024;
  Availability a;
  auto ran = launch::run(std::move(cmd), limits);
  if (!ran) {
    a = failed("systemd-run could not be started: " + ran.error());
  } else if (ran->timed_out) {
    a = failed("systemd-run --user --scope did not answer within 5 s");
  } else if (ran->status.success()) {
    a = Availability{true, program, {}};
  } else {
    // The reason is the first line with text on stderr, else on stdout, else a sentence made from
    // the exit status.
    auto line = text::first_nonempty_line(ran->err);
    if (line.empty()) line = text::first_nonempty_line(ran->out);
    if (line.empty())
      line = ran->status.exited ? "it exited with code " + std::to_string(ran->status.code)
                                : "it was ended by " + std::to_string(ran->status.signal);
    a = failed("systemd-run --user --scope could not make a scope: " + line);
  }
  return a;
}
}  // namespace

void start_probe() {
  // exchange returns the old value: true means a refresh is under way, and this call leaves it to
  // that one.
  if (probe_running().exchange(true)) return;
  try {
    // The capture runs probe_env() on the calling thread, before the new thread exists.
    runtime_threads::start_thread("terminal-scope", [env = probe_env()] {
      Availability before;
      bool had = false;
      {
        auto& r = record();
        std::lock_guard lk(r.mu);
        had = r.probed;
        // Copied before the probe, which overwrites the record. The warning below is for a change
        // from available to not available; after note_scope_failure the stored answer is already a
        // failure, so it is not given twice.
        before = r.result;
      }
      // Exceptions are caught inside the thread so that the flag below is cleared after a throw
      // too; left set, it would block later refreshes.
      try {
        const auto now = probe_with(env);
        if (had && before.available && !now.available)
          logs::warn(kComponent, "terminals start in the app's own group from now on: " + now.reason);
      } catch (const std::exception& e) {
        logs::warn(kComponent, std::string("the scope probe failed: ") + e.what());
      }
      probe_running().store(false, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    // No thread was started to clear the flag, so it is cleared here.
    probe_running().store(false, std::memory_order_release);
  }
}

// Fills the record in the background, so that the first terminal need not wait for systemd-run.
// Unlike start_probe it does nothing when an answer is already stored.
void start_first_probe() {
  try {
    runtime_threads::start_thread("terminal-scope", [env = probe_env()] {
      try {
        bool probed = false;
        {
          auto& r = record();
          std::lock_guard lk(r.mu);
          // Only copied under the lock: the probe stores its answer under the same mutex, so
          // probing with it held would deadlock.
          probed = r.probed;
        }
        if (!probed) (void)probe_with(env);
      } catch (const std::exception& e) {
        logs::warn(kComponent, std::string("the scope probe failed: ") + e.what());
      }
    });
  } catch (const std::system_error& e) {
    logs::warn(kComponent, std::string("the scope probe could not start: ") + e.what());
  }
}

// Gives the stored answer, probing on the spot when there is none.
Availability availability() {
  Availability copy;
  steady::time_point at;
  {
    auto& r = record();
    std::unique_lock lk(r.mu);
    if (!r.probed) {
      // Released first because probe() ends in store(), which takes the same mutex.
      lk.unlock();
      return probe();
    }
    copy = r.result;
    at = r.at;
  }
  // The caller gets the old answer at once, even at 75 s of age; a later call sees the new one
  // when the refresh is done.
  if (steady::now() - at >= std::chrono::seconds(60)) start_probe();
  return copy;
}

void note_scope_failure(const std::string& message) {
  // Stored as if it were 60 s old, so the next availability() asks for a refresh even if the
  // start_probe() below could not begin one. Until a probe stores a success, terminals start
  // without a scope.
  store(failed("a terminal could not be started in a scope: " + message), steady::now() - std::chrono::seconds(60));
  logs::warn(kComponent, "a terminal could not be started in a scope (" + message +
                             "); terminals start in the app's own group until a probe succeeds");
  start_probe();
}

void scope_ended_early(int code) {
  // The stored answer stays as it is, since an early end alone does not show that scopes fail.
  logs::info_with_details(kComponent, "a terminal in a scope ended with " + std::to_string(code) +
                                          " within seconds of starting; probing again");
  start_probe();
}

std::optional<std::string> scope_failure_line(std::string_view output) {
  bool hit = false;
  for (auto t : kScopeFailures)
    if (output.find(t) != std::string_view::npos) {
      hit = true;
      break;
    }
  if (!hit) return std::nullopt;
  // The first line with text is reported, which need not be the line that held the matching
  // phrase.
  auto line = text::first_nonempty_line(output);
  return line.empty() ? std::string("systemd-run failed") : line;
}

// --------------------------------------------------------------- commands

std::string systemd_word(std::string_view word) { return text::replace_all(word, "$", "$$"); }

// Works from its arguments alone. With the built-in limits the properties are
// MemoryHigh=6442450944, MemoryMax=8589934592 and MemorySwapMax=2147483648.
ScopedCommand wrap_command(const std::string& program, const std::vector<std::string>& args,
                           const ScopeSettings& s, const Availability& avail, const std::string& description) {
  // Without a scope the program and its arguments go back unchanged, and no limit is applied here.
  if (!avail.available || !s.scope_on) return ScopedCommand{program, args, false};
  ScopedCommand c;
  c.program = avail.program;
  c.scoped = true;
  c.args = {"--user", "--scope", "--quiet", "--collect", "--description=" + description};
  const std::pair<const LimitSetting*, std::string_view> props[] = {
      {&s.high, "MemoryHigh"}, {&s.max, "MemoryMax"}, {&s.swap, "MemorySwapMax"}};
  for (const auto& [limit, name] : props)
    if (auto p = property_arg(limit->value, name)) {
      c.args.push_back("-p");
      c.args.push_back(*p);
    }
  c.args.push_back("-p");
  // When the kernel kills one process for memory, systemd leaves the others in the scope running
  // instead of stopping it as a whole.
  c.args.push_back("OOMPolicy=continue");
  if (s.avoid_oomd) {
    c.args.push_back("-p");
    c.args.push_back("ManagedOOMPreference=avoid");
  }
  // Ends systemd-run's own options, so an argument of the program that starts with a dash is not
  // taken for one of them.
  c.args.push_back("--");
  c.args.push_back(systemd_word(program));
  c.args.insert(c.args.end(), args.begin(), args.end());
  return c;
}

namespace {

// Max below high: high becomes seven eighths of max.
void keep_high_under_max(ScopeSettings& s) {
  // With high 6G and max 4G, high becomes 3758096384 bytes (3.5G). Taking an eighth away cannot
  // overflow, as multiplying by seven could. If either limit is off, nothing changes.
  if (!s.high.value.off() && !s.max.value.off() && *s.max.value.bytes < *s.high.value.bytes)
    s.high.value.bytes = *s.max.value.bytes - *s.max.value.bytes / 8;
}

Availability availability_if_on(const ScopeSettings& s) {
  // With scopes turned off the record is not consulted, so no probe starts for them.
  return s.scope_on ? availability() : failed("turned off in the settings");
}

}  // namespace

// Starts from the terminals' settings and puts the REZ_CHECK_ variables on top, so a check with
// none of them set gets the limits of a terminal.
ScopedCommand check_command(const std::string& program, const std::vector<std::string>& args,
                            const std::string& description) {
  ScopeSettings s = terminal_settings();
  const std::pair<LimitSetting*, const char*> vars[] = {
      {&s.high, "REZ_CHECK_MEMORY_HIGH"}, {&s.max, "REZ_CHECK_MEMORY_MAX"}, {&s.swap, "REZ_CHECK_MEMORY_SWAP"}};
  for (auto [limit, var] : vars)
    if (auto v = env::text(var); v && !blank(*v)) {
      if (auto parsed = parse_limit(*v)) *limit = LimitSetting{*parsed, SettingSource::Env, std::string(var)};
      else s.notes.push_back(std::string(var) + ": " + parsed.error() + "; ignored");
    }
  if (auto v = env::text("REZ_CHECK_SCOPE"); v && !blank(*v)) {
    const auto mode = scope_mode(*v);
    // Only off has an effect. A word that means auto leaves the terminals' choice, so it does not
    // turn on a scope they have turned off.
    if (mode == ScopeMode::Off) {
      s.scope_on = false;
      s.scope_source = SettingSource::Env;
      s.scope_env = "REZ_CHECK_SCOPE";
    } else if (mode == ScopeMode::Invalid) {
      s.notes.push_back("REZ_CHECK_SCOPE: '" + *v + "' is not auto or off; ignored");
    }
  }
  // Has to follow all the overrides: REZ_CHECK_MEMORY_MAX=4G alone would leave the built-in 6G
  // high above it.
  keep_high_under_max(s);
  return wrap_command(program, args, s, availability_if_on(s), description);
}

ScopedCommand scoped_terminal_command(const std::string& program, const std::vector<std::string>& args,
                                      const std::string& description, const std::optional<Overrides>& overrides) {
  ScopeSettings s = terminal_settings();
  // An override that is present but off removes that limit, while an absent one leaves the
  // setting. The pair is evened out just when one of the two sizes was given, and the oomd
  // preference is taken over in either case.
  if (overrides) {
    if (overrides->max) s.max = LimitSetting{*overrides->max, SettingSource::Machine, std::nullopt};
    if (overrides->high) s.high = LimitSetting{*overrides->high, SettingSource::Machine, std::nullopt};
    if (overrides->max || overrides->high) keep_high_under_max(s);
    s.avoid_oomd = overrides->avoid;
  }
  return wrap_command(program, args, s, availability_if_on(s), description);
}

// ------------------------------------------------------------ setting check

Status validate_memory_setting(const json::Value& value) {
  // Stricter than reading: resolve_limit notes a bad value and goes on, while here the first one
  // found refuses the save.
  if (!value.is_object()) return fail("terminal.memory must be an object: { high, max, swap, scope }");
  for (const auto& [key, member] : value.as_object())
    if (key != "high" && key != "max" && key != "swap" && key != "scope")
      return fail("terminal.memory." + key + " is not a setting; the settings are high, max, swap and scope");
  // Set only for the keys the document has, so the comparison at the end needs both. High 8G with
  // max 6G is refused, equal sizes pass, and an off on either side skips it.
  std::optional<MemoryLimit> high, max;
  for (std::string_view key : {"high", "max", "swap"}) {
    const auto* m = value.find(key);
    if (!m) continue;
    if (!m->is_string()) return fail("terminal.memory." + std::string(key) + " must be text such as 6G or off");
    auto parsed = parse_limit(m->as_string());
    if (!parsed) return fail("terminal.memory." + std::string(key) + ": " + parsed.error());
    if (key == "high") high = *parsed;
    if (key == "max") max = *parsed;
  }
  if (const auto* sc = value.find("scope")) {
    // Narrower than scope_mode, which also reads words such as yes or 0. A value that is not text
    // becomes empty and is refused.
    const std::string t = sc->is_string() ? text::ascii_lower(text::trim(sc->as_string())) : "";
    if (t != "auto" && t != "off") return fail("terminal.memory.scope must be auto or off");
  }
  if (high && max && !high->off() && !max->off() && *max->bytes < *high->bytes)
    return fail("terminal.memory.high is above max: the soft limit has to be the lower");
  return {};
}

// ------------------------------------------------------------------ journal

OomCause oom_cause_in(std::string_view journal) {
  // A stop on request is just remembered, because a later line may still name a kill. The first
  // line that names oomd or the kernel settles the answer.
  bool client = false;
  while (!journal.empty()) {
    const auto nl = journal.find('\n');
    const auto line = journal.substr(0, nl);
    if (line.find("systemd-oomd killed") != std::string_view::npos) return OomCause::Oomd;
    for (std::string_view k : {"OOM killer killed", "killed by the OOM killer", "Failed with result 'oom-kill'"})
      if (line.find(k) != std::string_view::npos) return OomCause::Kernel;
    if (line.find("on client request") != std::string_view::npos) client = true;
    // The last line may lack a newline; it has been looked at by now, and there is nothing after
    // it to move on to.
    if (nl == std::string_view::npos) break;
    journal.remove_prefix(nl + 1);
  }
  return client ? OomCause::ClientRequest : OomCause::None;
}

OomCause oom_cause(const std::string& unit, std::int64_t since) {
  // "-o cat" prints bare messages, which is the text the search looks for, and "@" marks `since`
  // as seconds since the epoch.
  launch::Command cmd("journalctl", {"--user", "-u", unit, "-o", "cat", "--no-pager", "-q",
                                     "--since=@" + std::to_string(since)});
  launch::RunLimits limits;
  limits.timeout = std::chrono::seconds(10);
  auto ran = launch::run(std::move(cmd), limits);
  // A journal that cannot be read gives the same answer as one that names no cause.
  if (!ran) return OomCause::None;
  return oom_cause_in(text::lossy_utf8(ran->out));
}

// ------------------------------------------------------------------ cgroups

std::optional<std::string> cgroup_path(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const auto line = text.substr(0, nl);
    // Only the unified line counts: "0::/a/b.scope" gives "/a/b.scope", while text with v1 lines
    // alone gives none.
    if (line.size() >= 3 && line.starts_with("0::")) {
      const auto rest = text::trim(line.substr(3));
      // The leading slash is a promise to callers: memory_report cuts off the first character
      // without looking.
      if (!rest.empty() && rest.front() == '/') return std::string(rest);
      return std::nullopt;
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string last_segment(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<std::string> own_unit(pid_t pid) {
  auto t = read_text("/proc/" + std::to_string(pid) + "/cgroup");
  if (!t) return std::nullopt;
  auto path = cgroup_path(*t);
  if (!path || path->find("/user@") == std::string::npos) return std::nullopt;
  auto seg = last_segment(*path);
  if (seg.ends_with(".scope") || seg.ends_with(".service")) return seg;
  return std::nullopt;
}

std::optional<std::string> scope_of_pid(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto t = read_text("/proc/" + std::to_string(pid) + "/cgroup");
  if (!t) return std::nullopt;
  auto path = cgroup_path(*t);
  if (!path) return std::nullopt;
  auto seg = last_segment(*path);
  // Unlike own_unit this takes scopes outside a user manager too, but no services. The size check
  // leaves out a bare ".scope", which has exactly 6 characters.
  if (seg.size() > 6 && seg.ends_with(".scope")) return seg;
  return std::nullopt;
}

void stop_empty_scope(const std::string& unit) {
  // Guards the stop below: a unit whose name does not have this form is left alone.
  if (!unit.starts_with("run-p") || !unit.ends_with(".scope")) return;
  launch::RunLimits limits;
  limits.timeout = std::chrono::seconds(5);
  auto shown = launch::run(launch::Command("systemctl", {"--user", "show", "-p", "TasksCurrent", "--value", unit}), limits);
  // Stops the unit only on a plain 0. A failed call, empty output or any other text leaves it
  // running, since it may still hold tasks.
  if (!shown || text::trim(shown->out) != "0") return;
  auto stopped = launch::run(launch::Command("systemctl", {"--user", "stop", unit}), limits);
  if (!stopped || !stopped->status.success())
    logs::warn(kComponent, "the empty scope " + unit + " could not be stopped");
}

// ------------------------------------------------------------------ report

json::Value limit_json(std::string_view key, const LimitSetting& l) {
  json::Object o;
  o.push_back("key", key);
  o.push_back("value", limit_text(l.value));
  // Null stands for no limit, so a reader need not parse the text in `value`.
  o.push_back("bytes", l.value.off() ? json::Value(nullptr) : json::Value(*l.value.bytes));
  o.push_back("source", source_name(l.source));
  o.push_back("sourceLabel", source_label(l.source, key, l.env.value_or("")));
  // The variable is named only when it supplied the value.
  o.push_back("env", l.source == SettingSource::Env && l.env ? json::Value(*l.env) : json::Value(nullptr));
  return json::Value(std::move(o));
}

json::Value memory_report(const ScopeSettings& s, const Availability& avail, const std::vector<std::string>& keep,
                          const std::vector<std::string>& strip, const std::vector<std::string>& stripped,
                          const std::optional<std::string>& own_cgroup) {
  const auto names = [](const std::vector<std::string>& v) {
    json::Array a;
    for (const auto& n : v) a.emplace_back(n);
    return json::Value(std::move(a));
  };
  json::Object o;
  o.push_back("os", "linux");
  o.push_back("high", limit_json("high", s.high));
  o.push_back("max", limit_json("max", s.max));
  o.push_back("swap", limit_json("swap", s.swap));

  json::Object scope;
  const bool env = s.scope_source == SettingSource::Env;
  const std::string label = source_label(s.scope_source, "scope", s.scope_env);
  scope.push_back("value", s.scope_on ? "auto" : "off");
  scope.push_back("source", source_name(s.scope_source));
  scope.push_back("sourceLabel", label);
  scope.push_back("env", env ? json::Value(s.scope_env) : json::Value(nullptr));
  // A scope is active when it is both wanted and possible. Otherwise the reason is the probe's
  // when scopes are on, and names the setting that turned them off when they are not.
  const bool active = s.scope_on && avail.available;
  scope.push_back("active", active);
  if (active) scope.push_back("reason", nullptr);
  else scope.push_back("reason", s.scope_on ? avail.reason : "turned off by " + label);
  scope.push_back("via", active ? json::Value("systemd scope") : json::Value(nullptr));
  o.push_back("scope", json::Value(std::move(scope)));

  json::Object defaults;
  // These repeat the built-in texts in terminal_settings() and have to change together with them.
  defaults.push_back("high", "6G");
  defaults.push_back("max", "8G");
  defaults.push_back("swap", "2G");
  o.push_back("defaults", json::Value(std::move(defaults)));
  o.push_back("notes", names(s.notes));

  std::optional<std::string> path;
  if (own_cgroup) path = cgroup_path(*own_cgroup);
  if (path) {
    const std::string seg = last_segment(*path);
    const bool own = path->find("/user@") != std::string::npos && seg.size() > 3 &&
                     ((seg.starts_with("app-") && seg.size() > 5 && seg.ends_with(".scope")) ||
                      (seg.size() > 7 && seg.ends_with(".service") && !seg.starts_with("user@") &&
                       !seg.starts_with("dbus")));
    json::Object g;
    // Dropping the leading slash avoids a double one after the mount.
    g.push_back("path", "/sys/fs/cgroup/" + path->substr(1));
    g.push_back("own", own);
    g.push_back("avoid", false);  // the service never marks its own group
    o.push_back("ownGroup", json::Value(std::move(g)));
  } else {
    o.push_back("ownGroup", nullptr);
  }

  json::Object e;
  e.push_back("keep", names(keep));
  e.push_back("strip", names(strip));
  e.push_back("builtinKeep", names(builtin_keep()));
  e.push_back("stripped", names(stripped));
  o.push_back("environment", json::Value(std::move(e)));
  return json::Value(std::move(o));
}

}  // namespace rez::terminal_scope
