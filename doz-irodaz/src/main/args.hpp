#pragma once
// doz-irodaz's settings: REZ_PROJECTS_DIR and DOZ_IRODAZ_PORT, then
// --root DIR, --port N, -h/--help.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "server/service_files.hpp"

namespace rez::zavava_main {

inline constexpr std::string_view kUsage =
    "usage: doz-irodaz --root DIR [--port N]\n"
    "  --root DIR  the projects root (REZ_PROJECTS_DIR); the daemon keeps its files under DIR/.rez\n"
    "  --port N    loopback port, 0 for any free one (DOZ_IRODAZ_PORT, default 7481)\n";

// An optional "+", then decimal digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// What to print instead of starting: empty when help was asked for.
struct ArgsMessage {
  std::string text;
  bool empty() const { return text.empty(); }
};

using GetEnv = std::function<std::optional<std::string>(const char*)>;
// The settings, or the message to print (empty: help was asked for).
Result<zavava_server::ZavavaArgs, ArgsMessage> parse_args(const std::vector<std::string>& args, const GetEnv& env);

}  // namespace rez::zavava_main
