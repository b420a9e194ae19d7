/*
 * Runs git as a child process with a controlled environment and configuration, and returns its
 * output or a GitError. exec builds both from a GitCall and spawns git; a worker thread then moves
 * the pipe data while the calling thread waits under the time limit. After the join, exec masks
 * the error text and checks the output size. exec_checked turns a non-zero status into a
 * classified error, and the text and version helpers build on it. The one state kept between calls
 * is the version that was read successfully.
 */
#include "sync/git/git.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/env/env.hpp"
#include "base/text/text.hpp"
#include "proc/launch/launch.hpp"
#include "proc/launch/spawn.hpp"
#include "sync/git/wait.hpp"

namespace rez::sync::git {

namespace {

// Serves as an empty file for the configuration, excludes and attributes, and as a hooks path
// under which no hook can be found.
constexpr const char* kNullDevice = "/dev/null";
constexpr std::string_view kDownloadPage = "https://git-scm.com/downloads";

// The child starts from an empty environment and inherits just these names. A GIT_DIR or
// GIT_WORK_TREE set for the service therefore cannot redirect a call. Proxy names appear in both
// spellings because variable names are case-sensitive on POSIX systems.
constexpr const char* kPassThrough[] = {
    "PATH",          "HOME",         "USERPROFILE", "USER",        "LOGNAME",     "SYSTEMROOT",
    "SystemRoot",    "WINDIR",       "windir",      "COMSPEC",     "TEMP",        "TMP",
    "TMPDIR",        "APPDATA",      "LOCALAPPDATA", "PROGRAMDATA", "ProgramData", "SSH_AUTH_SOCK",
    "HTTP_PROXY",    "HTTPS_PROXY",  "ALL_PROXY",   "NO_PROXY",    "http_proxy",  "https_proxy",
    "all_proxy",     "no_proxy",     "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "GIT_SSL_CAINFO"};

// For failures that have no exit status to report, hence the empty code.
GitError local_error(std::string command, std::string message, GitFailureKind kind = GitFailureKind::Local) {
  return GitError{std::move(command), std::move(message), std::nullopt, kind};
}

std::string missing_text() {
  return "git is not installed, or is not on the PATH. REZ keeps each project's history and syncs it with git: "
         "install it from " +
         std::string(kDownloadPage) +
         " (on Windows, Git for Windows; on macOS, `xcode-select --install` or Homebrew's git; on Linux, your "
         "package manager's `git`), then restart REZ";
}

// What the worker thread of one run collected.
struct Pipes {
  // The worker fills this struct and exec reads it after joining the thread, so it needs no lock.
  std::string out;
  std::string err;
  // Bytes of standard output read but not kept; anything above 0 makes exec fail the call.
  std::uint64_t dropped_out = 0;
};

// A negative descriptor means closed throughout pump, so closing twice is harmless and cannot hit
// a number that was reused meanwhile.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads both output pipes and feeds standard input until the pipes close or
// the drain deadline (steady-clock nanoseconds, 0 while git runs) passes.
void pump(int out, int err, int in, std::string_view input, std::uint64_t max_output,
          const std::atomic<std::int64_t>& deadline, Pipes& got) {
  // A write to a pipe git closed must not raise SIGPIPE in the service; the
  // signal is thread-directed and dies with this thread.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  // A blocking write could deadlock: this thread would wait for git to read its input while git
  // waits for someone to empty its full output pipe.
  if (in >= 0) ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  std::size_t written = 0;
  // Closing at once gives git its end of input; there is nothing to write that would trigger the
  // close further down.
  if (in >= 0 && input.empty()) close_fd(in);
  static thread_local char chunk[65536];
  while (out >= 0 || err >= 0 || in >= 0) {
    const std::int64_t until = deadline.load(std::memory_order_acquire);
    // Nothing wakes poll when exec stores the deadline, so this timeout bounds how late the worker
    // notices it.
    int wait_ms = 25;
    if (until != 0) {
      const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
      if (now >= until) break;
      // The division rounds down and 1 is added, so 3.2 ms left waits 4 ms, and less than 1 ms
      // left does not spin with a zero timeout.
      wait_ms = static_cast<int>(std::min<std::int64_t>(25, (until - now) / 1'000'000 + 1));
      // Once git has ended nobody reads its input any more.
      close_fd(in);
    }
    pollfd p[3];
    // Open descriptors are packed to the front of p, and io, ie and ii remember their slots; -1
    // means the pipe is not polled in this round.
    int n = 0, io = -1, ie = -1, ii = -1;
    if (out >= 0) { io = n; p[n++] = {out, POLLIN, 0}; }
    if (err >= 0) { ie = n; p[n++] = {err, POLLIN, 0}; }
    if (in >= 0) { ii = n; p[n++] = {in, POLLOUT, 0}; }
    // Reached when standard input was the last open pipe and the deadline branch has just closed
    // it.
    if (n == 0) break;
    const int r = ::poll(p, static_cast<nfds_t>(n), wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A hang-up is read as well: data may still be in the pipe, and the read that returns 0 is
    // what closes the descriptor.
    if (io >= 0 && (p[io].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t k = ::read(out, chunk, sizeof chunk);
      if (k > 0) {
        // Reading goes on past the limit so that git does not block on a full pipe; the surplus is
        // counted and thrown away. With a limit of 100 and 90 bytes held, a read of 30 keeps 10
        // and drops 20.
        const std::uint64_t room = got.out.size() < max_output ? max_output - got.out.size() : 0;
        const std::uint64_t take = std::min<std::uint64_t>(room, static_cast<std::uint64_t>(k));
        got.out.append(chunk, take);
        got.dropped_out += static_cast<std::uint64_t>(k) - take;
      } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(out);
      }
    }
    if (ie >= 0 && (p[ie].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t k = ::read(err, chunk, sizeof chunk);
      if (k > 0) {
        // Error output past its limit is dropped without a count, since its beginning is enough
        // for a message and must not fail the call.
        const std::size_t room = got.err.size() < kMaxErrorOutput ? kMaxErrorOutput - got.err.size() : 0;
        got.err.append(chunk, std::min(room, static_cast<std::size_t>(k)));
      } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(err);
      }
    }
    if (ii >= 0 && (p[ii].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // The pipe may take just part of the data, so written records where the next round
      // continues.
      const ssize_t k = ::write(in, input.data() + written, input.size() - written);
      if (k > 0) written += static_cast<std::size_t>(k);
      // The close after the last byte is git's end of input. A lasting error such as EPIPE also
      // ends the feeding, without failing the run: git may finish without reading everything.
      if ((k < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) close_fd(in);
    }
  }
  // Descriptors are still open here when the loop was left at the deadline or on a poll error.
  close_fd(out);
  close_fd(err);
  close_fd(in);
}

}  // namespace

GitCall& GitCall::add_env(std::string name, std::string value) {
  env.emplace_back(std::move(name), std::move(value));
  return *this;
}

GitCall& GitCall::add_env_path(std::string name, const std::filesystem::path& value) {
  return add_env(std::move(name), value.string());
}

// Unlike add_env, this also records the masks of each value, so that exec can remove the
// credentials from git's error output.
GitCall& GitCall::with_credential_env(const Pairs& pairs) {
  for (const auto& [k, v] : pairs) {
    for (auto& m : credential_masks(v)) secrets.push_back(std::move(m));
    env.emplace_back(k, v);
  }
  return *this;
}

GitCall& GitCall::set_program(std::string p) {
  program = std::move(p);
  return *this;
}

GitCall& GitCall::set_identity(std::string name, std::string email) {
  identity.emplace(std::move(name), std::move(email));
  return *this;
}

// Picks the first argument that is not an option: {"push", "origin"} gives "push", and
// {"--version"} falls back to "git".
std::string label_of(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a.empty() || a[0] != '-') return a;
  return "git";
}

// Order matters, because a later entry replaces an earlier one of the same name: inherited values,
// fixed values, identity, then the call's own settings, which can override the rest.
std::vector<std::pair<std::string, std::string>> environment_for(const GitCall& call) {
  std::vector<std::pair<std::string, std::string>> env;
  for (const char* name : kPassThrough)
    if (auto v = env::raw(name)) env.emplace_back(name, std::move(*v));
  // The C locale keeps messages in the English that classify_failure searches for. The prompt,
  // pager and editor entries stop git from waiting for a person who is not there, which would end
  // at the time limit. The two GIT_CONFIG entries shut out system and user configuration.
  const std::pair<const char*, const char*> fixed[] = {
      {"LC_ALL", "C"},
      {"LANG", "C"},
      {"LANGUAGE", "C"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GCM_INTERACTIVE", "never"},
      {"GIT_PAGER", "cat"},
      {"PAGER", "cat"},
      {"GIT_EDITOR", ":"},
      {"GIT_MERGE_AUTOEDIT", "no"},
      {"GIT_ASKPASS", ""},
      {"SSH_ASKPASS", ""},
      {"GIT_SSH_COMMAND", "ssh -o BatchMode=yes -o ConnectTimeout=20"},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", kNullDevice},
      {"GIT_OPTIONAL_LOCKS", "0"},
      {"GIT_ALLOW_PROTOCOL", "file:http:https:ssh"},
  };
  for (const auto& [k, v] : fixed) env.emplace_back(k, v);
  // With the user's configuration shut out, git finds no name or email there, so a call that
  // commits has to bring them. Author and committer are set alike.
  if (call.identity) {
    env.emplace_back("GIT_AUTHOR_NAME", call.identity->first);
    env.emplace_back("GIT_COMMITTER_NAME", call.identity->first);
    env.emplace_back("GIT_AUTHOR_EMAIL", call.identity->second);
    env.emplace_back("GIT_COMMITTER_EMAIL", call.identity->second);
  }
  for (const auto& p : call.env) env.push_back(p);
  return env;
}

namespace {

// The configuration every git the engine runs gets in front of its own.
constexpr std::pair<const char*, const char*> kFixedConfig[] = {
    {"core.hooksPath", kNullDevice}, {"core.excludesFile", kNullDevice}, {"core.attributesFile", kNullDevice},
    {"core.autocrlf", "false"},      {"core.safecrlf", "false"},         {"core.quotepath", "false"},
    {"core.longpaths", "true"},      {"core.fsmonitor", "false"},        {"credential.helper", ""},
    {"gc.auto", "0"},                {"maintenance.auto", "false"},      {"merge.renames", "false"},
    {"diff.renames", "false"},       {"advice.detachedHead", "false"},
};

}  // namespace

// Builds one command line for a shell, with the settings and the service quoted so that spaces or
// special characters stay inside one word. The process started this way gets the same fixed
// configuration as a direct call, followed by extra.
std::string guarded_pack_command(std::string_view service, const Pairs& extra) {
  std::string out = "git";
  auto add = [&](std::string_view k, std::string_view v) {
    out += " -c " + text::single_quote(std::string(k) + "=" + std::string(v));
  };
  for (const auto& [k, v] : kFixedConfig) add(k, v);
  for (const auto& [k, v] : extra) add(k, v);
  return out + " " + text::single_quote(service);
}

// The -c options must stand before the subcommand, so args come last. For single-valued settings
// git takes the last one, so call.config can override a fixed entry: a merge.renames of true there
// beats the fixed false. The empty credential.helper clears the helpers set before it, while one
// added by call.config still counts.
std::vector<std::string> arguments_for(const GitCall& call, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  const auto& fixed = kFixedConfig;
  auto add = [&](std::string_view k, std::string_view v) {
    out.emplace_back("-c");
    out.push_back(std::string(k) + "=" + std::string(v));
  };
  for (const auto& [k, v] : fixed) add(k, v);
  if (call.fsck) add("transfer.fsckObjects", "true");
  for (const auto& [k, v] : call.config) add(k, v);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// Success means that git ran to its end, whatever its status; callers must look at code or use
// exec_checked. Blocks until git has ended and the worker has finished.
Result<GitOutput, GitError> exec(const GitCall& call, const std::vector<std::string>& args,
                                 std::optional<std::string_view> input) {
  const std::string label = label_of(args);
  auto env = environment_for(call);
  // The program is searched for on the PATH the child will get, so a PATH set on the call applies
  // to the lookup too.
  std::string path_value;
  for (const auto& [k, v] : env)
    if (k == "PATH") path_value = v;  // the last setting wins, as in the child
  const auto program = launch::resolve_program(call.program, path_value);
  if (!program) return std::unexpected(local_error(label, missing_text(), GitFailureKind::GitMissing));

  launch::Command cmd(*program, arguments_for(call, args));
  cmd.cwd = call.dir;
  cmd.clear_env = true;
  for (auto& [k, v] : env) cmd.set_env(std::move(k), std::move(v));
  // Without input git reads end of file from the null device instead of sharing the service's
  // standard input.
  cmd.in = input ? launch::Stdio::Pipe : launch::Stdio::Null;
  cmd.out = launch::Stdio::Pipe;
  cmd.err = launch::Stdio::Pipe;
  auto spawned = launch::spawn_in_job_blocking(cmd);
  if (!spawned) {
    // The launcher's sentence is "could not start <program>: <reason>".
    std::string reason = spawned.error();
    // Keeps the part after the last ": ", so "could not start /usr/bin/git: Permission denied"
    // leaves "Permission denied" and the program is not named twice.
    if (const auto colon = reason.rfind(": "); colon != std::string::npos) reason = reason.substr(colon + 2);
    return std::unexpected(local_error(label, "could not start git: " + reason));
  }
  launch::Child& child = spawned->child;

  // The worker holds references to got and deadline and a view of input. No return may come
  // between the thread's start and its join: they would dangle, and destroying a joinable
  // std::thread terminates the process.
  Pipes got;
  std::atomic<std::int64_t> deadline{0};
  const int out = child.take_stdout(), err = child.take_stderr(), in = child.take_stdin();
  std::thread worker(pump, out, err, in, input.value_or(std::string_view()), call.max_output, std::cref(deadline),
                     std::ref(got));
  // At the limit the whole process group goes: a helper git started (ssh,
  // a remote helper) must not outlive it holding the pipes.
  auto waited = wait_child(child, call.timeout, /*kill_tree=*/true);
  // Starts the drain period. A helper that outlives git can hold the pipes open, and without this
  // deadline the join could wait for it without end.
  deadline.store((std::chrono::steady_clock::now() + kPipeDrain).time_since_epoch().count(),
                 std::memory_order_release);
  worker.join();
  // Whatever of the group is still there after the drain is ended too.
  (void)launch::kill_tree(spawned->job);
  if (!waited) {
    (void)launch::kill_tree(spawned->job);
    (void)child.wait();
    return std::unexpected(local_error(label, "waiting for git: " + waited.error()));
  }
  if (waited->timed_out) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(call.timeout).count();
    return std::unexpected(local_error(
        label, "git did not finish within " + std::to_string(secs) + " seconds and was stopped", GitFailureKind::Timeout));
  }
  GitOutput result;
  // Masked on success too, because callers get this text in the result. Trimming lets exec_checked
  // recognise blank error output as empty.
  result.stderr_text = std::string(text::trim_end(redact(text::lossy_utf8(got.err), call.secrets)));
  // Output over the limit is an error even at status 0, since a shortened result would look
  // complete to a parser.
  if (got.dropped_out > 0)
    return std::unexpected(local_error(label, "git printed more than " + std::to_string(call.max_output) +
                                                  " bytes; REZ does not keep that much of one call's output"));
  result.stdout_bytes = std::move(got.out);
  // A git that did not exit normally, for example one killed by a signal, gets -1, so it cannot
  // pass for status 0.
  result.code = waited->status.exited ? waited->status.code : -1;
  return result;
}

Result<GitOutput, GitError> exec_checked(const GitCall& call, const std::vector<std::string>& args,
                                         std::optional<std::string_view> input) {
  auto out = exec(call, args, input);
  if (!out) return out;
  if (out->code == 0) return out;
  GitError e;
  e.command = label_of(args);
  e.code = out->code;
  // exec has already returned time-outs as errors, so the flag is false here. The text is masked
  // by now, which also makes it fit for message.
  e.kind = classify_failure(out->stderr_text, false);
  e.message = out->stderr_text.empty() ? "git exited with status " + std::to_string(out->code) : out->stderr_text;
  return std::unexpected(std::move(e));
}

// Trims both ends, so it suits single values such as a hash and not output whose outer white space
// counts.
Result<std::string, GitError> exec_text(const GitCall& call, const std::vector<std::string>& args) {
  auto out = exec_checked(call, args);
  if (!out) return std::unexpected(out.error());
  return std::string(text::trim(text::lossy_utf8(out->stdout_bytes)));
}

// False also covers a git that could not start or ran out of time, so it is no proof that git
// answered no.
bool exec_ok(const GitCall& call, const std::vector<std::string>& args) {
  auto out = exec(call, args);
  return out && out->code == 0;
}

// Cuts the raw bytes before decoding, so "abc\r\ndef" gives "abc" and empty output gives an empty
// string.
std::string first_line(const GitOutput& out) {
  std::string_view s = out.stdout_bytes;
  if (const auto nl = s.find('\n'); nl != std::string_view::npos) s = s.substr(0, nl);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return std::string(text::trim(text::lossy_utf8(s)));
}

std::string stdout_text(const GitOutput& out) { return text::lossy_utf8(out.stdout_bytes); }

namespace {

// Ten digits at most cannot overflow the 64-bit sum, and the last check then refuses what does not
// fit 32 bits: 4294967295 passes, 4294967296 does not.
std::optional<std::uint32_t> version_number(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// Reads the third word, so "git version 2.39.2.windows.1" gives 2 and 39; what follows the minor
// number is ignored.
Result<std::pair<std::uint32_t, std::uint32_t>, GitError> parse_version(std::string_view output) {
  const std::string trimmed(text::trim(output));
  auto unreadable = [&] {
    return std::unexpected(local_error("--version", "could not read the version git reported: " + trimmed));
  };
  // The words are views into trimmed, which has to stay alive and unchanged while they are used.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < trimmed.size()) {
    while (i < trimmed.size() && text::is_whitespace(static_cast<unsigned char>(trimmed[i]))) ++i;
    const std::size_t start = i;
    while (i < trimmed.size() && !text::is_whitespace(static_cast<unsigned char>(trimmed[i]))) ++i;
    if (i > start) words.emplace_back(trimmed.data() + start, i - start);
  }
  if (words.size() < 3) return unreadable();
  const std::string_view third = words[2];
  const auto dot = third.find('.');
  if (dot == std::string_view::npos) return unreadable();
  const auto rest = third.substr(dot + 1);
  const auto major = version_number(third.substr(0, dot));
  // Without a second dot, find returns npos and substr takes the whole rest, so "2.40" gives 40.
  const auto minor = version_number(rest.substr(0, rest.find('.')));
  if (!major || !minor) return unreadable();
  // 2.31 is refused while 2.32 and 3.0 pass. GIT_CONFIG_GLOBAL, which environment_for relies on,
  // exists from 2.32 on.
  if (*major < 2 || (*major == 2 && *minor < 32))
    return std::unexpected(local_error(
        "--version",
        "git " + std::to_string(*major) + "." + std::to_string(*minor) +
            " is too old: REZ needs git 2.32 or newer (it keeps your own git configuration out of its calls). "
            "Update git: " +
            std::string(kDownloadPage),
        GitFailureKind::GitTooOld));
  return std::pair{*major, *minor};
}

// Asking for the version needs no repository, so the temporary directory will do as the working
// directory.
Result<std::pair<std::uint32_t, std::uint32_t>, GitError> check_version(const std::string& program) {
  GitCall call(std::filesystem::temp_directory_path());
  call.program = program;
  call.timeout = std::chrono::seconds(20);
  auto out = exec_checked(call, {"--version"});
  if (!out) return std::unexpected(out.error());
  return parse_version(text::lossy_utf8(out->stdout_bytes));
}

// The lock is not held while git runs, so callers arriving together at first may each start a
// check and store the result. A failure is not kept, and the next call tries again.
Result<std::pair<std::uint32_t, std::uint32_t>, GitError> version() {
  static std::mutex mu;
  static std::optional<std::pair<std::uint32_t, std::uint32_t>> cell;
  {
    std::lock_guard lock(mu);
    if (cell) return *cell;
  }
  auto v = check_version("git");
  if (v) {
    std::lock_guard lock(mu);
    cell = *v;
  }
  return v;
}

}  // namespace rez::sync::git
