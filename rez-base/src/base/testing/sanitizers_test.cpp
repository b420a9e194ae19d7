#include "base/testing/sanitizers.hpp"

#include <gtest/gtest.h>

// The address sanitizer's runtime is linked into every program built with
// it, so its entry point tells such a build from another whatever the
// compiler announces; the macro the tests go by must say the same.
extern "C" void __asan_init() __attribute__((weak));

namespace {

TEST(Sanitizers, TheMacroSaysWhatTheProgramIsBuiltWith) {
  const bool runtime = &__asan_init != nullptr;
#if defined(REZ_ADDRESS_SANITIZER)
  const bool announced = true;
#else
  const bool announced = false;
#endif
  EXPECT_EQ(announced, runtime) << "REZ_ADDRESS_SANITIZER and the linked sanitizer runtime disagree";
}

}  // namespace
