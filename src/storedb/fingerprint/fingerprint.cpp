/*
 * Hashes what stat reports about a list of paths, without reading the files' contents. Each public
 * function feeds one hasher path by path, so the order of the list counts. The feed and
 * feed_compact encodings lay out the time differently, so their results must not be compared with
 * each other.
 */
#include "storedb/fingerprint/fingerprint.hpp"

#include <sys/stat.h>

#include "base/hash/hash.hpp"

namespace rez::fingerprint {
namespace {
// Writes the presence marker; false (after the 0) when the path has no
// readable metadata.
bool stat_marked(hash::Hasher& h, const std::filesystem::path& p, struct stat& st) {
  if (::stat(p.c_str(), &st) != 0) {
    h.write_u8(0);
    return false;
  }
  h.write_u8(1);
  return true;
}

void feed(hash::Hasher& h, const std::filesystem::path& p) {
  struct stat st;
  if (!stat_marked(h, p, st)) return;
  h.write_u64(static_cast<std::uint64_t>(st.st_size));
  if (st.st_mtim.tv_sec < 0) {
    h.write_u64(0);
    return;
  }
  h.write_u64(1);
  // Widened before multiplying, so seconds times 1e9 cannot overflow 64 bits; the low half is then
  // fed before the high half.
  const unsigned __int128 ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                               static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  h.write_u64(static_cast<std::uint64_t>(ns));
  h.write_u64(static_cast<std::uint64_t>(ns >> 64));
}

void feed_compact(hash::Hasher& h, const std::filesystem::path& p) {
  struct stat st;
  if (!stat_marked(h, p, st)) return;
  h.write_u64(static_cast<std::uint64_t>(st.st_size));
  if (st.st_mtim.tv_sec < 0) {
    // Without a time after it, the flag makes all times before the epoch hash alike.
    h.write_u8(0);
    return;
  }
  h.write_u8(1);
  h.write_u64(static_cast<std::uint64_t>(st.st_mtim.tv_sec));
  h.write_u32(static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
}
}  // namespace

std::uint64_t of_paths(std::span<const std::filesystem::path> paths) {
  hash::Hasher h;
  for (const auto& p : paths) feed(h, p);
  return h.finish();
}

std::uint64_t of_paths(std::span<const std::reference_wrapper<const std::filesystem::path>> paths) {
  hash::Hasher h;
  for (const auto& p : paths) feed(h, p.get());
  return h.finish();
}

std::uint64_t of_paths_compact(std::span<const std::filesystem::path> paths) {
  hash::Hasher h;
  for (const auto& p : paths) feed_compact(h, p);
  return h.finish();
}

}  // namespace rez::fingerprint
