/*
 * Folds what a polled list depends on into one hash and prints it as a weak tag, so a change in
 * what the list reads shows as a different tag.
 */
#include "control/etag/etag.hpp"

#include "base/clock/clock.hpp"
#include "base/hash/hash.hpp"
#include "control/change_tracker/change_tracker.hpp"
#include "service/bus/bus.hpp"

namespace rez::etag {

std::string weak_form(std::uint64_t hash) {
  char buf[17];
  std::string out = "W/\"";
  out += hash::to_hex16(hash, buf);
  out += '"';
  return out;
}

std::string compute(const bus::ChangeBus& hub, std::uint64_t store_generation, std::uint64_t files_fingerprint,
                    const EtagInput& input) {
  hash::Hasher h;
  h.write_str(input.key);  // the bytes, then 0xFF
  h.write_str(hub.epoch());
  h.write_u64(store_generation);
  h.write_u64(input.project ? hub.revision(input.project, input.project_topics) : 0);
  h.write_u64(hub.revision_global(input.global_topics));
  h.write_u64(input.project ? files_fingerprint : 0);
  // The period count steps at multiples of 30 seconds: 1700000020 gives 56666667 and 1700000040
  // gives 56666668.
  if (change_tracker::database_pool_configured())
    h.write_u64(static_cast<std::uint64_t>(clock::now_unix_secs() / 30));
  return weak_form(h.finish());
}

}  // namespace rez::etag
