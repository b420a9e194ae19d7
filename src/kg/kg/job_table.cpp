/*
 * Holds the job registry in a function-local static, initialised thread-safely.
 */
#include "kg/kg/job_table.hpp"

namespace rez::kg {

jobs::JobRegistry& job_table() {
  static jobs::JobRegistry table;
  return table;
}

}  // namespace rez::kg
