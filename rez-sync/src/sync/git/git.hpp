#pragma once
// Every git command of the sync engine runs through here, one process per
// call, each argument on its own, never through a shell. Whatever the person
// configured, git asks nothing, opens no editor or pager, runs no hooks,
// credential helpers or background maintenance, reads neither the global nor
// the system configuration nor the global attribute and ignore files, and
// speaks the C locale. A call that passes its time limit is stopped with its
// whole process group, and whatever still holds its pipes gets 2 s before
// the run returns; a call that prints more than its limit is refused; texts
// marked secret never reach an error.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.hpp"
#include "sync/git/failure.hpp"

namespace rez::sync::git {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct GitCall {
  std::filesystem::path dir;
  std::string program = "git";
  Pairs env;                          // after the fixed variables, so they win
  std::vector<std::string> secrets;   // masked in git's error output
  Pairs config;                       // "-c key=value" after the fixed entries
  std::optional<std::pair<std::string, std::string>> identity;  // author and committer (name, e-mail)
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
  std::uint64_t max_output = 268'435'456;  // bytes of standard output
  bool fsck = false;                  // check objects received from a remote

  GitCall() = default;
  explicit GitCall(std::filesystem::path d) : dir(std::move(d)) {}
  GitCall& add_env(std::string name, std::string value);
  GitCall& add_env_path(std::string name, const std::filesystem::path& value);
  // Each value's masks go to secrets, then the pair to env.
  GitCall& with_credential_env(const Pairs& pairs);
  GitCall& set_program(std::string p);
  GitCall& set_identity(std::string name, std::string email);
};

struct GitOutput {
  std::string stdout_bytes;  // at most max_output bytes, never masked
  std::string stderr_text;   // first 8 MiB, lossy UTF-8, masked, trailing white space removed
  std::int32_t code = 0;     // -1 when git ended by a signal
};

// Error output kept per run.
inline constexpr std::size_t kMaxErrorOutput = 8'388'608;
// How long the pipes may still be read once git has ended or been stopped.
inline constexpr std::chrono::milliseconds kPipeDrain{2000};

// The label errors carry: the first argument not starting with "-", else "git".
std::string label_of(const std::vector<std::string>& args);
// The environment and arguments a run starts git with (tests look at them).
std::vector<std::pair<std::string, std::string>> environment_for(const GitCall& call);
std::vector<std::string> arguments_for(const GitCall& call, const std::vector<std::string>& args);
// The shell command for --receive-pack or --upload-pack (`service` is
// "receive-pack" or "upload-pack") that starts the other side's git with the
// same fixed configuration, then `extra`. git's local transport starts that
// side in the other repository without the configuration given to this one,
// so without it a target's own hooks and settings would run.
std::string guarded_pack_command(std::string_view service, const Pairs& extra = {});

// Any exit code; errors only when git could not run or was stopped.
Result<GitOutput, GitError> exec(const GitCall& call, const std::vector<std::string>& args,
                                 std::optional<std::string_view> input = std::nullopt);
// A non-zero exit code is an error too.
Result<GitOutput, GitError> exec_checked(const GitCall& call, const std::vector<std::string>& args,
                                         std::optional<std::string_view> input = std::nullopt);
// exec_checked without input: standard output decoded and trimmed.
Result<std::string, GitError> exec_text(const GitCall& call, const std::vector<std::string>& args);
// Whether git ran and exited 0 (errors count as false).
bool exec_ok(const GitCall& call, const std::vector<std::string>& args);

// The first line of standard output (a "\r" before "\n" dropped), trimmed.
std::string first_line(const GitOutput& out);
// Standard output decoded (invalid UTF-8 replaced), whole.
std::string stdout_text(const GitOutput& out);

// (major, minor) of the given program, which must be 2.32 or newer.
Result<std::pair<std::uint32_t, std::uint32_t>, GitError> check_version(const std::string& program);
// check_version("git"), kept after its first success.
Result<std::pair<std::uint32_t, std::uint32_t>, GitError> version();
// Reads "git version 2.39.5" style output (the checks of check_version).
Result<std::pair<std::uint32_t, std::uint32_t>, GitError> parse_version(std::string_view output);

}  // namespace rez::sync::git
