#pragma once
// The project records live in project/project_records; this forward stays
// until no code includes them from here.
#include "project/project_records/ids.hpp"
