#include "agents/zuzaro/zuzaro.hpp"

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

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
struct ZuzaroEndpoint {
  std::string host;  // 127.0.0.1, localhost or ::1
  std::uint64_t port = 0;
  std::string url;
  std::string authorization;
  bool operator==(const ZuzaroEndpoint&) const = default;
};

CallError zuzaro_unreachable(std::string m, bool timed_out = false) {
  return CallError{CallError::Kind::Unreachable, 0, std::move(m), timed_out};
}

// daemon.json and the token read and checked: the address (only this
// machine's, checked before the token is read) and the bearer line.
Result<ZuzaroEndpoint, CallError> zuzaro_read_endpoint(const fs::path& folder) {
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
  ZuzaroEndpoint ep;
  ep.host = host;
  ep.port = *port;
  ep.url = "http://" + (host == "::1" ? std::string("[::1]") : host) + ":" + std::to_string(*port) + "/rpc";
  ep.authorization = "Bearer " + std::string(text::trim(*token.bytes));
  return ep;
}

// The endpoint of the last folder asked, kept while both of its files look
// as they did when they were read (identity, size, change times): a call
// then costs two looks at the files, not their reading and parsing. A file
// that cannot be looked at is read, so its error is the read's own.
struct ZuzaroEndpointSeen {
  std::string folder;
  ZuzaroSeen info, token;  // their bytes stay empty: only the look is kept
  ZuzaroEndpoint endpoint;
};

Result<ZuzaroEndpoint, CallError> zuzaro_endpoint(const fs::path& folder) {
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

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// One exchange with the daemon on the I/O threads: connect (at most the
// connect limit), then the request and its answer, all within the call's
// limit from the start. Steps follow each other on one strand; `done` is
// called once, from the last.
struct ZuzaroExchange : std::enable_shared_from_this<ZuzaroExchange> {
  using Done = std::function<void(Result<json::Value, CallError>, bool daemon_moved)>;
  beast::tcp_stream stream;
  bhttp::request<bhttp::string_body> req;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  std::chrono::steady_clock::time_point deadline;
  std::string url;
  Done done;

  explicit ZuzaroExchange(asio::io_context& io) : stream(asio::make_strand(io)) {}

  void start(const ZuzaroEndpoint& ep, std::string body, std::chrono::milliseconds within) {
    url = ep.url;
    deadline = std::chrono::steady_clock::now() + within;
    if (ep.port < 1 || ep.port > 65535) return fail("the port is out of range", false, false);
    const auto port = static_cast<unsigned short>(ep.port);
    std::vector<tcp::endpoint> to;
    if (ep.host != "::1") to.emplace_back(asio::ip::address_v4::loopback(), port);
    if (ep.host != "127.0.0.1") to.emplace_back(asio::ip::address_v6::loopback(), port);
    req.method(bhttp::verb::post);
    req.target("/rpc");
    req.version(11);
    req.set(bhttp::field::host, (ep.host == "::1" ? std::string("[::1]") : ep.host) + ":" + std::to_string(port));
    req.set(bhttp::field::authorization, ep.authorization);
    req.set(bhttp::field::content_type, "application/json");
    req.set(bhttp::field::connection, "close");
    req.body() = std::move(body);
    req.prepare_payload();
    parser.body_limit(kMaxAnswer);
    stream.expires_after(std::min(kConnectLimit, within));
    stream.async_connect(to, [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
      self->on_connect(ec);
    });
  }

  void on_connect(beast::error_code ec) {
    if (ec) return fail(ec.message(), ec == beast::error::timeout, ec == asio::error::connection_refused);
    stream.expires_at(deadline);
    bhttp::async_write(stream, req, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_write(ec);
    });
  }

  void on_write(beast::error_code ec) {
    if (ec) return fail(ec.message(), ec == beast::error::timeout, false);
    bhttp::async_read(stream, buffer, parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

  void on_read(beast::error_code ec) {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();
    // An answer whose body broke off (or ran over the limit) still counts
    // as answered; a time-out never does.
    if (ec && (ec == beast::error::timeout || !parser.is_header_done()))
      return fail(ec.message(), ec == beast::error::timeout, false);
    const long status = static_cast<long>(parser.get().result_int());
    const bool whole = !ec;
    done(zuzaro_outcome(status, whole ? parser.get().body() : std::string(), whole), status == 401);
  }

  // The transport's sentence never carries the request's headers.
  void fail(const std::string& why, bool timed_out, bool refused) {
    beast::error_code ignored;
    stream.socket().close(ignored);
    done(std::unexpected(zuzaro_unreachable("could not reach rez-zuzaro at " + url + ": " + why, timed_out)), refused);
  }
};

void zuzaro_exchange(const ZuzaroEndpoint& ep, std::string body, std::chrono::milliseconds within,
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
  std::optional<ZuzaroEndpoint> endpoint;
  std::chrono::steady_clock::time_point looked;
};
ZuzaroKept& zuzaro_kept() {
  static ZuzaroKept k;
  return k;
}

std::optional<ZuzaroEndpoint> zuzaro_kept_endpoint(const std::string& folder) {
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
                           std::optional<std::pair<ZuzaroEndpoint, Result<json::Value, CallError>>> tried) {
  runtime::global().pool().post([call, tried = std::move(tried)]() mutable {
    auto ep = zuzaro_endpoint(call->folder);
    {
      auto& k = zuzaro_kept();
      std::lock_guard lk(k.lock);
      k.folder = call->folder;
      k.endpoint = ep ? std::optional<ZuzaroEndpoint>(*ep) : std::nullopt;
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
