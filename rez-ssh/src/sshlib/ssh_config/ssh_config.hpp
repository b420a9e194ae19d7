#pragma once
// The person's OpenSSH client configuration, read from a text the caller
// gives: its concrete Host entries (to import them) and the settings one
// alias resolves to with OpenSSH's matching (first value wins, wildcards,
// negations). Include is not followed and Match blocks are skipped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::ssh {

struct SshConfigHost {
  std::string alias;
  std::optional<std::string> host_name;
  std::optional<std::string> user;
  std::optional<std::uint16_t> port;
  std::vector<std::string> identity_files;
  std::vector<std::string> proxy_jump;
  std::optional<std::string> proxy_command;  // reported, never run
  bool operator==(const SshConfigHost&) const = default;
  static const json::Record<SshConfigHost>& json_record();
};

struct AliasSettings {
  std::string host_name;
  std::optional<std::string> user;
  std::uint16_t port = 22;
  std::vector<std::string> identity_files;
  std::vector<std::string> jumps;
  bool operator==(const AliasSettings&) const = default;
  static const json::Record<AliasSettings>& json_record();
};

namespace ssh_config {

// Every concrete alias of every Host line, in file order.
std::vector<SshConfigHost> hosts(std::string_view text);

// The alias's settings, or none when no Host line names it exactly.
std::optional<AliasSettings> resolve(std::string_view text, std::string_view alias);

}  // namespace ssh_config
}  // namespace rez::ssh
