// rezdev seats uuid4 [--n N] [--fail-rng]: prints N (1) seat ids, one a
// line; with --fail-rng as if the system's random source failed.
#include <cstdio>
#include <string>

#include "seats/seats/seats.hpp"
#include "rezdev/rezdev.hpp"

namespace {

int run_uuid4(const rezdev::Args& a) {
  const char* usage = "usage: rezdev seats uuid4 [--n N] [--fail-rng]";
  long n = 1;
  bool fail_rng = false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == "--n" && i + 1 < a.size()) {
      try {
        n = std::stol(a[++i]);
      } catch (const std::exception&) {
        return rezdev::fail(usage);
      }
      if (n < 1 || n > 1000000) return rezdev::fail(usage);
    } else if (a[i] == "--fail-rng") {
      fail_rng = true;
    } else {
      return rezdev::fail(usage);
    }
  }
  for (long i = 0; i < n; ++i) {
    const auto id = fail_rng ? rez::seats::new_uuid_v4([](unsigned char*, std::size_t) { return false; })
                             : rez::seats::new_uuid_v4();
    std::printf("%s\n", id.c_str());
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

static rezdev::Family uuid4_family("seats uuid4", "[--n N] [--fail-rng]", &run_uuid4);
