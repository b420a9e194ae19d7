#pragma once
// How a layout preset's process reads: the process spec's reader, which the
// composition sets (this module stands below the project records); it
// answers the value to keep or the reader's message. Unset, the process is
// kept as the object it was written as.
#include <string>

#include "base/json/value.hpp"

namespace rez::layout {

using ProcessReader = bool (*)(const json::Value& given, json::Value& kept, std::string& why);
void set_process_reader(ProcessReader reader);

}  // namespace rez::layout
