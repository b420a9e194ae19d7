#include "terminals/remote_ws/sinks.hpp"

#include <algorithm>

#include "base/json/write.hpp"
#include "terminals/remote_ws/socket.hpp"

namespace rez::remote_ws {

OutputStream::OutputStream(std::string id, FrameQueue queue) : id_(std::move(id)), queue_(std::move(queue)) {}

void OutputStream::push_output(std::string_view bytes) {
  if (bytes.empty()) return;
  std::lock_guard lk(mu_);
  if (stopped_ || exit_) return;
  held_.emplace_back(bytes);
  held_bytes_ += bytes.size();
  while (held_bytes_ > kHeldLimit && held_.size() > 1) {
    held_bytes_ -= held_.front().size();
    dropped_ += held_.front().size();
    held_.pop_front();
  }
  pump();
}

void OutputStream::set_exit(std::int32_t code) {
  std::lock_guard lk(mu_);
  if (stopped_ || exit_) return;
  exit_ = code;
  pump();
}

void OutputStream::ack(std::uint64_t bytes, bool visible) {
  std::lock_guard lk(mu_);
  visible_ = visible;
  in_flight_ -= static_cast<std::size_t>(std::min<std::uint64_t>(bytes, in_flight_));
  pump();
}

void OutputStream::stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  held_.clear();
  held_bytes_ = 0;
}

std::size_t OutputStream::in_flight() const {
  std::lock_guard lk(mu_);
  return in_flight_;
}
std::size_t OutputStream::held() const {
  std::lock_guard lk(mu_);
  return held_bytes_;
}
std::uint64_t OutputStream::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

void OutputStream::pump() {
  if (stopped_) return;
  const std::size_t window = visible_ ? kWindow : kHiddenWindow;
  while (!held_.empty() && in_flight_ < window) {
    std::string& front = held_.front();
    // A chunk larger than what the window has left goes in part.
    const std::size_t n = std::min(front.size(), window - in_flight_);
    const std::string_view part(front.data(), n);
    if (!queue_(output_frame(id_, part), true)) {
      stopped_ = true;
      return;
    }
    in_flight_ += n;
    held_bytes_ -= n;
    if (n == front.size())
      held_.pop_front();
    else
      front.erase(0, n);
  }
  if (exit_ && !exit_sent_ && held_.empty()) {
    exit_sent_ = true;
    queue_(json::write(exit_frame(id_, *exit_)), false);
  }
}

OutputSink terminal_output_sink(std::shared_ptr<OutputStream> stream) {
  return [stream = std::move(stream)](std::string_view chunk) { stream->push_output(chunk); };
}
ExitSink terminal_exit_sink(std::shared_ptr<OutputStream> stream) {
  return [stream = std::move(stream)](std::int32_t code) { stream->set_exit(code); };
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
