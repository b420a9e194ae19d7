#pragma once
// The self-hosted Convex deployment: its backend and dashboard as a compose
// project run from a service folder (REZ_CONVEX_HOME, else
// ~/.local/share/rez-services/convex) holding docker-compose.yaml, .env and
// state.json (0600 in a 0700 folder). The .env is what the stack booted
// with: once installed, its ports, project and instance name decide, not
// this process's environment. Every operation blocks.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "local/services/lifecycle.hpp"

namespace rez::convex {

// The installed backend, kept as state.json (indented): every key optional,
// all written (absent ones as null).
struct ConvexInstance {
  std::optional<std::string> instance_name;
  std::optional<std::string> project;
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> site_port;
  std::optional<std::uint16_t> dashboard_port;
  std::optional<std::string> storage;
  std::optional<std::string> installed_at;
  std::optional<std::string> admin_key_at;
  static const json::Record<ConvexInstance>& json_record();
};

// What the stack booted with.
struct Runtime {
  std::string project;
  std::string instance_name;
  std::optional<std::string> postgres_url;
  std::string storage;  // "postgres" or "sqlite"
  std::uint16_t port = 3210;
  std::uint16_t site_port = 3211;
  std::uint16_t dashboard_port = 6791;
};

std::filesystem::path home();
std::filesystem::path env_path();
std::filesystem::path compose_path();
std::filesystem::path state_path();

// A missing or refused file reads as every key none.
ConvexInstance read_state();
Status write_state(const ConvexInstance& s);
bool installed();

// 1 to 40 bytes: a lowercase letter or digit first, then those, '_' or '-'.
bool is_project_name(std::string_view name);
// REZ_CONVEX_BIND: none, "127.0.0.1:" for 127.0.0.1, else a refusal.
Result<std::optional<std::string>> bind_prefix();
// REZ_CONVEX_MEMORY: none, the lower-cased size (2g, 512m, 1024), else a refusal.
Result<std::optional<std::string>> memory_limit();
// A port variable, when set, is a number from 1024 to 65535.
Status check_port_var(const char* variable);
// The port the stack booted with: the .env's key, else the state's port,
// else (with a .env) the default, else the variable; 0 before any install
// when the variable is set but refused.
std::uint16_t booted_port(std::string_view env_text, std::string_view key, const char* variable,
                          std::optional<std::uint16_t> recorded, std::uint16_t fallback);
Runtime runtime_config();
std::optional<std::string> installed_project();
Result<std::string> choose_project(const std::optional<std::string>& requested,
                                   const std::optional<std::string>& installed);
Result<std::string> resolve_project();

// The backend and dashboard images: REZ_CONVEX_BACKEND_IMAGE and
// REZ_CONVEX_DASHBOARD_IMAGE, else the pinned tags built in.
std::string backend_image();
std::string dashboard_image();

// One plain GET's answer.
struct ProbeResponse {
  std::uint16_t status = 0;
  std::string content_type;  // trimmed, lower case; empty without one
  std::string body;
};
// A GET of <base><path> on a socket of its own (no proxy, no redirect),
// the headers as given, connect and each read within `seconds`, at most
// 64 KiB read; only a base beginning "http://" is probed.
Result<ProbeResponse> http_get(const std::string& base, const std::string& path,
                               const std::vector<std::pair<std::string, std::string>>& headers, int seconds);

// What answers at the local API port.
struct Probe {
  enum class Kind { Nothing, This, Other } kind = Kind::Nothing;
  std::string name;
};
// The instance name a Convex backend answers at <base>/instance_name within
// a second; none for anything else.
std::optional<std::string> probe_instance_name(const std::string& base);
Probe probe_local(const Runtime& rt);
// The admin key generate_admin_key.sh prints inside the backend container.
Result<std::string> mint_admin_key(const std::string& project);
// A trimmed line of name, '|', lowercase hex.
bool is_admin_key(std::string_view line);

// Whether the backend at `base` takes the admin key (3 s): a failure is
// its sentence, an answer other than 200, 401 and 403 named with its body.
enum class KeyCheck { Accepted, Refused };
Result<KeyCheck> check_admin_key(const std::string& base, const std::string& key);

// The running local deployment's addresses, storage, admin key with its
// validity, instance secret and Postgres URL; none while it is stopped, not
// installed, or the port answers as another deployment. The key is minted
// when none is known, and minted again once when the deployment refuses
// it; an accepted key is trusted 30 s without asking again.
std::optional<json::Value> details();
// The details put in the vault (service "convex": the admin key only while
// it is not known to be refused, and the instance secret) and redacted: the
// two as "[redacted]", the Postgres URL without its password. A vault write
// that fails is the result.
Result<std::optional<json::Value>> file_and_redact(std::optional<json::Value> details);
// For tests: the process's kept admin key forgotten.
void forget_admin_key();

Result<services::ServiceStatus> install();
Result<services::ServiceStatus> start();
Result<services::ServiceStatus> stop();
Result<std::string> logs(std::size_t lines);
services::ServiceStatus service_status();

// The arm as the services lifecycle takes it.
services::Arm arm();
// The probe of /api/services/convex/probe: the instance name at an address,
// and whether the deployment there takes a pasted admin key — sent only to
// an address of this machine (any other gets the name probe alone).
services::InstanceProbe instance_probe();

}  // namespace rez::convex
