#pragma once
// The service's one table of knowledge-graph reindex jobs.
#include "zid/jobs/jobs.hpp"

namespace rez::kg {

// Made when first needed; lives as long as the process (ids do not survive
// a restart).
jobs::JobRegistry& job_table();

}  // namespace rez::kg
