#include "sshlib/session/session.hpp"

#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace rez::ssh {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Hop::label() const { return user + "@" + host + ":" + std::to_string(port); }

std::string SshError::text() const {
  switch (kind) {
    case Kind::HostKeyUnknown:
      return "the host key of " + label + " is not trusted yet (" + key.short_text() +
             "); check the fingerprint and trust it, then connect again";
    case Kind::HostKeyChanged:
      return "the host key of " + label + " has CHANGED (" + key.short_text() + "; " + file.string() + " line " +
             std::to_string(line) +
             "): refused, it may be an attack, or the server was replaced and its old key must be forgotten first";
    case Kind::NeedsSecret:
      if (key_file) return label + ": the key " + key_file->string() + " is encrypted and needs its passphrase";
      return label + " needs a password";
    case Kind::SignInRefused: {
      std::string list;
      for (const auto& t : tried) list += (list.empty() ? "" : ", ") + t;
      return label + " refused every way to sign in that was tried (" + (list.empty() ? "none could be tried" : list) +
             ")";
    }
    case Kind::Timeout:
      return label + " did not answer within " + std::to_string(seconds) + " s";
    case Kind::Unreachable:
      return "cannot reach " + label + ": " + reason;
    case Kind::Other:
      return reason;
  }
  return reason;
}

namespace {

struct SessionFree {
  void operator()(ssh_session s) const {
    if (s) ssh_free(s);
  }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;

std::string error_of(ssh_session s) {
  const char* e = s ? ssh_get_error(s) : nullptr;
  return e && *e ? e : "the SSH library failed";
}

// A jump host's session and the channel it carries the next hop's bytes on,
// copied to and from one end of a socket pair by a thread of its own.
struct Jump {
  SessionPtr session;
  ssh_channel channel = nullptr;
  int fd = -1;  // our end; the other is the next session's transport
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> carried{0};  // bytes handed on to the next session
  std::thread pump;

  void run() {
    char buf[32768];
    const int session_fd = ssh_get_fd(session.get());
    while (!stop.load()) {
      pollfd p[2] = {{fd, POLLIN, 0}, {session_fd, POLLIN, 0}};
      ::poll(p, session_fd >= 0 ? 2 : 1, 20);
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;  // the next session is gone
        if (ssh_channel_write(channel, buf, static_cast<std::uint32_t>(n)) == SSH_ERROR) break;
      }
      const int got = ssh_channel_read_nonblocking(channel, buf, sizeof buf, 0);
      if (got == SSH_ERROR) break;
      if (got > 0) {
        std::size_t off = 0;
        while (off < static_cast<std::size_t>(got)) {
          const ssize_t w = ::write(fd, buf + off, static_cast<std::size_t>(got) - off);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) return;
          off += static_cast<std::size_t>(w);
        }
        carried.fetch_add(static_cast<std::uint64_t>(got));
      } else if (ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel)) {
        break;
      }
    }
  }

  ~Jump() {
    stop = true;
    if (pump.joinable()) pump.join();
    if (fd >= 0) ::close(fd);
    if (channel) {
      ssh_channel_close(channel);
      ssh_channel_free(channel);
    }
    if (session) ssh_disconnect(session.get());
  }
};

// What the host-key check saw on one hop.
struct Slot {
  std::mutex mutex;
  std::optional<std::pair<HostKeySeen, HostKeyVerdict>> seen;
};

// The per-hop handler of the server's key.
struct HopHandler {
  std::string host;
  std::uint16_t port = 0;
  KnownHostsFiles files;
  std::shared_ptr<Slot> slot;
  bool accept_any = false;
};

HostKeySeen host_key_seen(const std::string& host, std::uint16_t port, ssh_key key) {
  HostKeySeen seen{host, port, {}, {}, {}};
  const enum ssh_keytypes_e type = ssh_key_type(key);
  const char* name = type == SSH_KEYTYPE_ECDSA_P256 || type == SSH_KEYTYPE_ECDSA_P384 || type == SSH_KEYTYPE_ECDSA_P521
                         ? ssh_pki_key_ecdsa_name(key)
                         : ssh_key_type_to_char(type);
  seen.algorithm = name ? name : "";
  unsigned char* hash = nullptr;
  std::size_t hlen = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) == 0) {
    if (char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen)) {
      seen.fingerprint = fp;
      ssh_string_free_char(fp);
    }
    ssh_clean_pubkey_hash(&hash);
  }
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK && b64) {
    if (!seen.algorithm.empty()) seen.openssh = seen.algorithm + " " + b64;
    ssh_string_free_char(b64);
  }
  return seen;
}

}  // namespace

namespace session {

// The server-key check: records the key and its verdict in the hop's slot,
// then answers whether to go on.
bool check_server_key(HopHandler& h, ssh_key key) {
  HostKeySeen seen = host_key_seen(h.host, h.port, key);
  const std::string blob = seen.openssh.empty() ? std::string{} : seen.openssh.substr(seen.openssh.find(' ') + 1);
  HostKeyVerdict v = blob.empty() ? HostKeyVerdict{HostKeyVerdict::Kind::Unknown, {}, 0}
                                  : known_hosts::verdict(h.files.all(), h.host, h.port, seen.algorithm, blob);
  const bool go_on = h.accept_any || v.kind == HostKeyVerdict::Kind::Known;
  std::lock_guard lock(h.slot->mutex);
  h.slot->seen.emplace(std::move(seen), std::move(v));
  return go_on;
}

}  // namespace session

struct SessionChain::State {
  std::mutex mutex;  // one libssh call at a time on the final session
  SessionPtr session;
  std::vector<std::unique_ptr<Jump>> jumps;
  std::string label;
  HostKeySeen host_key;
  std::shared_ptr<RemoteForwardTable> table;

  // Keepalive: a request the server must answer is sent once nothing has
  // come from it for the interval; one that goes unanswered for an interval
  // is a miss, and the session is closed at the last miss allowed.
  std::optional<std::chrono::milliseconds> keepalive_interval;
  unsigned keepalive_max = 3;
  std::uint64_t heard_bytes = 0;  // what the transport had received when last looked at
  Clock::time_point heard_at{};   // when it last grew
  Clock::time_point asked_at{};   // when the last request went out
  unsigned misses = 0;
  bool request_left = false;      // a keepalive answer may still sit in the library

  ~State() {
    // The final session first: its transport runs through the jumps.
    if (session) {
      ssh_disconnect(session.get());
      session.reset();
    }
    while (!jumps.empty()) jumps.pop_back();
  }
};

SessionChain::SessionChain(std::unique_ptr<State> s) : state_(std::move(s)) {}
SessionChain::SessionChain(SessionChain&&) noexcept = default;
SessionChain& SessionChain::operator=(SessionChain&&) noexcept = default;
SessionChain::~SessionChain() = default;
const std::string& SessionChain::label() const { return state_->label; }
const HostKeySeen& SessionChain::host_key() const { return state_->host_key; }
std::size_t SessionChain::jumps() const { return state_->jumps.size(); }
const std::shared_ptr<RemoteForwardTable>& SessionChain::remote_forwards() const { return state_->table; }

namespace session {
namespace {

// What the final session's transport has received from the server so far:
// the kernel's count for a TCP connection, the last jump's count for a
// session carried through jump hosts (their silence shows up here as well).
// None when the transport keeps no count.
std::optional<std::uint64_t> received_bytes(SessionChain::State& st) {
  if (!st.jumps.empty()) return st.jumps.back()->carried.load();
  const int fd = st.session ? ssh_get_fd(st.session.get()) : -1;
  if (fd < 0) return std::nullopt;
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return std::nullopt;
  return info.tcpi_bytes_received;
}

// The library keeps one global request at a time: a keepalive's answer not
// taken yet would be read as the answer to the next request. Taken here
// (waiting for it when it has not come), before another global request.
void settle_keepalive(SessionChain::State& st) {
  if (!st.request_left || !st.session) return;
  (void)ssh_send_keepalive(st.session.get());
  st.request_left = false;
}

const std::vector<std::string>& default_host_keys() {
  static const std::vector<std::string> list = {"ssh-ed25519",   "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                                "ecdsa-sha2-nistp521", "rsa-sha2-512", "rsa-sha2-256",
                                                "ssh-rsa"};
  return list;
}

bool is_rsa(std::string_view a) { return a == "ssh-rsa" || a == "rsa-sha2-256" || a == "rsa-sha2-512"; }

SshError err(SshError::Kind kind, std::string label, std::string reason = {}) {
  SshError e;
  e.kind = kind;
  e.label = std::move(label);
  e.reason = std::move(reason);
  return e;
}

SshError timeout_error(const std::string& label, std::chrono::milliseconds limit) {
  SshError e = err(SshError::Kind::Timeout, label);
  e.seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  return e;
}

bool regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A new session to the hop, its options set; transport fd >= 0 for a hop
// reached through a jump.
Result<SessionPtr, SshError> new_session(const Hop& hop, const ClientOptions& options, int fd,
                                         std::chrono::microseconds remaining) {
  SessionPtr s(ssh_new());
  if (!s) return std::unexpected(err(SshError::Kind::Other, hop.label(), "the SSH library could not start a session"));
  ssh_session raw = s.get();
  bool no_config = false;  // never the person's ssh_config (nor a ProxyCommand)
  ssh_options_set(raw, SSH_OPTIONS_PROCESS_CONFIG, &no_config);
  ssh_options_set(raw, SSH_OPTIONS_HOST, hop.host.c_str());
  unsigned int port = hop.port;
  ssh_options_set(raw, SSH_OPTIONS_PORT, &port);
  if (!hop.user.empty()) ssh_options_set(raw, SSH_OPTIONS_USER, hop.user.c_str());
  ssh_options_set(raw, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(raw, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  // AES-GCM first: the processor does it, where the library's ChaCha20 is
  // its own code and carries bulk transfers at a fraction of the speed.
  static constexpr const char* kCiphers =
      "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
  ssh_options_set(raw, SSH_OPTIONS_CIPHERS_C_S, kCiphers);
  ssh_options_set(raw, SSH_OPTIONS_CIPHERS_S_C, kCiphers);
  // A little past the caller's deadline, so that a wait the library ends
  // for time is seen as the chain's own time limit.
  long usec = std::max<long>(1, static_cast<long>(remaining.count())) + 250000;
  long sec = usec / 1000000;
  usec %= 1000000;
  ssh_options_set(raw, SSH_OPTIONS_TIMEOUT, &sec);
  ssh_options_set(raw, SSH_OPTIONS_TIMEOUT_USEC, &usec);
  int nodelay = 1;
  ssh_options_set(raw, SSH_OPTIONS_NODELAY, &nodelay);
  std::uint64_t rekey_data = 1ull << 30;
  ssh_options_set(raw, SSH_OPTIONS_REKEY_DATA, &rekey_data);
  // In seconds: the library keeps it in milliseconds in an int, so an hour
  // given in milliseconds wraps and starts a key exchange with every packet.
  std::uint32_t rekey_secs = 3600u;
  ssh_options_set(raw, SSH_OPTIONS_REKEY_TIME, &rekey_secs);
  std::string algs;
  for (const auto& a : host_key_algorithms(options, hop.host, hop.port)) algs += (algs.empty() ? "" : ",") + a;
  ssh_options_set(raw, SSH_OPTIONS_HOSTKEYS, algs.c_str());
  if (fd >= 0) {
    socket_t sock = fd;
    ssh_options_set(raw, SSH_OPTIONS_FD, &sock);
  }
  return s;
}

// TCP (or the given transport), key exchange and the host-key check.
Result<std::pair<SessionPtr, HostKeySeen>, SshError> handshake(const Hop& hop, const ClientOptions& options, int fd,
                                                                Clock::time_point deadline, bool accept_any,
                                                                std::optional<HostKeyVerdict>* verdict_out) {
  const auto now = Clock::now();
  if (now >= deadline) return std::unexpected(timeout_error(hop.label(), options.connect_timeout));
  auto made = new_session(hop, options, fd, std::chrono::duration_cast<std::chrono::microseconds>(deadline - now));
  if (!made) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(made.error());
  }
  SessionPtr s = std::move(*made);
  HopHandler handler{hop.host, hop.port, options.known_hosts, std::make_shared<Slot>(), accept_any};
  if (ssh_connect(s.get()) != SSH_OK) {
    if (Clock::now() >= deadline) return std::unexpected(timeout_error(hop.label(), options.connect_timeout));
    return std::unexpected(err(SshError::Kind::Unreachable, hop.label(), error_of(s.get())));
  }
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s.get(), &key) != SSH_OK || !key)
    return std::unexpected(err(SshError::Kind::Other, hop.label(), "the server showed no host key"));
  const bool go_on = check_server_key(handler, key);
  ssh_key_free(key);
  std::pair<HostKeySeen, HostKeyVerdict> seen;
  {
    std::lock_guard lock(handler.slot->mutex);
    if (!handler.slot->seen) return std::unexpected(err(SshError::Kind::Other, hop.label(), "the server showed no host key"));
    seen = *handler.slot->seen;
  }
  if (verdict_out) *verdict_out = seen.second;
  if (!go_on) {
    ssh_disconnect(s.get());
    SshError e = err(seen.second.kind == HostKeyVerdict::Kind::Changed ? SshError::Kind::HostKeyChanged
                                                                        : SshError::Kind::HostKeyUnknown,
                     hop.label());
    e.key = seen.first;
    e.file = seen.second.file;
    e.line = seen.second.line;
    return std::unexpected(std::move(e));
  }
  return std::pair{std::move(s), std::move(seen.first)};
}

}  // namespace

std::vector<fs::path> default_key_files() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) home = std::getenv("USERPROFILE");
  if (!home || !*home) return {};
  const fs::path dir = fs::path(home) / ".ssh";
  return {dir / "id_ed25519", dir / "id_ecdsa", dir / "id_rsa"};
}

bool key_file_encrypted(const std::string& text) {
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos) return true;
  if (text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos) return true;
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  const auto b = text.find(begin);
  if (b == std::string::npos) return false;
  std::string body;
  for (std::size_t i = b + begin.size(); i < text.size() && body.size() < 64; ++i) {
    if (text[i] == '-') break;
    if (!std::isspace(static_cast<unsigned char>(text[i]))) body += text[i];
  }
  // "openssh-key-v1\0", then the cipher name's length and the name: "none"
  // for a key in the clear, which always reads as this Base64 prefix.
  return body.starts_with("b3BlbnNzaC1rZXktdjE") && !body.starts_with("b3BlbnNzaC1rZXktdjEAAAAABG5vbmU");
}

std::vector<std::string> host_key_algorithms(const ClientOptions& options, const std::string& host,
                                             std::uint16_t port) {
  const auto known = known_hosts::algorithms_for(options.known_hosts.all(), host, port);
  if (known.empty()) return default_host_keys();
  std::vector<std::string> out;
  for (const auto& d : default_host_keys()) {
    for (const auto& k : known) {
      if (k == d || (is_rsa(k) && is_rsa(d))) {
        out.push_back(d);
        break;
      }
    }
  }
  return out.empty() ? default_host_keys() : out;
}

// Agent, key files, password, in that order; the first accepted ends it.
Result<void, SshError> sign_in(ssh_session s, const Hop& hop) {
  std::vector<std::string> tried;
  std::optional<fs::path> encrypted;
  if (hop.agent) {
    tried.push_back("agent");
    const char* sock = std::getenv("SSH_AUTH_SOCK");
    if (sock && *sock && ssh_userauth_agent(s, nullptr) == SSH_AUTH_SUCCESS) return {};
  }
  const auto files = hop.key_files.empty() && hop.agent && !hop.password ? default_key_files() : hop.key_files;
  for (const auto& path : files) {
    if (!regular_file(path)) continue;
    const bool locked = key_file_encrypted(read_text(path));
    if (locked && !hop.passphrase) {
      encrypted = path;
      continue;
    }
    ssh_key key = nullptr;
    const int rc = ssh_pki_import_privkey_file(path.c_str(), hop.passphrase ? hop.passphrase->c_str() : nullptr,
                                               nullptr, nullptr, &key);
    if (rc != SSH_OK || !key) {
      if (key) ssh_key_free(key);
      if (locked || hop.passphrase) encrypted = path;
      continue;
    }
    tried.push_back("key");
    const int auth = ssh_userauth_publickey(s, nullptr, key);
    ssh_key_free(key);
    if (auth == SSH_AUTH_SUCCESS) return {};
    if (auth == SSH_AUTH_ERROR) return std::unexpected(err(SshError::Kind::Unreachable, hop.label(), error_of(s)));
  }
  if (hop.password) {
    tried.push_back("password");
    const int auth = ssh_userauth_password(s, nullptr, hop.password->c_str());
    if (auth == SSH_AUTH_SUCCESS) return {};
    if (auth == SSH_AUTH_ERROR) return std::unexpected(err(SshError::Kind::Unreachable, hop.label(), error_of(s)));
  }
  SshError e = err(SshError::Kind::SignInRefused, hop.label());
  if (encrypted && !hop.passphrase) {
    e.kind = SshError::Kind::NeedsSecret;
    e.key_file = encrypted;
    return std::unexpected(std::move(e));
  }
  if (encrypted) tried.push_back("key passphrase refused");
  if (tried.empty()) {
    e.kind = SshError::Kind::NeedsSecret;
    return std::unexpected(std::move(e));
  }
  e.tried = std::move(tried);
  return std::unexpected(std::move(e));
}

Result<SessionChain, SshError> connect(const std::vector<Hop>& hops, const ClientOptions& options) {
  if (hops.empty()) return std::unexpected(err(SshError::Kind::Other, "", "no host to connect"));
  const auto deadline = Clock::now() + options.connect_timeout;
  auto state = std::make_unique<SessionChain::State>();
  state->table = std::make_shared<RemoteForwardTable>();
  HostKeySeen last;
  SessionPtr current;
  for (std::size_t i = 0; i < hops.size(); ++i) {
    const Hop& hop = hops[i];
    int fd = -1;
    std::unique_ptr<Jump> jump;
    if (current) {
      // The next hop through the one before: a direct-tcpip channel carried
      // over a socket pair, whose other end is the new session's transport.
      ssh_channel ch = ssh_channel_new(current.get());
      const int rc = ch ? ssh_channel_open_forward(ch, hop.host.c_str(), hop.port, "127.0.0.1", 0) : SSH_ERROR;
      if (rc != SSH_OK) {
        const std::string why = error_of(current.get());
        if (ch) ssh_channel_free(ch);
        if (Clock::now() >= deadline) return std::unexpected(timeout_error(hops.back().label(), options.connect_timeout));
        return std::unexpected(err(SshError::Kind::Unreachable, hop.label(), "the jump host cannot reach it: " + why));
      }
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        ssh_channel_free(ch);
        return std::unexpected(err(SshError::Kind::Other, hop.label(), std::string("socketpair: ") + std::strerror(errno)));
      }
      jump = std::make_unique<Jump>();
      jump->session = std::move(current);
      jump->channel = ch;
      jump->fd = pair[1];
      jump->pump = std::thread([j = jump.get()] { j->run(); });
      state->jumps.push_back(std::move(jump));
      fd = pair[0];
    }
    auto shook = handshake(hop, options, fd, deadline, false, nullptr);
    if (!shook) {
      if (shook.error().kind == SshError::Kind::Timeout) shook.error().label = hops.back().label();
      return std::unexpected(shook.error());
    }
    current = std::move(shook->first);
    if (auto in = sign_in(current.get(), hop); !in) {
      if (Clock::now() >= deadline) return std::unexpected(timeout_error(hops.back().label(), options.connect_timeout));
      return std::unexpected(in.error());
    }
    last = std::move(shook->second);
  }
  // Blocking calls on the session from here on wait at most this long each.
  long sec = 60, usec = 0;
  ssh_options_set(current.get(), SSH_OPTIONS_TIMEOUT, &sec);
  ssh_options_set(current.get(), SSH_OPTIONS_TIMEOUT_USEC, &usec);
  state->session = std::move(current);
  state->label = hops.back().label();
  state->host_key = std::move(last);
  state->keepalive_interval = options.keepalive_interval;
  state->keepalive_max = std::max(1u, options.keepalive_max);
  state->heard_bytes = received_bytes(*state).value_or(0);
  state->heard_at = Clock::now();
  return SessionChain(std::move(state));
}

Result<HostKeyScan, SshError> scan_host_key(const Hop& hop, const ClientOptions& options) {
  const auto started = Clock::now();
  std::optional<HostKeyVerdict> verdict;
  auto shook = handshake(hop, options, -1, started + options.connect_timeout, true, &verdict);
  if (!shook) return std::unexpected(shook.error());
  HostKeyScan scan;
  scan.handshake_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  ssh_disconnect(shook->first.get());
  scan.seen = std::move(shook->second);
  scan.verdict = verdict.value_or(HostKeyVerdict{});
  return scan;
}

namespace {
std::string first_word(std::string_view command) {
  std::size_t i = 0;
  while (i < command.size() && std::isspace(static_cast<unsigned char>(command[i]))) ++i;
  std::size_t j = i;
  while (j < command.size() && !std::isspace(static_cast<unsigned char>(command[j]))) ++j;
  return std::string(command.substr(i, j - i));
}
}  // namespace

Result<CommandOutput> run_command(SessionChain& chain, const std::string& command,
                                  const std::optional<std::string>& input, std::size_t limit,
                                  std::chrono::milliseconds time_limit) {
  auto& st = chain.state();
  const auto deadline = Clock::now() + time_limit;
  const std::string& label = st.label;
  auto timed_out = [&] {
    return fail(label + " did not finish `" + first_word(command) + "` within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time_limit).count()) + " s");
  };
  struct ChannelFree {
    std::mutex* m;
    void operator()(ssh_channel c) const {
      std::lock_guard lock(*m);
      ssh_channel_close(c);
      ssh_channel_free(c);
    }
  };
  std::unique_ptr<ssh_channel_struct, ChannelFree> ch(nullptr, ChannelFree{&st.mutex});
  {
    std::lock_guard lock(st.mutex);
    ssh_channel raw = st.session ? ssh_channel_new(st.session.get()) : nullptr;
    if (!raw) return fail(label + ": " + error_of(st.session.get()));
    ch.reset(raw);
    if (ssh_channel_open_session(raw) != SSH_OK) return fail(label + ": " + error_of(st.session.get()));
    if (ssh_channel_request_exec(raw, command.c_str()) != SSH_OK) return fail(label + ": " + error_of(st.session.get()));
    if (input && !input->empty() &&
        ssh_channel_write(raw, input->data(), static_cast<std::uint32_t>(input->size())) == SSH_ERROR)
      return fail(label + ": " + error_of(st.session.get()));
    if (ssh_channel_send_eof(raw) != SSH_OK) return fail(label + ": " + error_of(st.session.get()));
  }
  CommandOutput out;
  char buf[32768];
  for (;;) {
    if (Clock::now() >= deadline) return timed_out();
    bool got_any = false;
    bool ended = false;
    {
      std::lock_guard lock(st.mutex);
      // Looked at before reading: a read may take in the last data and the
      // end together, and what it took in is still read below.
      ended = ssh_channel_is_eof(ch.get()) || ssh_channel_is_closed(ch.get());
      for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
        for (;;) {
          const int n = ssh_channel_read_nonblocking(ch.get(), buf, sizeof buf, is_stderr);
          if (n == SSH_ERROR && ended) break;  // closed after its end: nothing more to read
          if (n == SSH_ERROR) return fail(label + ": " + error_of(st.session.get()));
          if (n <= 0) break;
          got_any = true;
          std::string& into = is_stderr ? out.stderr_bytes : out.stdout_bytes;
          if (into.size() < limit) into.append(buf, static_cast<std::size_t>(n));
        }
      }
    }
    if (ended) break;
    if (!got_any) {
      // Wait for the channel's next message, a few milliseconds at most, so
      // that another caller of the session gets its turn between waits.
      std::lock_guard lock(st.mutex);
      (void)ssh_channel_poll_timeout(ch.get(), 5, 0);
    }
  }
  {
    std::lock_guard lock(st.mutex);
    // The exit status comes before the channel's close; wait for it within the limit.
    while (Clock::now() < deadline) {
      const int status = ssh_channel_get_exit_status(ch.get());
      if (status >= 0) {
        out.exit_status = static_cast<std::uint32_t>(status);
        break;
      }
      if (ssh_channel_is_closed(ch.get())) break;
    }
  }
  if (out.stdout_bytes.size() > limit) out.stdout_bytes.resize(limit);
  if (out.stderr_bytes.size() > limit) out.stderr_bytes.resize(limit);
  return out;
}

void close(SessionChain& chain) {
  auto& st = chain.state();
  std::lock_guard lock(st.mutex);
  if (st.session) ssh_disconnect(st.session.get());
}

bool is_open(SessionChain& chain) {
  auto& st = chain.state();
  std::lock_guard lock(st.mutex);
  return st.session && ssh_is_connected(st.session.get()) && (ssh_get_status(st.session.get()) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
}

bool keepalive(SessionChain& chain) {
  auto& st = chain.state();
  std::lock_guard lock(st.mutex);
  auto open = [&] {
    return st.session && ssh_is_connected(st.session.get()) &&
           (ssh_get_status(st.session.get()) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
  };
  if (!open()) return false;
  // Each call, a message the server ignores: a connection that was closed
  // is found out by writing to it.
  if (ssh_send_ignore(st.session.get(), "") != SSH_OK || !open()) return false;
  const auto got = received_bytes(st);
  if (!st.keepalive_interval || !got) return true;  // nothing to count answers by
  const auto now = Clock::now();
  if (*got != st.heard_bytes) {
    st.heard_bytes = *got;
    st.heard_at = now;
    st.misses = 0;
  }
  if (now - std::max(st.heard_at, st.asked_at) < *st.keepalive_interval) return true;
  if (st.asked_at > st.heard_at && ++st.misses >= st.keepalive_max) {
    // As many requests in a row went unanswered as allowed: the server is
    // taken as gone, whatever TCP still says.
    ssh_disconnect(st.session.get());
    return false;
  }
  // "keepalive@openssh.com" with an answer wanted, sent without waiting for
  // it: the first call settles an earlier request the library still holds,
  // so that after the second one a request is out.
  ssh_set_blocking(st.session.get(), 0);
  (void)ssh_send_keepalive(st.session.get());
  (void)ssh_send_keepalive(st.session.get());
  ssh_set_blocking(st.session.get(), 1);
  st.asked_at = now;
  st.request_left = true;
  return open();
}

std::string forward_failure_text(const std::string& label, const std::string& host, std::uint16_t port,
                                 const std::string& library_error) {
  std::string reason = library_error;
  if (library_error.find("error (1)") != std::string::npos)
    reason = "the SSH server does not allow port forwarding (AllowTcpForwarding)";
  else if (library_error.find("error (2)") != std::string::npos)
    reason = "connection refused or host unreachable";
  return label + " cannot reach " + host + ":" + std::to_string(port) + ": " + reason;
}

}  // namespace session

struct DirectChannel::State {
  SessionChain::State* chain = nullptr;
  ssh_channel channel = nullptr;
  ~State() {
    if (channel) {
      std::lock_guard lock(chain->mutex);
      ssh_channel_close(channel);
      ssh_channel_free(channel);
    }
  }
};

DirectChannel::DirectChannel(std::unique_ptr<State> s) : state_(std::move(s)) {}
DirectChannel::DirectChannel(DirectChannel&&) noexcept = default;
DirectChannel& DirectChannel::operator=(DirectChannel&&) noexcept = default;
DirectChannel::~DirectChannel() = default;

Status DirectChannel::write(std::string_view bytes) {
  std::lock_guard lock(state_->chain->mutex);
  if (ssh_channel_write(state_->channel, bytes.data(), static_cast<std::uint32_t>(bytes.size())) == SSH_ERROR)
    return fail(error_of(state_->chain->session.get()));
  return {};
}

Result<std::string> DirectChannel::read(std::size_t max, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string buf(max, '\0');
  for (;;) {
    {
      std::lock_guard lock(state_->chain->mutex);
      const int n = ssh_channel_read_nonblocking(state_->channel, buf.data(), static_cast<std::uint32_t>(max), 0);
      if (n == SSH_ERROR) return fail(error_of(state_->chain->session.get()));
      if (n > 0) {
        buf.resize(static_cast<std::size_t>(n));
        return buf;
      }
      if (ssh_channel_is_eof(state_->channel) || ssh_channel_is_closed(state_->channel)) return std::string{};
    }
    if (Clock::now() >= deadline) return fail("no data within the time limit");
    const int fd = ssh_get_fd(state_->chain->session.get());
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, fd >= 0 ? 1 : 0, 10);
  }
}

Result<std::optional<std::string>> DirectChannel::read_now(std::size_t max) {
  std::string buf(max, '\0');
  std::lock_guard lock(state_->chain->mutex);
  const int n = ssh_channel_read_nonblocking(state_->channel, buf.data(), static_cast<std::uint32_t>(max), 0);
  if (n == SSH_ERROR) return fail(error_of(state_->chain->session.get()));
  if (n > 0) {
    buf.resize(static_cast<std::size_t>(n));
    return std::optional<std::string>(std::move(buf));
  }
  if (ssh_channel_is_eof(state_->channel) || ssh_channel_is_closed(state_->channel))
    return std::optional<std::string>(std::string{});
  return std::optional<std::string>{};
}

int DirectChannel::wait_fd() const {
  std::lock_guard lock(state_->chain->mutex);
  return state_->chain->session ? ssh_get_fd(state_->chain->session.get()) : -1;
}

Status DirectChannel::send_eof() {
  std::lock_guard lock(state_->chain->mutex);
  if (ssh_channel_send_eof(state_->channel) != SSH_OK) return fail(error_of(state_->chain->session.get()));
  return {};
}

std::optional<std::pair<DirectChannel, std::uint16_t>> accept_forwarded(SessionChain& chain,
                                                                       std::chrono::milliseconds wait) {
  auto& st = chain.state();
  int dest = 0;
  ssh_channel ch = nullptr;
  {
    std::lock_guard lock(st.mutex);
    if (!st.session) return std::nullopt;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ch = ssh_channel_accept_forward(st.session.get(), 0, &dest);
#pragma GCC diagnostic pop
  }
  if (!ch) {
    std::this_thread::sleep_for(wait);
    return std::nullopt;
  }
  auto s = std::make_unique<DirectChannel::State>();
  s->chain = &st;
  s->channel = ch;
  return std::pair<DirectChannel, std::uint16_t>(DirectChannel(std::move(s)), static_cast<std::uint16_t>(dest));
}

Result<std::uint16_t> listen_forward(SessionChain& chain, const std::string& host, std::uint16_t port) {
  auto& st = chain.state();
  std::lock_guard lock(st.mutex);
  if (!st.session) return fail("the session is closed");
  session::settle_keepalive(st);
  int bound = 0;
  if (ssh_channel_listen_forward(st.session.get(), host.c_str(), port, &bound) != SSH_OK)
    return fail(error_of(st.session.get()));
  return static_cast<std::uint16_t>(bound ? bound : port);
}

void cancel_forward(SessionChain& chain, const std::string& host, std::uint16_t port) {
  auto& st = chain.state();
  std::lock_guard lock(st.mutex);
  if (!st.session || !ssh_is_connected(st.session.get())) return;
  session::settle_keepalive(st);
  (void)ssh_channel_cancel_forward(st.session.get(), host.c_str(), port);
}

Result<DirectChannel> open_direct_tcpip(SessionChain& chain, const std::string& host, std::uint16_t port) {
  return open_direct_tcpip_within(chain, host, port, nullptr, std::chrono::seconds(20));
}

Result<DirectChannel> open_direct_tcpip_within(SessionChain& chain, const std::string& host, std::uint16_t port,
                                               const std::atomic<bool>* stop, std::chrono::milliseconds limit) {
  auto& st = chain.state();
  const auto deadline = Clock::now() + limit;
  ssh_channel ch = nullptr;
  {
    std::lock_guard lock(st.mutex);
    ch = st.session ? ssh_channel_new(st.session.get()) : nullptr;
    if (!ch) return fail(st.session ? error_of(st.session.get()) : std::string("the session is closed"));
  }
  // Asked without blocking, then asked again after each wait: the library
  // keeps the request pending on the channel between the calls.
  for (;;) {
    int rc;
    int fd = -1;
    {
      std::lock_guard lock(st.mutex);
      if (!st.session) {
        ssh_channel_free(ch);
        return fail("the session is closed");
      }
      ssh_set_blocking(st.session.get(), 0);
      rc = ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0);
      ssh_set_blocking(st.session.get(), 1);
      if (rc == SSH_OK) break;
      if (rc != SSH_AGAIN) {
        std::string why = error_of(st.session.get());
        ssh_channel_free(ch);
        return fail(std::move(why));
      }
      fd = ssh_get_fd(st.session.get());
    }
    const bool stopped = stop && stop->load();
    if (stopped || Clock::now() >= deadline) {
      std::lock_guard lock(st.mutex);
      ssh_channel_free(ch);
      return fail(stopped ? std::string("the forward stopped")
                          : "the server did not answer within " +
                                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s");
    }
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, fd >= 0 ? 1 : 0, 20);
  }
  auto s = std::make_unique<DirectChannel::State>();
  s->chain = &st;
  s->channel = ch;
  return DirectChannel(std::move(s));
}

namespace session_detail {
// The final session and its lock, for the SFTP client beside this file.
std::pair<void*, std::mutex*> raw(SessionChain& chain) {
  auto& st = chain.state();
  return {st.session.get(), &st.mutex};
}
}  // namespace session_detail

namespace sftp {

std::string remote_join(std::string_view base, std::string_view path) {
  if (!path.empty() && path[0] == '/') return std::string(path);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return "/" + std::string(path);
  return std::string(base) + "/" + std::string(path);
}

std::optional<std::string> remote_parent(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (slash == 0) return std::string("/");
  return std::string(path.substr(0, slash));
}

}  // namespace sftp
}  // namespace rez::ssh
