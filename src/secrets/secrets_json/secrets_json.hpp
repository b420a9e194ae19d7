#pragma once
// The machine secrets file: secrets.json in the per-user configuration
// folder, one JSON object of credential names and their texts, for what the
// service needs outside the vault (the database URLs, the machine token, the
// object-store keys, ...). A credential's environment variable of the same
// name, when set and not blank, wins over the file.
//
// The file is read by the rule for secrets files (paths::read_private_file):
// never through a symbolic link, never another user's, tightened to 0600 when
// loose. Reads are cached by the file's identity, size and times, so a
// change by another process or by hand is seen on the next read. A file that
// cannot be used (not JSON, not an object, a link) is never overwritten.
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::secrets_json {

struct Credential {
  std::string_view name;
  std::string_view help;
};
// The credentials set() accepts, in their fixed order, with their help texts.
std::span<const Credential> catalogue();

// rez-zevireru/secrets.json in the configuration folder.
std::filesystem::path path();

// The file's string members (other members are not credentials).
struct Contents {
  std::map<std::string, std::string> values;
  bool tightened = false;  // this process found it readable by others; it is 0600 now
};
// A missing or empty file has no members; a file that cannot be used fails
// with a sentence naming it and what to do.
Result<Contents> read(const std::filesystem::path& file);
// read() of the machine's file; empty when it cannot be used.
std::map<std::string, std::string> read_cached();

// The environment variable `name` when set and not blank (as it is).
std::optional<std::string> env_value(std::string_view name);
// The environment variable, else the file's entry when not blank (as stored).
std::optional<std::string> lookup(std::string_view name);
std::optional<std::string> lookup(std::string_view name, const std::filesystem::path& file);
bool is_set(std::string_view name);
// The file's entry alone, the environment not consulted.
std::optional<std::string> stored_value(std::string_view name);

// Where a credential comes from and whether it changed, never the value:
// 8 hex digits, the upper half of the value's FNV-1a 64 hash.
std::string fingerprint_of(std::string_view bytes);
// The fingerprint of lookup(name); none when the credential is not set.
std::optional<std::string> fingerprint(std::string_view name);
// The environment variable is present, valid text and not blank.
bool env_is_set(std::string_view name);
// The file's entry (through the cache) when not blank; the environment is
// not consulted.
std::optional<std::string> file_value(std::string_view name);

// Stores `value` trimmed under a catalogue name ("unknown secret '<name>'"
// otherwise); a blank value removes the entry. The whole file is written
// again (members sorted, two-space indentation, 0600 in a 0700 folder);
// every other member stays. Calls of one process are serialised.
Status set(std::string_view name, std::string_view value);
Status set(std::string_view name, std::string_view value, const std::filesystem::path& file);

}  // namespace rez::secrets_json
