#pragma once
// The phone's live H.264 screen for the remote socket: the device server's
// files and arguments, the reader of the stream it sends through its
// tunnel, the binary frame a video packet travels in, and the sessions that
// share one stream per device. The socket side (reading the "scrcpy-start"
// and "scrcpy-stop" messages, the per-connection queue) belongs to the
// remote socket, which hands each watcher's sink to the manager.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result/result.hpp"
#include "local/emulator/emulator.hpp"

namespace rez::emulator::screen_stream {

inline constexpr std::string_view kDeviceJar = "/data/local/tmp/scrcpy-server.jar";
inline constexpr std::string_view kNotInstalled = "the scrcpy server is not installed — the 4 fps screen stream still works";

struct StreamParams {
  std::uint32_t max_size = 1080;
  std::uint32_t bit_rate = 8000000;
  std::uint32_t max_fps = 60;
};
// 0 takes the top (maxSize) or the bottom (bitRate, maxFps); then each is
// held to its bounds.
StreamParams clamped(StreamParams p);

// A fresh session id: 8 lowercase hex digits.
std::string new_scid();
// adb's arguments to copy the server onto the device.
std::vector<std::string> push_args(const std::optional<std::string>& serial, const fs::path& local_jar);
// adb's arguments (after -s serial) that start the device server.
std::vector<std::string> server_start_args(std::string_view scid, const StreamParams& p);

// The server file of the managed folder, used only when it is a regular file
// of this user that neither the group nor others may write; it is never
// downloaded.
Result<fs::path> server_jar(const HostEnv& env, uid_t uid);

struct Meta {
  std::string codec;  // 4 bytes as sent
  std::uint32_t width = 0, height = 0;
};
struct Packet {
  std::string payload;
  std::uint64_t pts = 0;
  std::uint8_t kind = 2;  // 0 configuration, 1 key frame, 2 other
};
using Event = std::variant<Meta, Packet>;

// Reads the device stream as its bytes come: the dummy byte, the codec
// meta, then packets. A broken stream is a failure; the reader keeps it.
class StreamReader {
 public:
  Result<std::vector<Event>> feed(std::string_view bytes);

 private:
  std::string buf_;
  bool dummy_ = false;
  bool meta_ = false;
  std::optional<std::string> failed_;
};

// The remote socket's binary frame of one packet: 0x02, the name's length
// (at most 255) and bytes, the kind, the stamp (8 bytes, big-endian), the
// payload.
std::string video_frame(std::string_view device, const Packet& p);

// What a watcher is handed: JSON text frames and binary video frames. It is
// called with the session's lock held, so it must only queue the frame (the
// remote socket's forwarder drops ordinary frames for a slow connection);
// false says its connection has ended, and the watcher then leaves.
using Sink = std::function<bool(std::string frame, bool binary)>;
using PortPicker = std::function<Result<std::uint16_t>()>;
// A local TCP port nothing listens on now.
Result<std::uint16_t> free_local_port();

// One stream per device serial, however many watch it: the device server
// pushed and started through adb, its video socket reached through an adb
// forward on a local port, and every packet handed to each watcher.
class ScreenManager {
 public:
  explicit ScreenManager(std::shared_ptr<EmulatorState> st, PortPicker ports = free_local_port);
  ~ScreenManager();
  ScreenManager(const ScreenManager&) = delete;
  ScreenManager& operator=(const ScreenManager&) = delete;

  // "scrcpy-start": joins the serial's stream, or starts it. The sink gets
  // "scrcpy-started" (and a running stream's configuration packet), or the
  // refusal. The watcher's number, 0 when refused.
  std::uint64_t start(std::string_view serial, StreamParams params, Sink sink);
  // "scrcpy-stop": the watcher leaves (the last one ends the device server
  // and the tunnel); the sink gets "scrcpy-stopped" either way.
  void stop(std::string_view serial, std::uint64_t watcher, const Sink& sink);
  // The serials streaming now, in order.
  std::vector<std::string> serials() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The process's manager, on the process's emulator state.
ScreenManager& screen_manager();

}  // namespace rez::emulator::screen_stream
