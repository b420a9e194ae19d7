// The connection check: how far a connection gets, stage by stage.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/clock/clock.hpp"
#include "base/text/text.hpp"
#include "ssh/manager/manager.hpp"
#include "sshlib/probe/probe.hpp"

namespace rez::ssh_manager {

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down, on the steady clock, so a change of the wall clock cannot
// distort a duration.
std::uint64_t ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// A plain TCP connection to host:port within the limit; the reason on failure.
std::optional<std::string> tcp_reach(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
    return std::string(::gai_strerror(rc));
  // One deadline covers the whole list of addresses: if the first fails after 4 s of a 10 s limit,
  // the second has 6 s left.
  const auto deadline = Clock::now() + limit;
  // This text survives only if no socket could be made for any address, since a failed socket()
  // moves on without setting a reason.
  std::string reason = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Clamped at 0 because a negative timeout would make poll wait without limit.
      rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left)));
      if (rc == 0) {
        ::close(fd);
        ::freeaddrinfo(found);
        return "no answer within " + std::to_string(limit.count() / 1000) + " s";
      }
      // A socket turns writable when the connect fails as well as when it succeeds; SO_ERROR tells
      // the two apart. The value is put in errno so that the reason below is read the same way as
      // for an immediate failure.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc == 0) {
      ::close(fd);
      ::freeaddrinfo(found);
      return std::nullopt;
    }
    // Read before close, which may change errno.
    reason = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return reason;
}

}  // namespace

// h.stage is set before each stage's work, so a failure is recorded under the stage it happened
// in. The TCP test and the key scan touch the first hop only; keys and sign-ins of later hops are
// met in connect. An unknown id or a route that cannot be built returns before finish exists and
// records nothing.
Result<ssh_store::Health, ManagerError> Manager::check(const std::string& id, bool full, const Typed& typed) {
  auto c = found(id);
  if (!c) return std::unexpected(c.error());
  auto hops = route(*c, typed);
  if (!hops) return std::unexpected(hops.error());
  const ssh::ClientOptions opts = options();
  ssh_store::Health h;
  h.at = static_cast<std::uint64_t>(clock::now_unix_ms());
  h.stage = "tcp";
  const ssh::Hop& first = hops->front();

  // Each exit from here on goes through finish, which derives ok from the stage and stores the
  // result. A failed write is ignored: the caller still gets the outcome.
  auto finish = [&]() -> Result<ssh_store::Health, ManagerError> {
    h.ok = h.stage == "ok";
    (void)store_->record_health(id, h);
    return h;
  };

  const auto tcp_start = Clock::now();
  if (auto failed = tcp_reach(first.host, first.port, std::chrono::seconds(10))) {
    h.error = "cannot reach " + first.host + ":" + std::to_string(first.port) + ": " + *failed;
    return finish();
  }
  h.tcp_ms = ms_since(tcp_start);
  h.stage = "hostkey";

  auto scan = ssh::session::scan_host_key(first, opts);
  if (!scan) {
    h.error = scan.error().text();
    using K = ssh::SshError::Kind;
    const auto k = scan.error().kind;
    // The scan can fail for reasons other than the key, so the stage is chosen again from the
    // error: a timeout, for example, becomes "network".
    h.stage = k == K::HostKeyUnknown || k == K::HostKeyChanged ? "hostkey"
              : k == K::NeedsSecret || k == K::SignInRefused   ? "auth"
                                                                : "network";
    return finish();
  }
  h.handshake_ms = scan->handshake_ms;
  h.fingerprint = scan->seen.fingerprint;
  using V = ssh::HostKeyVerdict::Kind;
  if (scan->verdict.kind == V::Unknown) {
    park_key(id, scan->seen, false);
    h.key_state = "unknown";
    h.error = "the host key " + scan->seen.short_text() + " is not trusted yet";
    return finish();
  }
  if (scan->verdict.kind == V::Changed) {
    park_key(id, scan->seen, true);
    h.key_state = "changed";
    h.error = "the host key " + scan->seen.short_text() + " has CHANGED (" + scan->verdict.file.string() + " line " +
              std::to_string(scan->verdict.line) + "): refused";
    return finish();
  }
  h.key_state = "known";
  // The short check ends here, with the first hop's key known and no sign-in tried.
  if (!full) {
    h.stage = "ok";
    h.last_seen = h.at;
    return finish();
  }

  h.stage = "auth";
  const auto sign_in_start = Clock::now();
  auto chain = ssh::session::connect(*hops, opts);
  if (!chain) {
    const auto& e = chain.error();
    const ManagerError m = from_ssh(e);
    h.error = m.message;
    // The stage is still "auth" here and stays so for a refused sign-in or a missing secret; only
    // network and host key failures move it.
    if (m.code == "timeout" || m.code == "unreachable") h.stage = "network";
    else if (m.code == "needs_secret") h.needs = m.needed;
    else if (m.code == "host_key_unknown" || m.code == "host_key_changed") {
      h.stage = "hostkey";
      const bool changed = m.code == "host_key_changed";
      h.key_state = changed ? "changed" : "unknown";
      // The key comes from the connect error, not from the scan above, because it may belong to a
      // hop behind the first.
      park_key(id, e.key, changed);
    }
    return finish();
  }
  h.sign_in_ms = ms_since(sign_in_start);
  auto ran = ssh::session::run_command(*chain, ssh::probe::script(), std::nullopt, 65536, std::chrono::seconds(20));
  // Closed before the result is looked at, so a failed probe leaves no session open either.
  ssh::session::close(*chain);
  if (!ran) {
    h.error = "signed in, but the probe failed: " + ran.error().message;
    return finish();
  }
  h.probe = ssh::probe::parse(text::lossy_utf8(ran->stdout_bytes));
  h.stage = "ok";
  h.last_seen = h.at;
  return finish();
}

}  // namespace rez::ssh_manager
