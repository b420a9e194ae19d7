#include "net/http_server/request_reader.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace rez::http_server {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;
using sv = boost::beast::string_view;

namespace {

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

// The codings of a Transfer-Encoding list, empty elements left out.
std::vector<std::string_view> codings_of(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = trim_ows(list.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<Refusal> transfer_coding_refusal(std::string_view list, int version) {
  if (version < 11) return Refusal{400, "Transfer-Encoding is not allowed in an HTTP/1.0 request"};
  auto codings = codings_of(list);
  if (codings.empty() || !http::iequals(codings.back(), "chunked"))
    return Refusal{400, "the last transfer coding is not chunked"};
  for (std::size_t i = 0; i + 1 < codings.size(); ++i)
    if (http::iequals(codings[i], "chunked")) return Refusal{400, "chunked is applied more than once"};
  if (codings.size() > 1) return Refusal{501, "transfer codings other than chunked are not supported"};
  return std::nullopt;
}

// A request line of three parts that ends in a well-formed version other
// than 1.0 and 1.1. A line of more parts is malformed however it ends, so
// the answer never depends on how much of it had arrived.
bool other_version(std::string_view bytes) {
  auto eol = bytes.find("\r\n");
  if (eol == std::string_view::npos || eol < 9) return false;
  if (std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(eol), ' ') != 2) return false;
  auto v = bytes.substr(eol - 9, 9);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.substr(0, 6) == " HTTP/" && digit(v[6]) && v[7] == '.' && digit(v[8]);
}

Refusal refusal_for(const error_code& ec) {
  using E = bhttp::error;
  if (ec == E::header_limit) return {431, "request header fields too large"};
  if (ec == E::bad_content_length || ec == E::multiple_content_length) return {400, "bad Content-Length"};
  if (ec == E::bad_transfer_encoding) return {400, "bad Transfer-Encoding"};
  if (ec == E::bad_chunk || ec == E::bad_chunk_extension) return {400, "malformed chunked body"};
  if (ec == E::bad_version) return {400, "malformed HTTP version"};
  if (ec == E::bad_method || ec == E::bad_target) return {400, "malformed request line"};
  if (ec == E::bad_field || ec == E::bad_value || ec == E::bad_line_ending || ec == E::bad_obs_fold)
    return {400, "malformed header field"};
  return {400, "malformed request"};
}

}  // namespace

// Beast's parser with our own storage: fields go straight into the
// request (no fixed-width field container), the body into its text under
// the limit, and trailer fields are counted and dropped.
class RequestReader::Parser final : public bhttp::basic_parser<true> {
 public:
  Parser(http::Request& req, const ReaderLimits& limits, const std::size_t& limit)
      : req_(req), limits_(limits), body_limit_(limit) {
    // Beast bounds the request line and the fields each on its own, and a
    // few bytes short of its limit it decides differently depending on how
    // the bytes came in; the reader bounds the whole head itself, exactly,
    // and leaves Beast a little room above that.
    header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.head_bytes + 8, UINT32_MAX)));
    body_limit(boost::none);
  }

  std::optional<Refusal> own;  // a refusal of ours behind the error code
  bool head_seen = false;      // Beast reached the head's end (even to refuse it)
  bool expect_continue = false;

 private:
  void on_request_impl(bhttp::verb, sv method, sv target, int version, error_code& ec) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    std::string_view t = req_.target;
    auto q = t.find('?');
    std::string_view path = t.substr(0, q);
    if (!t.starts_with('/')) {
      // The absolute form names an authority of its own, which the Host
      // check reads beside the Host field.
      if (auto scheme = t.find("://"); scheme != std::string_view::npos && scheme < q) {
        auto rest = t.substr(scheme + 3);
        auto end = rest.find_first_of("/?#");
        req_.authority = std::string(rest.substr(0, end));
        path = end == std::string_view::npos || rest[end] != '/' ? std::string_view("/")
                                                                 : rest.substr(end, rest.find_first_of("?#", end) - end);
      }
    }
    req_.path = http::percent_decode(path);
    if (q != std::string_view::npos) req_.query.assign(t.substr(q + 1));
    req_.http_version = version;
  }

  void on_response_impl(int, sv, int, error_code&) override {}

  void on_field_impl(bhttp::field f, sv name, sv value, error_code& ec) override {
    if (is_header_done()) {
      // A trailer field: bounded in count (its bytes are bounded by the
      // reader's window), then dropped.
      if (++trailer_fields_ > limits_.fields) {
        own = Refusal{431, "too many trailer fields"};
        ec = bhttp::error::header_limit;
      }
      return;
    }
    if (++fields_ > limits_.fields) {
      own = Refusal{431, "too many header fields"};
      ec = bhttp::error::header_limit;
      return;
    }
    std::string_view v(value.data(), value.size());
    if (f == bhttp::field::transfer_encoding) {
      if (!te_.empty()) te_.push_back(',');
      te_.append(v);
      te_seen_ = true;
    } else if (f == bhttp::field::expect) {
      expect_continue = http::iequals(trim_ows(v), "100-continue");
    }
    req_.headers.add(std::string(name.data(), name.size()), std::string(v));
  }

  void on_header_impl(error_code& ec) override {
    head_seen = true;
    if (te_seen_) {
      if (auto r = transfer_coding_refusal(te_, req_.http_version)) {
        own = std::move(r);
        ec = bhttp::error::bad_transfer_encoding;
      }
    }
    te_.clear();
    te_.shrink_to_fit();
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::uint64_t body_size() const { return req_.body_file ? req_.body_file->size() : req_.body.size(); }

  std::size_t take_body(sv s, error_code& ec) {
    if (s.size() > body_limit_ || body_size() > body_limit_ - s.size()) {
      ec = bhttp::error::body_limit;
      return 0;
    }
    if (req_.body_file) {
      if (!req_.body_file->append(std::string_view(s.data(), s.size()))) {
        own = Refusal{507, "the request body could not be kept: no room for it on this machine"};
        ec = bhttp::error::bad_chunk;
        return 0;
      }
      return s.size();
    }
    req_.body.append(s.data(), s.size());
    return s.size();
  }

  std::size_t on_body_impl(sv s, error_code& ec) override { return take_body(s, ec); }

  void on_chunk_header_impl(std::uint64_t size, sv, error_code& ec) override {
    if (size > body_limit_ || body_size() > body_limit_ - size) ec = bhttp::error::body_limit;
  }

  std::size_t on_chunk_body_impl(std::uint64_t, sv s, error_code& ec) override { return take_body(s, ec); }

  void on_finish_impl(error_code&) override {}

  http::Request& req_;
  const ReaderLimits& limits_;
  const std::size_t& body_limit_;
  std::size_t fields_ = 0;
  std::size_t trailer_fields_ = 0;
  std::string te_;
  bool te_seen_ = false;
};

RequestReader::RequestReader(ReaderLimits limits) : limits_(limits) {}
RequestReader::~RequestReader() = default;

void RequestReader::compact() {
  if (start_ == 0) return;
  if (start_ == end_) {
    start_ = end_ = 0;
    return;
  }
  std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
}

std::span<char> RequestReader::prepare(std::size_t n) {
  compact();
  if (buf_.size() < end_ + n) buf_.resize(end_ + n);
  return {buf_.data() + end_, n};
}

void RequestReader::commit(std::size_t k) { end_ = std::min(end_ + k, buf_.size()); }

void RequestReader::feed(std::string_view bytes) {
  auto room = prepare(bytes.size());
  if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

void RequestReader::release() {
  if (pending() != 0) return;
  buf_ = std::string();
  start_ = end_ = 0;
}

bool RequestReader::started() const { return parser_ != nullptr || pending() > 0; }

void RequestReader::body_limit(std::size_t n) { body_limit_ = n; }

bool RequestReader::body_to_file() {
  req_.body_file = http::BodyFile::make();
  return req_.body_file != nullptr;
}

bool RequestReader::keep_alive() const { return parser_ && parser_->is_header_done() && parser_->keep_alive(); }

bool RequestReader::expects_continue() const { return parser_ && parser_->expect_continue; }

std::optional<std::uint64_t> RequestReader::content_length() const {
  if (!parser_ || !parser_->is_header_done()) return std::nullopt;
  auto cl = parser_->content_length();
  if (!cl) return std::nullopt;
  return *cl;
}

bool RequestReader::body_complete() const { return parser_ && parser_->is_done(); }

RequestReader::Step RequestReader::refuse(http::StatusCode status, std::string text) {
  refusal_ = Refusal{status, std::move(text)};
  final_ = Step::Refused;
  return Step::Refused;
}

namespace {
constexpr const char* kRequestReaderBareLineFeed = "a line of the request head ends in a bare line feed";
}  // namespace

bool RequestReader::bare_line_feed(bool all_pending) {
  const char* d = buf_.data() + start_;
  const std::size_t n = pending();
  std::size_t& i = all_pending ? stall_scanned_ : lf_scanned_;
  for (; i < n && !(all_pending && head_seen_); ++i) {
    if (d[i] != '\n') continue;
    const bool cr = i > 0 ? d[i - 1] == '\r' : start_ > 0 && buf_[start_ - 1] == '\r';
    if (!cr) return true;
    if (!all_pending) return false;  // the next line ends well: the parser reads it
    // The blank line that ends the head: what follows is the body's.
    if (i >= 3 && d[i - 2] == '\n' && d[i - 3] == '\r') head_seen_ = true;
  }
  return false;
}

RequestReader::Step RequestReader::advance() {
  if (final_) return *final_;
  if (!parser_) {
    if (pending() == 0) return Step::NeedMore;
    parser_ = std::make_unique<Parser>(req_, limits_, body_limit_);
  }
  // The parser waits for a CRLF that a client ending its lines in bare line
  // feeds never sends; such a head is refused once the line the parser reads
  // next shows it, or once the parser waits with one pending. (Lines the
  // parser has not reached are its to judge first: whether a head is read
  // whole or in pieces, it is refused the same way.)
  if (!head_done_ && bare_line_feed(false)) return refuse(400, kRequestReaderBareLineFeed);
  for (;;) {
    if (parser_->is_header_done() && !head_done_) {
      head_done_ = true;
      return Step::Head;
    }
    if (parser_->is_done()) {
      final_ = Step::Done;
      return Step::Done;
    }
    if (head_done_) {
      if (auto cl = parser_->content_length(); cl && *cl > body_limit_) {
        final_ = Step::TooLarge;
        return Step::TooLarge;
      }
    }
    const std::size_t avail = pending();
    if (avail == 0) return Step::NeedMore;
    // After the head, Beast holds back the last chunk until its whole
    // trailer section is there: the window it is shown bounds that.
    const std::size_t window = head_done_ ? std::min(avail, limits_.trailer_bytes) : avail;
    error_code ec;
    std::size_t n = parser_->put(boost::asio::const_buffer(buf_.data() + start_, window), ec);
    start_ += n;
    lf_scanned_ = lf_scanned_ > n ? lf_scanned_ - n : 0;
    stall_scanned_ = stall_scanned_ > n ? stall_scanned_ - n : 0;
    if (!head_done_) {
      // Beast may take the request line in one call and the fields later.
      head_read_ += n;
      // A head over the limit is refused for its size, before anything its
      // fields say is judged: whole, Beast stops at its own limit first.
      if (parser_->head_seen && head_read_ > limits_.head_bytes)
        return refuse(431, "request header fields too large");
    }
    if (ec == bhttp::error::need_more) {
      // An unfinished head: everything pending is part of it.
      if (!head_done_ && head_read_ + pending() > limits_.head_bytes)
        return refuse(431, "request header fields too large");
      if (n > 0) continue;
      if (head_done_ && window == limits_.trailer_bytes) return refuse(431, "trailer section too large");
      if (!head_done_ && bare_line_feed(true)) return refuse(400, kRequestReaderBareLineFeed);
      return Step::NeedMore;
    }
    if (ec == bhttp::error::body_limit) {
      final_ = Step::TooLarge;
      return Step::TooLarge;
    }
    if (ec == bhttp::error::bad_version && !head_done_) {
      // Beast refuses a version before the line ends; whether it is a
      // version we do not serve (505) or no version (400) shows at the end.
      auto seen = pending_bytes();
      if (seen.find("\r\n") == std::string_view::npos && seen.size() < limits_.head_bytes) {
        parser_ = std::make_unique<Parser>(req_, limits_, body_limit_);
        req_ = http::Request();
        return Step::NeedMore;
      }
      if (other_version(seen)) return refuse(505, "HTTP version not supported");
    }
    if (ec) {
      Refusal r = parser_->own ? *parser_->own : refusal_for(ec);
      return refuse(r.status, std::move(r.text));
    }
    if (n == 0 && !parser_->is_done() && !(parser_->is_header_done() && !head_done_)) {
      if (!head_done_ && bare_line_feed(true)) return refuse(400, kRequestReaderBareLineFeed);
      return Step::NeedMore;
    }
  }
}

http::Request RequestReader::take() {
  http::Request out = std::move(req_);
  req_ = http::Request();
  parser_.reset();
  final_.reset();
  head_done_ = false;
  head_read_ = 0;
  lf_scanned_ = stall_scanned_ = 0;
  head_seen_ = false;
  body_limit_ = 2 * 1024 * 1024;
  compact();
  return out;
}

}  // namespace rez::http_server
