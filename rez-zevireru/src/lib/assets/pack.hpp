#pragma once
// Making an asset set from a build output folder: each file under its key,
// pages parsed and written back by the HTML serialisation, every distinct
// content compressed once (brotli, 22-bit window), the script hashes, the
// page map and the perfect hashes. rez-embed writes the result as program
// source; rezdev packs a folder in memory with it.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/assets/assets.hpp"

namespace rez::assets {

// A perfect hash over keys: index.displace sizes the buckets; order[slot]
// is the position in keys of the key that lands in slot.
struct BuiltIndex {
  std::uint64_t seed = 0;
  std::vector<std::uint32_t> displace;
  std::array<std::uint64_t, 4> filter{};  // a bit per key's sketch (phf.hpp)
  std::vector<std::size_t> order;
};
BuiltIndex build_index(const std::vector<std::string>& keys);

// "'sha256-<Base64>'" of the content with every CR LF and lone CR made LF.
std::string script_hash(std::string_view content);

// A page parsed as HTML and written back by the standard serialisation,
// with the texts of its non-empty inline scripts.
struct ParsedPage {
  std::string html;
  std::vector<std::string> inline_scripts;
};
ParsedPage parse_page(std::string_view html);

// An asset set that owns its tables; set() views them (it is neither
// copied nor moved, so the views stay good).
class PackedSet {
 public:
  struct File {
    std::string key;
    std::uint32_t offset = 0, length = 0, stream = 0;
    std::uint64_t decoded = 0;
  };
  struct PageList {
    std::string key;
    std::vector<std::string> hashes;
  };

  std::string blob;
  std::vector<File> files;  // slot order
  BuiltIndex file_index;
  std::vector<std::string> scripts;  // the script hash list, in slot order of their files
  std::vector<PageList> pages;       // slot order
  BuiltIndex page_index;
  std::uint32_t streams = 0;

  PackedSet() = default;
  PackedSet(const PackedSet&) = delete;
  PackedSet& operator=(const PackedSet&) = delete;

  // Fills the views; call once the tables are complete.
  void seal();
  const Set& set() const { return set_; }

 private:
  std::vector<Entry> entries_;
  std::vector<HashEntry> script_views_;
  std::vector<std::vector<HashEntry>> page_hash_views_;
  std::vector<Page> page_views_;
  Set set_{};
};

// Packs every regular file below dir. The text on failure names the file.
std::expected<std::unique_ptr<PackedSet>, std::string> pack(const std::filesystem::path& dir);

// C++ source holding the set as constant tables under namespace ns, with
// `const Set& <fn>()`; the blob is assembled from blob_path by .incbin and
// the source carries the blob's SHA-256, so any change of the blob changes
// the source (a compiler cache then never reuses a stale object).
std::string generate_source(const PackedSet& packed, const std::filesystem::path& blob_path,
                            std::string_view ns, std::string_view fn);

}  // namespace rez::assets
