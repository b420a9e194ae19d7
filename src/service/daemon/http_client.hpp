#pragma once
// The blocking HTTP client between the window and the service, on libcurl:
// one exchange per call, no connection kept (unless asked), no proxy, plain HTTP to
// loopback (a client made with TLS settings also speaks HTTPS). Its failures say whether the peer could not be reached or took
// too long, which the callers treat as the peer being gone.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.hpp"

namespace rez::daemon {

struct HttpExchange {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as given, also when empty
  // Without `body`: the body sent from here, not copied (it outlives the
  // exchange); a large upload is then held once.
  const std::string* body_from = nullptr;
  // Asked once the final answer's head is in (before any body byte, also
  // when there is no body), with its status and headers
  // (names in lower case): false leaves the body unread; the answer then
  // comes back with no body (body_whole false).
  std::function<bool(long status, const std::vector<std::pair<std::string, std::string>>& headers)> read_body;
  // When set, the body goes here piece by piece as it comes (no limit; the
  // answer's body stays empty); false ends the exchange (body_whole false).
  std::function<bool(std::string_view piece)> on_piece;
  // The receive buffer's size in bytes (libcurl's own when 0): a long stream
  // passed on piece by piece moves in fewer, larger pieces. With `on_piece`,
  // what one read brought comes as one piece (up to this size), handed on
  // as soon as the read is taken in.
  long receive_buffer = 0;
  // When set and it becomes true, the exchange ends within about a second,
  // also while the peer is silent.
  std::shared_ptr<std::atomic<bool>> stop;
};

struct HttpAnswer {
  long status = 0;
  std::string reason;                       // the status line's reason phrase
  std::optional<std::string> content_type;  // as the peer sent it
  std::vector<std::pair<std::string, std::string>> headers;  // the final answer's, names in lower case
  std::string body;
  bool body_whole = true;  // false: the body was cut off or over the limit (then empty, unless kept)
};

struct HttpFailure {
  enum class Kind : std::uint8_t { Connect, Timeout, Other };
  Kind kind = Kind::Other;
  std::string text;
  long status = 0;  // the answer's status when its head had come in
  // The peer could not be reached or did not answer in time.
  bool peer_gone() const { return kind != Kind::Other; }
};

// HTTPS beside plain HTTP, with the certificate authorities to trust: the
// PEM bytes given (a private CA), else the system's.
struct TlsSettings {
  std::optional<std::string> ca_pem;
};

// Whether a URL's host is this machine (127.x, ::1, localhost): such a
// peer is never reached through a proxy.
bool is_loopback_url(std::string_view url);

class HttpClient {
 public:
  // None when libcurl cannot be set up in this process.
  static std::optional<HttpClient> make(std::chrono::milliseconds connect, std::chrono::milliseconds whole,
                                        std::size_t max_body, std::optional<TlsSettings> tls = std::nullopt);
  Result<HttpAnswer, HttpFailure> send(const HttpExchange& x) const;
  // The same client sending on a handle kept by the calling thread, so a
  // peer that keeps its connection open is met on it again (libcurl checks
  // it first and connects afresh when the peer closed it or restarted).
  HttpClient kept_connections() const {
    HttpClient c = *this;
    c.keep_ = true;
    return c;
  }
  // The same client connecting to `address` (an IP address's text) for
  // `host` on `port`: the name is not looked up again, while the request
  // still names the host (its Host header, the TLS certificate check).
  HttpClient pinned(std::string host, std::uint16_t port, std::string address) const {
    HttpClient c = *this;
    auto bracketed = [](const std::string& t) { return t.find(':') != std::string::npos ? "[" + t + "]" : t; };
    c.pin_ = bracketed(host) + ":" + std::to_string(port) + ":" + bracketed(address);
    c.pin_address_ = std::move(address);
    return c;
  }
  // The same client keeping the first max_body bytes of a longer body and
  // reading no further (body_whole false, those bytes kept).
  HttpClient keeping_head() const {
    HttpClient c = *this;
    c.keep_head_ = true;
    return c;
  }
  // The same client through the proxy the environment names (HTTPS_PROXY,
  // NO_PROXY and the like); a peer on this machine is met directly.
  HttpClient environment_proxy() const {
    HttpClient c = *this;
    c.env_proxy_ = true;
    return c;
  }

 private:
  HttpClient(std::chrono::milliseconds connect, std::chrono::milliseconds whole, std::size_t max_body,
             std::optional<TlsSettings> tls)
      : connect_(connect), whole_(whole), max_body_(max_body), tls_(std::move(tls)) {}
  std::chrono::milliseconds connect_;
  std::chrono::milliseconds whole_;
  std::size_t max_body_;
  std::optional<TlsSettings> tls_;
  bool keep_ = false;
  bool env_proxy_ = false;
  bool keep_head_ = false;
  std::string pin_;  // libcurl's "host:port:address" entry, or empty
  std::string pin_address_;
};

// The desktop bridge's client (2 s to connect, 5 s for the whole exchange),
// built once; null when it cannot be built.
const HttpClient* http_client();

// A client for one exchange with the registered window: 2 s to connect,
// 120 s for the whole exchange, answers up to 32 MiB.
std::optional<HttpClient> desktop_client();

// A plain client whose exchanges give up after 10 s in all (connecting
// included), answers up to 16 MiB; the failure says why none could be built.
Result<HttpClient> client_10s();

}  // namespace rez::daemon
