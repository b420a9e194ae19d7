#pragma once
// The control plane's own request and response types. The transport (the
// listener, Beast and nghttp2) converts to and from these; the router, the
// gate and every handler see only these, so no handler includes Asio.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rez::http {

// Header names are compared without regard to ASCII case; values are kept
// byte for byte. A name may occur more than once.
class Headers {
 public:
  void add(std::string name, std::string value);
  // Replaces every occurrence of name with one value.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The first value of name, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

bool iequals(std::string_view a, std::string_view b);


// Percent-decodes a path or query part ("%2F" decodes to '/'; a malformed
// escape is kept as written).
std::string percent_decode(std::string_view s);

// A query parameter as a form field (text::form_decode): the value of the
// first pair whose decoded name is `name`; an empty text for a name without
// '='. None when absent.
std::optional<std::string> query_value(std::string_view query, std::string_view name);
// Every pair of a query in order, decoded as query_value decodes them.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

// Which listener a request came in on.
enum class Listener : std::uint8_t { Loopback, Remote };

// An HTTP status code: the one integer type every answer, failure form and
// log row carries a status in.
using StatusCode = std::uint16_t;

// The standard reason phrase of a status ("Internal Server Error" for 500);
// empty for a number that has none.
std::string_view reason_phrase(StatusCode status);

// A request body kept in an unnamed temporary file as it arrives (the
// routes that take large uploads), never whole in memory; the file is gone
// with its last holder and leaves nothing behind, even after a kill.
class BodyFile {
 public:
  // In the folder of temporary files; none when no file can be made there.
  static std::shared_ptr<BodyFile> make();
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  // false when the bytes could not all be written (the disk is full).
  bool append(std::string_view bytes);
  std::uint64_t size() const { return size_; }
  // Up to n bytes from offset, fewer at the end; none on a read failure.
  std::optional<std::string> read(std::uint64_t offset, std::size_t n) const;

 private:
  explicit BodyFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

struct Request {
  std::string method;  // upper case as sent: "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded path without the query
  std::string query;   // raw query text after '?', without it
  Headers headers;
  // The authority the request names besides its Host field (HTTP/2's
  // :authority), when it names one. Both are checked where both are sent.
  std::optional<std::string> authority;
  std::string body;
  // Instead of body, for a route that takes its body as a file.
  std::shared_ptr<BodyFile> body_file;
  std::string peer_ip;  // the remote address as text
  std::uint16_t peer_port = 0;
  Listener listener = Listener::Loopback;
  int http_version = 11;  // 10, 11 or 20
  // Set by the transport once the client has gone (closed or reset its
  // connection) while its answer is awaited; null where nobody watches.
  // Long waits stop at their next pause when it is set.
  std::shared_ptr<std::atomic<bool>> client_gone;
};

struct Response {
  StatusCode status = 200;
  Headers headers;
  std::string body;
  // A body shared rather than owned: text that outlives the answer (made
  // once and answered many times) goes out from where it lies instead of
  // being copied into every answer. When set it is the answer's body and
  // `body` is empty. What reads a body that may be shared reads
  // body_bytes(); what changes it owns it first (own_body()).
  std::shared_ptr<const std::string> shared_body;
  // Set for streamed answers (event streams); the transport then writes the
  // headers and pulls chunks until the stream ends. Empty for whole bodies.
  std::function<void(std::function<void(std::string_view chunk, bool last)>)> stream;
  // Set for an answer that takes the connection over (a WebSocket's
  // upgrade): the transport writes nothing of this answer, stops serving
  // HTTP on the connection and hands over its socket's descriptor (owned
  // by the callee from then on) with the bytes already read past the
  // request. Where the transport cannot hand a connection over (HTTP/2),
  // the answer goes out as it is, which should then say so.
  std::function<void(int fd, std::string already)> takeover;

  static Response text(StatusCode status, std::string body,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response json_text(StatusCode status, std::string json_body);
  // The same answer as json_text, its body text that lives as long as the
  // process (a document made once), sent from where it lies.
  static Response json_lasting(StatusCode status, const std::string& json_body);
  static Response empty(StatusCode status);

  std::string_view body_bytes() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }
  // Makes a shared body the answer's own text (a copy); nothing otherwise.
  void own_body();
  // The body as owned text, leaving the answer without one.
  std::string take_body();
  void clear_body() {
    body.clear();
    shared_body.reset();
  }
};

using Respond = std::function<void(Response)>;

// What the transport serves. A request is handled in two steps so that the
// route's body limit is known before the body is read:
//  1. begin() sees the request without its body. It either answers at once
//     (a refusal, an OPTIONS answer, 404, 405, ...) or names the most body
//     bytes the route accepts.
//  2. the transport reads the body within that limit (over it: 413 with
//     "Failed to buffer the request body: length limit exceeded"), then
//     calls finish(), which answers through respond, on any thread, once.
// The answer's text when a request body passes the route's limit (413),
// the same on every transport.
inline constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";

class Service {
 public:
  struct Begin {
    std::optional<Response> answer;  // answered without reading the body
    std::size_t body_limit = 2 * 1024 * 1024;
    bool body_to_file = false;    // the body goes into Request::body_file as it arrives
    std::shared_ptr<void> state;  // carried from begin() to finish()
  };
  virtual ~Service() = default;
  virtual Begin begin(const Request& head) = 0;
  virtual void finish(Request req, std::shared_ptr<void> state, Respond respond) = 0;
  // An answer the transport made itself for a begun request (its body over
  // the limit). The service puts it through its outer layers (CORS headers,
  // the request log) before it is sent; by default it goes out as it is.
  virtual Response refused(std::shared_ptr<void> state, Response answer) { return answer; }
};

}  // namespace rez::http
