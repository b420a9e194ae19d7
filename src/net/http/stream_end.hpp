#pragma once
// The last chunk a streamed answer's producer hands over when the answer
// broke off (its upstream failed): the transport then ends the connection
// (HTTP/2: resets the stream) without the body's proper end, so the client
// sees a broken answer rather than a short whole one. The transports know
// it by its address, not its bytes.
#include <string_view>

namespace rez::http {

inline constexpr char kStreamBrokenMark[] = "stream broken";

inline std::string_view stream_broken_chunk() { return std::string_view(kStreamBrokenMark, 0); }
inline bool is_stream_broken_chunk(std::string_view chunk) { return chunk.data() == kStreamBrokenMark; }

}  // namespace rez::http
