#pragma once
// Marking a project folder trusted in the agent programs' own configuration
// files, so they do not ask for themselves: Claude Code's JSON file (the
// "projects" map and the approved API key tails), Codex's config.toml (one
// [projects."<folder>"] table with trust_level = "trusted") and Antigravity's
// settings.json ("trustedWorkspaces"). The three editors share one way of
// working: one process-wide lock, never over a file that changed under them
// (its length and last-write time are checked before the write), a one-time
// backup "<file>.rez-backup" of the file as it was first read, the file read
// back after the write, at most three attempts.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::agent_trust {

namespace fs = std::filesystem;

// What happened to the folder's trust (and the key's approval).
enum class TrustOutcome : std::uint8_t { Granted = 0, AlreadyTrusted = 1, NoConfigFile = 2, Refused = 3 };
// "granted", "already-trusted", "no-config-file", "refused".
std::string_view outcome_text(TrustOutcome o);

struct AgentTrustPaths {
  fs::path claude;  // ~/.claude.json, or $CLAUDE_CONFIG_DIR/.config.json
  fs::path codex;   // $CODEX_HOME/config.toml, else ~/.codex/config.toml
  fs::path agy;     // ~/.gemini/antigravity-cli/settings.json
};
// From the home folder and the environment of this process.
AgentTrustPaths config_paths();

// The path as text, every '\' turned into '/', a leading "//?/" removed.
std::string path_form(const fs::path& p);
// The folder's text form, then its canonical form's when that differs.
std::vector<std::string> folder_forms(const fs::path& folder);
// The last 20 characters of the trimmed key; none for a shorter key. Only
// this tail is ever written anywhere.
std::optional<std::string> key_tail(std::string_view key);

// The edits in memory: 0 nothing to change, 1 changed, 2 refused (the
// document is not of the shape the program writes).
int claude_config_edit(json::Value& doc, const std::vector<std::string>& forms,
                       const std::optional<std::string>& tail);
int workspaces_edit(json::Value& doc, const std::vector<std::string>& forms);

struct CodexEdit {
  enum class Kind { AlreadyTrusted, Refused, NewText } kind = Kind::Refused;
  std::string text;  // NewText only
};
// The [projects."<key>"] table appended to the TOML text.
CodexEdit codex_add_trust(std::string_view toml_text, std::string_view key);
// The text of projects."<key>".trust_level, each step only through tables;
// none when the text does not parse or holds none.
std::optional<std::string> codex_trust_level(std::string_view toml_text, std::string_view key);
// The key as a TOML basic string: '\' doubled, '"' escaped, in quotes.
std::string toml_basic_string(std::string_view key);

// The file's length and last-write time as it was read.
struct Snapshot {
  std::uintmax_t length = 0;
  std::timespec mtime{};
};
std::optional<Snapshot> snapshot_of(const fs::path& file);
bool unchanged(const Snapshot& s, const fs::path& file);
// "<file>.rez-backup" made once (create-new) from the original bytes; true
// when a backup (a regular file) exists afterwards.
bool backup_once(const fs::path& file, std::string_view original);

TrustOutcome claude_trust(const AgentTrustPaths& paths, const std::optional<fs::path>& folder,
                          const std::optional<std::string>& tail);
TrustOutcome codex_trust(const AgentTrustPaths& paths, const fs::path& folder);
TrustOutcome antigravity_trust(const AgentTrustPaths& paths, const fs::path& folder);

// The editor of the agent kind ("claude", "codex", "agy"); Refused for
// any other kind. The key tail is Claude's only.
TrustOutcome grant(std::string_view kind, const AgentTrustPaths& paths, const fs::path& folder,
                   const std::optional<std::string>& tail);

}  // namespace rez::agent_trust
