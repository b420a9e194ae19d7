#pragma once
// The remote clients' WebSocket (GET /api/remote/ws): admission, the
// first-frame authentication, the ready greeting, the frames a connection
// answers and the closing of a revoked grant's connections.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/value.hpp"
#include "control/gate/gate.hpp"

namespace rez::remote_ws {

// Who a connection authenticated as, and its name in frames.
enum class SeatKind : std::uint8_t { Owner, Grant, Account };
std::string_view seat_name(SeatKind k);

struct RemoteSeat {
  SeatKind kind = SeatKind::Owner;
  std::string grant_id;  // a grant seat's grant
  std::string subject;   // an account seat's subject
};

// The first frame's verdict: the seat, or why it is refused (the word kept
// for the log; the client only gets 4001 "unauthenticated").
struct AuthVerdict {
  std::optional<RemoteSeat> seat;
  std::string failure;
};
// Reads the first frame's text. Through the serve listener neither the
// machine token nor the terminal credential opens a connection: the owner
// uses a grant or the signed-in account there.
AuthVerdict authenticate(std::string_view frame, bool via_remote_listener);

// The sign-in token check the control plane installs; while there is none
// a "jwt" is refused ("no verifier").
void set_identity_verify(gate::IdentityVerify verify);

// The phone's live screen, which the composition fills from the emulator's
// screen sessions; while it is unset "scrcpy-start" is refused. A sink is
// handed text and binary frames with the session's lock held, so it only
// queues; false says its connection has ended.
using ScreenSink = std::function<bool(std::string frame, bool binary)>;
struct ScreenStream {
  // Joins or starts the serial's stream (maxSize, bitRate, maxFps); the
  // watcher's number, 0 when refused (the sink got the refusal).
  std::function<std::uint64_t(const std::string& serial, std::uint32_t max_size, std::uint32_t bit_rate,
                              std::uint32_t max_fps, ScreenSink sink)>
      start;
  // The watcher leaves; the sink gets "scrcpy-stopped" either way.
  std::function<void(const std::string& serial, std::uint64_t watcher, const ScreenSink& sink)> stop;
};
void set_screen_stream(ScreenStream stream);

// The answer frames of one client text frame after authentication (none
// for a frame that is answered with nothing), for the frames this socket
// answers itself.
std::optional<json::Value> answer_frame(std::string_view text);

// {"t":"error","code","message"} plus "id" when given.
json::Value error_frame(std::string_view code, std::string_view message, const std::optional<std::string>& id = {});

// The binary output frame: 0x01, the id's length (at most 255), its first
// bytes, the output.
std::string output_frame(std::string_view id, std::string_view bytes);
// An input frame's terminal id and bytes; none for a frame that is not
// 0x01, length, a UTF-8 id, input.
std::optional<std::pair<std::string, std::string>> parse_input_frame(std::string_view frame);
json::Value exit_frame(std::string_view id, std::int32_t code);

// The topic and "event" frame of an event of the process's channel
// ("tabs", "sessions", "projects", "questions"); none for the others.
std::optional<std::pair<std::string, json::Value>> hub_frame(const std::string& name, const json::Value& payload);
// The "center-tab" topic's frame of a window event.
json::Value center_tab_frame(const std::string& event, const json::Value& payload);
// Follows the event channel and the window events for the connections'
// "sub" topics; once.
void install_hub();

// Queues the close 4003 "revoked" on every live connection of the grant;
// the number of connections told.
std::size_t close_revoked(const std::string& grant_id);

// Open connections now: through the serve listener and the others.
std::size_t open_connections(bool via_remote_listener);

// Takes a socket whose upgrade request is `head` over and runs its
// connection to its end on the runtime.
void handle_socket(int fd, const http::Request& head, bool via_remote_listener, std::filesystem::path root);

}  // namespace rez::remote_ws
