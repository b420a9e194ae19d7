// libFuzzer target: random bytes as the stream of one connection into the
// HTTP/1.1 request reader, read once as a whole and once fed in random
// pieces. The two readings must agree request for request (the framing
// never depends on how a client's writes were split); every refusal is one
// of the reader's statuses and no body is over its limit.
//
// Input layout: byte 0 picks the body limit and whether the reader's
// limits are small (so short inputs reach them), byte 1 seeds the piece
// sizes, the rest is the stream.
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/env/env.hpp"
#include "net/http_server/request_reader.hpp"

namespace {

using rez::http_server::ReaderLimits;
using rez::http_server::RequestReader;
using Step = RequestReader::Step;

std::vector<std::string> read_all(std::string_view stream, std::size_t body_limit, const ReaderLimits& limits,
                                  std::uint32_t seed, bool whole) {
  RequestReader rd(limits);
  std::vector<std::string> out;
  std::size_t at = 0;
  std::uint32_t x = seed * 2654435761u + 1;
  auto next_piece = [&]() -> std::size_t {
    if (whole) return stream.size();
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return (x % 8 == 0) ? 4096 : 1 + x % 64;
  };
  // Each pass either feeds bytes or moves the reader on, so this ends.
  for (std::size_t guard = 0; guard < 4 * stream.size() + 64; ++guard) {
    Step s = rd.advance();
    if (s == Step::NeedMore) {
      if (at >= stream.size()) {
        if (rd.started()) out.push_back("incomplete");
        return out;
      }
      std::size_t n = std::min(next_piece(), stream.size() - at);
      rd.feed(stream.substr(at, n));
      at += n;
      continue;
    }
    if (s == Step::Head) {
      const auto& h = rd.head();
      std::string d = "head " + h.method + " " + h.target + " " + std::to_string(h.http_version) + " " +
                      (h.authority ? *h.authority : "-") + (rd.keep_alive() ? " keep" : " close") +
                      (rd.expects_continue() ? " continue" : "");
      for (const auto& [k, v] : h.headers.items()) d += "|" + k + ":" + v;
      out.push_back(std::move(d));
      rd.body_limit(body_limit);
      continue;
    }
    if (s == Step::Refused) {
      unsigned st = rd.refusal().status;
      if (st != 400 && st != 431 && st != 501 && st != 505) __builtin_trap();
      if (rd.refusal().text.empty()) __builtin_trap();
      out.push_back("refused " + std::to_string(st) + " " + rd.refusal().text);
      return out;
    }
    if (s == Step::TooLarge) {
      out.push_back("too large");
      return out;
    }
    auto r = rd.take();
    if (r.body.size() > body_limit) __builtin_trap();
    out.push_back("done [" + r.body + "]");
    if (rd.pending() == 0) rd.release();
  }
  __builtin_trap();  // the reader stopped making progress
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr std::size_t kBodyLimits[] = {0, 1, 10, 100, 4096, 65536, 1 << 20, 2 << 20};
  const std::size_t body_limit = kBodyLimits[data[0] % 8];
  ReaderLimits limits;
  if (data[0] & 0x80) limits = ReaderLimits{512, 8, 128};
  std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);
  auto whole = read_all(stream, body_limit, limits, data[1], true);
  auto split = read_all(stream, body_limit, limits, data[1], false);
  if (whole == split) return 0;
  // One difference is allowed: fed in pieces, Beast waits for the end of a
  // head before it looks again at a head it could not finish, so a
  // malformed head whose end does not come is refused at once when whole,
  // and when split is still waiting or refused by the head limit.
  const bool head_refused_whole =
      whole.size() == split.size() && whole.back().starts_with("refused ") &&
      (split.back() == "incomplete" || split.back().starts_with("refused 431 ")) &&
      (whole.size() < 2 || !whole[whole.size() - 2].starts_with("head "));
  // And a head that holds a bare line feed is refused either way, but which
  // refusal names it (the bare line feed, or what Beast found first on its
  // line: a bad field, an unserved version) depends on where the pieces
  // broke it.
  const bool both_refused = whole.size() == split.size() && whole.back().starts_with("refused ") &&
                        split.back().starts_with("refused ") &&
                        (whole.back().find("bare line feed") != std::string::npos ||
                         split.back().find("bare line feed") != std::string::npos);
  // And a head that passes the size limit and holds a malformed field is
  // refused either way, for its size (431) or for that field (400): which
  // one depends on whether Beast had judged the field's line before the
  // limit was passed, so on where the pieces broke it.
  const std::string size_refusal = "refused 431 request header fields too large";
  const bool size_or_field = whole.size() == split.size() &&
                             ((whole.back() == size_refusal && split.back().starts_with("refused 400 ")) ||
                              (whole.back().starts_with("refused 400 ") && split.back() == size_refusal));
  if ((!head_refused_whole && !both_refused && !size_or_field) ||
      !std::equal(whole.begin(), whole.end() - 1, split.begin())) {
    // REZ_FUZZ_SHOW=1 names the two readings of a failing input.
    if (rez::env::raw("REZ_FUZZ_SHOW")) {
      for (const auto& w : whole) std::fprintf(stderr, "whole: %s\n", w.c_str());
      for (const auto& p : split) std::fprintf(stderr, "split: %s\n", p.c_str());
    }
    __builtin_trap();
  }
  return 0;
}
