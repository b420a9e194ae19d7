#pragma once
// What every SSH route does first: who the caller is (the owner, or an agent
// seeing only what the owner opened to agents), the body as a JSON object,
// and every failure as {"error","code",...}.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "net/http/http.hpp"
#include "ssh/manager/manager.hpp"
#include "ssh/store/store.hpp"

namespace rez::router {
struct Call;
}

namespace rez::ssh_routes {

struct ApiError {
  std::uint16_t status = 500;
  std::string code = "internal";
  std::string message;
  json::Object details;
};

ApiError from_manager(const ssh_manager::ManagerError& e);

// The caller as the gate recorded it.
struct Caller {
  bool other = false;     // a remote seat or another account
  bool terminal = false;  // the terminal credential: an agent without a name
  std::optional<std::string> agent;  // an agent grant's name
};
Caller caller_of(const router::Call& call);

// Who acts: none for the owner, else the agent (an empty name for the
// terminal credential).
struct Acting {
  std::optional<std::string> agent;
  bool is_agent() const { return agent.has_value(); }
};
Result<Acting, ApiError> caller_agent(const Caller& caller, std::optional<std::string_view> agent_header);
Result<void, ApiError> require_owner(const Caller& caller, std::optional<std::string_view> agent_header);

http::Response error_body(const ApiError& e);
Result<json::Object, ApiError> json_body(std::string_view body);
bool flag(const json::Value* v);
Result<ssh_store::SecretKind, ApiError> secret_kind(std::string_view kind);
Result<std::shared_ptr<ssh_manager::Manager>, ApiError> connections_store();

// Text written as a JSON string: double quotes, backslash escapes.
std::string in_quotes(std::string_view s);

}  // namespace rez::ssh_routes
