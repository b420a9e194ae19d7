#pragma once
// The one Storybook the service runs for the component library: start
// (configuration folder, install when missing, a port, readiness, its MCP
// address registered as "storybook"), status, stop by request or after
// thirty idle minutes. At most one runs in the process.
#include <chrono>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::storybook_service {

inline constexpr const char* kMcpName = "storybook";
inline constexpr std::chrono::seconds kIdleLimit{1800};

// The MCP catalogue's data plane under the projects root; the composition
// fills it (the catalogue sits above this floor).
struct McpCatalogue {
  std::function<Status(const std::filesystem::path& root, std::string_view id, std::string_view url)> add;
  std::function<Status(const std::filesystem::path& root, std::string_view id)> remove;
  // Whether the data plane lists the id.
  std::function<bool(const std::filesystem::path& root, std::string_view id)> has;
};
void set_mcp_catalogue(McpCatalogue catalogue);

// The command lines of Storybook's own program (replaceable).
struct StorybookRunner {
  std::function<std::vector<std::string>(const std::filesystem::path& lib, const std::filesystem::path& config,
                                         std::uint16_t port)>
      dev;
  std::function<std::vector<std::string>(const std::filesystem::path& lib, const std::filesystem::path& config,
                                         const std::filesystem::path& out)>
      build;
  std::function<Status(const std::filesystem::path& lib, const std::function<void(std::string_view)>& sink)> install;
};
StorybookRunner default_runner();
// The process-wide runner, replaceable; a copy is taken per operation.
StorybookRunner runner();
void set_runner(StorybookRunner r);

json::Value status(bool touch);
json::Value not_running();
Result<json::Value> start(std::string_view lib, const std::filesystem::path& library,
                          const std::filesystem::path& projects_root);
json::Value stop();
json::Value stop_guarded();
bool is_running();
void idle_tick(std::chrono::steady_clock::time_point now);
void drop_stale_registration(const std::filesystem::path& projects_root);

struct Published {
  std::filesystem::path path;
  std::string log;
};
Result<Published> publish(const std::filesystem::path& library);

// The port REZ_STORYBOOK_PORT asks for: a 16-bit number, a leading "+"
// allowed; 0 (any) otherwise.
std::uint16_t wanted_port(const std::optional<std::string>& value);

}  // namespace rez::storybook_service
