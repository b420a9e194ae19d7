#pragma once
// The database job registry lives in control/db_job_registry; this forward
// stays until no code includes it from here.
#include "control/db_job_registry/db_jobs.hpp"
