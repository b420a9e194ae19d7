// The system's own MCP server made known to the Claude Code command line at
// user scope, so a Claude Code session started outside a seat reaches the
// control plane too.
#include <chrono>

#include "seats/materialize/data_plane.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::materialize {

namespace {

constexpr const char* kRegisteredName = "rez-zevireru";

// Backslashes as slashes, lower-cased: how two spellings of one path or URL
// are compared.
std::string comparable_register(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\\') c = '/';
  return text::to_lower(out);
}

}  // namespace

fs::path server_script_path() {
  const auto tools = paths::tools_dir();
  return (tools ? *tools : fs::path("tools")) / "mcp" / "server.mjs";
}

Result<ClaudeRun> run_claude(const std::vector<std::string>& args) {
  launch::Command c("claude", args);
  launch::RunLimits limits;
  limits.timeout = std::chrono::seconds(60);
  auto r = launch::run(std::move(c), limits);
  if (!r) return std::unexpected(to_error("claude could not run: " + r.error()));
  ClaudeRun out;
  out.code = r->status.exited ? r->status.code : 128 + r->status.signal;
  out.output = text::lossy_utf8(r->out) + text::lossy_utf8(r->err);
  return out;
}

std::optional<std::string> register_with_claude_code(const ClaudeRunner& run, std::uint16_t port) {
  const fs::path script = server_script_path();
  std::error_code ec;
  if (!fs::exists(script, ec)) return std::nullopt;
  const std::string api = "http://127.0.0.1:" + std::to_string(port) + "/api";
  auto got = run({"mcp", "get", kRegisteredName});
  if (!got) return std::nullopt;
  if (got->code == 0) {
    // Registered already only when it runs this script and talks to this
    // service's address.
    const std::string said = comparable_register(got->output);
    if (said.find(comparable_register(script.generic_string())) != std::string::npos &&
        said.find(comparable_register(api)) != std::string::npos)
      return std::nullopt;
  }
  (void)run({"mcp", "remove", kRegisteredName, "-s", "user"});
  auto added = run({"mcp", "add", kRegisteredName, "-s", "user", "-e", "REZ_API=" + api, "--", "node",
                    "--max-semi-space-size=1", script.string()});
  if (!added) return added.error().message;
  if (added->code != 0)
    return "claude mcp add " + std::string(kRegisteredName) + " failed (" + std::to_string(added->code) +
           "): " + std::string(text::trim(added->output));
  return "registered the MCP server with Claude Code (user scope): " + script.string();
}

}  // namespace rez::materialize
