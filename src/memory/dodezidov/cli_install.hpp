#pragma once
// The memory engine's command-line program installed for the person: the
// installer at REZ_DODEZIDOV_CLI_URL runs only when its SHA-256 equals the
// pinned REZ_DODEZIDOV_CLI_SHA256, as the person (never through sudo), into
// ~/.local/bin, from a private copy, stdin from /dev/null, in its own
// process group with a time limit and without the service's credentials.
// Every call also writes the program's profile for this workbench: a JSON
// file {name, apiUrl, apiKey} naming this machine's engine and its tenant
// key (0600 in a 0700 folder), once the engine has a key in the vault.
#include <filesystem>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::dodezidov {

inline constexpr const char* kProfileName = "rez-zevireru";

// $XDG_CONFIG_HOME/dodezidov/profiles/rez-zevireru.json
std::filesystem::path profile_path();

// {path, installed, ran, profile}: ran false when the program was there
// already; profile the profile's path, null while the engine has no key.
Result<json::Value> install_cli();

}  // namespace rez::dodezidov
