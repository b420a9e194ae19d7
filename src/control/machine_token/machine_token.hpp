#pragma once
// The machine token: the local credential of the owner's window and tools.
// It is the MACHINE_TOKEN environment variable when that is set and not
// blank, else the MACHINE_TOKEN entry of the machine secrets file
// (secrets.json in the per-user configuration folder). It is never logged
// or shown.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace rez::machine_token {

// The machine secrets file: rez-zevireru/secrets.json under
// $XDG_CONFIG_HOME, else under ~/.config.
std::filesystem::path secrets_file();

// A value of the machine secrets file, as stored (untrimmed); none when the
// file or the entry is missing, not a text, or blank. The environment
// variable of the same name wins when it is set and not blank.
std::optional<std::string> lookup(std::string_view name, const std::filesystem::path& file);

// The machine token, or none. Never kept in memory: every call reads the
// environment and the secrets file again (the file's read is cached by its
// identity, size and times), so a changed file is seen at once.
std::optional<std::string> current();

// True when a machine token is set and candidate has its length and bytes;
// every byte is compared (no early exit).
bool matches(std::string_view candidate);
bool equal_constant_time(std::string_view a, std::string_view b);

// The machine token, made when there is none: 32 random bytes as 64
// lowercase hex digits, stored in the secrets file (the folder 0700, the
// file 0600, written whole). The file is read by the rule for secrets
// files (paths::read_private_file): a loose file of the user's own is
// tightened to 0600; a symbolic link or another user's file is not used.
// A file that cannot be used or written is never overwritten: the made
// token then matches nothing, and store_error says why (naming the file)
// and what to do. notes are the other things worth a console line.
struct Ensured {
  std::string token;
  std::optional<std::string> store_error;
  std::vector<std::string> notes;
};
Result<Ensured> ensure(const std::filesystem::path& file);

// The one source of unpredictable bytes: n bytes from the operating
// system's cryptographic random source, asked in one request. When the
// source fails, the caller's work stops with the exception
// "random_bytes: the OS random source failed"; nothing half-random is given.
std::string random_bytes(std::size_t n);
// n random bytes as 2n lowercase hexadecimal digits, high half first.
std::string random_hex(std::size_t n);

// The terminal credential: 64 hex digits drawn once per run of the service
// (the first call, made at start-up), held in memory only. Terminal children
// and other programs the service starts get it instead of the machine token;
// an earlier run's credential matches nothing.
const std::string& terminal_credential();

}  // namespace rez::machine_token
