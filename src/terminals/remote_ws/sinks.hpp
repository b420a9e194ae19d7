#pragma once
// Where an attached terminal's output and exit go on a remote connection.
// Two forms of each sink: the local form writes them into the attachment's
// output stream (pty_stream: hides known vault values and, with "flow" on
// attach, paces the frames by the client's "ack" frames); the remote form
// frames every chunk (and the exit) straight onto the connection's
// outgoing queue.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "terminals/pty_stream/pty_stream.hpp"

namespace rez::remote_ws {

// The connection's outgoing queue as a sink sees it: a frame (binary or
// text) in, false once the queue is closed (the frame is then dropped).
using FrameQueue = std::function<bool(std::string frame, bool binary)>;

using OutputSink = std::function<void(std::string_view chunk)>;
using ExitSink = std::function<void(std::int32_t code)>;

// The local forms: into the attachment's output stream.
OutputSink terminal_output_sink(pty_stream::Handle stream);
ExitSink terminal_exit_sink(pty_stream::Handle stream);
// The remote forms: framed onto the queue under the terminal id the client
// gave (output_frame, exit_frame).
OutputSink terminal_output_sink(FrameQueue queue, std::string id);
ExitSink terminal_exit_sink(FrameQueue queue, std::string id);

}  // namespace rez::remote_ws
