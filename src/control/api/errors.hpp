#pragma once
// The answer forms live in control/errors; this forward stays until no code
// includes them from here.
#include "control/errors/errors.hpp"
