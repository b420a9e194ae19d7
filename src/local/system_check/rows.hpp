#pragma once
// The rows of the machine health report judged from one MachineFacts:
// what this machine is, memory, swap, free space and GNOME's Force Quit
// delay, each with its level, its sentence and, where the person can act,
// its fix. Pure: the same facts always give the same rows.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "local/system_check/probe.hpp"

namespace rez::system_check {

enum class CheckLevel { Ok = 0, Info = 1, Warn = 2, Fail = 3 };
std::string_view level_text(CheckLevel level);

struct CheckFix {
  std::string kind;  // "action" or "command"
  std::string label;
  std::optional<std::string> action;
  std::optional<std::string> command;
  bool needs_admin = false;
  bool needs_reboot = false;
  bool operator==(const CheckFix&) const = default;
  static const json::Record<CheckFix>& json_record();
};
CheckFix action_fix(std::string label, std::string action, bool needs_admin);
CheckFix command_fix(std::string label, std::string command, bool needs_reboot);

struct CheckRow {
  std::string id;
  std::string group;
  std::string title;
  std::string level;
  std::string detail;
  std::optional<CheckFix> fix;
  std::optional<std::string> tag;
  bool operator==(const CheckRow&) const = default;
  static const json::Record<CheckRow>& json_record();
};

// The fix that makes a swap file: the command for a terminal on another
// system, the "swap-file" action on the REZ OS image (none when it chose to
// have none), none on Windows.
std::optional<CheckFix> swap_file_fix(const MachineFacts& facts);

std::vector<CheckRow> rows(const MachineFacts& facts);

// The graphics rows (group "gpu"): Windows judges Vulkan's device list,
// Linux each display device against its kernel driver and that list.
std::vector<CheckRow> gpu_rows(const MachineFacts& facts);
std::vector<CheckRow> gpu_rows_windows(const MachineFacts& facts);
// A device Vulkan runs on the CPU (llvmpipe, lavapipe, type "CPU").
bool is_software_device(const VulkanDevice& device);
// The number after `prefix` ("RTX", "GTX") in a card's name, any case,
// blanks between allowed.
std::optional<std::uint32_t> card_number(std::string_view name, std::string_view prefix);
bool debian_family(const OsRelease& os);
bool ubuntu_family(const OsRelease& os);

// The level of a row's text (an unknown text counts as ok).
CheckLevel level_of(std::string_view text);

}  // namespace rez::system_check
