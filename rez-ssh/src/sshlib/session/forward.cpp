// Local forwards: a listener, its accept thread, and one thread per carried
// connection copying bytes between the accepted socket and a direct-tcpip
// channel of the session. The forward joins them all when it is dropped:
// its carried connections end with it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "sshlib/session/session.hpp"

namespace rez::ssh {

namespace {

// The threads carrying a forward's connections: those that ended joined as
// new ones start, the rest joined when the forward is dropped.
class Carriers {
 public:
  template <class F>
  void start(F body) {
    std::lock_guard lock(mutex_);
    reap_locked();
    auto& c = list_.emplace_back();
    c.thread = std::thread([&c, body = std::move(body)]() mutable {
      body();
      c.done = true;
    });
  }
  void reap() {
    std::lock_guard lock(mutex_);
    reap_locked();
  }
  void join_all() {
    std::lock_guard lock(mutex_);
    for (auto& c : list_) c.thread.join();
    list_.clear();
  }

 private:
  struct Carrier {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void reap_locked() {
    for (auto it = list_.begin(); it != list_.end();) {
      if (it->done.load()) {
        it->thread.join();
        it = list_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mutex_;
  std::list<Carrier> list_;
};

}  // namespace

struct LocalForward::State {
  std::shared_ptr<SessionChain> chain;
  std::string target_host;
  std::uint16_t target_port = 0;
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> carried{0};
  std::thread accepting;
  Carriers carriers;
};

struct RemoteForward::State {
  std::shared_ptr<SessionChain> chain;
  std::string listen_host;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread accepting;
  Carriers carriers;
};

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

// Bytes both ways between a socket and a channel until either side ends or
// the forward stops.
void pump(DirectChannel& channel, int fd, const std::atomic<bool>& stop) {
  char buf[65536];
  bool fd_open = true;
  while (!stop.load()) {
    pollfd p[2] = {{fd, static_cast<short>(fd_open ? POLLIN : 0), 0}, {channel.wait_fd(), POLLIN, 0}};
    ::poll(p, p[1].fd >= 0 ? 2 : 1, 20);
    if (fd_open && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fd_open = false;
        if (!channel.send_eof()) return;
      } else if (!channel.write(std::string_view(buf, static_cast<std::size_t>(n)))) {
        return;
      }
    }
    // Everything that has arrived, before looking at the socket again.
    for (;;) {
      auto got = channel.read_now(sizeof buf);
      if (!got) return;
      if (!*got) break;
      if ((*got)->empty() || !write_all(fd, **got)) return;
    }
  }
}

// A TCP connection to host:port on this side; -1 when none can be made.
int connect_to(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

// One connection accepted here, carried to the target over the session.
void carry(LocalForward::State* owner, int client) {
  owner->carried.fetch_add(1);
  if (auto channel = open_direct_tcpip_within(*owner->chain, owner->target_host, owner->target_port, &owner->stop,
                                              std::chrono::seconds(20)))
    pump(*channel, client, owner->stop);
  ::close(client);
  owner->carried.fetch_sub(1);
}

void accept_loop(LocalForward::State* st) {
  while (!st->stop.load()) {
    st->carriers.reap();
    pollfd p{st->listener, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int client = ::accept4(st->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    st->carriers.start([st, client] { carry(st, client); });
  }
}

// Connections the server hands back, each carried to the target its port
// names in the session's table (any forward of the session may take any).
void remote_accept_loop(RemoteForward::State* st) {
  while (!st->stop.load()) {
    st->carriers.reap();
    auto got = accept_forwarded(*st->chain, std::chrono::milliseconds(50));
    if (!got) continue;
    std::optional<RemoteForwardTable::Target> target;
    {
      const auto& table = st->chain->remote_forwards();
      std::lock_guard lock(table->mutex);
      if (auto it = table->entries.find(got->second); it != table->entries.end()) target = it->second;
    }
    if (!target) continue;  // a port no forward holds any more: the channel is dropped
    auto channel = std::make_shared<DirectChannel>(std::move(got->first));
    st->carriers.start([st, channel, target = *target] {
      const int fd = connect_to(target.host, target.port);
      if (fd < 0) return;
      pump(*channel, fd, st->stop);
      ::close(fd);
    });
  }
}

}  // namespace

LocalForward::LocalForward(std::shared_ptr<State> s) : state_(std::move(s)) {}
LocalForward::~LocalForward() {
  state_->stop = true;
  if (state_->accepting.joinable()) state_->accepting.join();
  if (state_->listener >= 0) ::close(state_->listener);
  state_->carriers.join_all();
}

RemoteForward::RemoteForward(std::shared_ptr<State> s) : state_(std::move(s)) {}
RemoteForward::~RemoteForward() {
  state_->stop = true;
  if (state_->accepting.joinable()) state_->accepting.join();
  state_->carriers.join_all();
  {
    const auto& table = state_->chain->remote_forwards();
    std::lock_guard lock(table->mutex);
    table->entries.erase(state_->port);
  }
  cancel_forward(*state_->chain, state_->listen_host, state_->port);
}
std::uint16_t RemoteForward::port() const { return state_->port; }
std::uint16_t LocalForward::port() const { return state_->port; }
std::size_t LocalForward::carried() const { return state_->carried.load(); }

namespace session {

Result<std::unique_ptr<LocalForward>> local_forward(std::shared_ptr<SessionChain> chain, const std::string& listen_host,
                                                    std::uint16_t listen_port, const std::string& target_host,
                                                    std::uint16_t target_port) {
  {
    auto probe = open_direct_tcpip(*chain, target_host, target_port);
    if (!probe)
      return fail(forward_failure_text(chain->label(), target_host, target_port, probe.error().message));
  }
  const std::string listen_at = "cannot listen on " + listen_host + ":" + std::to_string(listen_port) + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(listen_port);
  if (::getaddrinfo(listen_host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
    return fail(listen_at + "could not resolve to any address");
  int fd = -1;
  std::string last = "could not resolve to any address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 64) == 0) break;
    last = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return fail(listen_at + last);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return fail(why);
  }
  auto st = std::make_shared<LocalForward::State>();
  st->chain = std::move(chain);
  st->target_host = target_host;
  st->target_port = target_port;
  st->listener = fd;
  st->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // The forward joins its threads when dropped, before the state goes.
  st->accepting = std::thread([raw = st.get()] { accept_loop(raw); });
  return std::make_unique<LocalForward>(std::move(st));
}

Result<std::unique_ptr<RemoteForward>> remote_forward(std::shared_ptr<SessionChain> chain,
                                                      const std::string& listen_host, std::uint16_t listen_port,
                                                      const std::string& target_host, std::uint16_t target_port) {
  auto bound = listen_forward(*chain, listen_host, listen_port);
  if (!bound)
    return fail(chain->label() + " refused to listen on " + listen_host + ":" + std::to_string(listen_port) + ": " +
                bound.error().message);
  {
    const auto& table = chain->remote_forwards();
    std::lock_guard lock(table->mutex);
    table->entries[*bound] = RemoteForwardTable::Target{target_host, target_port};
  }
  auto st = std::make_shared<RemoteForward::State>();
  st->chain = std::move(chain);
  st->listen_host = listen_host;
  st->port = *bound;
  st->accepting = std::thread([raw = st.get()] { remote_accept_loop(raw); });
  return std::make_unique<RemoteForward>(std::move(st));
}

}  // namespace session
}  // namespace rez::ssh
