#pragma once
// The window's own terminals: the commands that spawn, adopt, attach to,
// write to, resize, list and end terminals of the window process's
// registry, and the window's output streams. Each terminal id has at most
// one stream; a stream writes the terminal's output (stored secret values
// hidden) and its exit to the page's channel on a thread of its own, and
// once closed it writes nothing more and holds no subscription.
#include <cstdint>
#include <functional>
#include <string>

#include "base/json/value.hpp"
#include "lib/ipc/commands.hpp"

namespace rez::ipc {

// One message to a page's channel: output bytes, or a JSON text.
struct ChannelMessage {
  bool binary = false;
  std::string data;
};
// Where channel messages go (the window shell); unset, they are dropped.
// Called on the streams' threads.
using ChannelSink = std::function<void(std::uint64_t channel, const ChannelMessage& message)>;
void set_channel_sink(ChannelSink sink);

// The 105 bytes that put a terminal back into plain modes.
extern const std::string_view kModeReset;

namespace window_terminals {

// The terminal commands by name; none when `name` is not one of them.
std::optional<std::expected<json::Value, std::string>> command(std::string_view name, const Request& r, const State& st);

// The streams the window holds now (tests).
std::size_t stream_count();
// What a stream was told by the page's acknowledgements: bytes in all and
// the last visibility; none without a stream.
struct Acked {
  std::uint64_t bytes = 0;
  bool visible = true;
};
std::optional<Acked> acked(std::string_view id);

}  // namespace window_terminals

}  // namespace rez::ipc
