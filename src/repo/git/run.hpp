#pragma once
// The one place kivd starts git. Every caller hands a repository folder and
// a list of arguments to one of three entry points; the runner passes the
// folder with -C, keeps the repository's own programs out of reads, keeps
// git from ever waiting for a person, and stops the whole process group
// when the limit passes.
//
// What every call gets:
//  - `-c protocol.ext.allow=never`, stdin /dev/null, GIT_TERMINAL_PROMPT=0,
//    GIT_ASKPASS= (empty), GIT_PAGER=cat, GIT_EDITOR=true, LC_ALL=C,
//    LANGUAGE= (git's sentences stay English for the classifications);
//  - the service's GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE, GIT_COMMON_DIR,
//    GIT_OBJECT_DIRECTORY, GIT_ALTERNATE_OBJECT_DIRECTORIES, GIT_NAMESPACE
//    and every GIT_CONFIG* removed (they would redirect every git);
//  - reads (status, diff, log, show, blame, the listings, ...) also
//    `-c core.fsmonitor=false`, GIT_OPTIONAL_LOCKS=0 (but status, which
//    says --no-optional-locks itself), `--no-ext-diff --no-textconv` after
//    diff, show, log and stash show, `--no-textconv` after blame;
//  - calls that reach a remote (fetch, pull, push, ls-remote, clone):
//    GIT_SSH_COMMAND="ssh -oBatchMode=yes",
//    GIT_ALLOW_PROTOCOL=file:http:https:ssh.
// The caller's pairs are set last, so a caller's GIT_EDITOR wins. Writes a
// person or an agent asks for run the repository's hooks and filters as
// git runs them; only commits that say --no-verify skip them.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.hpp"

namespace rez::git {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct GitOutput {
  std::string stdout_bytes;
  bool success = false;  // exit code 0
  std::string stderr_bytes;
};

struct GitText {
  std::string text;  // standard output, or a failing git's non-blank error output
  bool ok = false;
  bool truncated = false;  // cut at kOutputCap (git::output only)
};

inline constexpr std::size_t kOutputCap = 400000;
inline constexpr std::chrono::milliseconds kQueryLimit{20000};
inline constexpr std::chrono::milliseconds kActionLimit{30000};
inline constexpr std::chrono::milliseconds kRemoteLimit{120000};

// git -C <folder> <arguments> under the limit with these pairs on top of the
// service's environment. Runner errors:
//   "could not run git: <error>. Is it installed?"
//   "git <first argument> gave up after <whole seconds>s"
Result<GitOutput> run(const std::filesystem::path& folder, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit, const EnvPairs& env = {});
// The same, its time-out sentence naming `shown` ("git <shown> gave up
// after <n>s").
Result<GitOutput> run_named(const std::filesystem::path& folder, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit, const EnvPairs& env, std::string_view shown);
// The same with `input` written to git's standard input.
Result<GitOutput> run_fed(const std::filesystem::path& folder, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit, std::string input);
// The same, keeping what git wrote before the limit (at most `max_output`
// bytes of each stream; the rest is read and dropped): a time-out is
// `timed_out`, not a failure. With `enough`, each piece of standard output
// is handed to it as it is read; once it answers true git is ended
// (`ended_early`) and what was read is kept.
struct GitPartial {
  GitOutput out;
  bool timed_out = false;
  bool ended_early = false;
};
Result<GitPartial> run_keeping(const std::filesystem::path& folder, const std::vector<std::string>& args,
                               std::chrono::milliseconds limit, const EnvPairs& env, std::size_t max_output,
                               std::function<bool(std::string_view)> enough = {});
// The text form: 20 s, no pairs, cut at 400,000 bytes.
Result<GitText> output(const std::filesystem::path& folder, const std::vector<std::string>& args);
// The text form with the caller's limit and pairs, never cut.
Result<GitText> output_with(const std::filesystem::path& folder, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit, const EnvPairs& env = {});
// The text of a GitOutput as output_with gives it.
GitText text_of(const GitOutput& out);

// The subcommand of an argument list: the first argument that is no option
// and no value of -c/-C; empty when there is none.
std::string_view subcommand(const std::vector<std::string>& args);

// The whole argument list and environment a call gets (after -C folder),
// for the checks of what the runner adds.
struct Prepared {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};
Prepared prepare(const std::vector<std::string>& args, const EnvPairs& env);

// The -c pairs that give a commit an author when the repository and the
// user's configuration lack either: user.name "Rez Zevireru" and
// user.email REZ_COMMIT_EMAIL (default rez-zevireru@localhost), both;
// nothing when both are set. For that one command only: the configuration is never written.
std::vector<std::string> fallback_identity(const std::filesystem::path& folder);
// The address commits of the system itself are made with.
std::string commit_email();
// The -c pairs of the system's own identity: user.name "Rez Zevireru",
// user.email commit_email().
std::vector<std::string> own_identity();

// The failure of the operations that change a repository: 400 refused,
// 409 conflict (local changes in the way, an unfinished merge, a rejected
// push, a name already taken).
struct OpError {
  enum class Kind { refused, conflict };
  Kind kind = Kind::refused;
  std::string message;
  static OpError refused(std::string m) { return {Kind::refused, std::move(m)}; }
  static OpError conflict(std::string m) { return {Kind::conflict, std::move(m)}; }
};
template <class T>
using OpResult = Result<T, OpError>;

// A value git must never read as an option: trimmed, not empty, not
// beginning with '-'. "that value is empty", "'<value>' looks like a flag,
// not a value — refused".
Result<std::string> check_value(std::string_view value);
// 4 to 64 hexadecimal digits, trimmed (a SHA-256 repository's ids are 64
// long); "'<value>' is not a commit hash", or check_value's flag sentence.
Result<std::string> parse_commit_hash(std::string_view value);

// Secrets handed to git (credential values) never appear in a sentence:
// each registered value is written "***", as is the user part of an
// address (https://user:token@host).
void register_secret(std::string value);
std::string masked(std::string_view text);

}  // namespace rez::git
