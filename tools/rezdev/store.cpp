// rezdev families of the project store: batch, lock, index, machine, blob, gitfiles.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "rezdev.hpp"
#include "store/lock/lock.hpp"

namespace {

namespace fs = std::filesystem;

bool parse_seconds(const std::string& s, double& out) {
  try {
    std::size_t used = 0;
    out = std::stod(s, &used);
    return used == s.size() && out >= 0;
  } catch (...) {
    return false;
  }
}

// lock hold FOLDER SECONDS: takes the folder's lock, prints {"held":true}
// once held, keeps it for SECONDS. lock try FOLDER SECONDS: waits at most
// SECONDS for the lock and prints {"held":true} or fails with the sentence.
int run_lock(const rezdev::Args& a) {
  double secs = 0;
  if (a.size() != 3 || (a[0] != "hold" && a[0] != "try") || !parse_seconds(a[2], secs))
    return rezdev::fail("usage: rezdev lock hold|try FOLDER SECONDS");
  auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
  if (a[0] == "hold") {
    auto g = rez::store::lock::acquire(a[1], std::chrono::seconds(30));
    if (!g) return rezdev::fail(g.error().text());
    std::printf("{\"held\":true}\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(limit);
    return 0;
  }
  auto g = rez::store::lock::acquire(a[1], limit);
  if (!g) return rezdev::fail(g.error().text());
  std::printf("{\"held\":true}\n");
  return 0;
}
rezdev::Family lock_family("lock", "hold|try FOLDER SECONDS", &run_lock);

}  // namespace
