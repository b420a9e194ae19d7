/*
 * Feeds literal request bytes to a RequestReader and compares what comes out with what is wanted.
 * Most cases go through read_all, which plays the connection: it advances, feeds when asked, sets
 * the body limit at each Head and takes each finished request, turning the outcome into strings.
 * The other tests call the reader directly where the strings would hide something: the parsed
 * head, the bytes kept between requests, or a body sent to a file. They all follow the order the
 * reader needs: advance to Head, set up the body, advance to Done, then take.
 */
#include "net/http_server/request_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

using namespace rez;
using rez::http_server::RequestReader;
using Step = RequestReader::Step;

namespace {

// Reads every request out of the bytes, fed in pieces of the given size,
// and describes each: "POST /t [body]", "refused 400: text", "too large",
// or "incomplete" when the bytes end inside a request.
std::vector<std::string> read_all(std::string_view bytes, std::size_t piece, std::size_t body_limit = 1 << 20,
                                  http_server::ReaderLimits limits = {}) {
  // One reader serves the whole input, so anything a request left behind would show up in the next
  // pipelined one.
  RequestReader rd(limits);
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    Step s = rd.advance();
    if (s == Step::NeedMore) {
      // Once the input is used up, started() tells a clean end from a cut one. A Content-Length of
      // 10 followed by only "abc" ends here as "incomplete", while input that ends exactly after a
      // request adds nothing.
      if (at >= bytes.size()) {
        if (rd.started()) out.push_back("incomplete");
        return out;
      }
      // The last piece may be shorter: 10 bytes in pieces of 7 go in as 7 and then 3. A piece of 0
      // would feed nothing and loop for ever, so callers pass at least 1.
      auto n = std::min(piece, bytes.size() - at);
      rd.feed(bytes.substr(at, n));
      at += n;
      continue;
    }
    // The limit has to be set between Head and the next advance(), which starts on the body. This
    // runs again for each request of a pipeline.
    if (s == Step::Head) {
      rd.body_limit(body_limit);
      continue;
    }
    // A refusal ends the run even if bytes are left. A wanted list that stops at the refusal
    // therefore also checks that nothing after it was read as a request.
    if (s == Step::Refused) {
      out.push_back("refused " + std::to_string(rd.refusal().status) + ": " + rd.refusal().text);
      return out;
    }
    if (s == Step::TooLarge) {
      out.push_back("too large");
      return out;
    }
    // After take() the loop advances before it feeds, so requests already in the buffer are read
    // out first.
    auto r = rd.take();
    out.push_back(r.method + " " + r.target + " [" + r.body + "]");
  }
}

// The trailer is given as whole lines, each with its own CRLF; the CRLF added here is the empty
// line that ends the section. The body is always the single chunk "abc", so only the trailer
// varies.
std::string chunked_post(std::string trailer) {
  return "POST /api/automations/a1/hook HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n0\r\n" +
         trailer + "\r\n";
}

}  // namespace

// Every case reads the same whether the bytes come at once or one at a
// time: the framing never depends on how the client's writes were split.
TEST(RequestReader, FramingAndRefusals) {
  // A complete request placed where a body would be. If the reader lost the framing and parsed it
  // as a request of its own, "GET /api/secret []" would appear in the output.
  const std::string smuggled = "GET /api/secret HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // One field more than the default limit of 128. The lines add up to only about 1.2 KB, far below
  // 64 KiB, so it must be the count that refuses the head and not its size.
  const std::string many_fields = [] {
    std::string h = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 129; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
    return h + "\r\n";
  }();
  // The same for trailers: 129 short lines stay well under the 16 KiB trailer limit, which leaves
  // only the count to trip.
  const std::string many_trailers = [] {
    std::string t;
    for (int i = 0; i < 129; ++i) t += "T-" + std::to_string(i) + ": v\r\n";
    return t;
  }();
  // The field want is the whole output in order, not just its first entry. The limit comes last so
  // that most cases can leave it out; those that set it to 10 sit on either side of the edge,
  // where chunks of 6 and 4 bytes pass and chunks of 6 and 5 are too large. In the head of exactly
  // 64 KiB, the 27 taken off the padding are the request line (16), "X-Pad: " (7) and the two
  // closing CRLFs (4). Cases holding a NUL pass an explicit length, because a plain C string would
  // end there.
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> want;
    std::size_t body_limit = 1 << 20;
  } cases[] = {
      {"pipelined: a length, a chunked body with trailers, a bare GET",
       "PUT /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
       "POST /b?x=1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "4;ext=1\r\nwiki\r\n5\r\npedia\r\n0\r\nX-Sum: 1\r\n\r\n"
       "GET /c HTTP/1.1\r\nHost: h\r\n\r\n",
       {"PUT /a [hello]", "POST /b?x=1 [wikipedia]", "GET /c []"}},
      {"the last coding is not chunked: the body is never a second request",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: " +
           std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
       {"refused 400: the last transfer coding is not chunked"}},
      {"identity alone", "POST /x HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled,
       {"refused 400: the last transfer coding is not chunked"}},
      {"chunked, identity", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
       {"refused 400: the last transfer coding is not chunked"}},
      {"an empty coding list", "POST /x HTTP/1.1\r\nTransfer-Encoding: ,\r\n\r\n",
       {"refused 400: the last transfer coding is not chunked"}},
      {"chunked twice", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       {"refused 400: chunked is applied more than once"}},
      {"a coding before chunked", "POST /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       {"refused 501: transfer codings other than chunked are not supported"}},
      {"chunked and a length", "POST /x HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       {"refused 400: bad Transfer-Encoding"}},
      {"chunked in HTTP/1.0", "POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {"refused 400: Transfer-Encoding is not allowed in an HTTP/1.0 request"}},
      {"a length that is not a number", "POST /x HTTP/1.1\r\nContent-Length: 12a\r\n\r\n",
       {"refused 400: bad Content-Length"}},
      {"two different lengths", "POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       {"refused 400: bad Content-Length"}},
      {"a negative length", "POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", {"refused 400: bad Content-Length"}},
      {"a chunk size that is not hex", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
       {"refused 400: malformed chunked body"}},
      {"a NUL in a field value", std::string("GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 29),
       {"refused 400: malformed header field"}},
      {"a NUL in the target", std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21), {"refused 400: malformed request line"}},
      {"a space in a field name", "GET / HTTP/1.1\r\nX A: b\r\n\r\n", {"refused 400: malformed header field"}},
      {"a head over 64 KiB", "GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       {"refused 431: request header fields too large"}},
      {"a head that never ends", "GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'a'),
       {"refused 431: request header fields too large"}},
      {"too many fields", many_fields, {"refused 431: too many header fields"}},
      {"a request line near the limit and fields past it",
       "GET /" + std::string(65000, 'a') + " HTTP/1.1\r\nX-More: " + std::string(1000, 'b') + "\r\n\r\n",
       {"refused 431: request header fields too large"}},
      {"a head of exactly 64 KiB", "GET / HTTP/1.1\r\nX-Pad: " + std::string(65536 - 27, 'p') + "\r\n\r\n",
       {"GET / []"}},
      {"a trailer value of 65,534 bytes", chunked_post("X-T: " + std::string(65534, 'v') + "\r\n"),
       {"refused 431: trailer section too large"}},
      {"a trailer name of 70 KB", chunked_post(std::string(70000, 'n') + ": v\r\n"),
       {"refused 431: trailer section too large"}},
      {"too many trailer fields", chunked_post(many_trailers), {"refused 431: too many trailer fields"}},
      {"HTTP/2.0 as text", "GET / HTTP/2.0\r\n\r\n", {"refused 505: HTTP version not supported"}},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", {"refused 505: HTTP version not supported"}},
      {"a version followed by more", "GET / HTTP/2.0x\r\n\r\n", {"refused 400: malformed HTTP version"}},
      {"a line of more parts ending in a version", "GET / HTTP/1.1x HTTP/2.0\r\n\r\n", {"refused 400: malformed HTTP version"}},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", {"refused 505: HTTP version not supported"}},
      {"HTTP/1.0 and HTTP/1.1", "GET /0 HTTP/1.0\r\n\r\nGET /1 HTTP/1.1\r\n\r\n", {"GET /0 []", "GET /1 []"}},
      {"a version without its minor", "GET / HTTP/1\r\n\r\n", {"refused 400: malformed HTTP version"}},
      {"a length over the limit", "POST /x HTTP/1.1\r\nContent-Length: 11\r\n\r\n0123456789a", {"too large"}, 10},
      {"chunks over the limit", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n5\r\nghijk\r\n0\r\n\r\n",
       {"too large"}, 10},
      {"exactly the limit", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n4\r\nghij\r\n0\r\n\r\n",
       {"POST /x [abcdefghij]"}, 10},
      {"a body cut short", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", {"incomplete"}},
      // Lines ended by a bare line feed are refused at once, never waited on.
      {"bare line feeds throughout", "GET /api/health HTTP/1.1\nHost: 127.0.0.1\n\n",
       {"refused 400: a line of the request head ends in a bare line feed"}},
      {"a bare line feed after the request line only", "GET / HTTP/1.1\nHost: h\r\n\r\n",
       {"refused 400: a line of the request head ends in a bare line feed"}},
      {"a bare line feed ending the head", "GET / HTTP/1.1\r\nHost: h\r\n\n",
       {"refused 400: a line of the request head ends in a bare line feed"}},
      {"a bare line feed in the second request's head",
       "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\nHost: h\n\n",
       {"GET /1 []", "refused 400: a line of the request head ends in a bare line feed"}},
      {"line feeds in a body are the body's",
       "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\na\nb\n\nGET /y HTTP/1.1\r\n\r\n", {"POST /x [a\nb\n\n]", "GET /y []"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_all(c.bytes, c.bytes.size(), c.body_limit), c.want) << c.name << " (at once)";
    // Single bytes put a split at every possible place, including between the CR and LF of each
    // line and inside chunk sizes.
    EXPECT_EQ(read_all(c.bytes, 1, c.body_limit), c.want) << c.name << " (byte by byte)";
    EXPECT_EQ(read_all(c.bytes, 7, c.body_limit), c.want) << c.name << " (in pieces of 7)";
  }
}

// A head just over a small limit, whose transfer coding would be refused:
// refused for its size however its bytes came in (fed in pieces, Beast
// bounds the request line and the fields each on its own, so it can reach
// the head's end where, given it whole, it stops at its limit).
TEST(RequestReader, AHeadOverTheLimitIsRefusedForItsSizeInAnyPieces) {
  // In order: 512 head bytes, 8 fields, 128 trailer bytes. The heads below have two fields, so
  // only the first limit matters.
  const http_server::ReaderLimits small{512, 8, 128};
  // Everything but the padding is 54 bytes, so the heads run from 494 to 574 bytes. The limit is
  // crossed between a pad of 456 (510 bytes) and one of 464 (518 bytes), which covers heads
  // refused for their coding as well as heads refused for their size.
  for (std::size_t pad = 440; pad <= 520; pad += 8) {
    const std::string head =
        "POST /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\nX-Pad: " + std::string(pad, 'p') + "\r\n\r\n";
    // The outcome for the whole head is the reference, so this checks agreement between the ways
    // of feeding and not a particular text.
    const auto whole = read_all(head, head.size(), 1 << 20, small);
    for (std::size_t piece : {1u, 7u, 20u, 64u, 100u})
      EXPECT_EQ(read_all(head, piece, 1 << 20, small), whole) << head.size() << " bytes in pieces of " << piece;
  }
}

TEST(RequestReader, HeadDetailsAndTheBufferBetweenRequests) {
  RequestReader rd;
  EXPECT_FALSE(rd.started());
  rd.feed("POST /a%20b?q=%41 HTTP/1.0\r\nHost: h\r\nHost: i\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  ASSERT_EQ(rd.advance(), Step::Head);
  // The path is percent-decoded, while the query keeps its escapes.
  EXPECT_EQ(rd.head().path, "/a b");
  EXPECT_EQ(rd.head().query, "q=%41");
  // The version is held as ten times the major number plus the minor, so 1.0 is 10.
  EXPECT_EQ(rd.head().http_version, 10);
  EXPECT_EQ(rd.head().headers.get_all("host").size(), 2u) << "both Host fields reach the gate";
  EXPECT_TRUE(rd.expects_continue());
  EXPECT_FALSE(rd.keep_alive()) << "HTTP/1.0 without keep-alive";
  EXPECT_EQ(rd.content_length(), 2u);
  EXPECT_FALSE(rd.body_complete());
  EXPECT_EQ(rd.advance(), Step::NeedMore);
  // The first two bytes complete the announced body; the other three already belong to the next
  // request and must survive take().
  rd.feed("okGET");
  ASSERT_EQ(rd.advance(), Step::Done);
  EXPECT_EQ(rd.take().body, "ok");
  EXPECT_TRUE(rd.started()) << "the next request's first bytes are kept";
  // Joined to the kept "GET", this makes a whole head, which parses only if those three bytes
  // stayed in place.
  rd.feed(" / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(rd.advance(), Step::Head);
  EXPECT_TRUE(rd.keep_alive());
  // With neither a length nor a chunked coding there is no body, yet Done still takes one more
  // advance().
  EXPECT_TRUE(rd.body_complete());
  ASSERT_EQ(rd.advance(), Step::Done);
  rd.take();
  EXPECT_FALSE(rd.started());

  // An absolute-form target names its authority for the Host check.
  const std::tuple<const char*, std::optional<std::string>, const char*> targets[] = {
      {"/a?x=1", std::nullopt, "/a"},
      {"http://evil.example:80/a%20b?x=/y", "evil.example:80", "/a b"},
      {"HTTP://127.0.0.1", "127.0.0.1", "/"},
      {"http://h?x=/y", "h", "/"},
      {"*", std::nullopt, "*"},
  };
  // Each target goes through the full cycle up to take(), because the same reader is used for the
  // next. The table covers a scheme in capitals, a missing path that becomes "/", and a slash
  // inside the query that must not be taken for the start of the path.
  for (auto [target, authority, path] : targets) {
    rd.feed(std::string("OPTIONS ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(rd.advance(), Step::Head) << target;
    EXPECT_EQ(rd.head().authority, authority) << target;
    EXPECT_EQ(rd.head().path, path) << target;
    ASSERT_EQ(rd.advance(), Step::Done);
    rd.take();
  }
  // Nothing is pending at this point, so the buffer can go; the reader must still work afterwards
  // and simply ask for more.
  rd.release();
  EXPECT_EQ(rd.pending(), 0u);
  EXPECT_EQ(rd.advance(), Step::NeedMore);
}

// A body taken into a temporary file: the same bytes, plain or chunked, fed
// at once or in pieces; none of it in memory; the limit holds as before.
TEST(RequestReader, ABodyTakenIntoAFile) {
  const std::string body(300'000, 'x');
  std::string chunked;
  // Splits the body into four chunks of 70,000 bytes and a last one of 20,000. Sizes are written
  // in hex, so the first chunk's line is "11170".
  for (std::size_t at = 0; at < body.size(); at += 70'000) {
    const std::string part = body.substr(at, 70'000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    chunked += size + part + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::string plain_req =
      "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string chunked_req = "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked;
  for (const std::string* req : {&plain_req, &chunked_req}) {
    // Pieces of 7,000 bytes spread each large chunk over many feeds; the other size delivers the
    // request in one go.
    for (std::size_t piece : {std::size_t{7'000}, req->size()}) {
      // The first limit (1 MiB) lets the 300,000 bytes through and the second (200,000) does not,
      // so both outcomes are seen for both framings.
      for (std::size_t limit : {std::size_t{1} << 20, std::size_t{200'000}}) {
        RequestReader rd;
        std::size_t at = 0;
        auto feed_more = [&] {
          const std::size_t n = std::min(piece, req->size() - at);
          rd.feed(std::string_view(*req).substr(at, n));
          at += n;
        };
        Step s = Step::NeedMore;
        while ((s = rd.advance()) == Step::NeedMore) feed_more();
        ASSERT_EQ(s, Step::Head);
        // Both calls belong after Head and before the next advance(), since that one begins to
        // read the body.
        rd.body_limit(limit);
        ASSERT_TRUE(rd.body_to_file());
        while ((s = rd.advance()) == Step::NeedMore && at < req->size()) feed_more();
        // TooLarge may come before all the input was fed. The loop above also stops when the input
        // runs out, so a reader that wrongly kept asking for more would fail the check below and
        // not hang the test.
        if (limit < body.size()) {
          EXPECT_EQ(s, Step::TooLarge);
          continue;
        }
        ASSERT_EQ(s, Step::Done);
        auto r = rd.take();
        EXPECT_TRUE(r.body.empty());
        ASSERT_NE(r.body_file, nullptr);
        EXPECT_EQ(r.body_file->size(), body.size());
        EXPECT_EQ(r.body_file->read(0, body.size()), body);
        // Only 10 bytes remain after offset 299,990, so a read of 100 comes back short; a read
        // starting at the very end gives an empty string.
        EXPECT_EQ(r.body_file->read(299'990, 100), std::string(10, 'x'));
        EXPECT_EQ(r.body_file->read(body.size(), 10), std::string());
      }
    }
  }
}
