#pragma once
// The gateway route that ACP and side calls named "builtin" take: the local
// AI gateway puts its route here while it listens and takes it away when it
// stops. Process-wide, under a read-write lock.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rez::acp_gateway {

// Where a route sends one provider's calls.
struct RouteEndpoint {
  std::string label;  // for the person: which gateway, on which address
  std::string url;    // the provider's base address on the gateway
  std::string kind;   // the route's kind ("builtin")
  bool operator==(const RouteEndpoint&) const = default;
};

class InstalledRoute {
 public:
  virtual ~InstalledRoute() = default;
  virtual std::string name() const = 0;
  // None for a provider the route does not offer.
  virtual std::optional<RouteEndpoint> endpoint(std::string_view provider) const = 0;
  // One line for the person on how the route stands.
  virtual std::string status() const = 0;
};

// The status of the built-in route when none is installed.
inline constexpr std::string_view kNotListening = "not listening";

// Installs the route, or with null removes it.
void set_builtin_route(std::shared_ptr<const InstalledRoute> route);
// The installed route (a reference of the caller's own), or null.
std::shared_ptr<const InstalledRoute> builtin_route();
// The installed route's status, else kNotListening.
std::string builtin_status();

}  // namespace rez::acp_gateway
