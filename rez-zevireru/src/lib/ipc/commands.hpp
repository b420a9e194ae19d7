#pragma once
// The window's IPC command table and its dispatcher. The page calls a
// command by name (exact bytes) with one JSON object of arguments; the
// arguments are checked against the table before anything of the command
// runs. Commands whose work is not built yet answer "NAME is not built
// yet" once their arguments pass.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::ipc {

enum class ArgType : std::uint8_t {
  text,          // a JSON string
  opt_text,      // a string, null or absent
  u16,           // an integer from 0 to 65535
  opt_u16,       // the same, null or absent
  u64,           // an integer from 0 to 2^64-1
  opt_flag,      // a boolean, null or absent
  number,        // any JSON number
  text_list,     // a list of strings
  channel,       // a channel of the page: an object with an integer "channel"
  header,        // a request header (raw-body commands), not a JSON key
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  bool built;
};

// The 34 commands, in the table's order.
std::span<const CommandSpec> commands();
const CommandSpec* find(std::string_view name);

// What a call carries besides its JSON arguments: the raw body and the
// headers of a raw-body command.
struct Request {
  json::Value args;  // an object; null counts as no arguments
  bool raw = false;  // the page sent bytes as the whole body, not JSON
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// How the window runs: what the desktop set-up settled, handed to every
// command.
enum class Mode : std::uint8_t { desktop, headless, attached };
struct State {
  std::uint16_t port = 7421;  // the control plane the window talks to
  Mode mode = Mode::desktop;
  bool took_over = false;  // the window took the place of a vanished service
  // The window serves nothing and the port's holder is no Rez control
  // plane: no machine token for the page.
  bool withhold_token = false;
  // The projects root the window's terminals are planned from.
  std::string root;
};
// Whether signing in is optional: not when REZ_REQUIRE_SIGN_IN is exactly
// "1", nor when REZ_AUTH_OPTIONAL is exactly "0". Read at each call.
bool auth_optional();

// The system's build number as the Windows registry writes it: an optional
// "+", then decimal digits only, at most 4294967295.
std::optional<std::uint32_t> parse_build_number(std::string_view text);

// The least set-up: the port from REZ_API_PORT (else 7421), serving itself.
State state_from_environment();

// The call's answer: the JSON result, or the text the page's call is
// rejected with ("unknown command NAME", "NAME: missing argument KEY",
// "NAME: argument KEY must be TYPE", "NAME is not built yet", or the
// command's own failure). Commands may block (child processes, sockets):
// call from a worker thread.
std::expected<json::Value, std::string> dispatch(std::string_view name, const Request& request, const State& state);
// With state_from_environment().
std::expected<json::Value, std::string> dispatch(std::string_view name, const Request& request);

}  // namespace rez::ipc
