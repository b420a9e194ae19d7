#pragma once
// Running git without a person at the keyboard, and running a prepared
// command under a deadline with failures as sentences.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.hpp"
#include "proc/launch/spawn.hpp"
#include "repo/git/run.hpp"

namespace rez::git {

// Extra settings (each "key=value") that give git the credentials for a
// host; none unless the area that keeps them installs a provider. They reach
// git through its environment (config_env), never its arguments.
using CredentialConfig = std::function<std::vector<std::string>(std::string_view scheme, std::string_view host)>;
void set_credential_config(CredentialConfig provider);

// What git needs in its environment to reach a repository's remote (the
// credentials of its host), or the sentence saying why it cannot be had.
using EnvSource = std::function<Result<EnvPairs>(const std::filesystem::path& repo)>;
// The environment of a git command that must never wait for a person:
// GIT_TERMINAL_PROMPT=0, GIT_SSH_COMMAND="ssh -oBatchMode=yes", then the
// pairs the source gives for the repository (none without a source; its
// failure is the answer), then the caller's own.
Result<EnvPairs> noninteractive_env(const std::filesystem::path& repo, const EnvSource& source, EnvPairs extra = {});

// GIT_CONFIG_COUNT, GIT_CONFIG_KEY_n and GIT_CONFIG_VALUE_n for the
// settings ("key=value" each; one without '=' is passed over). The values
// are registered as secrets, so no sentence shows them.
EnvPairs config_env(const std::vector<std::string>& settings);

// noninteractive_env's fixed pairs and the host's credential settings on a
// git command. A repository address that could be read as an option, or
// that names no host, is refused.
Result<launch::Command, std::string> prepare_noninteractive(launch::Command cmd, std::string_view url);

// noninteractive_env's fixed pairs and the host's credential settings for a
// command that reaches this address; the same refusals.
Result<EnvPairs> remote_env(std::string_view url);

// An address a person typed that may be handed to git: not empty, not
// beginning with '-', no white space anywhere, and https://, http:// or
// git@host:path. Local paths and other transports never pass.
bool safe_clone_url(std::string_view url);
inline constexpr std::string_view kUnsafeCloneUrl =
    "the url must be https://\u2026 or git@host:path \u2014 nothing that could read as a flag";

// The scheme and host of a repository address ("https", "github.com"), also
// for the scp-like form user@host:path (scheme "ssh").
struct UrlHost {
  std::string scheme;
  std::string host;
};
Result<UrlHost> url_host(std::string_view url);

// What `git -C <folder> <args>` gave: its output, whether it exited 0 and
// its error output.
struct Outcome {
  std::string out;  // invalid UTF-8 replaced
  bool success = false;
  std::string err;
};
// `git -C <folder> <args>` through git::run, at most 30 s: git's own
// failures come back unsuccessful with its error output.
Result<Outcome> run_in(const std::filesystem::path& folder, const std::vector<std::string>& args);
// The same with these environment pairs set as well.
Result<Outcome> run_in(const std::filesystem::path& folder, const std::vector<std::string>& args, const EnvPairs& env);
// The same with a limit of its own: at the limit the child is stopped and
// the failure is "git <subcommand> gave up after <n>s"; a git that cannot
// start is "could not run git: <error>. Is it installed?".
Result<Outcome> run_for(const std::filesystem::path& folder, const std::vector<std::string>& args,
                        std::chrono::seconds limit, const EnvPairs& env = {});

// run_for as the text older helpers took: the standard output of a git that
// succeeded; else "<label> failed: <its error output, trimmed>" or the
// runner's sentence.
Result<std::string> run_text(const std::filesystem::path& folder, const std::vector<std::string>& args,
                             std::chrono::seconds limit, std::string_view label = "git", const EnvPairs& env = {});

}  // namespace rez::git

namespace rez::proc {

// Runs the command with no input; its standard output, or:
//   "run {label}: {start error}"
//   "{label} exceeded its {seconds}s deadline and was stopped"
//   "{label} failed: {trimmed error output}"
Result<std::string, std::string> run_with_deadline(launch::Command cmd, unsigned seconds, std::string_view label);

}  // namespace rez::proc
