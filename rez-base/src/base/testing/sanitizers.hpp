#pragma once
// REZ_ADDRESS_SANITIZER is defined in a build under the address sanitizer.
// g++ says so with __SANITIZE_ADDRESS__; clang does not define that, and
// says it through __has_feature(address_sanitizer).
#if defined(__SANITIZE_ADDRESS__)
#define REZ_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define REZ_ADDRESS_SANITIZER 1
#endif
#endif
