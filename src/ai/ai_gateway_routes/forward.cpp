#include "ai/ai_gateway_routes/forward.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

#include "ai/ai_gateway/gateway.hpp"
#include "ai/ai_gateway/meter.hpp"
#include "ai/ai_gateway/proxy.hpp"
#include "ai/ai_gateway/tokens.hpp"
#include "ai/spend/caps.hpp"
#include "base/text/text.hpp"
#include "net/http/stream_end.hpp"
#include "secrets/vault/vault.hpp"
#include "service/daemon/curl_lib.hpp"

namespace rez::ai_gateway_routes {

using namespace ai_gateway;
namespace px = ai_gateway::proxy;

namespace {

using SteadyClock = std::chrono::steady_clock;

std::uint64_t forward_ms_since(SteadyClock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t).count());
}

http::Response forward_error(const GatewayPreset* p, std::uint16_t status, std::string_view type,
                             std::string_view message) {
  return http::Response::json_text(status, px::error_body(p, status, type, message));
}

bool forward_dropped_request_header(std::string_view name) {
  static constexpr std::string_view kDropped[] = {
      "host",          "content-length",    "authorization",     "x-api-key",      "x-goog-api-key",
      "api-key",       "cookie",            "connection",        "keep-alive",     "proxy-authorization",
      "proxy-connection", "te",             "trailer",           "transfer-encoding", "upgrade",
      "accept-encoding", "forwarded",       "x-forwarded-for",   "x-forwarded-host", "x-real-ip"};
  for (auto d : kDropped)
    if (text::ascii_iequals(name, d)) return true;
  return name.size() >= 6 && text::ascii_iequals(name.substr(0, 6), "x-rez-");
}

bool forward_dropped_answer_header(std::string_view name) {
  static constexpr std::string_view kDropped[] = {"content-length", "connection", "keep-alive", "transfer-encoding",
                                                  "trailer",        "upgrade",    "set-cookie", "proxy-authenticate"};
  for (auto d : kDropped)
    if (text::ascii_iequals(name, d)) return true;
  return false;
}

bool forward_loopback_url(std::string_view url) { return loopback_address(url); }

// The one upstream client of the process: libcurl set up once, and the
// connections and name look-ups its calls share, so a call to an upstream
// met before goes out on a connection kept from then.
struct UpstreamShare {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

void forward_lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
  static_cast<UpstreamShare*>(p)->locks[data].lock();
}
void forward_unlock(CURL*, curl_lock_data data, void* p) { static_cast<UpstreamShare*>(p)->locks[data].unlock(); }

UpstreamShare* forward_share() {
  static UpstreamShare* s = [] {
    auto lib = curl_lib::api();
    if (!lib) return static_cast<UpstreamShare*>(nullptr);
    const curl_lib::Api& curl = **lib;
    auto* u = new UpstreamShare();  // lives as long as the process
    u->share = curl.share_init();
    if (u->share) {
      curl.share_setopt(u->share, CURLSHOPT_LOCKFUNC, &forward_lock);
      curl.share_setopt(u->share, CURLSHOPT_UNLOCKFUNC, &forward_unlock);
      curl.share_setopt(u->share, CURLSHOPT_USERDATA, u);
      curl.share_setopt(u->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl.share_setopt(u->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    return u;
  }();
  return s;
}

bool forward_curl_ready() { return forward_share() != nullptr; }

// The transfer handle of this thread, kept from call to call (its buffers
// and set-up stay; every option is set anew for each call).
CURL* forward_handle() {
  struct Kept {
    CURL* c = nullptr;
    ~Kept() {
      if (c) curl_lib::loaded().easy_cleanup(c);
    }
  };
  thread_local Kept kept;
  if (kept.c)
    curl_lib::loaded().easy_reset(kept.c);
  else
    kept.c = curl_lib::loaded().easy_init();
  return kept.c;
}

// An upstream on this machine whose last answer closed its connection (an
// event stream that ends with it, say) has no connection to reuse for the
// next call: that call's connection is opened while its own checks (caps,
// key, body) run, so the upstream accepts it meanwhile, and the request
// goes out on it as soon as the checks pass. Only a loopback upstream by
// address (no proxy, no name to resolve) is opened this way; one that keeps
// its connections is left to the shared connection cache.
struct ClosingUpstreams {
  std::mutex m;
  std::set<std::string, std::less<>> bases;
};

ClosingUpstreams& closing_upstreams() {
  static auto* c = new ClosingUpstreams();  // read from call threads that may outlive statics
  return *c;
}

bool upstream_closes(std::string_view base) {
  auto& c = closing_upstreams();
  std::lock_guard lk(c.m);
  return c.bases.contains(base);
}

void note_upstream_closes(const std::string& base, bool closes) {
  auto& c = closing_upstreams();
  std::lock_guard lk(c.m);
  if (closes)
    c.bases.insert(base);
  else if (auto it = c.bases.find(base); it != c.bases.end())
    c.bases.erase(it);
}

// The socket address of a loopback base URL given by address
// (http://127.x.x.x[:port], http://[::1][:port], the same in https); none
// for a name or anything else.
std::optional<std::pair<sockaddr_storage, socklen_t>> loopback_socket_address(std::string_view base) {
  std::uint16_t port = 80;
  if (base.starts_with("https://"))
    port = 443;
  else if (!base.starts_with("http://"))
    return std::nullopt;
  const auto hp = address_host_port(base);
  if (!hp) return std::nullopt;
  std::string_view host = hp->host;
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  if (!hp->port.empty()) {
    const auto n = port_number(hp->port);
    if (!n || *n == 0) return std::nullopt;
    port = *n;
  }
  sockaddr_storage ss{};
  const std::string h(host);
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return std::nullopt;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return std::pair{ss, static_cast<socklen_t>(sizeof(sockaddr_in))};
  }
  ss = {};
  if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss); ::inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return std::pair{ss, static_cast<socklen_t>(sizeof(sockaddr_in6))};
  }
  return std::nullopt;
}

// A connection opened ahead of its request: handed to libcurl when it asks
// for a socket to that very address and the connection is up, otherwise
// closed here when the call ends.
struct EarlyConnection {
  int fd = -1;
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool handed = false;

  EarlyConnection() = default;
  EarlyConnection(const EarlyConnection&) = delete;
  EarlyConnection& operator=(const EarlyConnection&) = delete;
  ~EarlyConnection() {
    if (fd >= 0 && !handed) ::close(fd);
  }

  void open(const sockaddr_storage& a, socklen_t l) {
    fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return;
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // as libcurl sets its own
    addr = a;
    len = l;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      fd = -1;
    }
  }
  // Whether the connection is up now and still as it was opened: its
  // connect finished without error, and nothing came on it (an upstream
  // that closed it meanwhile, for one idle too long, would fail the call
  // that takes it, where a connection of libcurl's own would not).
  bool up() const {
    pollfd p{fd, POLLOUT | POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLERR | POLLHUP | POLLIN | POLLRDHUP)) || !(p.revents & POLLOUT))
      return false;
    int err = 0;
    socklen_t n = sizeof err;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) == 0 && err == 0;
  }
};

curl_socket_t forward_open_socket(void* p, curlsocktype purpose, curl_sockaddr* a) {
  auto* early = static_cast<EarlyConnection*>(p);
  if (purpose == CURLSOCKTYPE_IPCXN && early->fd >= 0 && !early->handed && a->family == early->addr.ss_family &&
      a->addrlen == early->len && std::memcmp(&a->addr, &early->addr, early->len) == 0 && early->up()) {
    early->handed = true;  // libcurl closes it from here on
    return early->fd;
  }
  const int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int forward_socket_options(void* p, curl_socket_t fd, curlsocktype) {
  const auto* early = static_cast<EarlyConnection*>(p);
  return early->handed && fd == early->fd ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

// What the producer (this thread) and the transport share while an answer
// streams.
struct StreamLink {
  std::mutex m;
  std::function<void(std::string_view, bool)> sink;
  std::string pending;
  bool pending_last = false;
  std::atomic<bool> gone{false};
  std::shared_ptr<px::CallState> call;

  bool pending_broken = false;

  void deliver(std::string_view chunk, bool last) {
    std::lock_guard lk(m);
    if (sink) {
      sink(chunk, last);
      return;
    }
    pending_broken = last && http::is_stream_broken_chunk(chunk);
    pending.append(chunk);
    pending_last = pending_last || last;
  }
  void attach(std::function<void(std::string_view, bool)> s) {
    std::lock_guard lk(m);
    sink = std::move(s);
    if (pending_broken) {
      if (!pending.empty()) sink(pending, false);
      sink(http::stream_broken_chunk(), true);
    } else if (!pending.empty() || pending_last) {
      sink(pending, pending_last);
    }
    std::string().swap(pending);
  }
};

// Held by the transport for as long as it writes the answer: when it goes
// before the call finished, the agent went away.
struct StreamHolder {
  std::shared_ptr<StreamLink> link;
  ~StreamHolder() {
    link->gone.store(true);
    px::finish_call(*link->call, std::string(px::kClientGone));
  }
};

struct Transfer {
  const GatewayPreset* preset = nullptr;
  std::shared_ptr<StreamLink> link;
  const http::Respond* respond = nullptr;
  std::shared_ptr<std::atomic<bool>> client_gone;
  bool responded = false;
  std::size_t held = 0;  // body bytes handed to the link
  long status = 0;
  bool head_done = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;
  bool closes = false;  // the answer's head says its connection ends with it
  // Until the answer goes out: the record as it stands.
  GatewayCall call;
  tokens::TokenRecord grant;
  SteadyClock::time_point start;
};

std::size_t forward_on_header(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    t->content_type.clear();
    t->head_done = false;
    t->closes = line.starts_with("HTTP/1.0");
    const auto a = line.find(' ');
    t->status = a == std::string_view::npos ? 0 : std::atol(std::string(line.substr(a + 1, 3)).c_str());
    return size * n;
  }
  while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) {
    if (t->status >= 200 || t->status < 100) t->head_done = true;
    return size * n;
  }
  if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::string value(text::trim_ascii(line.substr(colon + 1)));
    if (text::ascii_iequals(name, "connection")) {
      const std::string v = text::ascii_lower(value);
      if (v.find("close") != std::string::npos) t->closes = true;
      if (v.find("keep-alive") != std::string::npos) t->closes = false;
    }
    if (text::ascii_iequals(name, "content-type")) {
      bool visible = true;
      for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) visible = false;
      t->content_type = visible ? value : std::string();
    }
    t->headers.emplace_back(std::move(name), std::move(value));
  }
  return size * n;
}

// The call's record and meter start with the answer's head.
void forward_begin(Transfer& t) {
  if (t.link->call) return;
  const std::uint16_t status = t.status >= 100 && t.status <= 999 ? static_cast<std::uint16_t>(t.status) : 502;
  t.call.status = status;
  t.link->call = std::make_shared<px::CallState>(t.call, t.content_type, t.grant, t.start);
}

// The answer's head goes to the agent; the body follows through the link.
void forward_answer(Transfer& t) {
  if (t.responded) return;
  forward_begin(t);
  t.responded = true;
  const std::uint16_t status = t.call.status;
  http::Response r;
  r.status = status;
  for (const auto& [k, v] : t.headers)
    if (!forward_dropped_answer_header(k)) r.headers.add(k, v);
  r.headers.add("x-rez-gateway-request", t.call.id);
  auto holder = std::make_shared<StreamHolder>();
  holder->link = t.link;
  r.stream = [holder](std::function<void(std::string_view, bool)> sink) { holder->link->attach(std::move(sink)); };
  (*t.respond)(std::move(r));
}

// An answer that is not an event stream is of no use to the agent until
// its end: up to this much of it is held, so a short answer leaves with its
// head and its end in one write; an event stream goes on as it comes.
constexpr std::size_t kHeldAnswer = 256 * 1024;

std::size_t forward_on_body(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const std::size_t len = size * n;
  forward_begin(*t);
  if (t->link->gone.load()) return 0;  // the agent went away: the transfer stops
  // An agent that hung up before its answer went out (seen by the
  // transport, not yet by the progress check, which runs once a turn of the
  // transfer) ends the call here, before any of the answer is sent: an
  // answer whose whole rest came at once would otherwise go to the closed
  // connection and finish the call as whole.
  if (!t->responded && t->client_gone && t->client_gone->load()) return 0;
  px::feed_call(*t->link->call, std::string_view(data, len));
  t->link->deliver(std::string_view(data, len), false);
  t->held += len;
  if (!t->responded && (t->held > kHeldAnswer || is_event_stream(t->content_type))) forward_answer(*t);
  return len;
}

int forward_on_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
  if (t->link->gone.load()) return 1;
  if (!t->responded && t->client_gone && t->client_gone->load()) return 1;
  return 0;
}

}  // namespace

void forward_call(http::Request req, const PendingCall& pending, const http::Respond& respond) {
  const GatewayPreset* p = pending.preset;
  const std::string method = req.method;
  const std::string path = req.path;
  // The token's grant, its scope and the model-call rule.
  std::optional<tokens::TokenRecord> grant = tokens::lookup(pending.token);
  auto refuse = [&](std::uint16_t status, std::string_view type, const std::string& message, std::uint64_t ms = 0) {
    px::log_refusal(*p, method, path, status, message, grant, ms);
    respond(forward_error(p, status, type, message));
  };
  if (!grant)
    return refuse(401, "authentication_error",
                  "this Rez gateway token is not valid: it was revoked, rotated at the end of its session, or never "
                  "issued");
  if (grant->provider != "*" && grant->provider != p->id)
    return refuse(403, "permission_error", "this token is for " + grant->provider + ", not " + std::string(p->id));
  if (!is_model_call(*p, method, pending.upstream_path))
    return refuse(403, "permission_error",
                  "Rez's gateway passes model calls only; " + method + " " + pending.upstream_path + " is not one");

  Transfer t;
  t.preset = p;
  t.respond = &respond;
  t.client_gone = req.client_gone;
  t.link = std::make_shared<StreamLink>();
  t.grant = *grant;
  t.start = SteadyClock::now();
  t.call.id = new_request_id();
  t.call.at = px::call_time();
  t.call.token = grant->id;
  t.call.subject = grant->subject;
  t.call.kind = grant->kind;
  t.call.provider = std::string(p->id);
  t.call.method = method;
  t.call.path = path;
  auto refuse_call = [&](std::uint16_t status, std::string_view type, const std::string& message, bool timed) {
    GatewayCall c = t.call;
    c.status = status;
    c.error = message;
    c.ms = timed ? forward_ms_since(t.start) : 0;
    log_call(std::move(c));
    respond(forward_error(p, status, type, message));
  };

  // The upstream's connection opens while the checks below run, when there
  // is none to reuse (see ClosingUpstreams); nothing is sent on it before
  // they pass, and a call they refuse closes it unused.
  const std::string base = upstream_of(*p);
  EarlyConnection early;
  if (upstream_closes(base))
    if (auto a = loopback_socket_address(base)) early.open(a->first, a->second);
  if (grant->kind != "kivd") {
    auto checked = [&] {
      auto turn = px::caps_turn();
      return spend::check_caps(grant->orchestration, grant->node, spend::today());
    }();
    if (!checked)
      return refuse_call(429, "rate_limit_error",
                         "the API spend could not be read (" + checked.error().message +
                             "); nothing goes through until it can",
                         true);
    if (*checked)
      return refuse_call(429, "rate_limit_error", (*checked)->message + "; the owner can raise it in Settings > Spend",
                         true);
  }
  auto key = px::provider_key(p->provider);
  if (!key) return refuse_call(412, "invalid_request_error", key.error().message, false);

  std::string body = std::move(req.body);
  if (method == "POST") body = px::ask_for_stream_usage(pending.upstream_path, std::move(body));
  t.call.model = px::request_model(pending.upstream_path, body);
  const std::string url = base + pending.upstream_path + px::upstream_query(req.query);
  if (*key && url.starts_with("http://") && !forward_loopback_url(url))
    return refuse_call(412, "invalid_request_error",
                       std::string(p->label) + "'s upstream (REZ_GATEWAY_UPSTREAM_" + text::ascii_upper(p->id) +
                           ") is plain http to another machine: the key would travel unencrypted, so the gateway "
                           "sends no call there; give it an https:// address",
                       false);

  if (!forward_curl_ready()) return refuse_call(502, "api_error", std::string(p->label) + " did not answer: no HTTP client", true);
  const curl_lib::Api& curl = curl_lib::loaded();
  CURL* c = forward_handle();
  if (!c) return refuse_call(502, "api_error", std::string(p->label) + " did not answer: no HTTP client", true);
  curl_slist* headers = nullptr;
  bool accept_sent = false;
  for (const auto& [k, v] : req.headers.items()) {
    if (forward_dropped_request_header(k)) continue;
    if (text::ascii_iequals(k, "accept")) accept_sent = true;
    headers = curl.slist_append(headers, (k + ": " + v).c_str());
  }
  if (*key) {
    if (p->auth == Auth::XApiKey) headers = curl.slist_append(headers, ("x-api-key: " + **key).c_str());
    if (p->auth == Auth::Bearer) headers = curl.slist_append(headers, ("authorization: Bearer " + **key).c_str());
    if (p->auth == Auth::GoogKey) headers = curl.slist_append(headers, ("x-goog-api-key: " + **key).c_str());
  }
  // libcurl's own additions stay out: the agent's request goes as it was.
  headers = curl.slist_append(headers, "Expect:");
  if (!accept_sent) headers = curl.slist_append(headers, "Accept:");
  char error[CURL_ERROR_SIZE] = {0};
  curl.easy_setopt(c, CURLOPT_URL, url.c_str());
  curl.easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl.easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl.easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl.easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 300L);
  if (forward_loopback_url(url)) curl.easy_setopt(c, CURLOPT_PROXY, "");
  curl.easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  if (forward_share()->share) curl.easy_setopt(c, CURLOPT_SHARE, forward_share()->share);
  curl.easy_setopt(c, CURLOPT_HEADERFUNCTION, &forward_on_header);
  curl.easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, &forward_on_body);
  curl.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl.easy_setopt(c, CURLOPT_BUFFERSIZE, 65536L);
  // Every connection to the upstream is opened here: the one opened ahead
  // when it is up, else a new one, close-on-exec either way (libcurl's own
  // are not), so that no child started meanwhile holds it.
  curl.easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &forward_open_socket);
  curl.easy_setopt(c, CURLOPT_OPENSOCKETDATA, &early);
  curl.easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, &forward_socket_options);
  curl.easy_setopt(c, CURLOPT_SOCKOPTDATA, &early);
  curl.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &forward_on_progress);
  curl.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  const CURLcode rc = curl.easy_perform(c);
  // Nothing of this call's stays set on the kept handle.
  curl.easy_reset(c);
  if (t.status >= 200 && forward_loopback_url(url)) note_upstream_closes(base, t.closes);
  curl.slist_free_all(headers);
  // The key is in no text that leaves here.
  const std::string raw = error[0] ? std::string(error) : std::string(curl.easy_strerror(rc));
  auto error_text = [&] {
    std::string text = px::upstream_error_text(raw, base);
    if (*key) {
      for (auto at = text.find(**key); at != std::string::npos; at = text.find(**key)) text.replace(at, (*key)->size(), "[key]");
    }
    return vault::redact_known_values(text);
  };

  if (!t.responded && rc != CURLE_OK && t.client_gone && t.client_gone->load()) {
    // The agent went away while its answer was held, or once the provider's
    // head had come but none of its body, or before any answer came: the
    // call ends as the agent's hang-up, whatever text the transfer ended on.
    if (t.head_done) forward_begin(t);
    if (t.link->call) {
      if (auto booking = px::finish_call_later(*t.link->call, std::string(px::kClientGone)))
        px::book_in_turn(std::move(*booking));
      return;
    }
    GatewayCall gone = t.call;
    gone.error = std::string(px::kClientGone);
    gone.ms = forward_ms_since(t.start);
    log_call(std::move(gone));
    return;
  }
  if (!t.responded && !t.link->call) {
    if (rc != CURLE_OK && !t.head_done) {
      return refuse_call(502, "api_error", vault::redact_known_values(std::string(p->label) + " did not answer: " + error_text()),
                         true);
    }
    forward_begin(t);  // an answer without a body: its head goes with its end
  }
  // The call is finished before its end goes to the agent (so the end is
  // never taken for a hang-up); its booking is queued behind the others
  // once the agent has the end, and this thread is free for the next call.
  // A held answer's head goes once its end is in the link.
  if (rc == CURLE_OK) {
    auto booking = px::finish_call_later(*t.link->call, std::nullopt);
    t.link->deliver({}, true);
    forward_answer(t);
    if (booking) px::book_in_turn(std::move(*booking));
    return;
  }
  if (t.link->gone.load()) return;  // finished when the transport let go
  auto booking = px::finish_call_later(*t.link->call, error_text());
  t.link->deliver(http::stream_broken_chunk(), true);
  forward_answer(t);
  if (booking) px::book_in_turn(std::move(*booking));
}

}  // namespace rez::ai_gateway_routes
