#include "terminals/pty_stream/pty_stream.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "service/known_values/known_values.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::pty_stream {

using Clock = std::chrono::steady_clock;

struct Stream::State {
  Consumer consumer;
  Options options;

  mutable std::mutex mu;
  std::condition_variable data;   // something to send, an acknowledgement, the end, the close
  std::condition_variable space;  // room in the buffer, an acknowledgement, the close
  std::condition_variable idle;   // a hand-over finished
  std::string buffer;             // bytes from `head` on are still to go
  std::size_t head = 0;
  std::uint64_t unacked = 0;
  std::optional<Clock::time_point> last_send;
  Clock::time_point last_ack = Clock::now();
  bool ended = false;
  std::int32_t code = 0;
  bool flow = false;
  bool closed = false;
  bool handing = false;
  std::thread::id sender;
  known_values::StreamRedactor redactor;
  Clock::time_point release_at;

  std::size_t buffered() const { return buffer.size() - head; }
  void append(std::string_view bytes) {
    if (head > 0 && head >= buffer.size() / 2) {
      buffer.erase(0, head);
      head = 0;
    }
    buffer.append(bytes);
  }
  std::string take(std::size_t n) {
    std::string out = buffer.substr(head, n);
    head += n;
    if (head == buffer.size()) {
      buffer.clear();
      head = 0;
    }
    return out;
  }
  void drop_everything() {
    buffer.clear();
    head = 0;
    (void)redactor.flush();
  }
  // Hands one chunk over with the lock released; false when the consumer
  // wants no more.
  bool hand_over(std::unique_lock<std::mutex>& lk, const Chunk& c) {
    handing = true;
    lk.unlock();
    bool more = false;
    try {
      more = consumer(c);
    } catch (...) {
      more = false;
    }
    lk.lock();
    handing = false;
    idle.notify_all();
    return more;
  }
  void close_locked() {
    closed = true;
    drop_everything();
    data.notify_all();
    space.notify_all();
  }

  void run() {
    std::unique_lock lk(mu);
    sender = std::this_thread::get_id();
    const Timing& t = options.timing;
    while (!closed) {
      if (buffered() == 0) {
        if (redactor.holding()) {
          // The held end goes out once its rest did not come in time, or
          // before the end.
          if (ended || Clock::now() >= release_at) append(redactor.flush());
          else data.wait_until(lk, release_at);
          continue;
        }
        if (ended) {
          closed = true;
          hand_over(lk, Chunk{{}, code});
          break;
        }
        data.wait(lk);
        continue;
      }
      const std::size_t n = buffered();
      if (!options.paced || unacked < kUnackedWindow) {
        if (n < kLargestChunk && last_send && Clock::now() - *last_send < t.batch) {
          data.wait_until(lk, *last_send + t.batch);
          continue;
        }
      } else if (n < kSendRegardless) {
        if (data.wait_for(lk, t.ack_wait) == std::cv_status::timeout && Clock::now() - last_ack >= t.ack_wait)
          unacked = 0;  // the consumer is taken to have lost its acknowledgements
        continue;
      }
      const std::string piece = take(std::min(n, kLargestChunk));
      unacked += piece.size();
      last_send = Clock::now();
      space.notify_all();
      if (!hand_over(lk, Chunk{piece, std::nullopt})) {
        close_locked();
        break;
      }
    }
  }
};

Stream::~Stream() { close(); }

void Stream::push(std::string_view bytes) {
  State& s = *s_;
  std::unique_lock lk(s.mu);
  if (s.closed || bytes.empty()) return;
  const std::string shown = s.redactor.feed(bytes);
  if (s.redactor.holding()) s.release_at = Clock::now() + s.options.timing.hold_back;
  s.append(shown);
  s.data.notify_one();
  if (s.buffered() < kPushBackAt) return;
  const auto deadline = Clock::now() + s.options.timing.push_wait;
  while (s.flow && s.buffered() > kPushWaitAbove && !s.closed)
    if (s.space.wait_until(lk, deadline) == std::cv_status::timeout) break;
}

void Stream::finish(std::int32_t code) {
  State& s = *s_;
  std::lock_guard lk(s.mu);
  if (s.ended) return;
  s.ended = true;
  s.code = code;
  s.data.notify_all();
}

void Stream::ack(std::uint64_t bytes, bool flow) {
  State& s = *s_;
  std::lock_guard lk(s.mu);
  s.unacked -= std::min(bytes, s.unacked);
  s.last_ack = Clock::now();
  s.flow = flow;
  s.data.notify_all();
  s.space.notify_all();
}

void Stream::close() {
  State& s = *s_;
  std::unique_lock lk(s.mu);
  if (!s.closed) s.close_locked();
  if (s.sender != std::this_thread::get_id()) s.idle.wait(lk, [&] { return !s.handing; });
}

Counts Stream::counts() const {
  const State& s = *s_;
  std::lock_guard lk(s.mu);
  return Counts{s.unacked, s.buffered(), s.flow, s.closed};
}

Handle start(std::string id, Consumer consumer, Options options) {
  auto state = std::make_shared<Stream::State>();
  state->consumer = std::move(consumer);
  state->options = options;
  auto handle = std::make_shared<Stream>(state);
  try {
    runtime_threads::start_thread("pty-stream-" + id, [state] { state->run(); });
  } catch (const std::system_error&) {
    std::lock_guard lk(state->mu);
    state->close_locked();
  }
  return handle;
}

}  // namespace rez::pty_stream
