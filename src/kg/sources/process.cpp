/*
 * Reads nothing and answers an empty batch, complete for "process", stamped with the current time.
 */
#include "kg/sources/process.hpp"

#include "base/time/time.hpp"
#include "kg/sources/blocks.hpp"

namespace rez::sources {

Result<SourceOutput> ProcessSource::collect(const SourceContext&) const {
  return complete_output(model::Batch{}, "process", time::now_rfc3339());
}

}  // namespace rez::sources
