/*
 * Loads libcurl at run time and hands out its functions as one table, so the program starts
 * without the library. Callers go through api() first, which reports a failure; loaded() is the
 * short way afterwards.
 */
#include "service/daemon/curl_lib.hpp"

#include "service/dynlib/dynlib.hpp"

namespace rez::curl_lib {

namespace {

// Pairs each exported name with the table's pointer that is to receive it.
std::vector<dynlib::Entry> fill(Api& a) {
  using dynlib::entry;
  return {entry("curl_easy_init", a.easy_init),           entry("curl_easy_cleanup", a.easy_cleanup),
          entry("curl_easy_reset", a.easy_reset),         entry("curl_easy_setopt", a.easy_setopt),
          entry("curl_easy_getinfo", a.easy_getinfo),     entry("curl_easy_perform", a.easy_perform),
          entry("curl_easy_strerror", a.easy_strerror),   entry("curl_slist_append", a.slist_append),
          entry("curl_slist_free_all", a.slist_free_all), entry("curl_share_init", a.share_init),
          entry("curl_share_setopt", a.share_setopt),     entry("curl_global_init", a.global_init),
          entry("curl_url", a.url),                       entry("curl_url_cleanup", a.url_cleanup),
          entry("curl_url_set", a.url_set),               entry("curl_url_get", a.url_get),
          entry("curl_url_strerror", a.url_strerror),     entry("curl_free", a.free)};
}

}  // namespace

Result<const Api*> api() {
  static dynlib::Lazy<Api> lib("libcurl.so.4", &fill);
  // The global set-up runs once, before any handle, as libcurl asks.
  static const Result<const Api*> ready = []() -> Result<const Api*> {
    auto a = lib.get();
    if (!a) return a;
    if ((*a)->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("libcurl could not be set up");
    return a;
  }();
  return ready;
}

// Takes the table without a check, so api() must have succeeded before.
const Api& loaded() { return **api(); }

}  // namespace rez::curl_lib
