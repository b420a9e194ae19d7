#pragma once
// Holding a restored program until its go-ahead: its terminal runs a small
// holder that prints a message, waits for one line (Enter in the pane, or
// the carriage return a release types), then starts the program; when the
// program fails within 10 seconds of its start the holder says so and
// opens an interactive shell in its place. On Linux the holder is /bin/sh
// running a fixed script, with the message as $0 and the program and its
// arguments as the positional parameters: they are never part of the
// script. The PowerShell holder, its argument line and its encoding are the
// Windows form, kept as pure code.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.hpp"

namespace rez::pty {
struct SpawnSpec;
}

namespace rez::terminal_launch {

// A detected shell as the holder choice reads it: kind "sh", "pwsh",
// "powershell", "git-bash", "cmd" or "other", and its program path.
struct DetectedShell {
  std::string kind, id, program;
};

struct Holder {
  enum class Kind { None, Sh, PowerShell, GitBash };
  Kind kind = Kind::None;
  std::string program;
};

struct FallbackShell {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

struct HolderChoice {
  Holder holder;
  FallbackShell fallback;
};

// What a held terminal runs instead of its program.
struct HeldLaunch {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

// The resolved program: its path and arguments, or (Windows) a start
// through cmd.exe with the composed cmd.exe line.
struct ResolvedStart {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cmd_line;
};

inline constexpr std::string_view kNoHolder = "this machine has neither PowerShell nor Git Bash for Rez to hold it with";

// The shell holder line: prints $0, reads a line, runs "$@", and on a
// non-zero status within 10 s says so and becomes ${SHELL:-/bin/sh} -i.
std::string_view shell_holder_line();
// The PowerShell holder script (Windows).
std::string_view powershell_holder_script();

// The holder of these shells: on Linux the first of kind "sh"; else the
// first "pwsh", else the first "powershell" (both PowerShell), else the
// first "git-bash"; else none.
Holder pick_holder(const std::vector<DetectedShell>& detected);
// This machine's shells as the holder choice sees them: /bin/sh.
std::vector<DetectedShell> detected_shells();
// The holder of this machine and its fallback shell.
HolderChoice holder_choice();
// kNoHolder when this machine has no holder, else none.
std::optional<std::string> holder_missing();

// The held launch of the program with the message: the PATH is the launch
// environment's PATH (any case) when not empty, else a fresh one.
Result<HeldLaunch> hold_launch(std::string_view message, std::string_view program,
                                            const std::vector<std::string>& args,
                                            const std::vector<std::pair<std::string, std::string>>& env);
// Holds a terminal start until its go-ahead: its program and arguments run
// behind the holder, which shows the message first; the terminal records
// the program as its command and is marked held.
Result<void> hold(pty::SpawnSpec& spec, std::string_view message);
// The program resolved on the PATH, or the resolution's sentence.
Result<ResolvedStart> resolve_start(std::string_view program, const std::vector<std::string>& args,
                                                 std::string_view path);
// The held launch for a resolved start (pure).
Result<HeldLaunch> wrap_launch(const HolderChoice& choice, std::string_view message,
                                            std::string_view program, const ResolvedStart& start);
// Windows: the arguments as one command line its parser reads back.
Result<std::string> command_line(const std::vector<std::string>& args);
// Windows: UTF-16LE bytes of the script in Base64, as -EncodedCommand reads it.
std::string encode_script(std::string_view script);

}  // namespace rez::terminal_launch
