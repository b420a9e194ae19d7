#pragma once
// SSH sessions to a host through a chain of jump hosts. Each hop's host key
// is checked against the known_hosts files before anything is sent to it,
// then the hop is signed in to (agent, key files, password). Calls block
// their caller, each under its own time limit.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.hpp"
#include "sshlib/known_hosts/known_hosts.hpp"

namespace rez::ssh {

// One host of a chain: the jump hosts, then the target.
struct Hop {
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  std::vector<std::filesystem::path> key_files;
  std::optional<std::string> passphrase;
  std::optional<std::string> password;
  bool agent = false;
  // user@host:port
  std::string label() const;
};

struct ClientOptions {
  KnownHostsFiles known_hosts;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(45)};
  // Silence after which a keepalive request is sent on the session; how
  // many unanswered ones close it (see session::keepalive).
  std::optional<std::chrono::milliseconds> keepalive_interval = std::chrono::seconds(30);
  unsigned keepalive_max = 3;
};

struct SshError {
  enum class Kind { HostKeyUnknown, HostKeyChanged, NeedsSecret, SignInRefused, Timeout, Unreachable, Other };
  Kind kind = Kind::Other;
  std::string label;
  HostKeySeen key;                          // HostKeyUnknown, HostKeyChanged
  std::filesystem::path file;               // HostKeyChanged: the file of the other key
  std::size_t line = 0;                     // and its line
  std::optional<std::filesystem::path> key_file;  // NeedsSecret: the encrypted key
  std::vector<std::string> tried;           // SignInRefused
  std::uint64_t seconds = 0;                // Timeout
  std::string reason;                       // Unreachable; Other: the text
  // The one sentence of this error.
  std::string text() const;
};

// The remote forwards of a chain: server port -> local target.
struct RemoteForwardTable {
  struct Target {
    std::string host;
    std::uint16_t port = 0;
  };
  std::mutex mutex;
  std::map<std::uint32_t, Target> entries;
};

class SessionChain;

// A byte stream over a direct-tcpip channel of a chain's final session.
class DirectChannel {
 public:
  DirectChannel(DirectChannel&&) noexcept;
  DirectChannel& operator=(DirectChannel&&) noexcept;
  ~DirectChannel();
  // Writes every byte; the library's text on failure.
  Status write(std::string_view bytes);
  // Up to max bytes within timeout; empty at end of file.
  Result<std::string> read(std::size_t max, std::chrono::milliseconds timeout);
  // What has arrived, without waiting: none when nothing has, empty at end
  // of file.
  Result<std::optional<std::string>> read_now(std::size_t max);
  Status send_eof();
  // The descriptor that turns readable when the session has bytes for it.
  int wait_fd() const;

 private:
  friend Result<DirectChannel> open_direct_tcpip_within(SessionChain& chain, const std::string& host,
                                                        std::uint16_t port, const std::atomic<bool>* stop,
                                                        std::chrono::milliseconds limit);
  friend std::optional<std::pair<DirectChannel, std::uint16_t>> accept_forwarded(SessionChain& chain,
                                                                               std::chrono::milliseconds wait);
  struct State;
  explicit DirectChannel(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

// A signed-in session to the last hop, kept alive by the sessions to the
// jump hosts before it. Dropping it closes them all.
class SessionChain {
 public:
  SessionChain(SessionChain&&) noexcept;
  SessionChain& operator=(SessionChain&&) noexcept;
  ~SessionChain();

  const std::string& label() const;
  const HostKeySeen& host_key() const;
  std::size_t jumps() const;
  const std::shared_ptr<RemoteForwardTable>& remote_forwards() const;

  struct State;
  explicit SessionChain(std::unique_ptr<State> s);
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

struct HostKeyScan {
  HostKeySeen seen;
  HostKeyVerdict verdict;
  std::uint64_t handshake_ms = 0;
};

struct CommandOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<std::uint32_t> exit_status;
};

namespace session {

// The hops in order, under options.connect_timeout for the whole chain.
Result<SessionChain, SshError> connect(const std::vector<Hop>& hops, const ClientOptions& options);

// The key one host shows and what the files say of it, without signing in.
Result<HostKeyScan, SshError> scan_host_key(const Hop& hop, const ClientOptions& options);

// Runs one command on the chain's final session: at most `limit` bytes of
// each stream kept, `input` written then end of file (end of file at once
// without it), everything within `time_limit`.
Result<CommandOutput> run_command(SessionChain& chain, const std::string& command,
                                  const std::optional<std::string>& input, std::size_t limit,
                                  std::chrono::milliseconds time_limit);

// Ends the final session politely (by application); the chain stays to be dropped.
void close(SessionChain& chain);

// $HOME (else $USERPROFILE)/.ssh/id_ed25519, id_ecdsa, id_rsa; none without either.
std::vector<std::filesystem::path> default_key_files();

// The host-key algorithms offered to host:port: the defaults narrowed to the
// kinds of the keys the files hold for it.
std::vector<std::string> host_key_algorithms(const ClientOptions& options, const std::string& host,
                                             std::uint16_t port);

// "{label} cannot reach {host}:{port}: {reason}" for a forward that failed.
std::string forward_failure_text(const std::string& label, const std::string& host, std::uint16_t port,
                                 const std::string& library_error);

// Whether the key file is encrypted (OpenSSH or PEM form).
bool key_file_encrypted(const std::string& text);

}  // namespace session

// A connection the server forwards back to this side ("forwarded-tcpip"),
// with the server port it came in on; none within `wait`.
std::optional<std::pair<DirectChannel, std::uint16_t>> accept_forwarded(SessionChain& chain,
                                                                       std::chrono::milliseconds wait);
// The server asked to listen on host:port ("tcpip-forward"); the port it
// bound (the one asked for when it names none), or the library's text.
Result<std::uint16_t> listen_forward(SessionChain& chain, const std::string& host, std::uint16_t port);
// The server's listener dropped ("cancel-tcpip-forward"); its answer is not
// looked at.
void cancel_forward(SessionChain& chain, const std::string& host, std::uint16_t port);

// Asks the final session's server for a TCP connection to host:port.
Result<DirectChannel> open_direct_tcpip(SessionChain& chain, const std::string& host, std::uint16_t port);
// The same, given up after `limit` or as soon as `stop` (when given) is
// set. The session's lock is let go while the server has not answered, so
// a server that stopped answering holds up no other user of the session.
Result<DirectChannel> open_direct_tcpip_within(SessionChain& chain, const std::string& host, std::uint16_t port,
                                               const std::atomic<bool>* stop, std::chrono::milliseconds limit);

// A local forward: a listener on this machine whose every accepted
// connection is carried over the session to the target. Dropping it closes
// the listener; connections already carried run on until either side ends.
class LocalForward {
 public:
  ~LocalForward();
  LocalForward(const LocalForward&) = delete;
  LocalForward& operator=(const LocalForward&) = delete;
  std::uint16_t port() const;
  // Connections carried now.
  std::size_t carried() const;

  struct State;
  explicit LocalForward(std::shared_ptr<State> s);

 private:
  std::shared_ptr<State> state_;
};

// A remote forward: the server listens and hands each connection back
// over the session, carried to the target on this side. Dropping it stops
// the server's listener and the forward's threads.
class RemoteForward {
 public:
  ~RemoteForward();
  RemoteForward(const RemoteForward&) = delete;
  RemoteForward& operator=(const RemoteForward&) = delete;
  std::uint16_t port() const;

  struct State;
  explicit RemoteForward(std::shared_ptr<State> s);

 private:
  std::shared_ptr<State> state_;
};

namespace session {
// "{label} refused to listen on {host}:{port}: {reason}" when the server
// will not listen; the connections it hands back go to target_host:port.
Result<std::unique_ptr<RemoteForward>> remote_forward(std::shared_ptr<SessionChain> chain,
                                                      const std::string& listen_host, std::uint16_t listen_port,
                                                      const std::string& target_host, std::uint16_t target_port);
// The target proved reachable over the session first (a channel opened and
// closed at once: "{label} cannot reach {host}:{port}: {reason}"), then the
// listener bound ("cannot listen on {host}:{port}: {reason}"); port 0 takes
// a free one.
Result<std::unique_ptr<LocalForward>> local_forward(std::shared_ptr<SessionChain> chain, const std::string& listen_host,
                                                    std::uint16_t listen_port, const std::string& target_host,
                                                    std::uint16_t target_port);
// Whether the final session is still connected.
bool is_open(SessionChain& chain);
// Called often (each beat of its keeper): a closed connection is found out
// at once; once nothing has come from the server for the options' keepalive
// interval, a keepalive request it must answer goes out; when keepalive_max of them in a row go an interval
// without any answer, the session is closed. False when the session is not
// open (closed here or before).
bool keepalive(SessionChain& chain);
}  // namespace session

// An SFTP session on a chain's final session, for one piece of work;
// closed when dropped.
class SftpSession {
 public:
  ~SftpSession();
  SftpSession(const SftpSession&) = delete;
  SftpSession& operator=(const SftpSession&) = delete;
  struct State;
  explicit SftpSession(std::unique_ptr<State> s);
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// One entry of a remote folder.
struct SftpEntry {
  std::string name, path;
  bool is_dir = false, is_symlink = false;
  std::uint64_t size = 0;
  std::optional<std::uint32_t> mtime;
  std::string permissions;  // "rwxr-x---"; empty when the server gives none
};

namespace sftp {
std::string remote_join(std::string_view base, std::string_view path);
std::optional<std::string> remote_parent(std::string_view path);

// The subsystem started on the session; the library's text on failure.
Result<std::unique_ptr<SftpSession>> open(std::shared_ptr<SessionChain> chain);
// The login folder, absolute.
Result<std::string> home(SftpSession& s);
// Trimmed; empty or "~" the login folder; "/..." as it is; "~/x" and any
// other relative path joined onto the login folder.
Result<std::string> resolve_path(SftpSession& s, std::string_view path);
// Folders first, then the rest, each by lowercase name; "." and ".." left out.
Result<std::vector<SftpEntry>> list_folder(SftpSession& s, const std::string& path);
// The whole file, refused for a folder and over `limit` bytes.
Result<std::string> read_file(SftpSession& s, const std::string& path, std::uint64_t limit);
// Written to "{path}.rez-part-{pid}-{n}" beside the target, then renamed onto
// it; with `overwrite` an existing target is moved aside first and removed
// after. Without it an existing path is "{path} exists already".
Status write_file(SftpSession& s, const std::string& path, std::string_view data, bool overwrite);
// The folder and every missing parent, outermost first.
Status make_folder(SftpSession& s, const std::string& path);
// A file or link removed; a folder emptied depth-first, then removed.
Status remove(SftpSession& s, const std::string& path);
}  // namespace sftp

}  // namespace rez::ssh
