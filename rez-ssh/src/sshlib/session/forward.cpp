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

struct LocalForward::State {
  std::shared_ptr<SessionChain> chain;
  std::string target_host;
  std::uint16_t target_port = 0;
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> carried{0};
  std::thread accepting;
  struct Carrier {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex carriers_mutex;
  std::list<Carrier> carriers;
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

// One carried connection, until either side ends.
void carry(const std::shared_ptr<SessionChain>& chain, int client, const std::string& host, std::uint16_t port,
           LocalForward::State* owner) {
  owner->carried.fetch_add(1);
  auto channel = open_direct_tcpip(*chain, host, port);
  if (channel) {
    char buf[65536];
    bool client_open = true;
    while (!owner->stop.load()) {
      pollfd p[2] = {{client, static_cast<short>(client_open ? POLLIN : 0), 0}, {channel->wait_fd(), POLLIN, 0}};
      ::poll(p, p[1].fd >= 0 ? 2 : 1, 20);
      if (client_open && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          client_open = false;
          if (!channel->send_eof()) break;
        } else if (!channel->write(std::string_view(buf, static_cast<std::size_t>(n)))) {
          break;
        }
      }
      // Everything that has arrived, before looking at the client again.
      bool ended = false;
      for (;;) {
        auto got = channel->read_now(sizeof buf);
        if (!got) {
          ended = true;
          break;
        }
        if (!*got) break;
        if ((*got)->empty() || !write_all(client, **got)) {
          ended = true;
          break;
        }
      }
      if (ended) break;
    }
  }
  ::close(client);
  owner->carried.fetch_sub(1);
}

void accept_loop(LocalForward::State* st) {
  while (!st->stop.load()) {
    {
      // Carriers that ended are joined as new ones come.
      std::lock_guard lock(st->carriers_mutex);
      for (auto it = st->carriers.begin(); it != st->carriers.end();) {
        if (it->done.load()) {
          it->thread.join();
          it = st->carriers.erase(it);
        } else {
          ++it;
        }
      }
    }
    pollfd p{st->listener, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int client = ::accept4(st->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(st->carriers_mutex);
    auto& c = st->carriers.emplace_back();
    c.thread = std::thread([st, client, &c] {
      carry(st->chain, client, st->target_host, st->target_port, st);
      c.done = true;
    });
  }
}

}  // namespace

LocalForward::LocalForward(std::shared_ptr<State> s) : state_(std::move(s)) {}
LocalForward::~LocalForward() {
  state_->stop = true;
  if (state_->accepting.joinable()) state_->accepting.join();
  if (state_->listener >= 0) ::close(state_->listener);
  std::lock_guard lock(state_->carriers_mutex);
  for (auto& c : state_->carriers) c.thread.join();
  state_->carriers.clear();
}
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

}  // namespace session
}  // namespace rez::ssh
