#include "terminals/remote_ws/sinks.hpp"

#include "base/json/write.hpp"
#include "terminals/remote_ws/socket.hpp"

namespace rez::remote_ws {

OutputSink terminal_output_sink(pty_stream::Handle stream) {
  return [stream = std::move(stream)](std::string_view chunk) { stream->push(chunk); };
}
ExitSink terminal_exit_sink(pty_stream::Handle stream) {
  return [stream = std::move(stream)](std::int32_t code) { stream->finish(code); };
}
OutputSink terminal_output_sink(FrameQueue queue, std::string id) {
  return [queue = std::move(queue), id = std::move(id)](std::string_view chunk) { queue(output_frame(id, chunk), true); };
}
ExitSink terminal_exit_sink(FrameQueue queue, std::string id) {
  return [queue = std::move(queue), id = std::move(id)](std::int32_t code) {
    queue(json::write(exit_frame(id, code)), false);
  };
}

}  // namespace rez::remote_ws
