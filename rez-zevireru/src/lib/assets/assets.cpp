/*
 * Turns a request path into a decoded file with its content type and, for HTML, a policy extended
 * by the hashes of its scripts. serve runs candidate keys through lookup, which finds the entry in
 * its hash slot, cuts the stream from the blob and decodes it. An absent key and a stream that
 * does not decode both come back as an empty optional, so serve simply goes on to its next
 * candidate. No state is kept between calls: found entries point into the set's tables, while
 * decoded content belongs to the caller.
 */
#include "lib/assets/assets.hpp"

#include <brotli/decode.h>

#include <memory>

#include "base/text/text.hpp"
#include "lib/assets/phf.hpp"
#include "net/http/http.hpp"

namespace rez::assets {

namespace {

// The slot the perfect hash gives the key, if it holds the key.
template <class T>
const T* slot_of(std::span<const T> table, const Index& index, std::string_view key) {
  // An empty table has no slot to read, so it is turned away before the hash picks one.
  if (table.empty() || index.displace.empty()) return nullptr;
  const T& e = table[phf::slot(phf::hash(key, index.seed), index.displace, table.size())];
  // A key outside the table still hashes to some slot; only the full comparison tells it from a
  // hit.
  return e.key == key ? &e : nullptr;
}

// The folder part goes first, so a dot in it does not count: "/v1.2/NOEXT" gives an empty
// extension, "/a/b.min.js" gives "js".
std::string_view extension(std::string_view key) {
  const auto slash = key.rfind('/');
  const auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

// Yields at least one piece, and an empty one after a trailing separator. The pieces are views
// into s. sep must not be empty, or the loop would never advance.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + sep.size());
  }
}

}  // namespace

const Entry* found_entry(const Set& set, std::string_view key) { return slot_of(set.entries, set.entry_index, key); }

const Page* found_page(const Set& set, std::string_view key) { return slot_of(set.pages, set.page_index, key); }

std::string_view stream(const Set& set, const Entry& e) { return set.blob.substr(e.offset, e.length); }

std::optional<std::string> decode(std::string_view in) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!st) return std::nullopt;
  std::string out;
  std::size_t used = 0;
  // The floor matters for doubling: a capacity of zero would stay zero.
  std::size_t cap = in.size() < 64 ? 64 : in.size();
  auto next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  std::size_t avail_in = in.size();
  while (true) {
    // Grows without filling: the decoder writes every byte it reports.
    out.resize_and_overwrite(cap, [&](char*, std::size_t n) { return n; });
    // Worked out anew each round, since growing the string may move its buffer.
    auto next_out = reinterpret_cast<std::uint8_t*>(out.data()) + used;
    std::size_t avail_out = cap - used;
    const auto r = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    used = cap - avail_out;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the stream's end make it no stream of ours.
      if (avail_in != 0) return std::nullopt;
      out.resize(used);
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      cap *= 2;
      continue;
    }
    return std::nullopt;  // an error, or the input ended inside the stream
  }
}

std::optional<std::string> lookup(const Set& set, std::string_view key) {
  const Entry* e = find(set, key);
  if (!e) return std::nullopt;
  return decode(stream(set, *e));
}

std::vector<HashEntry> hashes_for_page(const Set& set, std::string_view key) {
  std::vector<HashEntry> out(set.scripts.begin(), set.scripts.end());
  if (const Page* p = find_page(set, key)) out.insert(out.end(), p->hashes.begin(), p->hashes.end());
  return out;
}

// Reads only the low bits of the first byte. 0x0B has bit 0 set and 5 in the next three bits, so
// 17 + 5 = 22; 0x21 has 0 there and 2 in bits 4 to 6, so 8 + 2 = 10.
std::optional<int> window_bits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b = static_cast<std::uint8_t>(s[0]);
  if ((b & 1) == 0) return 16;
  const int n = (b >> 1) & 7;
  if (n != 0) return 17 + n;
  const int m = (b >> 4) & 7;
  if (m == 1) return std::nullopt;  // the large-window extension
  return m == 0 ? 17 : 8 + m;
}

// Extensions match by exact case. serve compares the result with "text/html" to decide on a
// policy, so the two strings must change together.
std::string_view content_type(std::string_view key) {
  const auto ext = extension(key);
  if (ext == "html") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "ttf") return "font/ttf";
  if (ext == "wasm") return "application/wasm";
  return "application/octet-stream";
}

std::string extend_policy(std::string_view policy, std::span<const HashEntry> hashes) {
  std::vector<std::string> out;
  for (auto directive : split(policy, "; ")) {
    const auto name = directive.substr(0, directive.find(' '));
    const bool script = name == "script-src", style = name == "style-src";
    std::string d(directive);
    if (script || style) {
      const auto kind = script ? HashKind::script : HashKind::style;
      bool any = false;
      for (const auto& h : hashes) any = any || h.kind == kind;
      // Without a hash of its kind the directive stays as it was, and does not gain 'self' either.
      if (any) {
        bool self = false;
        for (auto src : split(directive, " ")) self = self || src == "'self'";
        if (!self) d += " 'self'";
        for (const auto& h : hashes)
          if (h.kind == kind) {
            d += ' ';
            d += h.text;
          }
      }
    }
    out.push_back(std::move(d));
  }
  return text::join(out, "; ");
}

std::expected<Served, std::string> serve(const Set& set, std::string_view request_path, std::string_view policy) {
  std::string_view raw = request_path;
  // Cut before decoding and only once, so an encoded slash at the end stays.
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = text::lossy_utf8(http::percent_decode(raw));
  if (path.empty())
    path = "index.html";
  else
    path.erase(0, 1);
  const std::string base = "/" + path;
  // "/sub" tries "/sub", "/sub.html", "/sub/index.html", then "/index.html". The last one answers
  // unknown paths with the main page, so serve fails only when that is missing or damaged too.
  for (const std::string& key : {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
    auto content = lookup(set, key);
    if (!content) continue;
    Served s{key, std::move(*content), content_type(key), std::nullopt};
    if (s.content_type == "text/html") {
      const auto hashes = hashes_for_page(set, key);
      s.csp = extend_policy(policy, hashes);
    }
    return s;
  }
  return std::unexpected("asset not found: " + path);
}

}  // namespace rez::assets
