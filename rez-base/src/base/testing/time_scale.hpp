#pragma once
#include "base/testing/sanitizers.hpp"
// The sanitizer build runs programs several times slower: a test's wall-clock
// bounds are multiplied by this, its other checks stay the same. Built with
// clang its modules are not optimised, which makes busy paths another two to
// three times slower than instrumented -O1 code (3 was the scale for that).
namespace rez::testing {
#if defined(REZ_ADDRESS_SANITIZER)
inline constexpr int kTimeScale = 6;
#else
inline constexpr int kTimeScale = 1;
#endif
}  // namespace rez::testing
