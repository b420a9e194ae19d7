#pragma once
// Antigravity's files in a folder it works in: the skills it may use, copied
// under .claude/skills, the list .agents/skills.json that points it there,
// and the servers file .agents/mcp_config.json. No credential is ever
// written into the folder (a server whose definition could carry one is
// left out with the reason); a file a person edited, one the repository
// tracks or one behind a link is never written; what the system wrote is
// remembered by content digest in the project's .rez/materialized.json, so
// a later pass updates or takes back its own files and only those.
#include <filesystem>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "seats/materialize/run.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::project {
struct Project;
}

namespace rez::materialize::agy {

namespace fs = std::filesystem;

struct AgyOutcome {
  std::vector<std::string> written;     // display paths, sorted
  std::vector<std::string> skills;      // skills copied
  std::vector<std::string> mcp;         // servers in the servers file
  std::vector<std::string> removed;     // display paths taken back, sorted
  std::vector<std::string> left_alone;  // the person's, git's, or behind a link
  std::vector<std::string> warnings;
  // The vault references the person's servers name, by the variable that
  // hands each one's value to its server ("${vault:<path>}" as written).
  std::map<std::string, std::string> vault_refs;
};
// The six lists, in that order.
json::Value outcome_json(const AgyOutcome& o);

// The writing pass for the folder; the error text of a failure that ended
// it (the project not loading, the record not written).
Result<AgyOutcome> materialize(const fs::path& root, std::string_view project_id, const fs::path& folder,
                                            const FromSpace& additions = {});

// "Prepare for Antigravity": the folder checked (the home folder, a whole
// disk or a folder shared between projects refused), the project looked
// up, the pass run; a server naming a vault value gets its warning.
Result<AgyOutcome> prepare(const fs::path& root, std::string_view project_id, const fs::path& folder);

// The same pass when the system opens an agy terminal, bounded so that a
// slow folder never holds the terminal up: none when session starts are
// switched off or the folder is refused; a pass that does not answer within
// 1.5 s goes on in its own thread and the outcome says so.
std::optional<AgyOutcome> prepare_at_start(const fs::path& root, std::string_view project_id, const fs::path& folder,
                                           const std::vector<fs::path>& roots);

// The shipped servers the folder's .agents/mcp_config.json defines with a
// command or address other than the system's, sorted; "(a link, or a file
// REZ cannot read)" when the file cannot be judged; empty when none.
std::vector<std::string> server_conflicts(const fs::path& root, const fs::path& folder);

// The pass again, only for a folder the system wrote Antigravity files
// into before (the project's record names its .agents/skills.json or
// .agents/mcp_config.json): none when session starts are switched off, the
// project id is not valid, nothing was written there before or the folder
// is refused; a failure of the pass is a warnings-only outcome.
std::optional<AgyOutcome> refresh_if_materialized(const fs::path& root, std::string_view project_id,
                                                  const fs::path& folder, const project::Project& project);

// refresh_if_materialized for every project whose record names a file of
// Antigravity's, in its agents' folder (after the catalogue of MCP servers
// changed, for one): the ids of the projects refreshed, in list order.
std::vector<std::string> refresh_all(const fs::path& root);

// Whose each file is: "absent", "rez" (its content is what the system
// recorded writing there) or "yours".
enum class FileState : std::uint8_t { Absent, Rez, Yours };
std::string_view state_word(FileState s);

struct AgyView {
  std::vector<std::string> skills;  // sorted, unique
  std::vector<std::string> mcp;     // in file order
  FileState skills_file = FileState::Absent;
  FileState mcp_file = FileState::Absent;
  std::vector<std::string> notes;
};
// What an agy terminal would find in the folder; never fails.
AgyView view(const fs::path& root, std::string_view project_id, const fs::path& folder);
json::Value view_json(const AgyView& v);

// Whether nothing in a URL can hold a credential: no user before '@', no
// query or fragment, no long opaque path segment.
bool url_is_plain(std::string_view url);

}  // namespace rez::materialize::agy
