#pragma once
// The record layer's reader and writer of a JSON object member ("a map"),
// for the .cpp files that define record tables with such members.
#include "base/json/record_other_keys.hpp"
