// The loopback way of the sign-in: the one-shot listener on 127.0.0.1, its
// preflight at the identity service, and the wait for the browser's
// redirect with its answer pages.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/text/text.hpp"
#include "lib/sign_in/sign_in.hpp"
#include "service/daemon/http_client.hpp"
#include "terminals/cloud_auth/oauth.hpp"

namespace rez::sign_in {

namespace {

using Clock = std::chrono::steady_clock;

// Belongs to no sign-in: the identity service judges only the redirect.
constexpr std::string_view kPreflightChallenge = "preflightpreflightpreflightpreflightpreflightpreflig";
static_assert(kPreflightChallenge.size() == 52);
// Checked before each read rather than after it, so a head without its blank line can reach 8192 +
// 1024 = 9216 bytes before it is dropped.
constexpr std::size_t kHeadLimit = 8192;
constexpr std::size_t kPiece = 1024;
// Budget for the whole head, not for one read: a client that sends a byte at a time gets no more
// time than any other.
constexpr std::chrono::milliseconds kReadWindow{2500};
constexpr std::chrono::milliseconds kPoll{25};

std::string os_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::string_view reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Error";
  }
}

// Content-Length counts the bytes of the body, and "Connection: close" holds because
// wait_for_callback closes the socket right after serve_one returns.
void respond(int fd, int status, std::string_view content_type, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_of(status)) + "\r\n";
  out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "Referrer-Policy: no-referrer\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  out += "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n";
  out += "Connection: close\r\n\r\n";
  out.append(body);
  std::size_t sent = 0;
  while (sent < out.size()) {
    // send may take only part of the text, hence the loop. Without MSG_NOSIGNAL, a browser that
    // has already gone would raise SIGPIPE, which by default ends the process.
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write errors are the browser's loss only
    sent += static_cast<std::size_t>(n);
  }
}

void plain(int fd, int status, std::string_view body) { respond(fd, status, "text/plain", body); }

// Title and text go into the HTML unescaped, so callers pass fixed texts only. What the query said
// about an error travels in the outcome, not on the page. The inline style block needs the
// 'unsafe-inline' that respond grants.
void page(int fd, int status, std::string_view title, std::string_view text) {
  std::string body = "<!doctype html><meta charset=\"utf-8\"><title>";
  body += title;
  body += "</title><style>body{font-family:system-ui,sans-serif;max-width:26rem;margin:4rem auto;padding:0 1rem}</style><h1>";
  body += title;
  body += "</h1><p>";
  body += text;
  body += "</p>";
  respond(fd, status, "text/html; charset=utf-8", body);
}

constexpr std::string_view kAgain = "Go back to Rez Zevireru and start the sign-in again.";

// Every byte compared, whatever the first difference.
bool same_state(std::string_view got, std::string_view want) {
  // Equal lengths also keep got[i] in range in the loop below.
  if (got.size() != want.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < want.size(); ++i)
    diff |= static_cast<unsigned char>(got[i]) ^ static_cast<unsigned char>(want[i]);
  return diff == 0;
}

// The request head of one connection, or none (dropped unanswered).
std::optional<std::string> read_head(int fd) {
  const auto deadline = Clock::now() + kReadWindow;
  std::string buf;
  char piece[kPiece];
  // The whole buffer is searched each time, so a blank line cut in two by separate reads is still
  // found.
  while (buf.find("\r\n\r\n") == std::string::npos) {
    if (buf.size() > kHeadLimit) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // Has to come before the timeval is filled, because a zero receive timeout means waiting
    // without end. With 2,499,000 microseconds left, the socket gets 2 s and 499,000 us.
    if (left.count() <= 0) return std::nullopt;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is a peer that closed early; a negative result includes the receive timeout running
    // out. Both give up the connection.
    if (n <= 0) return std::nullopt;
    buf.append(piece, static_cast<std::size_t>(n));
  }
  return buf;
}

// The pieces are views into s, so s must outlive them. There is at least one piece, even for empty
// input, and "a&&b" gives "a", "" and "b". The separator must not be empty, or the search would
// never move on.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (true) {
    const auto cut = s.find(sep, at);
    if (cut == std::string_view::npos) {
      out.push_back(s.substr(at));
      return out;
    }
    out.push_back(s.substr(at, cut - at));
    at = cut + sep.size();
  }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Call only after is_hex has said yes; other characters give meaningless numbers. "4B" becomes 4 *
// 16 + 11 = 75, the letter K.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// What one connection brought: an outcome that ends the wait, or none.
std::optional<CallbackOutcome> serve_one(int fd, const LoopbackSetup& setup) {
  // Everything below looks into this string through views, so it has to stay alive and unchanged
  // to the end of the function.
  auto head = read_head(fd);
  if (!head || !text::valid_utf8(*head)) return std::nullopt;
  const auto lines = split(*head, "\r\n");
  // "GET /auth/callback?code=a HTTP/1.1" gives three pieces; the version is not looked at.
  const auto first = split(lines.front(), " ");
  if (first.size() < 2) return std::nullopt;
  const std::string_view method = first[0], target = first[1];
  std::optional<std::string> host;
  for (std::size_t i = 1; i < lines.size() && !host; ++i) {
    const std::string_view line = lines[i];
    // The first colon must sit right after the four letters, so "Host : x" does not count. The
    // port's own colon comes later and does no harm.
    if (line.find(':') != 4 || !text::ascii_iequals(line.substr(0, 4), "host")) continue;
    host = std::string(text::trim(line.substr(5)));
  }
  const std::string port = std::to_string(setup.port);
  if (!host || (*host != "127.0.0.1:" + port && *host != "localhost:" + port)) {
    plain(fd, 400, "wrong host");
    return std::nullopt;
  }
  if (method != "GET") {
    plain(fd, 405, "method not allowed");
    return std::nullopt;
  }
  const auto q = target.find('?');
  // Without a question mark q is npos, and substr then yields the whole target.
  if (target.substr(0, q) != "/auth/callback") {
    plain(fd, 404, "not found");
    return std::nullopt;
  }
  const CallbackQuery query = read_query(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  // Comes before error and code are looked at, so a request with a foreign or missing state cannot
  // end the wait, not even with an error.
  if (!query.state || !same_state(*query.state, setup.state)) {
    page(fd, 400, "This sign-in was not started here.", kAgain);
    return std::nullopt;
  }
  // An error wins over a code in the same query. An empty "error=" counts as no error and falls
  // through to the code.
  if (query.error && !query.error->empty()) {
    page(fd, 200, "Sign-in did not complete.", "You can close this tab and try again in Rez Zevireru.");
    return Denied{*query.error, query.error_description};
  }
  if (query.code && !query.code->empty()) {
    page(fd, 200, "Sign-in received.", "You can close this tab and go back to Rez Zevireru.");
    return CodeReceived{*query.code, setup.state};
  }
  page(fd, 400, "This sign-in is missing its code.", kAgain);
  return std::nullopt;
}

}  // namespace

// The source is left with -1, so its destructor does not close the socket that now belongs to the
// new object.
LoopbackSetup::LoopbackSetup(LoopbackSetup&& o) noexcept
    : url(std::move(o.url)), state(std::move(o.state)), fd(std::exchange(o.fd, -1)), port(o.port) {}
LoopbackSetup& LoopbackSetup::operator=(LoopbackSetup&& o) noexcept {
  if (this != &o) {
    // The listener held so far is closed first, or its descriptor would leak. The self-check above
    // keeps a self-move from closing the very socket it should keep.
    close();
    url = std::move(o.url);
    state = std::move(o.state);
    fd = std::exchange(o.fd, -1);
    port = o.port;
  }
  return *this;
}
LoopbackSetup::~LoopbackSetup() { close(); }
// May be called repeatedly: wait_for_callback closes early, and the destructor then finds -1 and
// does nothing.
void LoopbackSetup::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "%41" passes with i = 0, since 2 < 3. A cut-off "%4" or a malformed "%zz" is kept as plain
    // text.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  // Repaired only once all bytes are together, because one character may span several escapes:
  // "%C3%A9" is a single letter.
  return text::lossy_utf8(out);
}

// Pieces without "=" are skipped, and the last of a repeated key wins. "code=" gives an empty
// string rather than none, which is why serve_one also tests for empty.
CallbackQuery read_query(std::string_view query) {
  CallbackQuery out;
  if (query.empty()) return out;
  for (const std::string_view piece : split(query, "&")) {
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = piece.substr(0, eq);
    std::optional<std::string>* slot = key == "code"                ? &out.code
                                       : key == "state"             ? &out.state
                                       : key == "error"             ? &out.error
                                       : key == "error_description" ? &out.error_description
                                                                    : nullptr;
    if (slot) *slot = percent_decode(piece.substr(eq + 1));
  }
  return out;
}

std::variant<LoopbackSetup, LoopbackError> prepare_loopback(std::string_view endpoint,
                                                            const std::optional<std::string>& provider) {
  using K = LoopbackError::Kind;
  if (!loopback_enabled()) return LoopbackError{K::switched_off, "loopback sign-in is off here"};
  LoopbackSetup setup;
  // Non-blocking, so that accept4 in wait_for_callback returns at once and the deadline can be
  // checked. From here on, each early return closes the socket through the destructor of setup.
  setup.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (setup.fd < 0) return LoopbackError{K::cannot_listen, "no loopback listener: " + os_text(errno)};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is still zero here, so the kernel picks a free one at bind; getsockname then reads it
  // back for the redirect address.
  if (::bind(setup.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(setup.fd, 16) != 0 ||
      ::getsockname(setup.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return LoopbackError{K::cannot_listen, "no loopback listener: " + os_text(errno)};
  setup.port = ntohs(a.sin_port);
  const std::string redirect = "http://127.0.0.1:" + std::to_string(setup.port) + "/auth/callback";

  auto client = daemon::HttpClient::make(std::chrono::seconds(6), std::chrono::seconds(6), 64 << 10,
                                         daemon::TlsSettings{});
  const std::string lead = "the identity service did not answer the loopback check: ";
  if (!client) return LoopbackError{K::no_answer, lead + "could not set up the HTTP client"};
  daemon::HttpExchange x;
  // An endpoint that already carries a query is continued with "&", otherwise "?" starts one.
  x.url = std::string(endpoint) + (endpoint.find('?') != std::string_view::npos ? "&" : "?") +
          "response_type=code&code_challenge_method=S256&code_challenge=" + std::string(kPreflightChallenge) +
          "&state=preflight&redirect_uri=" + cloud_auth::percent_encode(redirect);
  // Only the status matters.
  x.read_body = [](long, const auto&) { return false; };
  auto got = client->send(x);
  if (!got) return LoopbackError{K::no_answer, lead + got.error().text};
  // A 400 is taken as a refusal of the redirect and 5xx as no answer; every other status,
  // redirects and 404 included, lets the sign-in go on.
  if (got->status == 400)
    return LoopbackError{K::not_accepted, "the identity service does not accept the loopback address yet"};
  if (got->status >= 500 && got->status <= 599)
    return LoopbackError{K::no_answer, lead + "HTTP " + std::to_string(got->status)};
  auto link = cloud_auth::authorize_link(endpoint, redirect, provider);
  if (!link) return LoopbackError{K::no_link, link.error().message};
  setup.url = std::move(link->url);
  // This state, not the fixed "preflight" one sent above, is what serve_one compares with.
  setup.state = std::move(link->state);
  return setup;
}

// Serves one connection at a time and closes the listener on every way out, so a setup is good for
// one wait. The deadline is checked between connections only; one accepted just before it is still
// served, and the call may return somewhat late.
CallbackOutcome wait_for_callback(LoopbackSetup& setup, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    if (Clock::now() >= deadline) {
      setup.close();
      return TimedOut{};
    }
    const int fd = ::accept4(setup.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Kept at once, since closing the listener may overwrite errno before the text is made.
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) {
        // An aborted connection says nothing about the next in the queue, so accept is tried again
        // without a pause.
        if (err != ECONNABORTED) std::this_thread::sleep_for(kPoll);
        continue;
      }
      setup.close();
      return ListenFailed{os_text(err)};
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // Reads and writes here rely on blocking with a timeout. On a non-blocking socket, recv would
    // fail at once when the request has not arrived yet, and read_head would drop the browser.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto outcome = serve_one(fd, setup);
    ::close(fd);
    // Without an outcome, as after a request for another path or a wrong state, the listener stays
    // open for the real redirect.
    if (outcome) {
      setup.close();
      return std::move(*outcome);
    }
  }
}

}  // namespace rez::sign_in
