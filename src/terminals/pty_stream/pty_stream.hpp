#pragma once
// A terminal's output on its way to one consumer outside the process (the
// window's page, a remote client): handed over in order on a thread of its
// own ("pty-stream-<id>"), small output batched for a few milliseconds, at
// most 16 KiB at a time, held back while too much is unacknowledged, the
// producer slowed when the buffer grows large and the consumer asked for
// it, and the end (the exit code) after the last byte. Known vault values
// never leave it: a value split between two pushes is hidden too.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rez::pty_stream {

inline constexpr std::size_t kLargestChunk = 16384;
inline constexpr std::uint64_t kUnackedWindow = 524288;
inline constexpr std::size_t kSendRegardless = 16777216;
inline constexpr std::size_t kPushBackAt = 1048576;
inline constexpr std::size_t kPushWaitAbove = 262144;

struct Timing {
  // Small output waits this long after the last hand-over.
  std::chrono::milliseconds batch{4};
  // One wait for an acknowledgement; when it ends with none and the last
  // one is at least this old, the unacknowledged count is forgotten.
  std::chrono::milliseconds ack_wait{5000};
  // The longest a push waits for room.
  std::chrono::milliseconds push_wait{200};
  // How long the possible start of a vault value waits for its rest.
  std::chrono::milliseconds hold_back{30};
};

struct Options {
  // Sending pauses while kUnackedWindow bytes are unacknowledged; off, the
  // stream never waits for acknowledgements.
  bool paced = true;
  Timing timing;
};

// One hand-over: output bytes, or the end with the exit code.
struct Chunk {
  std::string_view data;
  std::optional<std::int32_t> end;
};
// Runs on the stream's thread with no lock held; answers whether it wants
// more (false closes the stream).
using Consumer = std::function<bool(const Chunk&)>;

// What the stream holds now (tests and diagnostics).
struct Counts {
  std::uint64_t unacked = 0;
  std::size_t buffered = 0;
  bool flow = false;
  bool closed = false;
};

class Stream {
 public:
  struct State;
  explicit Stream(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Closes the stream.
  ~Stream();

  // Appends output unless the stream is closed; with `flow` on and at
  // least kPushBackAt bytes waiting, waits (at most push_wait) until no
  // more than kPushWaitAbove are.
  void push(std::string_view bytes);
  // The terminal ended: what is buffered goes out, then the end. The first
  // code is kept.
  void finish(std::int32_t code);
  // The consumer took `bytes`; `flow` says whether it wants the producer
  // slowed when the buffer grows.
  void ack(std::uint64_t bytes, bool flow);
  // Nothing more is handed over: when close returns (on any other thread
  // than the stream's own) no hand-over is under way.
  void close();
  Counts counts() const;

 private:
  std::shared_ptr<State> s_;
};
using Handle = std::shared_ptr<Stream>;

// Starts the stream's thread; a thread that cannot start leaves the
// stream closed.
Handle start(std::string id, Consumer consumer, Options options = {});

}  // namespace rez::pty_stream
