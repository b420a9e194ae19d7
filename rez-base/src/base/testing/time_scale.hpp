#pragma once
#include "base/testing/sanitizers.hpp"
// The sanitizer build runs programs several times slower: a test's wall-clock
// bounds are multiplied by this, its other checks stay the same.
namespace rez::testing {
#if defined(REZ_ADDRESS_SANITIZER)
inline constexpr int kTimeScale = 3;
#else
inline constexpr int kTimeScale = 1;
#endif
}  // namespace rez::testing
