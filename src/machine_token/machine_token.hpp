#pragma once
// The machine token: the local credential of the owner's window and tools.
// It comes from the MACHINE_TOKEN environment variable when that is set and
// not blank, else from the machine's secrets file entry configured at
// start-up. It is never logged or shown.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::machine_token {

// The value start-up read from the machine's secrets (or an empty optional
// to forget it). Thread-safe.
void configure(std::optional<std::string> token);

// The machine token as stored (untrimmed), or none when absent or blank.
std::optional<std::string> current();

// True when a machine token is set and candidate has its length and bytes;
// every byte is compared (no early exit).
bool matches(std::string_view candidate);
// The same against a given token (the gate's injected source).
bool equal_constant_time(std::string_view a, std::string_view b);

// Reads the token file, or creates it with a fresh random token: the folder
// 0700, the file 0600, written whole through a temporary file.
Result<std::string> load_or_create(const std::filesystem::path& file);

}  // namespace rez::machine_token
