#pragma once
// Finding the next of one or two given bytes in output, sixteen bytes at a
// time: the scans ahead of the parser skip from escape to escape with it.
#include <cstddef>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rez::vt {

// The first byte in [p, end) equal to `a` or `b`, or end.
inline const char* find_either(const char* p, const char* end, char a, char b) {
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b);
  while (end - p >= 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int hit = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(w, va), _mm_cmpeq_epi8(w, vb)));
    if (hit) return p + __builtin_ctz(static_cast<unsigned>(hit));
    p += 16;
  }
#endif
  while (p < end && *p != a && *p != b) ++p;
  return p;
}

}  // namespace rez::vt
