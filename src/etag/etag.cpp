/*
 * Builds weak entity tags from change stamps and compares them with what a client sends back.
 * weak_tag feeds the resource name, the tracker's identity and the stamps through SipHasher13;
 * matches looks for that tag in If-None-Match, and the two response makers send it with a 304 or
 * with the JSON. Since the tag depends on stamps and not on the body, it can be compared before a
 * body is built.
 */
#include "etag/etag.hpp"

#include <cstdio>

#include "auth/auth.hpp"
#include "base/clock/clock.hpp"

namespace rez::etag {
namespace {
// b must lie between 1 and 63: with 0 the right shift would be by 64, which is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
inline void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}
}  // namespace

SipHasher13::SipHasher13()
    : v0_(0x736f6d6570736575ull), v1_(0x646f72616e646f6dull), v2_(0x6c7967656e657261ull),
      v3_(0x7465646279746573ull) {}

void SipHasher13::compress(std::uint64_t m) {
  v3_ ^= m;
  round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

// Bytes collect in tail_, lowest first, until eight make a word, so the split between calls does
// not matter: "ab" then "c" hashes like "abc". Between calls ntail_ is 0 to 7. The unsigned char
// keeps bytes from 0x80 up from being sign-extended over the others.
void SipHasher13::write(std::string_view bytes) {
  for (unsigned char c : bytes) {
    tail_ |= static_cast<std::uint64_t>(c) << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  length_ += bytes.size();
}

// The closing 0xff marks where the text ends, so "ab","c" and "a","bc" give different input; the
// byte never occurs in UTF-8.
void SipHasher13::write_str(std::string_view s) {
  write(s);
  write(std::string_view("\xff", 1));
}

// Writes the lowest byte first whatever the machine's byte order.
void SipHasher13::write_u64(std::uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  write(std::string_view(b, 8));
}

// Works on copies of the state, so writing may go on afterwards. The last word holds the length's
// low byte on top and the at most seven left-over bytes below: after 10 bytes, a 10 and two tail
// bytes.
std::uint64_t SipHasher13::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  std::uint64_t b = ((length_ & 0xff) << 56) | tail_;
  v3 ^= b;
  round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  round(v0, v1, v2, v3);
  round(v0, v1, v2, v3);
  round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string weak_tag(std::string_view resource, const change_tracker::Tracker& tracker, std::uint64_t counter,
                     std::span<const std::string_view> files, std::span<const std::string_view> list,
                     const std::filesystem::path* project) {
  SipHasher13 h;
  h.write_str(resource);
  h.write_str(tracker.identity());
  h.write_u64(counter);
  h.write_u64(tracker.stamp_sum(files));
  h.write_u64(tracker.stamp_sum(list));
  // A missing project still writes a 0.
  h.write_u64(project ? change_tracker::project_stamp(*project) : 0);
  // With a database pool the tag also changes at each 30-second boundary, even if no stamp moves:
  // second 59 gives 1, second 60 gives 2.
  if (change_tracker::database_pool_configured())
    h.write_u64(static_cast<std::uint64_t>(clock::now_unix_secs() / 30));
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h.finish()));
  return std::string("W/\"") + buf + "\"";
}

// Compares weakly: W/ is dropped on both sides, so "x" equals W/"x". A missing header matches
// nothing, "*" matches any tag.
bool matches(const http::Headers& headers, std::string_view tag) {
  auto v = auth::visible_header(headers, "if-none-match");
  if (!v) return false;
  auto strip = [](std::string_view s) {
    while (s.starts_with("W/")) s.remove_prefix(2);
    return s;
  };
  std::string_view want = strip(tag);
  std::string_view rest = *v;
  while (true) {
    auto comma = rest.find(',');
    // Without a further comma, find gives npos and substr takes the whole rest, so the last piece
    // is tested before the loop gives up.
    std::string_view piece = auth::trim(rest.substr(0, comma));
    if (piece == "*" || strip(piece) == want) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

http::Response not_modified(std::string_view tag) {
  auto r = http::Response::empty(304);
  r.headers.set("etag", std::string(tag));
  // no-cache lets the client keep its copy but makes it ask again before each use.
  r.headers.set("cache-control", "no-cache");
  return r;
}

http::Response json_with_tag(std::string_view tag, std::string json_body) {
  auto r = http::Response::json_text(200, std::move(json_body));
  r.headers.set("etag", std::string(tag));
  r.headers.set("cache-control", "no-cache");
  return r;
}

}  // namespace rez::etag
