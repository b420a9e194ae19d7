#pragma once
// The embedded user-interface files: a constant set of brotli streams under
// their paths ("/index.html", "/assets/..."), the content hashes of every
// script (for the page's content-security policy) and, per page, the hashes
// of its inline scripts. Tables are found through a perfect hash; every
// look-up decodes anew into a buffer of the caller's. The set is immutable
// and read by any thread without a lock.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/assets/phf.hpp"

namespace rez::assets {

enum class HashKind : std::uint8_t { script, style };

// A complete source expression: "'sha256-<Base64>'".
struct HashEntry {
  HashKind kind;
  std::string_view text;
};

// One file: its key and its stream inside the blob. Files of identical
// content share one stream (the same offset, length and stream number).
struct Entry {
  std::string_view key;
  std::uint32_t offset;
  std::uint32_t length;
  std::uint32_t stream;
};

struct Page {
  std::string_view key;
  std::span<const HashEntry> hashes;
};

// A perfect hash over a table's keys, with the filter that turns most
// missing keys away before it (phf.hpp).
struct Index {
  std::uint64_t seed;
  std::span<const std::uint32_t> displace;
  std::array<std::uint64_t, phf::kFilterWords> filter;
};

// A view of one asset set; the tables are in slot order.
struct Set {
  std::string_view blob;
  std::span<const Entry> entries;
  Index entry_index;
  std::span<const HashEntry> scripts;
  std::span<const Page> pages;
  Index page_index;
};

// The entry under key (exact bytes), or null. The filter is looked at
// here, so most missing keys cost no call; the rest is found_entry's.
const Entry* found_entry(const Set& set, std::string_view key);
const Page* found_page(const Set& set, std::string_view key);
inline const Entry* find(const Set& set, std::string_view key) {
  return phf::may_hold(set.entry_index.filter, phf::sketch(key)) ? found_entry(set, key) : nullptr;
}
inline const Page* find_page(const Set& set, std::string_view key) {
  return phf::may_hold(set.page_index.filter, phf::sketch(key)) ? found_page(set, key) : nullptr;
}

// The stored stream of an entry.
std::string_view stream(const Set& set, const Entry& e);

// Decodes one whole brotli stream; none when it does not decode (a damaged
// stream is a missing file).
std::optional<std::string> decode(std::string_view stream);

// The decoded file under key, or none.
std::optional<std::string> lookup(const Set& set, std::string_view key);

// The whole script hash list, then the page's own list (nothing more for a
// key the page map lacks).
std::vector<HashEntry> hashes_for_page(const Set& set, std::string_view key);

// The sliding window a brotli stream declares (10 to 24), or none for an
// empty or large-window stream.
std::optional<int> window_bits(std::string_view stream);

// The content type of a key by its extension; "application/octet-stream"
// for an extension the set is not built for.
std::string_view content_type(std::string_view key);

// The policy with "script-src" (and "style-src" for style entries)
// extended: "'self'" when the directive lacks it, then the entries' texts
// in order. Directives are joined by "; ".
std::string extend_policy(std::string_view policy, std::span<const HashEntry> hashes);

// What the window's asset origin answers for a request path.
struct Served {
  std::string key;
  std::string content;
  std::string_view content_type;
  std::optional<std::string> csp;  // pages only
};
// The text on failure is "asset not found: " and the path.
std::expected<Served, std::string> serve(const Set& set, std::string_view path, std::string_view policy);

}  // namespace rez::assets
