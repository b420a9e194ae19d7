/*
 * Drives one loopback TCP connection through an nghttp2 client session that does no socket I/O
 * itself. Requests, resets, pings and window updates are only queued in the session; run_until
 * writes them out, reads the socket and feeds the bytes back in. During that feeding nghttp2 calls
 * the static callbacks, which record what arrived in the Client's public fields, where the
 * caller's predicate finds it. So nothing queued leaves, and no answer is filled in, until
 * run_until or a wait built on it runs.
 */
#include "net/http2/test_client.hpp"

#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace rez::http2::testing {

struct ClientCallbacks {
  // ud is the this pointer handed to nghttp2_session_client_new2.
  static Client& me(void* ud) { return *static_cast<Client*>(ud); }

  static int on_header(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* n, std::size_t nl,
                       const std::uint8_t* v, std::size_t vl, std::uint8_t, void* ud) {
    std::string name(reinterpret_cast<const char*>(n), nl), value(reinterpret_cast<const char*>(v), vl);
    auto& a = me(ud).answers[f->hd.stream_id];
    if (name == ":status") {
      // The last head wins: a 103 followed by a 200 leaves status at 200 and informational at 1.
      a.status = std::stoi(value);
      if (a.status < 200) ++a.informational;
    } else {
      // A repeated name keeps its last value; fields of a 1xx head and trailers land in this same
      // map.
      a.headers[name] = value;
    }
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* d, std::size_t l,
                     void* ud) {
    std::string_view chunk(reinterpret_cast<const char*>(d), l);
    me(ud).answers[id].body += chunk;
    // Runs inside nghttp2's receive call, after body has grown. The view points into the receive
    // buffer, so a callback that keeps the bytes must copy them.
    if (me(ud).on_chunk) me(ud).on_chunk(id, chunk);
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* ud) {
    auto& a = me(ud).answers[id];
    a.closed = true;
    a.error = code;
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    if (f->hd.type == NGHTTP2_GOAWAY) {
      me(ud).goaway = true;
      me(ud).goaway_last = f->goaway.last_stream_id;
      me(ud).goaway_error = f->goaway.error_code;
    }
    if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK)) me(ud).ping_ack = true;
    return 0;
  }
  // Called by nghttp2 whenever it can send more DATA. A 20,000-byte body asked for 16,384 at a
  // time goes out as 16,384 and then 3,616 with EOF; an empty body that is not held gives 0 bytes
  // with EOF at once.
  static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len,
                             std::uint32_t* flags, nghttp2_data_source* src, void*) {
    auto* u = static_cast<Client::Upload*>(src->ptr);
    std::size_t n = std::min(len, u->data.size() - u->off);
    // Returning 0 without EOF would not park the stream; deferring makes nghttp2 stop asking. No
    // method here resumes it, so a held upload stays open until the stream is reset or the
    // connection ends.
    if (n == 0 && u->hold) return NGHTTP2_ERR_DEFERRED;
    std::memcpy(buf, u->data.data() + u->off, n);
    u->off += n;
    if (u->off == u->data.size() && !u->hold) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

Client::Client(unsigned short port, ClientOptions options) : speak_(options.speak) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With eof set, a later run_until returns at once with what pred says instead of waiting out its
  // time.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) eof = true;
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &ClientCallbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &ClientCallbacks::on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &ClientCallbacks::on_close);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &ClientCallbacks::on_frame);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Large enough to send header lists the server should refuse itself.
  nghttp2_option_set_max_send_header_block_length(opt, options.max_send_header_block);
  if (!options.window_updates) nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_client_new2(&s_, cbs, this, opt);
  // The session has copied the options and callbacks, so both can go now.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  std::vector<nghttp2_settings_entry> iv;
  if (options.initial_window) iv.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, *options.initial_window});
  nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  // SETTINGS only changes the windows of streams; the connection's window (stream 0) has to be set
  // on its own.
  if (options.connection_window)
    nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, *options.connection_window);
}

Client::~Client() {
  nghttp2_session_del(s_);
  if (fd_ >= 0) ::close(fd_);
}

std::int32_t Client::request(const std::string& method, const std::string& path, Fields fields,
                             std::optional<std::string> body) {
  return submit(method, path, std::move(fields), std::move(body), false);
}

std::int32_t Client::request_held_body(const std::string& method, const std::string& path, std::string first,
                                       Fields fields) {
  return submit(method, path, std::move(fields), std::move(first), true);
}

void Client::cancel(std::int32_t id) { nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

void Client::open_window(std::int32_t id, std::int32_t n) {
  // DATA counts against both windows, so raising just one could leave the server stuck on the
  // other.
  nghttp2_submit_window_update(s_, NGHTTP2_FLAG_NONE, id, n);
  nghttp2_submit_window_update(s_, NGHTTP2_FLAG_NONE, 0, n);
}

std::int32_t Client::submit(const std::string& method, const std::string& path, Fields fields,
                            std::optional<std::string> body, bool hold) {
  Fields f = {{":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1:1"}, {":path", path}};
  for (auto& [k, v] : fields) {
    // Only pseudo-headers replace a default. Ordinary fields are appended even when the name
    // repeats, so a test can send duplicates.
    auto it = k.starts_with(':') ? std::find_if(f.begin(), f.end(), [&](const auto& p) { return p.first == k; })
                                 : f.end();
    if (it != f.end()) {
      it->second = v;
      continue;
    }
    f.emplace_back(k, v);
  }
  // Runs after the merge, so {":path", ""} first blanks the default and is then dropped here.
  // Ordinary fields with empty values stay.
  std::erase_if(f, [](const auto& p) { return p.first.starts_with(':') && p.second.empty(); });
  std::vector<nghttp2_nv> nva;
  for (auto& [k, v] : f)
    nva.push_back({reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()), k.size(),
                   v.size(), NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider prd{};
  Upload* up = nullptr;
  if (body) {
    // nghttp2 keeps the raw pointer and reads from it during later flushes. The unique_ptr keeps
    // the Upload's address fixed while the vector grows, and it lives as long as the Client.
    uploads_.push_back(std::make_unique<Upload>(Upload{std::move(*body), 0, hold}));
    up = uploads_.back().get();
    prd.source.ptr = up;
    prd.read_callback = &ClientCallbacks::read_upload;
  }
  // The names and values are copied by this call, so f may end with the function.
  std::int32_t id = nghttp2_submit_request(s_, nullptr, nva.data(), nva.size(), up ? &prd : nullptr, nullptr);
  // Creates the entry now, so a test can look the stream up before anything arrives.
  answers[id];
  return id;
}

void Client::ping() { nghttp2_submit_ping(s_, NGHTTP2_FLAG_NONE, nullptr); }

void Client::send_raw(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return rather than a SIGPIPE that
    // would end the test process.
    auto w = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return;
    done += static_cast<std::size_t>(w);
  }
}

void Client::flush() {
  if (!speak_) return;
  for (;;) {
    const std::uint8_t* p = nullptr;
    // p belongs to the session and holds only until the next mem_send, so each block is written
    // before the loop asks again.
    auto n = nghttp2_session_mem_send(s_, &p);
    if (n <= 0) return;
    send_raw({reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)});
  }
}

// Flushes on every pass, because feeding input can queue replies such as a SETTINGS or PING ACK.
// pred is tested before the clock, so it is tried at least once even when t is zero.
bool Client::run_until(const std::function<bool()>& pred, std::chrono::milliseconds t) {
  auto until = std::chrono::steady_clock::now() + t;
  for (;;) {
    flush();
    if (pred()) return true;
    if (eof) return pred();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // Short slices: pred may also wait on the server's side.
    if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 5))) <= 0) continue;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof = true;
      continue;
    }
    // After a fatal session error the bytes are still read but dropped, so the server's close is
    // still noticed.
    if (!broken &&
        nghttp2_session_mem_recv(s_, reinterpret_cast<std::uint8_t*>(buf), static_cast<std::size_t>(n)) < 0)
      broken = true;
  }
}

bool Client::wait_closed(std::int32_t id, std::chrono::milliseconds t) {
  return run_until([&] { return answers[id].closed; }, t);
}

bool Client::wait_eof(std::chrono::milliseconds t) {
  return run_until([&] { return eof; }, t);
}

}  // namespace rez::http2::testing
