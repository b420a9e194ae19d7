#pragma once
// Two kinds of identifiers many parts of the service make: a request id,
// unique within the process, and a project group's id.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace rez::ids {

// "req_<unix ms>_<n>": n counts from 0 for the process's life, taken
// atomically, so ids made within one millisecond still differ. A clock
// before 1970 counts as 0 ms.
std::string time_counter_id();

// "g_" and 12 lower-case hex digits of 6 random bytes; where the system's
// random source fails (`fill`, for tests, stands for it), the low 48 bits
// of the time in nanoseconds, least significant byte first.
std::string group_id(const std::function<bool(std::span<std::uint8_t>)>& fill = {});

}  // namespace rez::ids
