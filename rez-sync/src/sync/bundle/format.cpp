/*
 * Makes and reads the small text forms that bundles depend on: file names, ids, digests, versions
 * and timestamps. The functions share no state and can be called in any order. The two folder
 * listings pass over entries that do not fit, and a folder that cannot be opened gives an empty
 * list, not an error. Numbers taken from text fall back to 0 when they do not fit in 64 bits.
 */
#include "base/filesys/filesys.hpp"
#include "sync/bundle/format.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "store/digest/digest.hpp"
#include "sync/bundle/signature.hpp"
#include "sync/keys/keys.hpp"

namespace rez::bundle {

namespace fs = std::filesystem;
using filesys::os_error;

namespace {

// Expects digits only; the caller checks that. The test runs before the multiplication, so `v`
// cannot wrap: 18446744073709551615 is still read, while one more gives 0.
std::uint64_t read_u64(std::string_view digits) {
  std::uint64_t v = 0;
  for (char c : digits) {
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return 0;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

// Four digits is a minimum width, not a limit: 7 gives "0007-incr.duzozir", and a full 12345 gives
// "12345-full.duzozir".
std::string file_name(std::uint64_t seq, bool full) {
  std::string n = std::to_string(seq);
  if (n.size() < 4) n.insert(0, 4 - n.size(), '0');
  return n + (full ? "-full" : "-incr") + ".duzozir";
}

std::vector<std::pair<std::uint64_t, fs::path>> list_bundles(const fs::path& folder) {
  std::vector<std::pair<std::uint64_t, fs::path>> out;
  std::error_code ec;
  // An error part-way ends the loop, and the bundles found so far are returned.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    constexpr std::string_view ext = ".duzozir";
    if (!name.ends_with(ext)) continue;
    std::string_view stem(name.data(), name.size() - ext.size());
    std::string_view kind;
    if (stem.ends_with("-full"))
      kind = "-full";
    else if (stem.ends_with("-incr"))
      kind = "-incr";
    else
      continue;
    std::string_view digits = stem.substr(0, stem.size() - kind.size());
    // At least four digits, to match what file_name writes; "12-full.duzozir" is passed over.
    if (digits.size() < 4 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    out.emplace_back(read_u64(digits), it->path());
  }
  // Folder order is unspecified, and name order would put 10000 before 9999, so the sort goes by
  // the number first and by path for equal numbers.
  std::sort(out.begin(), out.end());
  return out;
}

std::string ack_file_name(std::string_view bundle_id, std::string_view importer) {
  return "ack-" + std::string(bundle_id) + "-" + std::string(importer) + ".json";
}

std::vector<sync::records::Ack> list_acks(const fs::path& folder, const std::string& self, const TrustLookup& trusted) {
  std::vector<sync::records::Ack> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("ack-") || !name.ends_with(".json")) continue;
    auto ack = read_ack(it->path());
    if (!ack) continue;
    // An acknowledgement steers what the next bundle carries: only this
    // machine's own, or one from a device trusted here under the same key.
    if (ack->importer != self) {
      // With no lookup given, nobody else counts as trusted and only this machine's own
      // acknowledgements remain.
      auto key = trusted ? trusted(ack->importer) : std::nullopt;
      if (!key || *key != ack->public_key) continue;
    }
    out.push_back(std::move(*ack));
  }
  // Highest sequence number first, and for equal numbers the latest `at` first.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.seq != b.seq) return a.seq > b.seq;
    return a.at > b.at;
  });
  return out;
}

// Six random bytes become 12 hex digits, high half first (0xa7 gives "a7"), so the prefix "b"
// yields "b_" and 12 digits.
std::string new_id(std::string_view prefix) {
  std::array<std::uint8_t, 6> b{};
  store::digest::random_bytes(b);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  out += '_';
  for (auto x : b) {
    out += kHex[x >> 4];
    out += kHex[x & 15];
  }
  return out;
}

// Hashes in pieces of 256 KiB, so memory use does not grow with the file. A read broken off by a
// signal is tried again.
Result<std::string> sha256_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  store::digest::Sha256 h;
  std::string buf(262144, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return fail(os_error(e));
    }
    if (n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return store::digest::hex(h.finish());
}

// Reads up to three numbers; a missing, non-numeric or too large piece counts as 0. "v1.4.2-beta"
// gives (1, 4, 2) and "2.x" gives (2, 0, 0). Tuples compare from the left, so results can be
// ordered directly.
std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> read_version(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::array<std::uint64_t, 3> v{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto cut = text.find_first_of(".-+");
    std::string_view piece = text.substr(0, cut);
    bool digits = !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::uint64_t n = 0;
    if (digits) {
      for (char c : piece) {
        if (n > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
          n = 0;
          break;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
    }
    v[i] = n;
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return {v[0], v[1], v[2]};
}

std::string utc_millis(std::int64_t unix_ms) {
  std::time_t secs = static_cast<std::time_t>(unix_ms / 1000);
  std::int64_t ms = unix_ms % 1000;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 ms becomes second -1 and
  // 999 ms, shown as 1969-12-31T23:59:59.999Z.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  std::tm t{};
  ::gmtime_r(&secs, &t);
  char buf[80];  // room for any int the fields can hold
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms));
  return buf;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The allowed set has no dot, slash or space, so an accepted id can stand inside a file name
// without changing the path. Exactly 64 characters pass; empty or 65 do not.
bool is_safe_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace rez::bundle
