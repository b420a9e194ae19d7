#pragma once
// The OpenBao server the vault may live on: its contract file (where the
// server is and how the service logs in), and the client that talks to it
// over OpenBao's HTTP API: health, the AppRole login and its renewal, and
// the agent token calls. Every call blocks; run it on the blocking pool.
// Every failure is a sentence that begins "vault backend unavailable" (the
// server cannot be used now) or "vault backend error" (it refused or failed
// the request).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::daemon {
class HttpClient;
}

namespace rez::openbao {

inline constexpr std::string_view kUnavailable = "vault backend unavailable";
inline constexpr std::string_view kBackendError = "vault backend error";
// The AppRole the service logs in as.
inline constexpr std::string_view kAppRole = "rez-platform";

struct AppRole {
  std::string role_id;
  std::string secret_id_file;
};

struct Contract {
  std::string mode;
  std::string addr;
  std::optional<std::string> ca_file;
  std::string mount = "rez";
  std::map<std::string, AppRole> approles;
};

// The contract file: the configuration folder of the host system beside
// the program's own ($XDG_CONFIG_HOME, else ~/.config, then
// tarnwell/openbao.json).
std::filesystem::path contract_path();

// None when there is no contract file; the refusal of a contract that
// cannot be used.
Result<std::optional<Contract>> read_contract();
// The checks of a contract's text (path names the file in the sentences).
Result<Contract> parse_contract(std::string_view text, const std::filesystem::path& path);

// An answer: its status and its body as JSON (null when empty or not JSON).
struct Answer {
  long status = 0;
  json::Value body;
};

// One client per opened contract, shared by every caller; its service token
// is kept in memory only.
class Client {
 public:
  // Builds the client, checks the server's health and logs in once.
  static Result<std::shared_ptr<Client>> connect(Contract contract);

  const Contract& contract() const { return contract_; }
  // The contract's address without trailing '/'.
  std::string addr() const;
  // The contract's caFile when set and not blank.
  std::optional<std::string> ca_file() const;

  // GET v1/sys/health (no token): the body of a 200 or 429 answer.
  Result<json::Value> health() const;
  // One request with the service token to the segments below the address;
  // a 403 whose token turns out bad is tried once more after a fresh login.
  Result<Answer> send_authed(std::string_view method, const std::vector<std::string>& segments,
                             const std::optional<json::Value>& body) const;
  // The body of a 2xx answer, else the sentence naming `what`.
  Result<json::Value> check_status(std::string_view what, const Answer& a) const;

  ~Client();

 private:
  struct ServiceToken {
    std::string token;
    std::chrono::steady_clock::time_point refresh, expiry;
    bool renewable = false;
  };
  explicit Client(Contract c);
  Result<std::string> token() const;
  Result<Answer> send(std::string_view method, const std::vector<std::string>& segments,
                      const std::optional<std::string>& token, const std::optional<json::Value>& body,
                      std::string_view query = {}) const;
  std::string sealed() const;

  Contract contract_;
  AppRole role_;
  std::unique_ptr<daemon::HttpClient> http_;
  mutable std::mutex token_mu_;
  mutable std::optional<ServiceToken> token_;
};

// The URL of the segments below addr (each percent-encoded as one path
// segment), or the sentence why addr cannot carry them.
Result<std::string> build_url(std::string_view addr, const std::vector<std::string>& segments);

// The policy of a project's agents: "agent-project-" + the id, for ids of
// 1 to 64 bytes of a-z, 0-9, '-', '_' and '.', not beginning with '.'.
Result<std::string> policy_name(std::string_view project);

struct AgentToken {
  std::string client_token;
  std::string accessor;
  std::uint64_t lease_duration = 0;
};
// A token of the role "agent": the base agent policy and, with a project,
// the project's policy (written first when the server lacks it).
Result<AgentToken> create_agent_token(const Client& c, std::string_view agent, const std::optional<std::string>& project);
// Revokes a token by its accessor; one the server does not know counts as done.
Status revoke_agent_token(const Client& c, std::string_view accessor);

}  // namespace rez::openbao
