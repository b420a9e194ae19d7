#pragma once
// Bash scripts and bash command texts turned into what starts on this host
// (bash, Git Bash on Windows, or cmd.exe for a line simple enough to need
// no shell), the PATH a started tool gets, a bare tool name resolved, and
// the launcher's not-on-PATH refusal worded for a start outside a terminal.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.hpp"

namespace rez::emulator {

struct HostShell {
  std::string command_shell = "cmd.exe";
  std::optional<std::string> git_bash;
  bool windows = false;
};
// This machine's: a POSIX host has bash.
HostShell this_host_shell();

struct ShellInvocation {
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;
  bool operator==(const ShellInvocation&) const = default;
};

// A launch record's argv (program first) and its environment in name order.
struct ScriptLaunch {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
};

// CHERE_INVOKING=1 and MSYSTEM=MINGW64, in that order.
std::vector<std::pair<std::string, std::string>> git_bash_env();

Result<ShellInvocation> bash_script_command(const std::string& script, const HostShell& host);
// `base` is the invocation without its command ("bash", "-ec"); `subject`
// names what runs in the refusal ("This Worker's deploy").
Result<ShellInvocation> bash_command_for_host(const std::vector<std::string>& base, const std::string& command,
                                              const HostShell& host, bool allow_cmd, const std::string& subject);
// A launch of exactly bash -c/-ec X rewritten for the host; anything else
// kept. A refusal leaves the launch unchanged and is returned.
std::optional<std::string> adapt_bash_launch(ScriptLaunch& launch, const HostShell& host, bool allow_cmd,
                                             const std::string& subject);

// The PATH of a started tool: the home's .local/bin first unless the
// inherited PATH holds it already.
std::string tool_search_path(const std::string& inherited, const std::optional<std::string>& home, bool windows);
// A name without a folder looked up on PATH and the person's tool folders;
// the name itself when it has a folder or is not found.
std::string resolve_tool_program(const std::string& name);
// The launcher's refusal for a program on no PATH folder, said for a start
// outside a terminal tab; any other message unchanged.
std::string reword_not_on_path(const std::string& message, const std::string& program);

}  // namespace rez::emulator
