#pragma once
// Installing this system on a host reached over a saved connection: the
// plan (one command, runnable only when the person gave the line), the hash
// that names it (the approval a run must carry), and whether the host fits.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "sshlib/probe/probe.hpp"

namespace rez::ssh_bootstrap {

// The plan's one command: the person's trimmed installCommand, runnable;
// without one the installer line, shown and never run.
json::Array install_commands(const std::optional<std::string>& install_command);

// SHA-256, as 64 lowercase hex digits, of the compact JSON {id, host:
// {kernel, arch, os, systemd}, commands}: disk, memory, CPUs and user do not
// change a plan.
std::string plan_hash(const std::string& id, const json::Value& probe, const json::Array& commands);

struct Fit {
  std::vector<std::string> reasons, warnings;
};
// Linux on x86_64 or aarch64 with systemd and 2 GiB free on /; under
// 1.5 GiB of memory is a warning.
Fit judge(const ssh::Probe& p);

// The last `chars` characters of the bytes read as UTF-8 (invalid
// sequences as U+FFFD).
std::string last_chars(std::string_view bytes, std::size_t chars);

}  // namespace rez::ssh_bootstrap
