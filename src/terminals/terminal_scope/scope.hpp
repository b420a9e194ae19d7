#pragma once
// Memory scopes of terminals and check runs: the limits (soft, hard, swap)
// and the scope switch with the source of each value, whether this machine
// can make scopes (a process-wide record kept fresh by a background probe),
// the command line that runs a program inside a transient systemd scope, and
// what the journal says when a scope ran out of memory.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::terminal_scope {

// A size in bytes, or none for no limit ("off").
struct MemoryLimit {
  std::optional<std::uint64_t> bytes;
  bool off() const { return !bytes; }
  bool operator==(const MemoryLimit&) const = default;
};
// "6G", "512M", "1.5g", "off"...; refused below 256 MiB or when not a size.
Result<MemoryLimit, std::string> parse_limit(std::string_view text);
// "MemoryMax=4294967296", or none for no limit.
std::optional<std::string> property_arg(const MemoryLimit& limit, std::string_view property);

enum class SettingSource { Default, Machine, Env };
std::string_view source_name(SettingSource s);
// "built in", "this machine's settings (terminal.memory.max)" or
// "the environment (REZ_TERMINAL_MEMORY_MAX)".
std::string source_label(SettingSource s, std::string_view key, std::string_view variable = {});

enum class ScopeMode { Off, Auto, Invalid };
ScopeMode scope_mode(std::string_view text);

struct LimitSetting {
  MemoryLimit value;
  SettingSource source = SettingSource::Default;
  std::optional<std::string> env;  // the variable, when the source is env
};

struct ScopeSettings {
  LimitSetting high, max, swap;
  bool scope_on = true;
  SettingSource scope_source = SettingSource::Default;
  std::string scope_env = "REZ_TERMINAL_SCOPE";
  bool avoid_oomd = false;
  std::vector<std::string> notes;
};

// One limit: the variable, else the machine's `terminal.memory` member, else
// the built-in default; a value that cannot be used adds a note.
LimitSetting resolve_limit(std::string_view key, const char* variable, std::string_view builtin,
                           const json::Value* machine_memory, std::vector<std::string>& notes);
// The settings of terminals, read afresh.
ScopeSettings terminal_settings();

// Whether scopes can be made: the systemd-run program to run, else why not.
struct Availability {
  bool available = false;
  std::string program;  // when available
  std::string reason;   // when not
};
// The stored answer; the first call probes on the calling thread, and an
// answer older than a minute starts a background probe.
Availability availability();
// Probes now (systemd-run --user --scope ... -- true, 5 s) and stores the answer.
Availability probe();
// Starts the background probe unless one runs.
void start_probe();

struct ScopedCommand {
  std::string program;
  std::vector<std::string> args;
  bool scoped = false;
};
// A word of the scope's command as systemd-run takes it: every "$" doubled,
// so that the manager's own expansion gives the word back.
std::string systemd_word(std::string_view word);
// The program inside a transient scope of the user manager when scopes are
// available and switched on, else the program as it is. Only the program
// goes through systemd_word; the arguments reach the child unchanged.
ScopedCommand wrap_command(const std::string& program, const std::vector<std::string>& args,
                           const ScopeSettings& settings, const Availability& avail, const std::string& description);
// A check run's command: the terminal settings with the REZ_CHECK_* overrides.
ScopedCommand check_command(const std::string& program, const std::vector<std::string>& args,
                            const std::string& description);

// Limits that replace the machine's for one terminal (the machine is then
// their source).
struct Overrides {
  std::optional<MemoryLimit> high, max;
  bool avoid = false;
};
ScopedCommand scoped_terminal_command(const std::string& program, const std::vector<std::string>& args,
                                      const std::string& description, const std::optional<Overrides>& overrides);

// When a scoped run's output shows the scope itself could not be made: the
// first non-blank line of that output, trimmed ("systemd-run failed" when
// there is none); else none.
std::optional<std::string> scope_failure_line(std::string_view output);
// A scoped start failed: scopes count as failed until a probe succeeds.
void note_scope_failure(const std::string& message);
// A scoped terminal ended non-zero within seconds of its start: probe again.
void scope_ended_early(int code);

// Ok, or the sentence why a `terminal.memory` setting is refused on save.
Status validate_memory_setting(const json::Value& value);

enum class OomCause { Oomd, Kernel, ClientRequest, None };
// What the user journal of the unit says since `since` (Unix seconds).
OomCause oom_cause(const std::string& unit, std::int64_t since);
// The same from journal text already read.
OomCause oom_cause_in(std::string_view journal);

// The unified ("0::") path of a cgroup file's text, or none.
std::optional<std::string> cgroup_path(std::string_view text);
// The unit of the user manager a process runs in (a .scope or .service), or none.
std::optional<std::string> own_unit(pid_t pid);
// The memory scope a process runs in: the last element of its cgroup path
// when it is a scope ("run-u12.scope"); none for pid 0, an unreadable
// /proc/<pid>/cgroup or any other cgroup.
std::optional<std::string> scope_of_pid(std::uint32_t pid);
// Stops a run-p….scope unit that holds no task any more.
void stop_empty_scope(const std::string& unit);

// GET /api/terminal/memory's answer.
json::Value limit_json(std::string_view key, const LimitSetting& limit);
json::Value memory_report(const ScopeSettings& settings, const Availability& avail,
                          const std::vector<std::string>& keep, const std::vector<std::string>& strip,
                          const std::vector<std::string>& stripped, const std::optional<std::string>& own_cgroup);

// Starts the first probe in the background (once the projects root is known).
void start_first_probe();

}  // namespace rez::terminal_scope
