/*
 * Implements the request and response types that handlers and transports exchange: a body spooled
 * to disk, a header list, query lookup and ready-made answers. The spooled body is written only at
 * its end and read at any offset, with its recorded size as the bound for both. Headers stay in a
 * plain list in order of arrival, and lookups walk it ignoring ASCII case. An answer's text lies
 * either in its own string or behind a shared pointer, and code that wants to change or take it
 * must first turn the shared form into an owned one.
 */
#include "net/http/http.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/text/form.hpp"

namespace rez::http {

std::shared_ptr<BodyFile> BodyFile::make() {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return nullptr;
  // O_TMPFILE takes a folder and makes a file that never has a name there; some filesystems do not
  // support it, hence the second way below.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // No unnamed files here: a named one, unlinked at once.
    std::string name = (dir / "rez-body-XXXXXX").string();
    // mkostemp writes the chosen name over the X characters, so the string must be writable and
    // the unlink after it sees the real name.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return nullptr;
    ::unlink(name.c_str());
  }
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<BodyFile>(new BodyFile(fd));
}

BodyFile::~BodyFile() {
  // No name refers to the file, so closing the descriptor lets the system free its space.
  if (fd_ >= 0) ::close(fd_);
}

bool BodyFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    // Writing at size_ makes the end of the counted bytes the only write position. A short write
    // advances size_ and the loop sends the rest, so after a failure size_ still counts the part
    // that was written.
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> BodyFile::read(std::uint64_t offset, std::size_t n) const {
  // An offset at or past the end gives an empty text, which callers can tell from the none of a
  // failed read. It also keeps the subtraction below from wrapping.
  if (offset >= size_) return std::string();
  // With 10 bytes stored, reading 5 from offset 8 asks for 2.
  std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset)), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    // Zero here means the file ended before the recorded size, so it counts as a failure rather
    // than a short result.
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return out;
}

// Folds only A to Z, so the result does not depend on the locale and bytes above ASCII must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string percent_decode(std::string_view s) { return text::percent_decode(s); }

void Headers::add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // Removal has to come first: it reads name through a view, and the next line moves the string
  // away. The new value lands at the end of the list, not in the old one's place.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return iequals(kv.first, name); });
}

// The view points into the stored value, so it must not be used after the headers change or are
// destroyed.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& kv : items_)
    if (iequals(kv.first, name)) return std::string_view(kv.second);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& kv : items_)
    if (iequals(kv.first, name)) out.emplace_back(kv.second);
  return out;
}

Response Response::text(StatusCode status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.set("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  std::optional<std::string> found;
  std::string scratch;
  // The callback returns true to go on to the next field and false to stop, which is what makes
  // the first match win.
  text::for_each_form_field(query, [&](const text::FormField& f) {
    // Names are decoded before comparing, so "%71=x" is found under "q". One scratch string serves
    // all the names, and only the matching value is decoded into a new string.
    text::form_decode_into(f.name, scratch);
    if (scratch != name) return true;
    found = text::form_decode(f.value);
    return false;
  });
  return found;
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  return text::form_fields(query);
}

Response Response::json_text(StatusCode status, std::string json_body) {
  return text(status, std::move(json_body), "application/json");
}

// The pointer is built with an empty owner, so it keeps nothing alive; json_body must be a string
// that outlasts the answer, never a temporary.
Response Response::json_lasting(StatusCode status, const std::string& json_body) {
  Response r = text(status, std::string(), "application/json");
  // No owner to count: the text outlives every answer.
  r.shared_body = std::shared_ptr<const std::string>(std::shared_ptr<const void>(), &json_body);
  return r;
}

void Response::own_body() {
  // This tests the stored pointer, not the use count, so it also holds for a json_lasting body,
  // whose count is zero.
  if (!shared_body) return;
  // Copied, not moved, since other answers may be reading the same text.
  body.assign(*shared_body);
  shared_body.reset();
}

std::string Response::take_body() {
  own_body();
  std::string out = std::move(body);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  body.clear();
  return out;
}

Response Response::empty(StatusCode status) {
  Response r;
  r.status = status;
  return r;
}

std::string_view reason_phrase(StatusCode status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Numbers missing above, such as 306 or 599, give an empty view; the other results point at
    // literals and stay valid for the whole run.
    default: return {};
  }
}

}  // namespace rez::http
