#pragma once
// Who syncs on this machine, as the engine writes it into commits and
// configuration: the device id and the person's name (and, for a turn, the
// project). Every sync commit is made as "<name> (<device>)" with the
// e-mail "<device>@sync.rez.local".
#include <string>
#include <string_view>

namespace rez::sync {

inline constexpr std::string_view kMailDomain = "sync.rez.local";

struct SyncIdentity {
  std::string device;
  std::string person;
  std::string project;
};

// "<name> (<device>)"
std::string author_name(std::string_view name, std::string_view device);
// "<device>@sync.rez.local"
std::string author_email(std::string_view device);
// Exactly 8 lower-case hexadecimal digits.
bool is_device_id(std::string_view device);

}  // namespace rez::sync
