#pragma once
// libcurl, opened at its first use (service/dynlib): the functions the HTTP
// clients call. Its header stays for the types and constants.
#include <curl/curl.h>

#include "base/result/result.hpp"

namespace rez::curl_lib {

struct Api {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_global_init) global_init;
  // The URL parser: what the requests connect to is what it reads.
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
};

// The library, opened and globally set up once for the process; the failure
// names what was missing.
Result<const Api*> api();

// The table once `api()` answered it: for the code that runs on a handle the
// library made.
const Api& loaded();

}  // namespace rez::curl_lib
