// The graph service's connection: port, head, exchange, answer decoding,
// the health probe and the calls.
#include "kg/zavava/zavava.hpp"
#include "local/zavava_service/zavava_service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <charconv>

#include "base/env/env.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "service/runtime/runtime.hpp"

namespace rez::zavava {

namespace {

// The cap covers the raw answer, head included. `request` compares with >=, so an answer of
// exactly this many bytes already fails.
constexpr std::size_t kAnswerLimitZavava = 536'870'912;

// Strict parse of the whole text: outer whitespace and one leading plus are dropped, then every
// remaining character must be a digit of the base and the value must fit N. " +42 " gives 42,
// while "42x", "++42" and an empty text give none.
template <class N>
std::optional<N> number_zavava(std::string_view t, int base = 10) {
  t = text::trim(t);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  N n{};
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n, base);
  // from_chars stops at the first character it can't use without calling that an error, so the end
  // pointer has to be checked as well as the error code.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return n;
}

// Port 0 can't be connected to, so it counts as no port, like "65536", which overflows 16 bits.
// The caller then falls through to its next source.
std::optional<std::uint16_t> port_text_zavava(std::string_view t) {
  auto n = number_zavava<std::uint16_t>(t);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

// Accepts a 200 answer whose JSON object has `service` equal to "doz-irodaz" and `ok` as the
// boolean true; a string "true" fails. Which folder the service serves is a separate check, made
// by `foreign_root`.
bool health_accepts_zavava(const ZavavaClient& c, const ZavavaAnswer& a) {
  if (a.status != 200) return false;
  auto v = json::parse(a.body);
  if (!v || !v->is_object()) return false;
  const auto* s = v->find("service");
  const auto* ok = v->find("ok");
  return s && s->is_string() && s->as_string() == "doz-irodaz" && ok && ok->is_bool() && ok->as_bool();
}

// Owns one socket, so each early return in `request` closes it. It must not be copied, since both
// copies would close the same descriptor.
struct FdZavava {
  int fd = -1;
  ~FdZavava() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string sentence_of(const ZavavaError& e) {
  // The variant has just these two alternatives, so once Unreachable is ruled out, the get of
  // Refused below finds its value.
  if (const auto* u = std::get_if<Unreachable>(&e)) return u->sentence;
  const auto& r = std::get<Refused>(e);
  return r.message;
}

fs::path dir(const ZavavaClient& c) { return c.root / ".rez" / "zavava"; }

namespace {

// The port file's port, else DOZ_IRODAZ_PORT's, else the default.
std::uint16_t port_of_zavava(const std::optional<std::string>& file) {
  // A file that is present but holds no usable port falls through like a missing one: with "0" in
  // the file and "9000" in the variable, the result is 9000.
  if (file)
    if (auto p = port_text_zavava(*file)) return *p;
  if (auto v = env::text("DOZ_IRODAZ_PORT"))
    if (auto p = port_text_zavava(*v)) return *p;
  return kDefaultPort;
}

}  // namespace

Result<ServiceFiles> read_service_files(const fs::path& root) {
  // The results come back in the order of the names asked for, so index 0 is the port and index 1
  // the token. Reordering the list means reordering the line that builds ServiceFiles.
  auto files = paths::read_own_folder_files(root / ".rez" / "zavava", {"port", "token"}, 4096);
  if (!files) return fail(std::move(files.error().message));
  return ServiceFiles{std::move((*files)[0]), std::move((*files)[1])};
}

// Reads the port file alone and needs no token, which lets `is_up` ask for health without one.
std::uint16_t port(const ZavavaClient& c) {
  return port_of_zavava(filesys::read_regular(dir(c) / "port", 64, /*no_links=*/true).bytes);
}

// The token line appears only when a token is passed, which is how the probe goes out without it.
// A body length of 0 still writes "Content-Length: 0"; no length at all means no body headers.
std::string build_head(std::string_view method, std::string_view path, const std::optional<std::string>& token,
                       std::optional<std::size_t> body_length, bool keep_alive) {
  std::string h = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: " +
                  (keep_alive ? "keep-alive" : "close") + "\r\nAccept: application/json\r\n";
  if (token) h += "X-ZID-Edada-Token: " + *token + "\r\n";
  if (body_length) h += "Content-Type: application/json\r\nContent-Length: " + std::to_string(*body_length) + "\r\n";
  // The empty line ends the head; without it the service would go on waiting for more header
  // lines.
  h += "\r\n";
  return h;
}

namespace {

// What an answer's head says: its status, its protocol stamp and how its
// body is framed. None when the head is not HTTP.
struct AnswerHead {
  std::uint16_t status = 0;
  std::optional<std::uint32_t> protocol;
  std::optional<std::uint64_t> length;
  bool chunked = false;
};

// Takes the head without its closing blank line. Only a missing or non-numeric status, or text
// that isn't valid UTF-8, rejects the head; header lines that can't be used are passed over.
std::optional<AnswerHead> read_head(std::string_view head) {
  if (text::lossy_utf8(head) != head) return std::nullopt;
  AnswerHead a;
  std::size_t at = 0;
  bool first = true;
  // The last line has no line break after it, so its end is taken as head.size() and `at` then
  // becomes size + 2, which ends the loop.
  while (at <= head.size()) {
    std::size_t nl = head.find("\r\n", at);
    if (nl == std::string_view::npos) nl = head.size();
    const std::string_view line = head.substr(at, nl - at);
    at = nl + 2;
    if (first) {
      first = false;
      // Steps over the first word and takes the second as the status: in "HTTP/1.1 200 OK" the
      // blank is at 8, the number starts at 9 and ends before 12. The reason phrase may be
      // missing.
      std::size_t w = line.find_first_not_of(" \t");
      w = line.find_first_of(" \t", w);
      if (w == std::string_view::npos) return std::nullopt;
      w = line.find_first_not_of(" \t", w);
      if (w == std::string_view::npos) return std::nullopt;
      const std::size_t we = line.find_first_of(" \t", w);
      auto st = number_zavava<std::uint16_t>(line.substr(w, we == std::string_view::npos ? line.npos : we - w));
      if (!st) return std::nullopt;
      a.status = *st;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Header names are matched in lower case because HTTP treats them as case-insensitive.
    const std::string name = text::ascii_lower(line.substr(0, colon));
    const std::string_view value = text::trim(line.substr(colon + 1));
    // When a header repeats, the last length or protocol wins, and a value that isn't a number
    // resets it to none. Chunked, once seen, stays set.
    if (name == "content-length")
      a.length = number_zavava<std::uint64_t>(value);
    else if (name == "transfer-encoding")
      a.chunked = a.chunked || text::ascii_lower(value).find("chunked") != std::string::npos;
    else if (name == "x-zid-edada-protocol")
      a.protocol = number_zavava<std::uint32_t>(value);
  }
  return a;
}

}  // namespace

// Called after each read with the full buffer, not just the new bytes, since `scanned_` and
// `size_` are offsets from the answer's start.
bool AnswerEnd::whole(std::string_view got) {
  if (!head_) {
    const std::size_t end = got.find("\r\n\r\n", scanned_);
    if (end == std::string_view::npos) {
      // The four-byte end mark may be split between reads, so the next search steps back three
      // bytes: after 100 bytes without it, the search resumes at 97.
      scanned_ = got.size() < 3 ? 0 : got.size() - 3;
      return false;
    }
    // The head is parsed once. If it is chunked, names no length or can't be read, `size_` stays
    // empty and this returns false until the service closes; `decode_answer` then judges the
    // bytes.
    head_ = true;
    // The size counts from the first byte: a head of 120 bytes, its 4-byte end mark and a
    // Content-Length of 50 make 174.
    if (auto h = read_head(got.substr(0, end)); h && !h->chunked && h->length) size_ = end + 4 + *h->length;
  }
  return size_ && got.size() >= *size_;
}

// Expects the complete answer, as nothing more can be read at this point; a body shorter than its
// framing promises gives none instead of a partial body.
std::optional<ZavavaAnswer> decode_answer(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  auto h = read_head(bytes.substr(0, end));
  if (!h) return std::nullopt;
  ZavavaAnswer a;
  a.status = h->status;
  a.protocol = h->protocol;
  const std::optional<std::uint64_t> length = h->length;
  const bool chunked = h->chunked;
  std::string_view rest = bytes.substr(end + 4);
  // Chunked framing wins over a Content-Length given beside it, in line with `AnswerEnd`, which
  // ignores the length in that case.
  if (chunked) {
    for (;;) {
      if (rest.size() < 2) return std::nullopt;
      const std::size_t nl = rest.find("\r\n");
      if (nl == std::string_view::npos) return std::nullopt;
      std::string_view size_line = rest.substr(0, nl);
      if (text::lossy_utf8(size_line) != size_line) return std::nullopt;
      // A chunk's size is hexadecimal and may carry an extension after a semicolon, which is
      // dropped: "1a;x=y" means 26 bytes.
      size_line = size_line.substr(0, size_line.find(';'));
      auto size = number_zavava<std::uint64_t>(size_line, 16);
      if (!size) return std::nullopt;
      rest.remove_prefix(nl + 2);
      // The zero-size chunk ends the body; trailer lines after it are left unread.
      if (*size == 0) break;
      if (rest.size() < *size + 2) return std::nullopt;
      a.body.append(rest.substr(0, *size));
      // Skips the chunk's data and the line break that follows it, leaving `rest` at the next size
      // line.
      rest.remove_prefix(*size + 2);
    }
  } else if (length) {
    // Fewer bytes than named means the connection closed early. Bytes beyond the length are
    // dropped from the body.
    if (rest.size() < *length) return std::nullopt;
    a.body = std::string(rest.substr(0, *length));
  } else {
    // With no framing, the body is whatever arrived before the close.
    a.body = std::string(rest);
  }
  return a;
}

// Runs one exchange on its own connection and blocks the calling thread. Failures up to the end of
// writing leave `sent` false, later ones set it, and `start_and_retry` relies on that to decide
// whether a write may go out again.
Result<ZavavaAnswer, Unreachable> request(std::uint16_t p, std::string_view head, std::optional<std::string_view> body) {
  const std::string nothing = "nothing answers on 127.0.0.1:" + std::to_string(p);
  // Non-blocking at first so that poll can limit the connect to 3 seconds. Close-on-exec keeps the
  // socket out of programs this process starts.
  FdZavava s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) return std::unexpected(Unreachable{nothing});
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(p);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(Unreachable{nothing});
    pollfd pf{s.fd, POLLOUT, 0};
    if (::poll(&pf, 1, 3000) != 1) return std::unexpected(Unreachable{nothing});
    // The socket also becomes writable when the connect has failed, so SO_ERROR has to be read to
    // learn how it ended.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::unexpected(Unreachable{nothing});
  }
  // Blocking from here, with 600 s for each read and write.
  ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{600, 0};
  (void)::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The head and the body are two writes; the head is held back for the
  // body (MSG_MORE), so the service reads the whole request at once, and
  // the last write goes out at once (no delay for the peer's ACK).
  int one = 1;
  (void)::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto write_all = [&](std::string_view b, int more) {
    while (!b.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
      // end the process. send may take only part of the bytes, hence the loop.
      const ssize_t n = ::send(s.fd, b.data(), b.size(), MSG_NOSIGNAL | more);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      b.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  // Without a body, or with an empty one, the head goes out without MSG_MORE, since nothing would
  // follow to release it.
  if (!write_all(head, body && !body->empty() ? MSG_MORE : 0) || (body && !write_all(*body, 0)))
    return std::unexpected(Unreachable{"the request was not accepted"});
  // From here the service holds the whole request: every failure says so.
  auto after_sending = [](std::string sentence) { return std::unexpected(Unreachable{std::move(sentence), true}); };
  // Read until the service closes, or until the whole answer its length
  // names is in.
  std::string got;
  AnswerEnd end;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // A receive that hits SO_RCVTIMEO reports EAGAIN or EWOULDBLOCK, so on this blocking socket
      // those mean the time ran out.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) return after_sending("it did not answer in time");
      return after_sending("its answer was cut off");
    }
    got.append(buf, static_cast<std::size_t>(n));
    if (got.size() >= kAnswerLimitZavava) return after_sending("its answer is larger than this app takes");
    if (end.whole(got)) break;
  }
  auto a = decode_answer(got);
  if (!a) return after_sending("its answer was cut off or is not HTTP");
  return std::move(*a);
}

// Returns the other folder's path as the health answer gave it, for `probe_verdict` to put in its
// sentence.
std::optional<std::string> foreign_root(const ZavavaClient& c, std::string_view health_body) {
  auto v = json::parse(health_body);
  if (!v || !v->is_object()) return std::nullopt;
  const auto* r = v->find("root");
  if (!r || !r->is_string()) return std::nullopt;
  if (zavava_service::same_root(r->as_string(), c.root.string(), true)) return std::nullopt;
  return r->as_string();
}

// Failures here are Unreachable with `sent` false, so a missing token file leads `call_with_start`
// to the starter just as a refused connection does.
Result<Access, Unreachable> read_access(const ZavavaClient& c) {
  auto files = read_service_files(c.root);
  if (!files) return std::unexpected(Unreachable{std::move(files.error().message)});
  if (!files->token) return std::unexpected(Unreachable{"no token file (" + std::string(std::strerror(ENOENT)) + ")"});
  Access a;
  // Trimming drops a trailing newline, which would otherwise end the token's header line early and
  // break the request head.
  a.token = std::string(text::trim(*files->token));
  if (a.token.empty()) return std::unexpected(Unreachable{"the token file is empty"});
  a.port = port_of_zavava(files->port);
  return a;
}

// Reads the files anew on each call, so a service restarted with another port or token is picked
// up without resetting the client.
Result<std::string, ZavavaError> call(ZavavaClient& c, std::string_view method, std::string_view path,
                                      std::optional<std::string_view> body) {
  auto access = read_access(c);
  if (!access) return std::unexpected(ZavavaError(std::move(access.error())));
  return call(c, *access, method, path, body);
}

namespace {

// Whether the health probe must run before a request to this port: it
// passed on the same port at most 4 whole seconds ago, or not.
bool probe_due(ZavavaClient& c, std::uint16_t p) {
  std::lock_guard lk(c.health_mu);
  return !(c.health_port == p && c.probed_at &&
           std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *c.probed_at).count() <=
               4);
}

// The probe's exchange judged: none when it is the service of this folder
// (and `health` now says so), else why the token is not sent.
std::optional<Unreachable> probe_verdict(ZavavaClient& c, std::uint16_t p, Result<ZavavaAnswer, Unreachable> h) {
  // Copies the sentence but not the probe's `sent` flag: the probe may have arrived, yet the
  // caller's request hasn't, so even a write may be tried again.
  if (!h) return Unreachable{std::move(h.error().sentence)};  // the call itself never left
  const std::string where = "127.0.0.1:" + std::to_string(p);
  if (!health_accepts_zavava(c, *h))
    return Unreachable{"something that is not doz-irodaz answers on " + where + ": the token is not sent to it"};
  if (auto other = foreign_root(c, h->body))
    return Unreachable{"the daemon on " + where + " serves another projects folder (" + *other +
                       "): the token is not sent to it"};
  // Recorded only after both checks pass, so a failed probe can't spare the next call its own. No
  // lock is held during the exchange itself.
  std::lock_guard lk(c.health_mu);
  c.health_port = p;
  c.probed_at = std::chrono::steady_clock::now();
  return std::nullopt;
}

std::string probe_head() { return build_head("GET", "/health", std::nullopt, std::nullopt); }

// The request's exchange as the call's outcome: the body of a 2xx answer in
// protocol 1, else the failure.
Result<std::string, ZavavaError> call_outcome(Result<ZavavaAnswer, Unreachable> a) {
  if (!a) return std::unexpected(ZavavaError(std::move(a.error())));
  // Checked before the status, and a missing stamp also differs from kProtocol, so a 500 without
  // the stamp becomes Unreachable, not Refused. `sent` is true because the service did answer,
  // which stops a write from being repeated.
  if (a->protocol != kProtocol)
    return std::unexpected(ZavavaError(Unreachable{
        "it speaks protocol " + (a->protocol ? std::to_string(*a->protocol) : std::string("none")) +
        " and this app speaks 1: restart the daemon",
        true}));
  if (a->status >= 200 && a->status < 300) return std::move(a->body);
  // Stands when the body isn't the expected JSON. Message and code are then replaced
  // independently, so either may keep its default.
  Refused r{a->status, "", "it refused the request"};
  if (auto v = json::parse(a->body); v && v->is_object())
    if (const auto* e = v->find("error"); e && e->is_object()) {
      if (const auto* m = e->find("message"); m && m->is_string()) r.message = m->as_string();
      if (const auto* k = e->find("code"); k && k->is_string()) r.code = k->as_string();
    }
  return std::unexpected(ZavavaError(std::move(r)));
}

// After a first try that found the service unreachable: the starter (at
// most once in 30 seconds, the time taken before it runs) and one more try
// that reads the files again, unless the first try's write may have landed.
Result<std::string, ZavavaError> start_and_retry(ZavavaClient& c, std::string_view method, std::string_view path,
                                                 std::optional<std::string_view> body,
                                                 Result<std::string, ZavavaError> first) {
  {
    // The lock ends with this block, before the starter runs, so other callers aren't held up by a
    // slow start; within the 30 seconds they get their first error back at once.
    std::lock_guard lk(c.start_mu);
    const auto now = std::chrono::steady_clock::now();
    if (c.last_start && now - *c.last_start < std::chrono::seconds(30)) return first;
    // Set even if the starter then fails, so a service that can't start isn't launched again by
    // each call.
    c.last_start = now;
  }
  if (!c.starter()) return first;
  // A write the service may already have applied is not sent twice.
  if (std::get<Unreachable>(first.error()).sent && method != "GET") return first;
  // The overload that reads the files is used because a newly started service may have written
  // another port or token.
  return call(c, method, path, body);
}

// A Refused error means the service is running and answered, so starting it would not help.
bool wants_start(const Result<std::string, ZavavaError>& first, const ZavavaClient& c) {
  return !first && std::holds_alternative<Unreachable>(first.error()) && c.starter;
}

}  // namespace

Result<std::string, ZavavaError> call(ZavavaClient& c, const Access& access, std::string_view method,
                                      std::string_view path, std::optional<std::string_view> body) {
  const std::string head = build_head(method, path, access.token, body ? std::optional(body->size()) : std::nullopt);
  // The probe must come before the request because `head` carries the token; a failed verdict
  // returns before any of it is sent.
  if (probe_due(c, access.port))
    if (auto refused = probe_verdict(c, access.port, request(access.port, probe_head(), std::nullopt)))
      return std::unexpected(ZavavaError(std::move(*refused)));
  return call_outcome(request(access.port, head, body));
}

Result<std::string, ZavavaError> call_with_start(ZavavaClient& c, std::string_view method, std::string_view path,
                                                 std::optional<std::string_view> body,
                                                 const std::optional<Access>& given) {
  // The given access serves the first try only; a retry reads the files again.
  auto first = given ? call(c, *given, method, path, body) : call(c, method, path, body);
  if (!wants_start(first, c)) return first;
  return start_and_retry(c, method, path, body, std::move(first));
}

void call_with_start_async(std::shared_ptr<ZavavaClient> c, Access access, std::string method, std::string path,
                           std::optional<std::string> body, CallDone done) {
  // Owns everything the callbacks need, because they can run after this function has returned. The
  // shared pointer keeps it alive until the last callback is gone.
  struct Held {
    std::shared_ptr<ZavavaClient> c;
    std::string method, path;
    std::optional<std::string> body;
    CallDone done;
  };
  auto held = std::make_shared<Held>(Held{std::move(c), std::move(method), std::move(path), std::move(body), std::move(done)});
  // Both the failed probe and the finished request end here, and each path leads to one call of
  // `done`.
  auto answered = [held](Result<std::string, ZavavaError> first) {
    if (!wants_start(first, *held->c)) return held->done(std::move(first));
    // The start waits for the service: on the blocking pool.
    runtime::global().pool().post([held, first = std::move(first)]() mutable {
      // The view points into `held`, which this task also holds, so it stays valid through the
      // retry.
      std::optional<std::string_view> body;
      if (held->body) body = *held->body;
      held->done(start_and_retry(*held->c, held->method, held->path, body, std::move(first)));
    });
  };
  // The call's connection is one kept open to the service when there is
  // one: a connection made and closed per call costs both sides its setup.
  std::string head = build_head(held->method, held->path, access.token,
                                held->body ? std::optional(held->body->size()) : std::nullopt, true);
  const std::uint16_t p = access.port;
  // The head is moved out when this runs, so it can be called once. The body is copied from `held`
  // instead, since a retry may still need it.
  auto send = [held, p, head = std::move(head), answered]() mutable {
    request_async(
        p, std::move(head), held->body,
        [answered](Result<ZavavaAnswer, Unreachable> a) { answered(call_outcome(std::move(a))); }, true);
  };
  if (!probe_due(*held->c, p)) return send();
  // The request is sent from the probe's callback, which keeps the order of the blocking `call`:
  // no token leaves before the verdict. The probe's head asks for a close, so its connection isn't
  // kept.
  request_async(p, probe_head(), std::nullopt,
                [held, p, send = std::move(send), answered](Result<ZavavaAnswer, Unreachable> h) mutable {
                  if (auto refused = probe_verdict(*held->c, p, std::move(h)))
                    return answered(std::unexpected(ZavavaError(std::move(*refused))));
                  send();
                });
}

// Asks the service directly each time: it neither uses nor updates the client's probe record,
// sends no token and starts nothing. All three checks must pass: an answer, the right service and
// no other folder.
bool is_up(const ZavavaClient& c) {
  const std::uint16_t p = port(c);
  auto h = request(p, probe_head(), std::nullopt);
  return h && health_accepts_zavava(c, *h) && !foreign_root(c, h->body);
}

}  // namespace rez::zavava
