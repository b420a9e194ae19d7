#include "base/random/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace rez::random {

bool random_bytes(std::span<std::uint8_t> out) noexcept {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace rez::random
