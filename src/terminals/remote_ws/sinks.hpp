#pragma once
// Where an attached terminal's output and exit go on a remote connection.
// Two forms of each sink: the remote form frames every chunk (and the exit)
// straight onto the connection's outgoing queue; the local form writes them
// into an output stream of the attachment that paces the frames by what the
// client acknowledges ("flow": true on attach, then "ack" frames).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace rez::remote_ws {

// The connection's outgoing queue as a sink sees it: a frame (binary or
// text) in, false once the queue is closed (the frame is then dropped).
using FrameQueue = std::function<bool(std::string frame, bool binary)>;

// One flow-controlled attachment's output: chunks are framed and sent while
// the bytes sent and not yet acknowledged stay within the window (256 KiB,
// 64 KiB while the client says it does not show the terminal); the rest
// waits here, at most 8 MiB of it (beyond that the oldest waiting output is
// dropped: the terminal's own replay keeps it). The exit is sent once the
// waiting output is out. Safe from any thread; frames go out in order.
class OutputStream {
 public:
  static constexpr std::size_t kWindow = 256 * 1024;
  static constexpr std::size_t kHiddenWindow = 64 * 1024;
  static constexpr std::size_t kHeldLimit = 8 * 1024 * 1024;

  OutputStream(std::string id, FrameQueue queue);
  void push_output(std::string_view bytes);
  void set_exit(std::int32_t code);
  // The client took `bytes` more of the output; `visible` whether it shows
  // the terminal.
  void ack(std::uint64_t bytes, bool visible = true);
  // Nothing more is sent (a detach, the connection's end).
  void stop();

  // For tests and the log: what is sent and not yet acknowledged, what
  // waits, and what was dropped.
  std::size_t in_flight() const;
  std::size_t held() const;
  std::uint64_t dropped() const;

 private:
  // Sends what the window allows, under mu_.
  void pump();

  const std::string id_;
  const FrameQueue queue_;
  mutable std::mutex mu_;
  std::deque<std::string> held_;
  std::size_t held_bytes_ = 0;
  std::size_t in_flight_ = 0;
  std::uint64_t dropped_ = 0;
  bool visible_ = true;
  bool stopped_ = false;
  std::optional<std::int32_t> exit_;
  bool exit_sent_ = false;
};

using OutputSink = std::function<void(std::string_view chunk)>;
using ExitSink = std::function<void(std::int32_t code)>;

// The local forms: into the attachment's output stream.
OutputSink terminal_output_sink(std::shared_ptr<OutputStream> stream);
ExitSink terminal_exit_sink(std::shared_ptr<OutputStream> stream);
// The remote forms: framed onto the queue under the terminal id the client
// gave (output_frame, exit_frame).
OutputSink terminal_output_sink(FrameQueue queue, std::string id);
ExitSink terminal_exit_sink(FrameQueue queue, std::string id);

}  // namespace rez::remote_ws
