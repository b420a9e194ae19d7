// One exchange with the graph service on the runtime's I/O threads, with the
// blocking exchange's limits and sentences: the socket is used without
// blocking and waited on only when it is not ready (on loopback the
// connection and the writes are done at once; the answer is the wait), so
// each step goes on from the reactor's thread. The socket and the timer are
// touched only under `mu`: the socket's and the timer's handlers may run on
// two threads at once. `done` is called once, outside the lock.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/text/text.hpp"
#include "kg/zavava/zavava.hpp"
#include "service/runtime/runtime.hpp"

namespace rez::zavava {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A kept connection idle longer than this is closed, not used: the service
// closes idle connections itself (much later), and one it closed just as a
// write was sent on it would fail that write.
constexpr std::chrono::seconds kKeptIdle{2};
constexpr std::size_t kKeptPerPort = 8;

// The connections this process keeps open to the service after an answer,
// by port, each with the moment it went idle.
class KeptConnections {
 public:
  // An idle connection to the port that is young enough and has nothing to
  // read (the service has not closed it, nor sent anything unasked); -1
  // for none. The others taken from the list are closed.
  int take(std::uint16_t port) {
    std::vector<int> stale;
    int got = -1;
    {
      std::lock_guard lk(mu_);
      auto at = idle_.find(port);
      if (at == idle_.end()) return -1;
      const auto now = std::chrono::steady_clock::now();
      while (!at->second.empty() && got < 0) {
        const Idle c = at->second.back();
        at->second.pop_back();
        if (now - c.since < kKeptIdle && quiet(c.fd))
          got = c.fd;
        else
          stale.push_back(c.fd);
      }
    }
    for (int fd : stale) ::close(fd);
    return got;
  }
  void give(std::uint16_t port, int fd) {
    {
      std::lock_guard lk(mu_);
      auto& list = idle_[port];
      if (list.size() < kKeptPerPort) {
        list.push_back(Idle{fd, std::chrono::steady_clock::now()});
        return;
      }
    }
    ::close(fd);
  }

 private:
  struct Idle {
    int fd;
    std::chrono::steady_clock::time_point since;
  };
  static bool quiet(int fd) {
    pollfd pf{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&pf, 1, 0) == 0;
  }
  std::mutex mu_;
  std::map<std::uint16_t, std::vector<Idle>> idle_;
};

// Never destroyed: an exchange may end on an I/O thread while the process
// exits.
KeptConnections& kept_connections() {
  static auto* kept = new KeptConnections();
  return *kept;
}

// Whether the answer's head leaves the connection open: HTTP/1.1 with no
// "Connection: close".
bool answer_keeps_open(std::string_view got) {
  const std::string head = text::to_lower(got.substr(0, got.find("\r\n\r\n")));
  if (!head.starts_with("http/1.1 ")) return false;
  for (std::size_t at = head.find("\r\nconnection:"); at != std::string::npos;
       at = head.find("\r\nconnection:", at + 2)) {
    const std::size_t end = head.find("\r\n", at + 2);
    if (head.substr(at, end == std::string::npos ? std::string::npos : end - at).find("close") != std::string::npos)
      return false;
  }
  return true;
}

struct ZavavaExchange : std::enable_shared_from_this<ZavavaExchange> {
  using Ending = std::optional<Result<ZavavaAnswer, Unreachable>>;

  std::mutex mu;
  bool over = false;
  // The connection's descriptor: used bare while every step is done at
  // once, and handed to `sock` (the reactor) only for the first wait. A
  // socket is not registered with the reactor before it is connected (a
  // socket that is not yet connected reads as hung up, and the reactor's
  // thread would be woken for nothing), nor at all when nothing waits.
  int fd = -1;
  tcp::socket sock;
  asio::steady_timer timer;
  std::uint64_t armed = 0;  // which wait the timer is for
  bool closing = false;     // answered: close once the answer has gone on
  bool keep = false;        // the connection may come from, and go back to, the kept ones
  bool keep_open = false;   // answered on a connection the service keeps open: kept, not closed
  std::uint16_t port = 0;
  ExchangeLimits limits;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // of the whole exchange
  std::string head;
  std::optional<std::string> body;
  std::size_t head_sent = 0, body_sent = 0;
  std::string got;
  AnswerEnd answer_end;
  Exchanged done;

  explicit ZavavaExchange(asio::io_context& io) : sock(io), timer(io) {}
  // Every ending closes the descriptor; this is for one that never ends.
  ~ZavavaExchange() {
    if (!sock.is_open() && fd >= 0) ::close(fd);
  }

  std::string nothing() const { return "nothing answers on 127.0.0.1:" + std::to_string(port); }

  void start() {
    Ending end;
    {
      std::lock_guard lk(mu);
      end = connect();
    }
    finish(std::move(end));
  }

  void finish(Ending end) {
    if (!end) return;
    done(std::move(*end));
    std::lock_guard lk(mu);
    if (closing) close();
  }

  // Under the lock from here on.
  Ending connect() {
    if (keep && (fd = kept_connections().take(port)) >= 0) return write_more();
    // Made here so that no child the service starts inherits it.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(nothing(), false);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return connected();
    if (errno != EINPROGRESS) return fail(nothing(), false);
    // On loopback the connection is most often made by now.
    pollfd pf{fd, POLLOUT, 0};
    if (::poll(&pf, 1, 0) == 1) return connect_checked();
    if (!enroll()) return fail(nothing(), false);
    arm(limits.connect, nothing(), false);
    sock.async_wait(tcp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
      self->step([&]() -> Ending { return ec ? self->fail(self->nothing(), false) : self->connect_checked(); });
    });
    return std::nullopt;
  }

  // The descriptor handed to the reactor, for a wait; false when it cannot
  // take it.
  bool enroll() {
    if (sock.is_open()) return true;
    boost::system::error_code ec;
    sock.assign(tcp::v4(), fd, ec);
    if (!ec) sock.non_blocking(true, ec);
    return !ec && sock.is_open();
  }

  Ending connect_checked() {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return fail(nothing(), false);
    return connected();
  }

  // A step after a wait: nothing when the exchange ended meanwhile.
  template <class F>
  void step(F f) {
    Ending end;
    {
      std::lock_guard lk(mu);
      if (over) return;
      end = f();
    }
    finish(std::move(end));
  }

  // The timer for the wait that starts now: when it fires first, the
  // exchange ends with `sentence`.
  // The whole exchange's deadline, when it comes first, ends it as late.
  void arm(std::chrono::milliseconds within, std::string sentence, bool sent) {
    const std::uint64_t mine = ++armed;
    auto at = std::chrono::steady_clock::now() + within;
    const bool whole = deadline && *deadline <= at;
    if (whole) at = *deadline;
    timer.expires_at(at);
    timer.async_wait(
        [self = shared_from_this(), mine, sentence = std::move(sentence), sent, whole](boost::system::error_code ec) {
          if (ec == asio::error::operation_aborted) return;
          self->step([&]() -> Ending {
            if (self->armed != mine) return std::nullopt;  // that wait is over
            if (whole) return self->fail("it did not answer in time", sent, true);
            return self->fail(sentence, sent);
          });
        });
  }

  Ending connected() {
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return write_more();
  }

  // The head, held back for a body (MSG_MORE), then the body: two writes,
  // as the blocking exchange makes them.
  Ending write_more() {
    const bool has_body = body && !body->empty();
    while (head_sent < head.size() || (has_body && body_sent < body->size())) {
      const bool on_head = head_sent < head.size();
      const std::string& b = on_head ? head : *body;
      std::size_t& at = on_head ? head_sent : body_sent;
      const int more = on_head && has_body ? MSG_MORE : 0;
      const auto n = ::send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL | more);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!enroll()) return fail("the request was not accepted", false);
        arm(limits.wait, "the request was not accepted", false);
        sock.async_wait(tcp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
          self->step([&]() -> Ending {
            return ec ? self->fail("the request was not accepted", false) : self->write_more();
          });
        });
        return std::nullopt;
      }
      return fail("the request was not accepted", false);
    }
    return read_more();
  }

  // From here the service holds the whole request: every failure says so.
  // The answer is taken once the service closes, or as soon as the whole
  // answer its length names is in (its close is not waited for).
  Ending read_more() {
    char buf[65536];
    for (;;) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        if (got.size() >= limits.answer_cap) return fail("its answer is larger than this app takes", true);
        if (answer_end.whole(got)) return answered();
        continue;
      }
      if (n == 0) return answered();
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!enroll()) return fail("its answer was cut off", true);
        arm(limits.wait, "it did not answer in time", true);
        sock.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
          self->step([&]() -> Ending { return ec ? self->fail("its answer was cut off", true) : self->read_more(); });
        });
        return std::nullopt;
      }
      return fail("its answer was cut off", true);
    }
  }

  Ending answered() {
    auto a = decode_answer(got);
    if (!a) return fail("its answer was cut off or is not HTTP", true);
    keep_open = keep && answer_end.exact(got) && answer_keeps_open(got);
    close_later();
    return Result<ZavavaAnswer, Unreachable>(std::move(*a));
  }

  Ending fail(const std::string& sentence, bool sent, bool late = false) {
    close();
    return Result<ZavavaAnswer, Unreachable>(std::unexpected(Unreachable{sentence, sent, late}));
  }

  // The whole answer is in: the socket and the timer are let go once the
  // answer has gone on (finish), not before: closing wakes the service's
  // side of the connection, on this thread.
  void close_later() {
    over = true;
    ++armed;
    closing = true;
  }

  void close() {
    over = true;
    ++armed;
    boost::system::error_code ignored;
    timer.cancel();
    if (keep_open) {
      // Taken back from the reactor (no wait is left on it) and kept; one
      // the reactor cannot give back is closed below.
      keep_open = false;
      int kept = fd;
      if (sock.is_open()) {
        kept = sock.release(ignored);
        if (ignored) kept = -1;
      }
      if (kept >= 0) {
        fd = -1;
        kept_connections().give(port, kept);
        return;
      }
    }
    if (sock.is_open())
      sock.close(ignored);
    else if (fd >= 0)
      ::close(fd);
    fd = -1;
  }
};

}  // namespace

void request_async(std::uint16_t port, std::string head, std::optional<std::string> body, Exchanged done, bool keep,
                   const ExchangeLimits& limits) {
  auto x = std::make_shared<ZavavaExchange>(runtime::global().io());
  x->port = port;
  x->keep = keep;
  x->limits = limits;
  if (limits.whole) x->deadline = std::chrono::steady_clock::now() + *limits.whole;
  x->head = std::move(head);
  x->body = std::move(body);
  x->done = std::move(done);
  x->start();
}

}  // namespace rez::zavava
