#pragma once
// The state report of GET /api/emulator and the JSON forms of the records
// the routes answer with.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "local/emulator/emulator.hpp"

namespace rez::emulator {

// sdk, managedRoot, kvm, install, avds, devices, running, lastExit, space,
// reverses, toolchain, in that order.
json::Value state_report(EmulatorState& st);
json::Value running_json(const RunningEmulator& r);
json::Value install_json(const InstallJob& j);
// The start's answer: serial, avd, pid, state, profile, scope, log.
json::Value start_answer(const RunningEmulator& r);

// The ports of a project's local bindings (url, then siteUrl), as the
// phone reaches them.
std::vector<std::uint16_t> local_binding_ports(const json::Value& meta);

std::string lossy_text(std::string_view bytes);
std::string trimmed_text(std::string_view s);
std::size_t text_chars(std::string_view s);
// Visible ASCII and tabs only.
bool header_text(std::string_view v);

}  // namespace rez::emulator
