#pragma once
// The ssh settings of a git target, the "ssh" value of its stored
// configuration: key file, port, known_hosts file, host-key policy.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::sync::gitremote {

enum class HostKeys : std::uint8_t { AcceptNew, Strict };
const json::Words<HostKeys>& json_words(HostKeys);

struct SshOptions {
  std::optional<std::string> identityFile;
  std::optional<std::uint16_t> port;
  std::optional<std::string> knownHostsFile;
  HostKeys hostKeys = HostKeys::AcceptNew;
  bool operator==(const SshOptions&) const = default;
  static const json::Record<SshOptions>& json_record();
};

}  // namespace rez::sync::gitremote
