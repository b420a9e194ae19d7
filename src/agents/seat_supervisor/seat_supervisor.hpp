#pragma once
// The seat supervisor's record: one JSON file, seat-supervisor.json, with
// every seat the supervisor watches (who it is, how it was started, its
// supervision state, how often it was resumed, its last deaths). The
// supervisor keeps it; the roster reads it. No supervisor loop writes it
// in this build yet, so the roster lists what a file already holds.
#include <filesystem>

#include "base/json/value.hpp"

namespace rez::seat_supervisor {

// REZ_SEAT_SUPERVISOR when it holds a text that is not blank; else
// seat-supervisor.json in the per-user configuration folder.
std::filesystem::path record_path();

// One object per watched seat, in the byte order of their names: name,
// project, role, coordinator, state, resumes, unit, lastDeath (null, or the
// latest death's at, cause, reason, code, signal, unit, action) and deaths
// (a count). A missing, unreadable or unreadable-as-a-record file gives
// none.
json::Array watched_seats();

}  // namespace rez::seat_supervisor
