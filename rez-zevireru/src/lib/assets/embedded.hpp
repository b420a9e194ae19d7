#pragma once
// The asset set compiled into the program (made by rez-embed at build time).
#include "lib/assets/assets.hpp"

namespace rez::assets {
const Set& embedded();
}  // namespace rez::assets
