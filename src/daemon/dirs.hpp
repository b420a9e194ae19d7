#pragma once
// The data and configuration folders live with the other path helpers in the
// base library; this header stays for the files that still include it here.
#include "base/paths/paths.hpp"
