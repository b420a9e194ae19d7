#include "local/zuzaro/zuzaro.hpp"

#include <sys/stat.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/env/env.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "service/daemon/http_client.hpp"
#include "service/runtime/runtime.hpp"
#include "service/runtime/timer.hpp"

namespace rez::zuzaro {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxDaemonFile = 1u << 20;
constexpr std::uint64_t kMaxTokenFile = 1u << 16;
constexpr std::size_t kMaxAnswer = std::size_t{32} << 20;
constexpr std::uint32_t kMaxAnswerHead = 100 * 1024;  // as much as libcurl takes in the blocking call

// The daemon's two files are read again only when they changed: each is
// kept with the identity, size and change time it had when it was read (a
// file replaced by rename has a new identity; one rewritten in place a new
// time). A file that cannot be looked at is read, so its error is the
// read's own.
struct ZuzaroSeen {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  std::string bytes;
  bool same(const struct stat& st) const {
    return dev == st.st_dev && ino == st.st_ino && size == st.st_size && mtime.tv_sec == st.st_mtim.tv_sec &&
           mtime.tv_nsec == st.st_mtim.tv_nsec && ctime.tv_sec == st.st_ctim.tv_sec &&
           ctime.tv_nsec == st.st_ctim.tv_nsec;
  }
};

filesys::SmallRead zuzaro_read(const fs::path& path, std::uint64_t max_bytes) {
  static std::mutex lock;
  static std::unordered_map<std::string, ZuzaroSeen> seen;
  struct stat st{};
  const bool looked = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (looked) {
    std::lock_guard lk(lock);
    if (auto it = seen.find(path.native()); it != seen.end() && it->second.same(st)) return {it->second.bytes, 0};
  }
  auto read = filesys::read_regular(path, max_bytes, false);
  std::lock_guard lk(lock);
  // Looked at before the read: a change in between gives a new look next time.
  if (looked && read.bytes)
    seen[path.native()] = ZuzaroSeen{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, *read.bytes};
  else
    seen.erase(path.native());
  return read;
}

std::optional<json::Value> read_daemon_json(const fs::path& folder) {
  auto read = zuzaro_read(folder / "daemon.json", kMaxDaemonFile);
  if (!read.bytes) return std::nullopt;
  auto parsed = json::parse(*read.bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// daemon.json's `port` as a non-negative whole number, else none.
std::optional<std::uint64_t> zuzaro_port_member(const json::Value& info) {
  const json::Value* p = info.is_object() ? info.find("port") : nullptr;
  std::uint64_t n = 0;
  if (!p || !p->is_integer() || !p->get_u64(n)) return std::nullopt;
  return n;
}

}  // namespace

fs::path agents_root() {
  const auto v = env::raw("REZ_AGENTS_ROOT");
  if (v && !text::trim(*v).empty()) return fs::path(*v);
  return paths::home_dir() / "Agents";
}

fs::path daemon_folder() { return agents_root() / ".zuzaro"; }

namespace {

// Where a call goes: the /rpc address and the Authorization header line.
struct RpcEndpoint {
  std::string host;  // 127.0.0.1, localhost or ::1
  std::uint64_t port = 0;
  std::string url;
  std::string authorization;
  bool operator==(const RpcEndpoint&) const = default;
};

CallError zuzaro_unreachable(std::string m, bool timed_out = false) {
  return CallError{CallError::Kind::Unreachable, 0, std::move(m), timed_out};
}

// daemon.json and the token read and checked: the address (only this
// machine's, checked before the token is read) and the bearer line.
Result<RpcEndpoint, CallError> zuzaro_read_endpoint(const fs::path& folder) {
  auto info = read_daemon_json(folder);
  if (!info)
    return std::unexpected(
        zuzaro_unreachable("no rez-zuzaro is running for " + folder.string() + " (no daemon.json)"));
  const json::Value* h = info->is_object() ? info->find("host") : nullptr;
  const std::string host = h && h->is_string() ? h->as_string() : "127.0.0.1";
  if (host != "127.0.0.1" && host != "localhost" && host != "::1")
    return std::unexpected(
        zuzaro_unreachable("rez-zuzaro names " + host + ", which is not this machine; the token stays here"));
  auto port = zuzaro_port_member(*info);
  if (!port) return std::unexpected(zuzaro_unreachable("daemon.json names no port"));
  auto token = zuzaro_read(folder / "token", kMaxTokenFile);
  if (!token.bytes)
    return std::unexpected(
        zuzaro_unreachable("cannot read the daemon's token: " + std::string(std::strerror(token.error))));
  const std::string_view bearer = text::trim(*token.bytes);
  // The token goes into a header line: a line break in it would start another.
  if (std::any_of(bearer.begin(), bearer.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return std::unexpected(zuzaro_unreachable("the daemon's token holds characters a header cannot carry"));
  RpcEndpoint ep;
  ep.host = host;
  ep.port = *port;
  ep.url = "http://" + (host == "::1" ? std::string("[::1]") : host) + ":" + std::to_string(*port) + "/rpc";
  ep.authorization = "Bearer " + std::string(bearer);
  return ep;
}

// The endpoint of the last folder asked, kept while both of its files look
// as they did when they were read (identity, size, change times): a call
// then costs two looks at the files, not their reading and parsing. A file
// that cannot be looked at is read, so its error is the read's own.
struct ZuzaroEndpointSeen {
  std::string folder;
  ZuzaroSeen info, token;  // their bytes stay empty: only the look is kept
  RpcEndpoint endpoint;
};

Result<RpcEndpoint, CallError> zuzaro_endpoint(const fs::path& folder) {
  static std::mutex lock;
  static std::optional<ZuzaroEndpointSeen> kept;
  struct stat info_st{}, token_st{};
  const fs::path info_path = folder / "daemon.json", token_path = folder / "token";
  const bool looked = ::stat(info_path.c_str(), &info_st) == 0 && S_ISREG(info_st.st_mode) &&
                      ::stat(token_path.c_str(), &token_st) == 0 && S_ISREG(token_st.st_mode);
  if (looked) {
    std::lock_guard lk(lock);
    if (kept && kept->folder == folder.native() && kept->info.same(info_st) && kept->token.same(token_st))
      return kept->endpoint;
  }
  auto ep = zuzaro_read_endpoint(folder);
  std::lock_guard lk(lock);
  // Looked at before the reads: a change in between gives a new look next time.
  if (looked && ep) {
    auto seen = [](const struct stat& st) {
      return ZuzaroSeen{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, {}};
    };
    kept = ZuzaroEndpointSeen{folder.native(), seen(info_st), seen(token_st), *ep};
  } else {
    kept.reset();
  }
  return ep;
}

// {"op":<op>,"args":<args>}, written as the JSON writer writes the object,
// without copying the arguments into one.
std::string zuzaro_rpc_body(std::string_view op, const json::Value& args) {
  std::string out = "{\"op\":";
  json::write_to(out, json::Value(std::string(op)));
  out += ",\"args\":";
  json::write_to(out, args);
  out += '}';
  return out;
}

// An answer's outcome: {"ok": true} is a result (its `result`, null when
// absent) whatever the status; else the daemon's sentence, or a plain one.
Result<json::Value, CallError> zuzaro_outcome(long http_status, const std::string& body, bool body_whole) {
  json::Value answer(nullptr);  // a body that is not JSON reads as null
  if (body_whole)
    if (auto parsed = json::parse(body)) answer = std::move(*parsed);
  const auto status = static_cast<std::uint16_t>(std::clamp<long>(http_status, 0, 65535));
  if (json::Object* o = answer.get_object()) {
    const json::Value* ok = o->find("ok");
    if (ok && ok->is_bool() && ok->as_bool()) {
      json::Value* r = o->find("result");  // moved out, not copied
      return r ? std::move(*r) : json::Value(nullptr);
    }
    const json::Value* err = o->find("error");
    const json::Value* m = err && err->is_object() ? err->find("message") : nullptr;
    if (m && m->is_string()) return std::unexpected(CallError{CallError::Kind::Refused, status, m->as_string()});
  }
  return std::unexpected(CallError{CallError::Kind::Refused, status, "rez-zuzaro answered with an error"});
}

}  // namespace

Result<json::Value, CallError> orch_call(std::string_view op, const json::Value& args,
                                         std::chrono::milliseconds within) {
  auto unreachable = [](std::string m, bool timed_out = false) {
    return std::unexpected(zuzaro_unreachable(std::move(m), timed_out));
  };
  auto ep = zuzaro_endpoint(daemon_folder());
  if (!ep) return std::unexpected(std::move(ep.error()));

  within = std::min(within, kRequestLimit);
  // On this thread's kept handle: a daemon that keeps its connection open
  // is met on it again, one that restarted is connected afresh.
  auto client = daemon::HttpClient::make(std::min(kConnectLimit, within), within, kMaxAnswer);
  if (client) client = client->kept_connections();
  if (!client) return unreachable("the HTTP client could not be set up");
  daemon::HttpExchange x;
  x.method = "POST";
  x.url = std::move(ep->url);
  x.headers = {{"Authorization", std::move(ep->authorization)}, {"Content-Type", "application/json"}};
  x.body = zuzaro_rpc_body(op, args);
  auto got = client->send(x);
  if (!got) {
    // The transport's sentence never carries the request's headers.
    return unreachable("could not reach rez-zuzaro at " + x.url + ": " + got.error().text,
                       got.error().kind == daemon::HttpFailure::Kind::Timeout);
  }
  return zuzaro_outcome(got->status, got->body, got->body_whole);
}

Result<json::Value, RpcFailure> rpc(std::string_view op, const json::Value& args, const std::optional<std::string>& key) {
  auto ep = zuzaro_endpoint(daemon_folder());
  if (!ep) return std::unexpected(RpcFailure{false, false, {}, ep.error().message});
  const std::string where = (ep->host.find(':') != std::string::npos ? "[" + ep->host + "]" : ep->host) + ":" +
                            std::to_string(ep->port);
  auto client = daemon::HttpClient::make(kRpcConnectLimit, kRpcLimit, kMaxAnswer);
  if (!client) return std::unexpected(RpcFailure{true, false, where, "the HTTP client could not be set up"});
  daemon::HttpExchange x;
  x.method = "POST";
  x.url = std::move(ep->url);
  x.headers = {{"Authorization", std::move(ep->authorization)}, {"Content-Type", "application/json"}};
  json::Object body{{"op", std::string(op)}, {"args", args}};
  if (key) body.push_back("key", *key);
  x.body = json::write(json::Value(std::move(body)));
  auto got = client->send(x);
  if (!got) return std::unexpected(RpcFailure{false, false, where, got.error().text});
  json::Value answer(nullptr);  // a body that is not JSON reads as null
  if (got->body_whole)
    if (auto parsed = json::parse(got->body)) answer = std::move(*parsed);
  const json::Value* ok = answer.find("ok");
  const bool said_no = ok && ok->is_bool() && !ok->as_bool();
  if (got->status <= 299 && !said_no) {
    const json::Value* r = answer.is_object() ? answer.find("result") : nullptr;
    return r ? *r : json::Value(nullptr);
  }
  const json::Value* err = answer.find("error");
  const json::Value* m = err ? err->find("message") : nullptr;
  const json::Value* c = err ? err->find("code") : nullptr;
  const std::string code = c && c->is_string() ? c->as_string() : std::string();
  const bool refused = got->status < 500 && code != "conflict" && code != "unavailable" && code != "not_found";
  return std::unexpected(RpcFailure{refused, true, where, m && m->is_string() ? m->as_string() : std::string("it refused")});
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct ZuzaroExchange;

// The limits of the exchanges in flight, all on one timer of the I/O
// threads. An exchange that ends leaves the list and calls nothing off: a
// timer of its own would post its cancelled wait, and wake an I/O thread for
// it, on every call. The timer is set for the earliest limit; when it comes
// it ends the exchanges whose limit is over and is set for the next one.
class ZuzaroLimits {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  // Lists an exchange until `when`; its key, to leave the list by.
  Key add(Clock::time_point when, std::weak_ptr<ZuzaroExchange> x) {
    std::lock_guard lk(mu_);
    const Key key{when, ++made_};
    due_.emplace(key, std::move(x));
    if (!armed_ || when < *armed_) arm(when);
    return key;
  }

  void remove(const Key& key) {
    std::lock_guard lk(mu_);
    due_.erase(key);
  }

  static ZuzaroLimits& global() {
    // Never destroyed: its timer's wait may still be pending while the process ends.
    static auto* limits = new ZuzaroLimits(runtime::global().io());
    return *limits;
  }

 private:
  explicit ZuzaroLimits(asio::io_context& io) : timer_(io) {}

  // Under the lock. Setting the timer again calls its earlier wait off.
  void arm(Clock::time_point when) {
    armed_ = when;
    timer_.expires_at(when);
    timer_.async_wait([this](beast::error_code ec) {
      if (ec != asio::error::operation_aborted) fired();
    });
  }

  void fired();

  std::mutex mu_;
  std::map<Key, std::weak_ptr<ZuzaroExchange>> due_;
  std::uint64_t made_ = 0;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> armed_;  // when the timer's wait is set for
};

// One exchange with the daemon on the I/O threads: connect (at most the
// connect limit), then the request and its answer, all within the call's
// limit from the start. The socket is used without blocking and waited on
// only when it is not ready (on loopback the connection and the request's
// write are done at once; the answer is the one wait), so each step goes on
// from the reactor's thread without a further trip through the scheduler.
// The socket and the exchange's place among the limits are only touched
// under `mu`: the answer's handler and the limit may come on two threads at
// once.
// `done` is called once, outside the lock.
struct ZuzaroExchange : std::enable_shared_from_this<ZuzaroExchange> {
  using Done = std::function<void(Result<json::Value, CallError>, bool daemon_moved)>;
  std::mutex mu;
  bool over = false;
  tcp::socket sock;
  std::optional<ZuzaroLimits::Key> limit;  // its place among the limits, while listed
  std::vector<tcp::endpoint> to;
  std::size_t next = 0;
  bool refused = false;
  std::string request;
  std::size_t sent = 0;
  std::string pending;  // bytes received that the parser has not taken yet
  bhttp::response_parser<bhttp::string_body> parser;
  std::chrono::steady_clock::time_point connect_by, deadline;
  bool waiting_connect = false;  // listed at connect_by
  std::string url;
  Done done;

  explicit ZuzaroExchange(asio::io_context& io) : sock(io) {}
  ~ZuzaroExchange() {
    if (limit) ZuzaroLimits::global().remove(*limit);
  }

  // What ends the exchange, given under the lock and called after it.
  using Ending = std::optional<std::pair<Result<json::Value, CallError>, bool>>;

  void start(const RpcEndpoint& ep, std::string body, std::chrono::milliseconds within) {
    url = ep.url;
    deadline = std::chrono::steady_clock::now() + within;
    Ending end;
    {
      std::lock_guard lk(mu);
      if (ep.port < 1 || ep.port > 65535) {
        end = fail("the port is out of range", false);
      } else {
        const auto port = static_cast<unsigned short>(ep.port);
        if (ep.host != "::1") to.emplace_back(asio::ip::address_v4::loopback(), port);
        if (ep.host != "127.0.0.1") to.emplace_back(asio::ip::address_v6::loopback(), port);
        const std::string host = (ep.host == "::1" ? std::string("[::1]") : ep.host) + ":" + std::to_string(port);
        request = "POST /rpc HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: " + ep.authorization +
                  "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body;
        parser.body_limit(kMaxAnswer);
        parser.header_limit(kMaxAnswerHead);
        parser.eager(true);
        connect_by = std::chrono::steady_clock::now() + std::min(kConnectLimit, within);
        end = connect_next();
      }
    }
    finish(std::move(end));
  }

  // `done` given the ending, and only then the socket closed: on loopback
  // the close does the connection's teardown on this thread, time the
  // answer need not wait for.
  void finish(Ending end) {
    if (!end) return;
    done(std::move(end->first), end->second);
    std::lock_guard lk(mu);
    beast::error_code ignored;
    sock.close(ignored);
  }

  // Listed until `when` (the connect limit while a connection is waited
  // for, then the whole one), in place of where it was listed before.
  void arm(std::chrono::steady_clock::time_point when) {
    auto& limits = ZuzaroLimits::global();
    if (limit) limits.remove(*limit);
    limit = limits.add(std::min(when, deadline), weak_from_this());
  }

  // The limit listed as `key` is over: the exchange ends unless it has
  // moved on since.
  void limit_over(const ZuzaroLimits::Key& key) {
    Ending end;
    {
      std::lock_guard lk(mu);
      if (over || limit != key) return;
      limit.reset();  // no longer listed
      end = fail("the daemon did not answer within the call's limit", true);
    }
    finish(std::move(end));
  }

  // Under the lock from here on.
  Ending connect_next() {
    while (next < to.size()) {
      const tcp::endpoint ep = to[next++];
      beast::error_code ec;
      if (sock.is_open()) sock.close(ec);
      // Connected before the reactor is told of it: a socket watched before
      // its connect reports a hang-up at once, a wake of the I/O threads
      // for nothing on every call.
      const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
      if (fd < 0) return fail(std::strerror(errno), false);
      bool ready = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0;
      if (!ready && errno != EINPROGRESS) {
        refused = refused || errno == ECONNREFUSED;
        ::close(fd);
        continue;
      }
      if (!ready) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) == 1) {
          if (auto e = connect_error(fd); e != 0) {
            refused = refused || e == ECONNREFUSED;
            ::close(fd);
            continue;
          }
          ready = true;
        }
      }
      sock.assign(ep.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        return fail(ec.message(), false);
      }
      if (ready) return connected();
      if (!waiting_connect) arm(connect_by);
      waiting_connect = true;
      sock.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
        Ending end;
        {
          std::lock_guard lk(self->mu);
          if (self->over) return;
          const int e = ec ? 0 : self->connect_error(self->sock.native_handle());
          if (ec || e != 0) {
            self->refused = self->refused || e == ECONNREFUSED;
            end = self->connect_next();
          } else {
            end = self->connected();
          }
        }
        self->finish(std::move(end));
      });
      return std::nullopt;
    }
    return fail(refused ? std::string("Connection refused") : std::string("could not connect"), false, refused);
  }

  static int connect_error(int fd) {
    int e = 0;
    socklen_t len = sizeof e;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) return errno;
    return e;
  }

  // The connect limit is over once connected: from here the whole one.
  Ending connected() {
    arm(deadline);
    return write_more();
  }

  Ending write_more() {
    while (sent < request.size()) {
      const auto n = ::send(sock.native_handle(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        sock.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
          Ending end;
          {
            std::lock_guard lk(self->mu);
            if (self->over) return;
            end = ec ? self->fail(ec.message(), false) : self->write_more();
          }
          self->finish(std::move(end));
        });
        return std::nullopt;
      }
      return fail(std::strerror(n < 0 ? errno : EPIPE), false);
    }
    return read_more();
  }

  Ending read_more() {
    char buf[16384];
    for (;;) {
      const auto n = ::recv(sock.native_handle(), buf, sizeof buf, 0);
      beast::error_code ec;
      if (n > 0) {
        pending.append(buf, static_cast<std::size_t>(n));
        while (!pending.empty() && !parser.is_done()) {
          const auto used = parser.put(asio::buffer(pending), ec);
          pending.erase(0, used);
          if (ec == bhttp::error::need_more) {
            ec = {};
            break;
          }
          if (ec) return answered(ec);
          if (used == 0) break;
        }
        if (parser.is_done()) return answered({});
        continue;
      }
      if (n == 0) {
        parser.put_eof(ec);
        return answered(ec ? ec : (parser.is_done() ? beast::error_code() : bhttp::error::partial_message));
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        sock.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
          Ending end;
          {
            std::lock_guard lk(self->mu);
            if (self->over) return;
            end = ec ? self->fail(ec.message(), false) : self->read_more();
          }
          self->finish(std::move(end));
        });
        return std::nullopt;
      }
      return answered(beast::error_code(errno, boost::system::system_category()));
    }
  }

  // An answer whose body broke off (or ran over the limit) still counts as
  // answered; without a whole head it is no answer.
  Ending answered(beast::error_code ec) {
    if (ec && !parser.is_header_done()) return fail(ec.message(), false);
    close();
    const long status = static_cast<long>(parser.get().result_int());
    const bool whole = !ec;
    return std::make_pair(zuzaro_outcome(status, whole ? parser.get().body() : std::string(), whole), status == 401);
  }

  // The transport's sentence never carries the request's headers.
  Ending fail(const std::string& why, bool timed_out, bool was_refused = false) {
    close();
    return std::make_pair(
        Result<json::Value, CallError>(
            std::unexpected(zuzaro_unreachable("could not reach rez-zuzaro at " + url + ": " + why, timed_out))),
        was_refused);
  }

  // Nothing goes on with the exchange from here; its socket is closed by
  // finish(), once `done` has its ending.
  void close() {
    over = true;
    if (limit) ZuzaroLimits::global().remove(*limit);
    limit.reset();
  }
};

void ZuzaroLimits::fired() {
  std::vector<std::pair<Key, std::shared_ptr<ZuzaroExchange>>> over;
  {
    std::lock_guard lk(mu_);
    armed_.reset();
    const auto now = Clock::now();
    while (!due_.empty() && due_.begin()->first.first <= now) {
      if (auto x = due_.begin()->second.lock()) over.emplace_back(due_.begin()->first, std::move(x));
      due_.erase(due_.begin());
    }
    if (!due_.empty()) arm(due_.begin()->first.first);
  }
  for (auto& [key, x] : over) x->limit_over(key);
}

void zuzaro_exchange(const RpcEndpoint& ep, std::string body, std::chrono::milliseconds within,
                     ZuzaroExchange::Done done) {
  auto x = std::make_shared<ZuzaroExchange>(runtime::global().io());
  x->done = std::move(done);
  x->start(ep, std::move(body), within);
}

// The endpoint the asynchronous calls use while it is fresh: found on the
// pool, used for kLookAgain.
constexpr std::chrono::milliseconds kLookAgain{500};
struct ZuzaroKept {
  std::mutex lock;
  std::string folder;
  std::optional<RpcEndpoint> endpoint;
  std::chrono::steady_clock::time_point looked;
};
ZuzaroKept& zuzaro_kept() {
  static ZuzaroKept k;
  return k;
}

std::optional<RpcEndpoint> zuzaro_kept_endpoint(const std::string& folder) {
  auto& k = zuzaro_kept();
  std::lock_guard lk(k.lock);
  if (k.endpoint && k.folder == folder && std::chrono::steady_clock::now() - k.looked < kLookAgain) return k.endpoint;
  return std::nullopt;
}

struct ZuzaroAsyncCall {
  std::string folder;
  std::string body;
  std::chrono::milliseconds within;
  CallDone done;
};

// The daemon's files looked at on the pool, then the exchange back on the
// I/O threads. After a first exchange the daemon refused (`tried`, its
// endpoint and outcome), the call is made again only with a changed endpoint.
void zuzaro_look_then_call(std::shared_ptr<ZuzaroAsyncCall> call,
                           std::optional<std::pair<RpcEndpoint, Result<json::Value, CallError>>> tried) {
  runtime::global().pool().post([call, tried = std::move(tried)]() mutable {
    auto ep = zuzaro_endpoint(call->folder);
    {
      auto& k = zuzaro_kept();
      std::lock_guard lk(k.lock);
      k.folder = call->folder;
      k.endpoint = ep ? std::optional<RpcEndpoint>(*ep) : std::nullopt;
      k.looked = std::chrono::steady_clock::now();
    }
    runtime::post([call, tried = std::move(tried), ep = std::move(ep)]() mutable {
      if (!ep) return call->done(std::unexpected(std::move(ep.error())));
      if (tried && tried->first == *ep) return call->done(std::move(tried->second));
      zuzaro_exchange(*ep, call->body, call->within,
                      [call](Result<json::Value, CallError> r, bool) { call->done(std::move(r)); });
    });
  });
}

}  // namespace

void orch_call_async(std::string_view op, const json::Value& args, std::chrono::milliseconds within, CallDone done) {
  auto call = std::make_shared<ZuzaroAsyncCall>(
      ZuzaroAsyncCall{daemon_folder().native(), zuzaro_rpc_body(op, args), std::min(within, kRequestLimit), std::move(done)});
  auto ep = zuzaro_kept_endpoint(call->folder);
  if (!ep) return zuzaro_look_then_call(std::move(call), std::nullopt);
  zuzaro_exchange(*ep, call->body, call->within, [call, ep = *ep](Result<json::Value, CallError> r, bool moved) mutable {
    if (!moved) return call->done(std::move(r));
    zuzaro_look_then_call(std::move(call), std::make_pair(std::move(ep), std::move(r)));
  });
}

Settings Settings::from_env() {
  Settings s;
  s.home = paths::home_dir();
  s.agents_root = zuzaro::agents_root();
  std::string unit;
  if (auto u = env::raw("REZ_ZUZARO_UNIT"); u && !text::trim(*u).empty()) unit = std::string(text::trim(*u));
  if (unit.empty())
    unit = "rez-zuzaro.service";
  else if (!unit.ends_with(".service"))
    unit += ".service";
  s.unit = std::move(unit);
  s.port = env::port("REZ_ZUZARO_PORT");
  return s;
}

fs::path unit_file_path(const Settings& s) { return s.home / ".config" / "systemd" / "user" / s.unit; }

std::uint16_t port(const Settings& s) {
  if (s.port) return *s.port;
  if (auto info = read_daemon_json(s.agents_root / ".zuzaro"))
    if (auto p = zuzaro_port_member(*info); p && *p >= 1 && *p <= 65535) return static_cast<std::uint16_t>(*p);
  return 7480;
}

}  // namespace rez::zuzaro
