#pragma once
// Whether a catalogue entry whose availability depends on the project is
// offered to it: a shipped server's program found on the service's own PATH
// and never inside the project, the shipped Convex server only on a
// development deployment, the local Supabase server only to a project that
// opted in and whose stack answers, and a hosted Supabase entry only to the
// project bound to it. The outcome is written into the entry.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "seats/materialize/materialize.hpp"
#include "base/result/result.hpp"

namespace rez::project {
struct Meta;
}

namespace rez::materialize {

// The program's full path on the fresh PATH, or "{} is not on PATH", or the
// refusal of one that resolves into a project folder.
Result<std::string> resolve_shipped_program(std::string_view program, std::span<const fs::path> project_folders);
// Sets `unavailable` (and for the Supabase entries `url`, `headers`); an
// entry that already has `unavailable` is left alone.
void resolve_for_project(ServerDef& entry, const fs::path& project_folder, const project::Meta& meta);

}  // namespace rez::materialize
