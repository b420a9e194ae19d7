#pragma once
// The agent daemon's one call, and where the daemon is found. The daemon
// (rez-zuzaro) is the maker's separate program beside the service: an
// operation name and its JSON arguments are posted to its /rpc on this
// machine with its bearer token, and its result or a failure comes back.
// Its folder is REZ_AGENTS_ROOT/.zuzaro (else ~/Agents/.zuzaro), holding
// daemon.json (host, port) and token; both are read again when they changed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::zuzaro {

inline constexpr std::chrono::milliseconds kConnectLimit{2000};
inline constexpr std::chrono::milliseconds kRequestLimit{20000};

// Why a call gave no result: the daemon could not be asked (no daemon.json,
// an address or token it cannot use, no answer), or it answered without
// success (its HTTP status and sentence).
struct CallError {
  enum class Kind : std::uint8_t { Unreachable, Refused };
  Kind kind = Kind::Unreachable;
  std::uint16_t status = 0;  // Refused only
  std::string message;
  bool timed_out = false;  // Unreachable: no answer within the call's limit
  bool unreachable() const { return kind == Kind::Unreachable; }
};

// REZ_AGENTS_ROOT when set and not blank (used untrimmed), else Agents in
// the home folder.
std::filesystem::path agents_root();
std::filesystem::path daemon_folder();

// One blocking call: 2 s to connect and at most `within` (never more than
// 20 s) for the whole exchange, no proxy, no redirect. The host must be
// 127.0.0.1, localhost or ::1, checked before the token is read, so the
// token never leaves this machine. An answer {"ok": true} is a result (its
// `result`, null when absent) whatever its status.
Result<json::Value, CallError> orch_call(std::string_view op, const json::Value& args,
                                         std::chrono::milliseconds within = kRequestLimit);

// The same call with no thread waiting on the daemon: the exchange runs on
// the runtime's I/O threads and `done` is called once there with the
// outcome (the same limits and the same rule of results and refusals).
// The daemon's two files are looked at on the blocking pool, not on an I/O
// thread: the address and token found are used for half a second before
// they are looked at again, and at once when the daemon refuses the
// connection or answers 401 (a daemon that restarted), the call then made
// once more when they changed.
using CallDone = std::function<void(Result<json::Value, CallError>)>;
void orch_call_async(std::string_view op, const json::Value& args, std::chrono::milliseconds within, CallDone done);

// The automations' call: the same daemon, 3 s to connect and 30 s for the
// whole exchange, the body {op, args, key?}. A failure says whether the
// daemon turned the request down for good (an answer under 500 whose
// /error/code is none of conflict, unavailable and not_found) or whether
// asking again later may work (no daemon, no answer, a 5xx, those codes).
inline constexpr std::chrono::milliseconds kRpcConnectLimit{3000};
inline constexpr std::chrono::milliseconds kRpcLimit{30000};
struct RpcFailure {
  bool refused = false;
  bool answered = false;  // the daemon answered (message: its /error/message, else "it refused")
  std::string where;      // host:port, when the daemon was found
  std::string message;    // discovery's or the transport's sentence, or the daemon's
};
Result<json::Value, RpcFailure> rpc(std::string_view op, const json::Value& args, const std::optional<std::string>& key);

// Where the daemon's service lives on this machine.
struct Settings {
  std::filesystem::path home;         // the user's home folder
  std::filesystem::path agents_root;  // as agents_root()
  std::string unit;                   // REZ_ZUZARO_UNIT (".service" added), else rez-zuzaro.service
  std::optional<std::uint16_t> port;  // REZ_ZUZARO_PORT when it is a port
  static Settings from_env();
};

// <home>/.config/systemd/user/<unit>: the systemd user manager reads its
// own environment, not this service's, so XDG_CONFIG_HOME plays no part.
std::filesystem::path unit_file_path(const Settings& s);
// The daemon's loopback port: the port setting, else daemon.json's `port`
// when it is 1 to 65535, else 7480.
std::uint16_t port(const Settings& s);

}  // namespace rez::zuzaro
