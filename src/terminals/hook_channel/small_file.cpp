/*
 * Reads a size-limited file and parses it as JSON, folding a failed read and a failed parse into
 * the same empty result.
 */
#include "terminals/hook_channel/small_file.hpp"

#include "base/json/parse.hpp"

namespace rez::jsonfile {

std::optional<json::Value> read_small(const std::filesystem::path& path) {
  constexpr std::uint64_t kSmallMax = 2u << 20;
  auto r = read_regular(path, kSmallMax, true);
  if (!r.bytes) return std::nullopt;
  auto v = json::parse(*r.bytes);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace rez::jsonfile
