#pragma once
// A blocking HTTP/2 client for tests, over nghttp2's client session on a
// plain socket: requests with any header list (pseudo-headers included),
// uploads, and the knobs a test needs to play a hostile peer (a zero
// window, no window updates, raw bytes).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace rez::http2::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
  // SETTINGS_INITIAL_WINDOW_SIZE the client announces (none: the default).
  std::optional<std::uint32_t> initial_window;
  // Off: received DATA is never acknowledged with WINDOW_UPDATE, so the
  // server's connection window runs down to zero and stays there.
  bool window_updates = true;
  // The client's connection window (none: the default 65,535 bytes).
  std::optional<std::int32_t> connection_window;
  // The largest header block the client agrees to send.
  std::size_t max_send_header_block = 1 << 20;
  // Off: the session writes nothing (no preface, no SETTINGS, no
  // requests); only send_raw reaches the server.
  bool speak = true;
};

class Client {
 public:
  struct Answer {
    int status = 0;
    int informational = 0;  // 1xx heads before the answer
    std::map<std::string, std::string> headers;
    std::string body;
    bool closed = false;
    std::uint32_t error = 0;  // the RST_STREAM code, 0 for a clean end
  };

  explicit Client(unsigned short port, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Pseudo-headers default to :method, :scheme http, :authority
  // 127.0.0.1:1 and :path; a field of the same name in fields replaces
  // the default (an empty value leaves it out). Returns the stream id.
  std::int32_t request(const std::string& method, const std::string& path, Fields fields = {},
                       std::optional<std::string> body = std::nullopt);
  // A request whose body starts with first and then stops coming: the
  // stream stays open from the client's side.
  std::int32_t request_held_body(const std::string& method, const std::string& path, std::string first,
                                 Fields fields = {});
  // Resets a stream (RST_STREAM CANCEL).
  void cancel(std::int32_t id);
  // Gives the server n more bytes of window on the stream and on the
  // connection (for a client without automatic window updates).
  void open_window(std::int32_t id, std::int32_t n);
  void ping();
  // Writes bytes as they are, past the session.
  void send_raw(std::string_view bytes);

  // Sends what is queued and reads until pred holds, the server closes, or
  // the time is up.
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds t = std::chrono::seconds(5));
  bool wait_closed(std::int32_t id, std::chrono::milliseconds t = std::chrono::seconds(5));
  // Reads until the server closes the connection.
  bool wait_eof(std::chrono::milliseconds t = std::chrono::seconds(5));

  std::map<std::int32_t, Answer> answers;
  std::function<void(std::int32_t, std::string_view)> on_chunk;
  bool eof = false;     // the server closed the connection
  bool broken = false;  // what the server sent made no sense to nghttp2
  bool goaway = false;
  std::int32_t goaway_last = -1;
  std::uint32_t goaway_error = 0;
  bool ping_ack = false;

 private:
  struct Upload {
    std::string data;
    std::size_t off = 0;
    bool hold = false;  // after data, wait for ever rather than end
  };
  std::int32_t submit(const std::string& method, const std::string& path, Fields fields,
                      std::optional<std::string> body, bool hold);
  void flush();

  int fd_ = -1;
  nghttp2_session* s_ = nullptr;
  std::vector<std::unique_ptr<Upload>> uploads_;
  bool speak_ = true;
  friend struct ClientCallbacks;
};

}  // namespace rez::http2::testing
