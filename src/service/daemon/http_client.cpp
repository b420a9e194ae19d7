#include "service/daemon/http_client.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <string>

#include "service/daemon/curl_lib.hpp"

namespace rez::daemon {

namespace {

struct Sink {
  std::string body;
  std::size_t max = 0;
  bool over = false;
  bool keep_head = false;
  long status = 0;  // the last status line's
  const std::function<bool(long, const std::vector<std::pair<std::string, std::string>>&)>* gate = nullptr;
  const std::function<bool(std::string_view)>* piece = nullptr;
  // Pieces gathered up to this many bytes before they go to `piece` (none
  // when 0), and those gathered so far.
  std::size_t gather = 0;
  std::string gathered;
  const std::atomic<bool>* stop = nullptr;
  bool gated = false;    // the gate was asked
  bool refused = false;  // it said to leave the body unread
  bool unread = false;   // it left the body unread
  std::string reason;
  std::optional<std::string> content_type;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The gate is asked once, as soon as the final answer's head is in (also
// for an answer with no body), so a caller relaying the answer can send its
// head before the peer's first body byte, however long that takes.
void ask_gate(Sink& s) {
  if (!s.gate || !*s.gate || s.gated) return;
  s.gated = true;
  s.refused = !(*s.gate)(s.status, s.headers);
}

// Hands what was gathered to the taker; false when it stopped.
bool hand_gathered(Sink& s) {
  if (s.gathered.empty()) return true;
  const bool more = (*s.piece)(s.gathered);
  s.gathered.clear();
  if (!more) s.unread = true;
  return more;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* p) {
  auto* s = static_cast<Sink*>(p);
  const std::size_t len = size * n;
  ask_gate(*s);
  if (s->refused) {
    s->unread = true;
    return 0;  // ends the exchange before the body
  }
  if (s->piece && *s->piece) {
    if (s->gather == 0) {
      if ((*s->piece)(std::string_view(data, len))) return len;
      s->unread = true;
      return 0;  // the taker stopped: ends the exchange
    }
    // libcurl hands over what one read brought in slices of at most
    // CURL_MAX_WRITE_SIZE: they are joined again, and handed on at a
    // shorter slice (the end of a read), when the next would not fit, and
    // when libcurl next reports progress (after every round of reading), so
    // nothing that came waits for more to come.
    if (s->gathered.size() + len > s->gather && !hand_gathered(*s)) return 0;
    if (s->gathered.capacity() < s->gather) s->gathered.reserve(s->gather);
    s->gathered.append(data, len);
    if ((len < CURL_MAX_WRITE_SIZE || s->gathered.size() >= s->gather) && !hand_gathered(*s)) return 0;
    return len;
  }
  if (s->body.size() + len > s->max) {
    if (s->keep_head) s->body.append(data, s->max - s->body.size());
    s->over = true;
    return 0;  // ends the exchange
  }
  s->body.append(data, len);
  return len;
}

// Asked after every round of reading, and about once a second while the
// peer is silent: non-zero ends the exchange.
int on_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<Sink*>(p);
  if (s->piece && *s->piece && !hand_gathered(*s)) return 1;
  return s->stop && s->stop->load() ? 1 : 0;
}

std::string trim(std::string v) {
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) v.pop_back();
  std::size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  return v.substr(i);
}

// The status line's reason phrase and the content type; a 1xx answer's
// lines are replaced by the final answer's.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* p) {
  auto* s = static_cast<Sink*>(p);
  const std::string line(data, size * n);
  if (line.starts_with("HTTP/")) {
    s->content_type.reset();
    s->headers.clear();
    const auto a = line.find(' ');
    const auto b = a == std::string::npos ? a : line.find(' ', a + 1);
    s->reason = b == std::string::npos ? "" : trim(line.substr(b + 1));
    s->status = a == std::string::npos ? 0 : std::strtol(line.c_str() + a + 1, nullptr, 10);
  } else if (line == "\r\n" || line == "\n") {
    if (s->status >= 200) ask_gate(*s);  // the end of the final head (a 1xx is followed by another)
  } else if (const auto colon = line.find(':'); colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-type") s->content_type = trim(line.substr(colon + 1));
    s->headers.emplace_back(std::move(name), trim(line.substr(colon + 1)));
  }
  return size * n;
}

// One easy handle per thread for the clients that keep connections: it
// holds libcurl's connection cache between exchanges.
struct HttpKeptHandle {
  CURL* c = nullptr;
  ~HttpKeptHandle() {
    if (c) curl_lib::loaded().easy_cleanup(c);
  }
};

CURL* http_kept_handle() {
  thread_local HttpKeptHandle h;
  if (h.c)
    curl_lib::loaded().easy_reset(h.c);  // options cleared; connections and the address cache stay
  else
    h.c = curl_lib::loaded().easy_init();
  return h.c;
}


// A pinned client's sockets: libcurl may open one only to the address the
// caller checked, whatever a lookup of its own would have given.
struct PinnedAddress {
  int family = AF_UNSPEC;
  unsigned char bytes[16] = {0};
};

curl_socket_t open_pinned(void* p, curlsocktype, curl_sockaddr* a) {
  const auto* pin = static_cast<const PinnedAddress*>(p);
  bool same = false;
  if (a->family == AF_INET && pin->family == AF_INET)
    same = std::memcmp(&reinterpret_cast<const sockaddr_in*>(&a->addr)->sin_addr, pin->bytes, 4) == 0;
  else if (a->family == AF_INET6 && pin->family == AF_INET6)
    same = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&a->addr)->sin6_addr, pin->bytes, 16) == 0;
  if (!same) return CURL_SOCKET_BAD;
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

}  // namespace

bool is_loopback_url(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest == "[::1]" || rest.starts_with("[::1]:")) return true;
  const auto colon = rest.rfind(':');
  const std::string_view host = colon == std::string_view::npos ? rest : rest.substr(0, colon);
  if (host == "localhost") return true;
  // 127.x.y.z written as an address: "127.example.com" is a name anyone may own.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::string_view left = host;
  while (true) {
    const auto dot = left.find('.');
    const std::string_view part = left.substr(0, dot);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(part)) > 255)
      return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    left.remove_prefix(dot + 1);
  }
  return parts == 4;
}

std::optional<HttpClient> HttpClient::make(std::chrono::milliseconds connect, std::chrono::milliseconds whole,
                                           std::size_t max_body, std::optional<TlsSettings> tls) {
  if (!curl_lib::api()) return std::nullopt;
  return HttpClient(connect, whole, max_body, std::move(tls));
}

Result<HttpAnswer, HttpFailure> HttpClient::send(const HttpExchange& x) const {
  const curl_lib::Api& curl = curl_lib::loaded();  // made clients only: the library is open
  CURL* c = keep_ ? http_kept_handle() : curl.easy_init();
  if (!c) return std::unexpected(HttpFailure{HttpFailure::Kind::Other, "no http client"});
  Sink sink;
  sink.max = max_body_;
  sink.keep_head = keep_head_;
  sink.gate = &x.read_body;
  sink.piece = &x.on_piece;
  if (x.on_piece && x.receive_buffer > 0) sink.gather = static_cast<std::size_t>(x.receive_buffer);
  sink.stop = x.stop.get();
  curl_slist* pins = pin_.empty() ? nullptr : curl.slist_append(nullptr, pin_.c_str());
  PinnedAddress pinned;
  if (pins) {
    const std::string& address = pin_address_;
    pinned.family = inet_pton(AF_INET, address.c_str(), pinned.bytes) == 1   ? AF_INET
                    : inet_pton(AF_INET6, address.c_str(), pinned.bytes) == 1 ? AF_INET6
                                                                             : AF_UNSPEC;
  }
  char error[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : x.headers) headers = curl.slist_append(headers, (k + ": " + v).c_str());
  // libcurl adds "Expect: 100-continue" to large bodies; the peers answer at once.
  headers = curl.slist_append(headers, "Expect:");
  curl.easy_setopt(c, CURLOPT_URL, x.url.c_str());
  curl.easy_setopt(c, CURLOPT_CUSTOMREQUEST, x.method.c_str());
  if (x.method == "HEAD") curl.easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_.count()));
  curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(whole_.count()));
  curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (!env_proxy_ || is_loopback_url(x.url)) curl.easy_setopt(c, CURLOPT_PROXY, "");
  curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, tls_ ? "http,https" : "http");
  curl_blob ca{};
  if (tls_ && tls_->ca_pem) {
    ca.data = const_cast<char*>(tls_->ca_pem->data());
    ca.len = tls_->ca_pem->size();
    ca.flags = CURL_BLOB_NOCOPY;
    curl.easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  }
  curl.easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (pins) {
    curl.easy_setopt(c, CURLOPT_RESOLVE, pins);
    curl.easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &open_pinned);
    curl.easy_setopt(c, CURLOPT_OPENSOCKETDATA, &pinned);
  }
  curl.easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  if (const std::string* sent = x.body ? &*x.body : x.body_from) {
    curl.easy_setopt(c, CURLOPT_POSTFIELDS, sent->data());
    curl.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sent->size()));
  }
  if (x.receive_buffer > 0) curl.easy_setopt(c, CURLOPT_BUFFERSIZE, x.receive_buffer);
  curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl.easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl.easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl.easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's tunnel answer is no answer's head
  if (x.stop || sink.gather > 0) {
    curl.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl.easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  }
  CURLcode rc = curl.easy_perform(c);
  // A taker that stopped while gathered pieces were handed on at a report
  // of progress stopped as it would have in the body's callback.
  if (rc == CURLE_ABORTED_BY_CALLBACK && sink.unread) rc = CURLE_WRITE_ERROR;
  // The rest of the body (libcurl reported no progress after its last read).
  if (sink.gather > 0 && !sink.unread && !hand_gathered(sink) && rc == CURLE_OK) rc = CURLE_WRITE_ERROR;
  long status = 0;
  curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl.slist_free_all(headers);
  if (pins) curl.slist_free_all(pins);
  if (keep_)
    curl.easy_reset(c);  // drops the pointers into this call's sink, headers and error buffer
  else
    curl.easy_cleanup(c);
  const bool answered = status > 0;
  // An answer whose body broke off (or ran over the limit) still counts as
  // answered; a time-out never does.
  // A client keeping a long body's head tells a body that broke off from
  // one it stopped reading.
  const bool cut = answered && (rc == CURLE_WRITE_ERROR || rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR) &&
                   (!keep_head_ || sink.over || sink.unread);
  if (rc == CURLE_OK || cut) {
    HttpAnswer a;
    a.status = status;
    a.reason = std::move(sink.reason);
    a.content_type = std::move(sink.content_type);
    a.headers = std::move(sink.headers);
    a.body_whole = rc == CURLE_OK && !sink.over && !sink.unread;
    if (a.body_whole || (keep_head_ && sink.over)) a.body = std::move(sink.body);
    return a;
  }
  HttpFailure f;
  f.status = status;
  f.text = error[0] ? std::string(error) : std::string(curl.easy_strerror(rc));
  if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST)
    f.kind = HttpFailure::Kind::Connect;
  else if (rc == CURLE_OPERATION_TIMEDOUT)
    f.kind = HttpFailure::Kind::Timeout;
  return std::unexpected(std::move(f));
}

const HttpClient* http_client() {
  static const std::optional<HttpClient> c =
      HttpClient::make(std::chrono::seconds(2), std::chrono::seconds(5), std::size_t{1} << 20);
  return c ? &*c : nullptr;
}

std::optional<HttpClient> desktop_client() {
  return HttpClient::make(std::chrono::seconds(2), std::chrono::seconds(120), std::size_t{32} << 20);
}

Result<HttpClient> client_10s() {
  if (auto lib = curl_lib::api(); !lib) return fail("could not build http client: " + lib.error().message);
  return *HttpClient::make(std::chrono::seconds(10), std::chrono::seconds(10), std::size_t{16} << 20);
}

}  // namespace rez::daemon
