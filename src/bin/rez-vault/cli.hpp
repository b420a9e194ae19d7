#pragma once
// rez_vault: the vault of the current user from a terminal, on the same
// files, master key and back end as the service, with no service running.
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.hpp"
#include "secrets/vault/local_file.hpp"

namespace rez::rez_vault {

// The arguments after the command word.
struct CliArgs {
  std::vector<std::string> names;
  std::vector<std::string> tags;
  std::optional<std::string> service, project, keep;
  std::optional<std::vector<std::string>> command;  // everything after a lone "--"
  bool reveal = false;
  bool off = false;
};

// The error is the message without the "rez-vault: " prefix.
Result<CliArgs> parse_flags(const std::vector<std::string>& args);

// An entry by id, else by exact name (and service when given).
Result<vault::VaultEntry> resolve_entry(const std::string& name_or_id, const std::optional<std::string>& service);

// "<id>  <service>/<name>  <scope>[ [tags]]\n"
std::string entry_line(const vault::VaultEntry& e);

// What `set` stores of its standard input: one trailing "\n" and then one
// "\r" taken off; none when nothing is left.
std::optional<std::string> value_from_input(std::string text);

// The exit status of a waited-for child: its own, or 128 + the signal that
// ended it.
int child_exit_code(int wait_status);

// The whole program: the arguments after the program's name; the exit status.
int main(const std::vector<std::string>& args);

}  // namespace rez::rez_vault
