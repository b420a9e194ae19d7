#pragma once
// Weak entity tags of polled read routes: what a list depends on, and the
// tag made from it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rez::bus {
class ChangeBus;
}

namespace rez::etag {

// What a list depends on, filled by the handler that reads it.
struct EtagInput {
  std::string key;                     // names the list: the route and its parameters
  std::optional<std::string> project;  // the project the list belongs to, if any
  std::vector<std::string> project_topics;  // change topics of that project the list reads
  std::vector<std::string> global_topics;   // global change topics it reads
  std::vector<std::string> files;           // project files it reads, relative to the project folder
};

// W/"<the hash as 16 lower-case hexadecimal digits>".
std::string weak_form(std::uint64_t hash);

// The weak tag of SipHash-1-3 (zero keys) over, in order: the key text, a
// byte 0xFF, the hub's instance text (its epoch, so no tag outlives a run of
// the service), a byte 0xFF, the store generation, the sum of the hub's
// counters of the project's topics with the project's own counter (0
// without a project), the sum of the hub's counters of the global topics,
// the files fingerprint (the caller's fingerprint of the listed files, 0
// without a project), and, while the shared database is in use, the
// current time in whole 30-second periods since 1970.
std::string compute(const bus::ChangeBus& hub, std::uint64_t store_generation, std::uint64_t files_fingerprint,
                    const EtagInput& input);

}  // namespace rez::etag
