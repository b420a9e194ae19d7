#pragma once
// How far a streamed answer's writer is behind its producer: the bytes the
// producer has handed over that the transport has not yet taken to write.
// A transport that keeps the count makes it known to the producer while it
// attaches (inside the call of Response::stream), so a producer fed faster
// than the client reads can hold back its source rather than let the
// transport's queue grow. None where the transport keeps no count.
#include <atomic>
#include <cstddef>
#include <memory>

namespace rez::http {

using StreamBacklog = std::shared_ptr<std::atomic<std::size_t>>;

namespace detail {
inline thread_local StreamBacklog t_attaching_backlog;
}

// The count of the stream whose producer is being attached on this thread.
inline StreamBacklog attaching_stream_backlog() { return detail::t_attaching_backlog; }

// Set by a transport around its call of Response::stream.
class AttachingStream {
 public:
  explicit AttachingStream(StreamBacklog b) { detail::t_attaching_backlog = std::move(b); }
  ~AttachingStream() { detail::t_attaching_backlog.reset(); }
  AttachingStream(const AttachingStream&) = delete;
  AttachingStream& operator=(const AttachingStream&) = delete;
};

}  // namespace rez::http
