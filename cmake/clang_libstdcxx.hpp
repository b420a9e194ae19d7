// Every C++ file compiled by clang starts with this header (the top
// CMakeLists.txt). libstdc++ 12's stable_sort, stable_partition and
// inplace_merge call get_temporary_buffer, which the library itself marks
// deprecated, and clang 19 warns at every file that uses them. Taking the
// header here first, with that warning off over its own lines, silences
// only those: a use of a deprecated name anywhere else still warns.
// (Later libstdc++ releases turn it off around the call themselves.)
#pragma once
#if defined(__clang__) && defined(__cplusplus) && __has_include(<bits/stl_tempbuf.h>)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <bits/stl_tempbuf.h>
#pragma clang diagnostic pop
#endif
