#pragma once
// Reads HTTP/1.1 requests out of the bytes of one connection, doing no I/O
// of its own: the connection feeds what it has read and asks how far the
// reader got. Everything a client can send is bounded here: the head (its
// bytes and its number of fields), the body (by the route's limit) and the
// trailer section of a chunked body. A head whose lines end in a bare line
// feed is refused at once (400) rather than waited on for a CRLF that
// never comes. A request it cannot read safely is
// refused with 400, 431, 501 or 505 and a short text, and the connection
// must close after the answer: the framing of anything that follows is
// unknown.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/http/http.hpp"

namespace rez::http_server {

struct ReaderLimits {
  std::size_t head_bytes = 64 * 1024;     // request line and header fields
  std::size_t fields = 128;               // header fields of one head, and of one trailer section
  std::size_t trailer_bytes = 16 * 1024;  // the last chunk's line and the trailer section
};

// Why a request is refused: the status and the text of the answer.
struct Refusal {
  http::StatusCode status = 400;
  std::string text;
};

class RequestReader {
 public:
  enum class Step : std::uint8_t {
    NeedMore,  // feed more bytes, then advance again
    Head,      // the head is complete: head() holds it; set body_limit() and advance on
    Done,      // the whole request is read: take() it
    TooLarge,  // the body is over the limit
    Refused,   // refusal() says why; close after answering
  };

  explicit RequestReader(ReaderLimits limits = {});
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Room for up to n bytes read from the connection; commit() keeps the
  // first k of them. feed() copies bytes in.
  std::span<char> prepare(std::size_t n);
  void commit(std::size_t k);
  void feed(std::string_view bytes);

  // Parses on over what has been fed. Once Head has been returned, the next
  // call reads the body within body_limit(). After Done, Refused or
  // TooLarge it returns the same again until take() (after Done).
  Step advance();

  // The body limit for the request whose head was read (default 2 MiB).
  void body_limit(std::size_t n);
  // After Head: the body goes into an unnamed temporary file as it is read
  // (the request's body_file), not into memory; false when no such file
  // can be made.
  bool body_to_file();

  // After Head: the request without its body (method, target, path, query,
  // headers, version); the caller may add what the connection knows.
  http::Request& head() { return req_; }
  bool keep_alive() const;
  // The client waits for "100 Continue" before it sends its body.
  bool expects_continue() const;
  // After Head: the body's announced length, when it has one.
  std::optional<std::uint64_t> content_length() const;
  // After Head: true when no body bytes remain to be read.
  bool body_complete() const;

  // After Done: the request with its body; the reader is then ready for the
  // next request on the connection (bytes already fed stay).
  http::Request take();

  const Refusal& refusal() const { return refusal_; }
  // Bytes of the next request have arrived (or a head is being read).
  bool started() const;
  // Bytes fed and not yet parsed.
  std::size_t pending() const { return end_ - start_; }
  std::string_view pending_bytes() const { return {buf_.data() + start_, end_ - start_}; }
  // Gives the buffer's memory back when nothing is pending.
  void release();
  // The bytes the reader holds: its buffer and the body read so far.
  std::size_t footprint() const { return buf_.capacity() + req_.body.capacity(); }

 private:
  class Parser;
  Step refuse(http::StatusCode status, std::string text);
  void compact();
  // Whether a line of the head ends in a bare line feed: the line the
  // parser reads next (all_pending false), or any pending line of the head
  // (true: the parser waits for more and would wait for ever). Looked at
  // once per byte.
  bool bare_line_feed(bool all_pending);

  ReaderLimits limits_;
  std::unique_ptr<Parser> parser_;
  std::string buf_;
  std::size_t start_ = 0, end_ = 0;
  http::Request req_;
  Refusal refusal_;
  std::optional<Step> final_;
  bool head_done_ = false;
  std::size_t head_read_ = 0;  // bytes of the current head taken so far
  // Pending bytes of the current head already looked at for a bare line
  // feed, for the next line and for all of them; head_seen_ once the
  // head's end was found.
  std::size_t lf_scanned_ = 0, stall_scanned_ = 0;
  bool head_seen_ = false;
  std::size_t body_limit_ = 2 * 1024 * 1024;
};

}  // namespace rez::http_server
