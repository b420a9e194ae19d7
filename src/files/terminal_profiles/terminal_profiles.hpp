#pragma once
// The terminal profile catalogue: every recipe a terminal tab may open. The
// login shell, every start mode of every agent program, the sign-in
// terminals, the two agent-daemon terminals, then the person's own profiles
// from terminal-profiles.json. Built afresh at every call, so an edit of the
// person's file or of the per-agent arguments takes effect for the next
// terminal.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"

namespace rez::terminal_profiles {

// One terminal profile. The JSON form (the person's file and every answer
// that carries profiles) writes its fields in declaration order; program_dir
// is never read nor written.
struct Profile {
  std::string id;
  std::string label;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::string summary;
  bool builtin = false;
  std::optional<std::string> agent_kind;
  std::optional<std::string> family;
  std::optional<std::string> shape;
  std::optional<std::string> permission;
  std::optional<std::string> variant;
  bool manual = false;
  std::optional<bool> shell_integration;
  // Set only when an agent program was found outside PATH: put in front of
  // PATH when the program starts.
  std::optional<std::string> program_dir;

  bool operator==(const Profile&) const = default;
  static const json::Record<Profile>& json_record();
};

// The profiles in catalogue order and every problem met building them,
// joined with "; " (none when there was none).
struct ProfileCatalogue {
  std::vector<Profile> profiles;
  std::optional<std::string> problem;
};

// REZ_TERMINAL_PROFILES when set, else terminal-profiles.json in the
// per-user configuration folder.
std::filesystem::path profiles_file();
// Kept for the callers that name the file where a person adds profiles.
inline std::filesystem::path catalogue_path() { return profiles_file(); }

// A built-in profile with these four fields, nothing else set.
Profile new_profile(std::string id, std::string label, std::optional<std::string> command, std::string summary);

// What the catalogue is built from besides the agent table: the tools folder
// (the Interactive pane's mod folder lies under it), the agent daemon's unit
// name without ".service", the per-agent extra arguments with their
// warnings, and the person's profiles file (its path, its text when it
// exists, or why it could not be read).
struct CatalogueInputs {
  std::optional<std::filesystem::path> tools;
  std::string daemon_unit = "rez-zuzaro";
  std::vector<std::pair<std::string, std::vector<std::string>>> extra_args;
  std::vector<std::string> extra_warnings;
  std::string file_path;
  std::optional<std::string> file_text;
  std::optional<std::string> file_error;
};
ProfileCatalogue build_catalogue(const CatalogueInputs& in);

// The person's array of profiles merged after `list`: each accepted entry
// appended, each refused one a problem (joined with "; " into one entry of
// `problems`); an unreadable text adds "<path>: <reader's error>".
void merge_person_profiles(std::vector<Profile>& list, std::string_view text, const std::string& path,
                           std::vector<std::string>& problems);

// The catalogue of this machine now: never fails.
ProfileCatalogue profile_catalogue();
// Its ids, in catalogue order.
std::vector<std::string> profile_ids();
// Kept for the callers that list the profile names.
inline std::vector<std::string> load_catalogue() { return profile_ids(); }
// A copy of the catalogue profile with exactly this id.
std::optional<Profile> find_profile(std::string_view id);
// The ids of the catalogue profiles that have an agentKind.
std::vector<std::string> agent_profile_ids();

// The agent daemon's unit name (without ".service") the catalogue's daemon
// profiles use: the service start fills it; "rez-zuzaro" until then.
using DaemonUnitSource = std::string (*)();
void set_daemon_unit_source(DaemonUnitSource source);

// The old one-command terminal setting as a profile id.
std::string profile_for_legacy_command(std::string_view command);

// What a profile starts as a coding agent: the agent kind, the program and
// the arguments of its permission level.
struct AgentProgram {
  std::string kind;
  std::string program;
  std::vector<std::string> args;
};
// The agent program of a profile, or the sentence why it cannot start one.
Result<AgentProgram, std::string> resolve_program(std::string_view profile);

}  // namespace rez::terminal_profiles
