/*
 * Wraps a program start so that its terminal first shows a message and waits for a line of input.
 * hold is the entry for a spawn spec: it calls hold_launch, which picks a holder shell, looks the
 * program up on a PATH and passes both to wrap_launch, and then writes the result back into the
 * spec. wrap_launch builds one of two forms: positional parameters for a POSIX shell, or
 * environment variables plus an encoded script for PowerShell. Failures come back as a Result
 * carrying a sentence, and hold leaves its spec untouched in that case.
 */
#include "terminals/terminal_launch/holder.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "proc/launch/launch.hpp"
#include "terminals/pty/pty.hpp"

namespace rez::terminal_launch {

namespace {

// The message goes through %s, so a percent sign in it is printed as it stands. Time is taken in
// whole seconds after the read, so the wait for Enter does not count towards the 10. exec puts the
// interactive shell in the holder's own process, so the terminal stays open; a zero status or a
// later failure ends with the program's own status.
constexpr std::string_view kShellLine =
    R"sh(printf '\r\n%s\r\n' "$0"; IFS= read -r _go; t0=$(date +%s); "$@"; st=$?; t1=$(date +%s); if [ "$st" -ne 0 ] && [ $((t1 - t0)) -lt 10 ]; then printf '\r\n[Rez] %s stopped at once (status %s): a shell instead.\r\n' "$1" "$st"; exec "${SHELL:-/bin/sh}" -i; fi; exit "$st")sh";

// All inputs arrive in REZ_LAUNCH_* variables, which are read first and then cleared so that the
// started program does not inherit them. A start that throws counts as status 127 and so also
// leads to the fallback shell when it happens within 10 seconds. The fallback's own variables are
// set only on that path, after the program has ended.
constexpr std::string_view kPowerShellScript = R"ps($m = $env:REZ_LAUNCH_MESSAGE; $n = $env:REZ_LAUNCH_NAME; $exe = $env:REZ_LAUNCH_PROGRAM; $line = $env:REZ_LAUNCH_LINE
$sh = $env:REZ_LAUNCH_SHELL; $shArgs = @(); $shEnv = $null
if ($env:REZ_LAUNCH_SHELL_ARGS) { foreach ($a in (ConvertFrom-Json $env:REZ_LAUNCH_SHELL_ARGS)) { $shArgs += [string]$a } }
if ($env:REZ_LAUNCH_SHELL_ENV) { $shEnv = ConvertFrom-Json $env:REZ_LAUNCH_SHELL_ENV }
foreach ($k in @('REZ_LAUNCH_MESSAGE', 'REZ_LAUNCH_NAME', 'REZ_LAUNCH_PROGRAM', 'REZ_LAUNCH_LINE', 'REZ_LAUNCH_SHELL', 'REZ_LAUNCH_SHELL_ARGS', 'REZ_LAUNCH_SHELL_ENV')) { [Environment]::SetEnvironmentVariable($k, $null) }
[Console]::Write("`r`n" + $m + "`r`n")
$null = [Console]::ReadLine()
$t0 = [DateTime]::UtcNow
$st = 0
try {
  $i = New-Object System.Diagnostics.ProcessStartInfo
  $i.FileName = $exe
  $i.Arguments = $line
  $i.UseShellExecute = $false
  $p = [System.Diagnostics.Process]::Start($i)
  $p.WaitForExit()
  $st = $p.ExitCode
} catch {
  [Console]::Write("`r`n[Rez] " + $n + " could not be started: " + $_.Exception.Message + "`r`n")
  $st = 127
}
if ($st -ne 0 -and ([DateTime]::UtcNow - $t0).TotalSeconds -lt 10) {
  [Console]::Write("`r`n[Rez] " + $n + " stopped at once (status " + $st + "): a shell instead.`r`n")
  if ($shEnv) { foreach ($v in $shEnv.PSObject.Properties) { [Environment]::SetEnvironmentVariable($v.Name, [string]$v.Value) } }
  try { & $sh @shArgs } catch { [Console]::Write("[Rez] the shell could not be started: " + $_.Exception.Message + "`r`n"); exit 1 }
  if ($null -eq $LASTEXITCODE) { exit 0 }
  exit $LASTEXITCODE
}
exit $st
)ps";

// Only the bytes a to z are folded, whatever the locale; other bytes must match exactly, so "Path"
// equals "PATH" but accented letters keep their case.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The last component of the program text without its extension.
std::string short_name(std::string_view program) {
  std::string_view last = program;
  // Both separators count on every platform, so "C:\bin\claude.exe" becomes "claude.exe" here and
  // "claude" after the next step.
  if (auto cut = last.find_last_of("\\/"); cut != std::string_view::npos) last.remove_prefix(cut + 1);
  // The dot > 0 test keeps a name such as ".tool" whole instead of cutting it to nothing.
  if (auto dot = last.rfind('.'); dot != std::string_view::npos && dot > 0) last = last.substr(0, dot);
  // Text ending in a separator has no last component; the full program text is used so that
  // messages still name something.
  return last.empty() ? std::string(program) : std::string(last);
}

}  // namespace

std::string_view shell_holder_line() { return kShellLine; }
std::string_view powershell_holder_script() { return kPowerShellScript; }

Holder pick_holder(const std::vector<DetectedShell>& detected) {
  // The preference is the outer loop, so the order of the detected list matters only between
  // shells of the same kind.
  for (const char* kind : {"sh", "pwsh", "powershell", "git-bash"})
    for (const auto& s : detected)
      if (s.kind == kind) {
        // Both pwsh and powershell fall through to the last branch; a kind added to the list above
        // needs its own branch here, or it is treated as PowerShell.
        const auto k = s.kind == "sh"         ? Holder::Kind::Sh
                       : s.kind == "git-bash" ? Holder::Kind::GitBash
                                              : Holder::Kind::PowerShell;
        return Holder{k, s.program};
      }
  return {};
}

std::vector<DetectedShell> detected_shells() {
  std::vector<DetectedShell> out;
  // Without an executable /bin/sh the list stays empty, pick_holder gives Kind::None, and a launch
  // is refused with kNoHolder.
  if (::access("/bin/sh", X_OK) == 0) out.push_back(DetectedShell{"sh", "sh", "/bin/sh"});
  return out;
}

HolderChoice holder_choice() {
  HolderChoice c;
  c.holder = pick_holder(detected_shells());
  // The shell holder opens ${SHELL:-/bin/sh} -i itself; the fallback is the
  // PowerShell holder's.
  if (c.holder.kind == Holder::Kind::PowerShell)
    c.fallback = FallbackShell{c.holder.program, {"-NoLogo"}, {}};
  else
    c.fallback = FallbackShell{"cmd.exe", {}, {}};
  return c;
}

std::optional<std::string> holder_missing() {
  if (pick_holder(detected_shells()).kind == Holder::Kind::None) return std::string(kNoHolder);
  return std::nullopt;
}

Result<ResolvedStart> resolve_start(std::string_view program, const std::vector<std::string>& args,
                                                 std::string_view path) {
  if (program.empty()) return fail(std::string("there is no program to start"));
  auto found = launch::resolve_program(program, path);
  if (!found) return fail(std::string(program) + " is not found on the PATH");
  // cmd_line stays unset on this route, so wrap_launch builds the launch from the argument list.
  return ResolvedStart{*found, args, std::nullopt};
}

Result<HeldLaunch> hold_launch(std::string_view message, std::string_view program,
                                            const std::vector<std::string>& args,
                                            const std::vector<std::pair<std::string, std::string>>& env) {
  const HolderChoice choice = holder_choice();
  if (choice.holder.kind == Holder::Kind::None) return fail(std::string(kNoHolder));
  std::string path;
  // The last non-empty match wins: with PATH=/a followed by Path=/b the lookup uses /b. The
  // environment serves only this lookup and is not copied into the held launch, so the caller must
  // still pass it to the terminal.
  for (const auto& [k, v] : env)
    if (ascii_iequal(k, "PATH") && !v.empty()) path = v;
  if (path.empty()) path = agent_cli::fresh_path();
  // Resolving now means a missing program is refused at once, not after someone has pressed Enter
  // on the held terminal.
  auto start = resolve_start(program, args, path);
  if (!start) return std::unexpected(start.error());
  return wrap_launch(choice, message, program, *start);
}

Result<void> hold(pty::SpawnSpec& spec, std::string_view message) {
  if (!spec.program) return fail(std::string("there is no program to hold"));
  std::vector<std::pair<std::string, std::string>> env(spec.env.begin(), spec.env.end());
  auto h = hold_launch(message, *spec.program, spec.args, env);
  if (!h) return std::unexpected(h.error());
  // Must come before the next line, which replaces the program with the holder's.
  spec.command_shown = *spec.program;
  spec.program = h->program;
  spec.args = h->args;
  // The holder's variables are laid over the spec's own, and the rest stay. For the sh holder
  // there are none to add.
  for (auto& [k, v] : h->env) spec.env[k] = v;
  spec.held = true;
  // The holder is a script of its own, not an interactive shell.
  spec.no_shell_integration = true;
  return {};
}

Result<HeldLaunch> wrap_launch(const HolderChoice& choice, std::string_view message,
                                            std::string_view program, const ResolvedStart& start) {
  using K = Holder::Kind;
  if (choice.holder.kind == K::None) return fail(std::string(kNoHolder));
  const std::string name = short_name(program);
  HeldLaunch out;
  out.program = choice.holder.program;
  if (choice.holder.kind == K::PowerShell) {
    std::string line;
    if (start.cmd_line) {
      // The composed line must open with the quoted program and one space, because the script gets
      // the program and its arguments separately: "C:\n\codex.cmd" resume x leaves resume x. A
      // line that opens in another way is refused rather than cut at the wrong place.
      const std::string head = "\"" + start.program + "\" ";
      if (!start.cmd_line->starts_with(head)) return fail(name + ": an unexpected cmd.exe line");
      line = start.cmd_line->substr(head.size());
    } else {
      auto joined = command_line(start.args);
      if (!joined) return std::unexpected(joined.error());
      line = std::move(*joined);
    }
    // An environment variable holds only flat text, so the fallback's arguments and variables
    // travel as JSON, which the script reads with ConvertFrom-Json.
    json::Array shell_args;
    for (const auto& a : choice.fallback.args) shell_args.push_back(json::Value(a));
    json::Object shell_env;
    for (const auto& [k, v] : choice.fallback.env) shell_env.push_back(k, v);
    // The values go through the environment so that none of them needs quoting inside the script.
    // The names must match those the script reads and clears, and the test reads entries by
    // position.
    out.env = {{"REZ_LAUNCH_MESSAGE", std::string(message)},
               {"REZ_LAUNCH_NAME", name},
               {"REZ_LAUNCH_PROGRAM", start.program},
               {"REZ_LAUNCH_LINE", line},
               {"REZ_LAUNCH_SHELL", choice.fallback.program},
               {"REZ_LAUNCH_SHELL_ARGS", json::write(json::Value(std::move(shell_args)))},
               {"REZ_LAUNCH_SHELL_ENV", json::write(json::Value(std::move(shell_env)))}};
    // The encoded form spares the script any command-line quoting, and -NoProfile keeps the user's
    // profile from running before the message.
    out.args = {"-NoLogo", "-NoProfile", "-EncodedCommand", encode_script(kPowerShellScript)};
    return out;
  }
  if (start.cmd_line) {
    if (choice.holder.kind == K::GitBash)
      return fail(name + " is a .cmd program, which Git Bash cannot start with its arguments intact, and " +
                             std::string(kNoHolder));
    return fail(name + ": an unexpected cmd.exe line");
  }
  // The script is fixed; the message is $0, the program $1, its arguments the rest.
  out.args = {"-c", std::string(kShellLine), std::string(message), start.program};
  // After -c and the script, sh assigns the message to $0 and the program to $1, so "$@" expands
  // to the program and its arguments with their boundaries kept.
  out.args.insert(out.args.end(), start.args.begin(), start.args.end());
  // These stop the MSYS layer from rewriting arguments that look like POSIX paths, such as /x,
  // into Windows paths.
  if (choice.holder.kind == K::GitBash) out.env = {{"MSYS2_ARG_CONV_EXCL", "*"}, {"MSYS_NO_PATHCONV", "1"}};
  return out;
}

Result<std::string> command_line(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t n = 0; n < args.size(); ++n) {
    const std::string& a = args[n];
    if (a.find('\0') != std::string::npos)
      return fail(std::string("an argument holds a NUL character, which a command line cannot carry"));
    if (n > 0) out += ' ';
    // An empty argument has to be quoted, or it would vanish from the line. Backslashes alone need
    // no quotes: C:\p\q goes out bare.
    if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
      out += a;
      continue;
    }
    out += '"';
    // Backslashes are held back because their meaning depends on what follows. Before a quote, n
    // of them become 2n + 1, so two backslashes and a quote turn into five backslashes and the
    // quote; before another character they stay as they are.
    std::size_t slashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      if (c == '"') {
        out.append(slashes * 2 + 1, '\\');
      } else {
        out.append(slashes, '\\');
      }
      slashes = 0;
      out += c;
    }
    // The closing quote follows, so trailing backslashes are doubled; otherwise the last one would
    // escape that quote and the argument would run on into the next.
    out.append(slashes * 2, '\\');
    out += '"';
  }
  return out;
}

std::string encode_script(std::string_view script) {
  std::string utf16;
  while (!script.empty()) {
    // The loop ends only because each step removes the bytes it decoded, so a step must consume at
    // least one.
    const auto d = text::decode_step(script);
    script.remove_prefix(d.len);
    const std::uint32_t cp = d.cp;
    auto unit = [&](std::uint32_t u) {
      // The low byte goes first, as UTF-16LE requires: "a" gives 61 00.
      utf16.push_back(static_cast<char>(u & 0xff));
      utf16.push_back(static_cast<char>((u >> 8) & 0xff));
    };
    if (cp < 0x10000) {
      unit(cp);
    } else {
      // Code points above U+FFFF become a surrogate pair: U+1F600 gives v = 0xF600, then 0xD83D
      // and 0xDE00.
      const std::uint32_t v = cp - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3ff));
    }
  }
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock also writes
  // a closing NUL, hence the + 1. For "ab" that is 4 bytes, 2 groups and 9 places; the resize
  // below drops the NUL and leaves 8.
  std::string out(4 * ((utf16.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(utf16.data()), static_cast<int>(utf16.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

}  // namespace rez::terminal_launch
