#pragma once
// What is really started when the system runs a program by name.
//
// Under Windows rules a bare name is found the way the command shell finds
// it (PATH folders tried with the PATHEXT extensions), a real executable is
// preferred over a batch script of the same name, and batch scripts and
// one-line scripts run through cmd.exe with one checked command line; every
// argument cmd.exe could not read back unchanged is refused with a sentence.
// Those rules are plain functions here, exercised with a probe instead of
// the disk. On Linux the name is resolved on PATH and passed on unchanged.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths/paths.hpp"
#include "base/result/result.hpp"

namespace rez::launch {

// Whether this build runs under Windows rules (the path helpers' one flag).
using paths::kWindows;

// cmd.exe reads at most this many characters of a command.
inline constexpr std::size_t kCmdLimit = 8000;

// Whether a path names a file that can be started.
using Probe = std::function<bool(const std::string& path)>;

struct LaunchContext {
  std::vector<std::string> pathext;  // ".com", ".exe", ".bat", ".cmd" in PATHEXT order
  bool windows = kWindows;
  std::string cmd;  // the interpreter for batch scripts
  std::string cwd;  // empty when it cannot be read
  Probe probe;
};

struct Invocation {
  enum class Kind { Direct, CommandLine, Refused };
  Kind kind = Kind::Refused;
  std::string program;             // Direct, CommandLine
  std::vector<std::string> args;   // Direct
  std::string command_line;        // CommandLine: begins with the quoted program and a space
  std::string message;             // Refused: a sentence for the person

  static Invocation direct(std::string program, std::vector<std::string> args);
  static Invocation line(std::string program, std::string command_line);
  static Invocation refused(std::string message);
  bool operator==(const Invocation&) const = default;
};

struct PathExt {
  std::vector<std::string> list;
  bool windows;
};

// PATHEXT parsed, or the default four when unset, not text or empty.
PathExt pathext_list();
std::vector<std::string> parse_pathext(std::string_view text);
std::vector<std::string> split_path_var(std::string_view value, bool windows);
std::vector<std::string> split_path_list(std::string_view text, bool windows);
bool has_dir_part(std::string_view name, bool windows);
std::vector<std::string> name_candidates(std::string_view name, const LaunchContext& ctx);
std::vector<std::string> candidate_names(std::string_view name, const LaunchContext& ctx);
std::optional<std::string> search_path(std::string_view name, const std::vector<std::string>& dirs,
                                       const LaunchContext& ctx, const Probe& probe);
bool is_batch_script(std::string_view name);
bool same_name(std::string_view a, std::string_view b, bool windows);
std::string cmd_path(const std::optional<std::string>& comspec, const std::optional<std::string>& system_root,
                     const Probe& probe);
std::string absolute_windows_path(std::string_view path, std::string_view base);
std::string_view raw_tail(std::string_view program, std::string_view command_line);
bool is_app_alias(const std::string& path);

// The standard probe: an existing regular file (executable, on Linux) or
// an app execution alias.
bool standard_probe(const std::string& path);

// Built once per call from the environment.
LaunchContext context();

// cmd.exe command lines. Errors are sentences for the person.
Result<std::string, std::string> script_command_line(std::string_view interpreter, std::string_view script);
Result<std::string, std::string> batch_command_line(std::string_view interpreter, std::string_view script_path,
                                                     const std::vector<std::string>& args);
// Appends one argument in cmd.exe's quoting; a reason when it cannot.
std::optional<std::string> push_batch_arg(std::string& line, std::string_view arg);
// Why cmd.exe could not carry the text as one argument (a NUL, a line
// break, a double quote beside one of & | < > ^ ( )), or none: it can.
std::optional<std::string> cmd_refusal(std::string_view arg);
inline bool cmd_can_carry(std::string_view arg) { return !cmd_refusal(arg); }

Invocation plan(std::string_view program, const std::vector<std::string>& args, const std::vector<std::string>& dirs,
                const LaunchContext& ctx);
Invocation plan_with_path(std::string_view program, const std::vector<std::string>& args, std::string_view path_value,
                          const LaunchContext& ctx);
// The program's path found with this platform's rules and the given PATH.
std::optional<std::string> resolve_program(std::string_view name, std::string_view path_value);
// With Windows rules the full plan; on Linux the program resolved on PATH
// (refused when it is not found), the arguments unchanged.
Invocation resolve_invocation(std::string_view program, const std::vector<std::string>& args,
                              std::string_view path_value);

// The sentence when a program is not found on PATH.
std::string not_found_message(std::string_view program);

}  // namespace rez::launch
