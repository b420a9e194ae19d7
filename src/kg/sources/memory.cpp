/*
 * Sends an empty, complete batch under the name memory, stamped with the current time.
 */
#include "kg/sources/memory.hpp"

#include "base/time/time.hpp"
#include "kg/sources/blocks.hpp"

namespace rez::sources {

Result<SourceOutput> MemorySource::collect(const SourceContext&) const {
  return complete_output(model::Batch{}, "memory", time::now_rfc3339());
}

}  // namespace rez::sources
