#pragma once
// What kind of machine a signed-in host is: one fixed shell line prints
// marked sections ("@@name"), which the reader turns into a Probe. Every
// field is absent when the host did not say.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"

namespace rez::ssh {

struct Probe {
  std::optional<std::string> kernel;
  std::optional<std::string> arch;
  std::optional<std::string> os;
  std::optional<std::uint64_t> disk_total_kib;
  std::optional<std::uint64_t> disk_free_kib;
  std::optional<std::uint64_t> mem_total_kib;
  std::optional<std::uint64_t> mem_available_kib;
  std::optional<bool> systemd;
  std::optional<std::uint32_t> cpus;
  std::optional<std::string> user;
  bool operator==(const Probe&) const = default;
  static const json::Record<Probe>& json_record();
};

namespace probe {

// The one line sent to the host's login shell.
const std::string& script();

// Never fails: what it cannot read stays absent.
Probe parse(std::string_view output);

}  // namespace probe
}  // namespace rez::ssh
