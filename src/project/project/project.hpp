#pragma once
// The project document store lives in project/project_store; this forward
// stays until no code includes it from here.
#include "project/project_store/project.hpp"
