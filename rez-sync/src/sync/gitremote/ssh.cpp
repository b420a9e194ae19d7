/*
 * Runs scripts on an ssh target and builds the ssh command line that git uses for the same target.
 * run_ssh and ssh_command both take their arguments from ssh_options, so scripts and git transfers
 * share the key file, host-key policy and timeouts. run_ssh starts ssh with a reduced environment,
 * gives back the trimmed output on status 0 and otherwise lets explain_ssh_failure turn the status
 * and error text into a SyncError.
 */
#include "sync/gitremote/ssh.hpp"

#include <cstdlib>

#include "base/env/env.hpp"
#include "base/text/text.hpp"
#include "proc/launch/launch.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::sync::gitremote {

using git::GitFailureKind;

namespace {

// run_ssh clears the environment of ssh, so a variable it needs has to be listed here, such as
// SSH_AUTH_SOCK for the key agent. Some names appear in two spellings because case matters outside
// Windows.
constexpr const char* kPassedOn[] = {
    "PATH",        "HOME",         "USERPROFILE", "USER",        "LOGNAME",     "SYSTEMROOT",    "SystemRoot",
    "WINDIR",      "windir",       "COMSPEC",     "TEMP",        "TMP",         "TMPDIR",        "APPDATA",
    "LOCALAPPDATA", "PROGRAMDATA", "ProgramData", "SSH_AUTH_SOCK", "HTTP_PROXY", "HTTPS_PROXY",  "ALL_PROXY",
    "NO_PROXY",    "http_proxy",   "https_proxy", "all_proxy",   "no_proxy",    "SSL_CERT_FILE", "SSL_CERT_DIR",
    "CURL_CA_BUNDLE", "GIT_SSL_CAINFO"};

// Removes one line ending and returns what follows the last newline left: "a\nb\r\n" gives "b".
std::string last_line(std::string_view s) {
  if (s.ends_with('\n')) s.remove_suffix(1);
  if (s.ends_with('\r')) s.remove_suffix(1);
  const auto nl = s.rfind('\n');
  return std::string(nl == std::string_view::npos ? s : s.substr(nl + 1));
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

std::optional<std::uint16_t> effective_port(const GitRemoteTarget& t) {
  if (const auto* s = std::get_if<SshAddress>(&t.address); s && s->port) return s->port;
  return t.settings.port;
}

std::vector<std::string> ssh_options(const GitRemoteTarget& t, std::optional<std::uint16_t> port) {
  // BatchMode makes ssh fail instead of asking for a password nobody could type. A connection that
  // goes silent is given up after four unanswered probes 15 seconds apart, about a minute.
  std::vector<std::string> o{"-o", "BatchMode=yes", "-o", "ConnectTimeout=15", "-o", "ServerAliveInterval=15",
                             "-o", "ServerAliveCountMax=4"};
  if (port) {
    o.push_back("-p");
    o.push_back(std::to_string(*port));
  }
  if (t.settings.identity_file) {
    // IdentitiesOnly stops ssh from also offering other keys held by the agent.
    o.insert(o.end(), {"-i", *t.settings.identity_file, "-o", "IdentitiesOnly=yes"});
  }
  o.push_back("-o");
  // With accept-new, ssh stores the key of an unknown host and refuses a changed one; with yes it
  // refuses unknown hosts as well.
  o.push_back(t.settings.host_keys == HostKeys::Strict ? "StrictHostKeyChecking=yes"
                                                       : "StrictHostKeyChecking=accept-new");
  if (t.settings.known_hosts_file) {
    o.push_back("-o");
    o.push_back("UserKnownHostsFile=" + *t.settings.known_hosts_file);
  }
  return o;
}

std::vector<std::pair<std::string, std::string>> ssh_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (const char* name : kPassedOn)
    if (auto v = env::raw(name)) env.emplace_back(name, std::move(*v));
  return env;
}

// The first match wins, so the order of the tests matters. "permission denied" with status 255
// comes from ssh signing in, while with another status it comes from the remote command and is
// reported as Local.
SyncError explain_ssh_failure(const GitRemoteTarget& t, std::int32_t code, std::string_view err) {
  const std::string lower = text::ascii_lower(err);
  const std::string w = who(t);
  // Cuts the user off, "me@host" to "host", because ssh-keygen -R looks up a host name alone.
  const std::string host = w.substr(w.rfind('@') == std::string::npos ? 0 : w.rfind('@') + 1);
  const std::string said = " ssh said: " + last_line(err);
  if (code == 255 && contains(lower, "permission denied"))
    return SyncError::failed("ssh could not sign in to " + w + " without a password. Copy this machine's key there once with `ssh-copy-id " +
                                 w + "` (or choose the key file in the target's advanced settings), then try again." + said,
                             GitFailureKind::Auth);
  // Has to come before the next test: for a changed key ssh also prints "host key verification
  // failed", which would give the advice for an unknown host.
  if (contains(lower, "remote host identification has changed"))
    return SyncError::failed("ssh refuses " + w +
                                 ": its key is not the one this computer remembers. That is what a reinstalled machine "
                                 "looks like, and also what someone in between would look like. If you know it was "
                                 "reinstalled, remove the old key with `ssh-keygen -R " +
                                 host + "` and try again." + said,
                             GitFailureKind::Auth);
  if (contains(lower, "host key verification failed"))
    return SyncError::failed("ssh does not know " + w +
                                 " yet and this place only accepts computers you have already signed in to. Run `ssh " +
                                 w + "` once in a terminal, check the fingerprint it shows is the machine's, and answer yes." +
                                 said,
                             GitFailureKind::Auth);
  if (code != 255 && contains(lower, "permission denied"))
    return SyncError::failed("on " + w + ": " + last_line(err), GitFailureKind::Local);
  if (contains(lower, "rez: the folder is not on the other computer")) {
    const auto* s = std::get_if<SshAddress>(&t.address);
    return SyncError::failed("the folder " + (s ? s->folder : std::string()) + " is not on " + w +
                                 ": is the drive there, or was the folder moved? (REZ does not make it again, so "
                                 "projects are not put on the wrong disk)",
                             GitFailureKind::Offline);
  }
  GitFailureKind kind = git::classify_failure(err, false);
  // Status 255 means that ssh itself failed, so an unrecognised text is taken as a connection
  // problem and not a local one.
  if (code == 255 && kind == GitFailureKind::Local) kind = GitFailureKind::Offline;
  if (err.empty()) return SyncError::failed("ssh to " + w + " failed with status " + std::to_string(code), kind);
  return SyncError::failed("ssh to " + w + ": " + std::string(err), kind);
}

Result<std::string, SyncError> run_ssh(const GitRemoteTarget& t, const std::string& script,
                                       std::chrono::milliseconds limit) {
  const auto* s = std::get_if<SshAddress>(&t.address);
  if (!s) return std::unexpected(SyncError::unsupported("this address is not reached over ssh"));
  const auto env = ssh_environment();
  std::string path_value;
  // ssh is looked up in the same PATH that it will be started with.
  for (const auto& [k, v] : env)
    if (k == "PATH") path_value = v;
  const auto program = launch::resolve_program("ssh", path_value);
  if (!program)
    return std::unexpected(SyncError::failed(
        "ssh is not installed on this machine: install an OpenSSH client (on Windows: Settings, Optional features, "
        "OpenSSH Client)",
        GitFailureKind::Local));
  std::vector<std::string> args = ssh_options(t, effective_port(t));
  // Ends the options, so the destination cannot be read as one. The script follows as a single
  // argument, which ssh passes to the remote user's shell.
  args.push_back("--");
  args.push_back(s->user ? *s->user + "@" + s->host : s->host);
  args.push_back(script);
  launch::Command cmd(*program, std::move(args));
  cmd.clear_env = true;
  for (const auto& [k, v] : env) cmd.set_env(k, v);
  cmd.in = launch::Stdio::Null;
  launch::RunLimits limits;
  limits.timeout = limit;
  auto ran = launch::run(cmd, limits);
  if (!ran) {
    std::string reason = ran.error();
    if (const auto colon = reason.rfind(": "); colon != std::string::npos) reason = reason.substr(colon + 2);
    return std::unexpected(SyncError::failed("could not start ssh: " + reason, GitFailureKind::Local));
  }
  if (ran->timed_out)
    return std::unexpected(SyncError::failed("ssh did not answer in time and was stopped", GitFailureKind::Timeout));
  // A process that did not exit by itself gets -1, which matches neither success nor the 255 of
  // ssh.
  const std::int32_t code = ran->status.exited ? ran->status.code : -1;
  if (code == 0) return std::string(text::trim(text::lossy_utf8(ran->out)));
  return std::unexpected(explain_ssh_failure(t, code, text::lossy_utf8(ran->err)));
}

std::string ssh_command(const GitRemoteTarget& t) {
  const auto* s = std::get_if<SshAddress>(&t.address);
  const std::optional<std::uint16_t> port = s && s->scp_form ? effective_port(t) : std::nullopt;
  std::string out = "ssh";
  // git hands GIT_SSH_COMMAND to a shell, so each word is quoted to keep a key path with spaces in
  // one piece.
  for (const auto& w : ssh_options(t, port)) out += " " + shell_quote(w);
  return out;
}

}  // namespace rez::sync::gitremote
