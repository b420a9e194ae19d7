#pragma once
// One number for the presence, size and modification time of a list of
// files: any change of any of them gives another number.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

namespace rez::fingerprint {

// SipHash-1-3 (zero keys) over, per path in order: 0 when its metadata
// cannot be read; else 1, the size (8 bytes little-endian) and the
// modification time (8-byte 1 and 16-byte nanoseconds since the epoch, or
// the 8-byte 0 for a time before it). Follows symbolic links.
std::uint64_t of_paths(std::span<const std::filesystem::path> paths);
std::uint64_t of_paths(std::span<const std::reference_wrapper<const std::filesystem::path>> paths);

// The project caches' form, SipHash-1-3 (zero keys) over, per path in
// order: the byte 0 when its metadata cannot be read; else the byte 1, the
// size (8 bytes little-endian), then the byte 1, the whole seconds (8
// bytes) and the nanoseconds within the second (4 bytes) of the
// modification time, or the byte 0 alone for a time before the epoch.
// Follows symbolic links. An empty list gives the hash of no bytes.
std::uint64_t of_paths_compact(std::span<const std::filesystem::path> paths);

}  // namespace rez::fingerprint
