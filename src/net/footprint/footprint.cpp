/*
 * Remembers the highest measured use and, once use has halved, starts one delayed trim that also
 * lowers the remembered peak.
 */
#include "net/footprint/footprint.hpp"

#include <malloc.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "service/runtime_threads/threads.hpp"

namespace rez::footprint {

void Footprint::grew() {
  std::size_t n = now_(), p = peak_.load();
  // A failed exchange reloads p, so a higher peak from another thread ends the loop.
  while (n > p && !peak_.compare_exchange_weak(p, n)) {
  }
}

void Footprint::shrank() {
  std::size_t p = peak_.load();
  // The flag is claimed last, so the earlier refusals leave it clear. A 40 MiB peak qualifies at
  // 20 MiB or less.
  if (p < kWorthIt || now_() > p / 2 || busy_.exchange(true)) return;
  try {
    runtime_threads::start_thread("footprint-trim", [this] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // Restarting from the present level keeps the old peak from prompting further trims.
      peak_.store(now_());
      ::malloc_trim(0);
      busy_.store(false);
    });
  } catch (const std::system_error&) {
    busy_.store(false);  // no thread to spare now: the next burst's end tries again
  }
}

void recount(std::atomic<std::size_t>& total, std::size_t& counted, std::size_t now, Footprint& footprint) {
  if (now >= counted) {
    total += now - counted;
    if (now > counted) footprint.grew();
  } else {
    total -= counted - now;
  }
  counted = now;
}

}  // namespace rez::footprint
