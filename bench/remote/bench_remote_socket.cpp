// 64 MiB of a terminal's output through a remote socket attached to it,
// against the same program's output read straight from a terminal of this
// process, in the same run. Aim: the socket's rate at least 0.5 of the
// direct read's.
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "aim.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "http_kept.hpp"
#include "kivd_child.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// 64 shifted left by 20 bits is 67,108,864 bytes. The script produces this many and both
// measurements compare their tally with it, so the two stay in step.
constexpr std::uint64_t kBytes = 64ull << 20;
constexpr const char* kToken = "bench-machine-token";

// The shell blocks in read until a line arrives, which lets the caller start its clock before any
// output flows. head then yields kBytes zero bytes, tr turns each into an x, and END marks the
// end. The terminal's echo of "go" holds neither an x nor the mark, so it does not upset the
// tally.
std::string script() {
  return "read go; head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\000' x; printf END";
}

// Counts the x's of what arrives until the end mark; answers whether it
// came whole.
struct Tally {
  std::uint64_t xs = 0;
  std::string tail;
  bool ended = false;
  void take(std::string_view out) {
    // Counts the new bytes alone, not the kept tail, so no x is counted twice.
    for (char c : out) xs += c == 'x';
    // The end mark may be split between two reads: with "xE" first and "ND" next, only the joined
    // text contains END. Keeping the last 16 bytes is enough for a mark of three.
    const std::string joined = tail + std::string(out);
    ended = joined.find("END") != std::string::npos;
    tail = joined.substr(joined.size() > 16 ? joined.size() - 16 : 0);
  }
};

double secs_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The program in a terminal of this process, its output read from the
// terminal's master side: seconds for the whole stream, -1 when it falls short.
double direct() {
  int master = -1;
  winsize ws{30, 100, 0, 0};
  // The child gets the terminal's slave side as its standard streams, while this process keeps the
  // master side.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return -1;
  // execl returns only on failure, and _exit then ends the child without running the exit handlers
  // or flushing the stdio buffers it inherited from the parent.
  if (pid == 0) {
    const std::string s = script();
    ::execl("/bin/sh", "sh", "-c", s.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto start = std::chrono::steady_clock::now();
  if (::write(master, "go\n", 3) != 3) return -1;
  Tally t;
  char buf[65536];
  while (!t.ended) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    // End of input or an error before the mark leaves ended false, which turns the result into -1.
    if (n <= 0) break;
    t.take(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  // Taken before the wait, so the child's exit is not part of the time.
  const double secs = secs_since(start);
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return t.ended && t.xs == kBytes ? secs : -1;
}

// A terminal of kivd's, attached over its remote socket with the machine
// token: seconds for the whole stream, -1 when it falls short.
double through_socket(int port) {
  rez::bench::KeptConnection http(port);
  // The script contains a backslash, so it goes through the JSON writer to be escaped.
  const std::string body =
      R"({"command":["sh","-c",)" + rez::json::write(rez::json::Value(script())) + "]}";
  const int status = http.request("POST", "/api/terminals",
                                  std::string("X-REZ-Token: ") + kToken + "\r\nContent-Type: application/json\r\n", body);
  if (status != 200 && status != 201) return -1;
  const std::string& answer = http.last_body();
  const auto at = answer.find("\"pty\":\"");
  if (at == std::string::npos) return -1;
  // The searched key with its opening quote is 7 characters long. In {"pty":"ab"} it is found at
  // 1, so the id starts at 8, and the closing quote at 10 gives a length of 10 - 1 - 7 = 2.
  const std::string id = answer.substr(at + 7, answer.find('"', at + 7) - at - 7);

  asio::io_context io;
  beast::websocket::stream<asio::ip::tcp::socket> ws{io};
  beast::error_code ec;
  beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return -1;
  ws.handshake("127.0.0.1:" + std::to_string(port), "/api/remote/ws", ec);
  if (ec) return -1;
  auto text = [&](const std::string& s) {
    ws.text(true);
    ws.write(asio::buffer(s), ec);
  };
  // Binary frames that arrive in between are dropped. An error gives an empty string, in which the
  // callers' find fails, so they return -1.
  auto next_text = [&]() -> std::string {
    for (;;) {
      beast::flat_buffer b;
      ws.read(b, ec);
      if (ec) return {};
      if (ws.got_text()) return beast::buffers_to_string(b.data());
    }
  };
  // The order matters here: the ready answer is awaited before attaching, and the attached answer
  // before the input that releases the program, so the stream starts only once the socket is
  // listening to it.
  text(std::string(R"({"t":"auth","token":")") + kToken + R"("})");
  if (next_text().find(R"("t":"ready")") == std::string::npos) return -1;
  text(R"({"t":"attach","id":")" + id + R"("})");
  if (next_text().find("attached") == std::string::npos) return -1;

  const auto start = std::chrono::steady_clock::now();
  // An input frame is the byte 1, the id's length in one byte, the id, then the keys. For the id
  // "ab" that is 1, 2, 'a', 'b' and "go\n", 7 bytes in all.
  std::string input("\x01", 1);
  input.push_back(static_cast<char>(id.size()));
  input += id + "go\n";
  ws.binary(true);
  ws.write(asio::buffer(input), ec);
  Tally t;
  while (!t.ended) {
    beast::flat_buffer b;
    ws.read(b, ec);
    if (ec) break;
    if (ws.got_text()) continue;
    const std::string f = beast::buffers_to_string(b.data());
    if (f.size() < 2 || f[0] != '\x01') continue;
    // Read as unsigned, since a length above 127 could otherwise turn negative where char is
    // signed.
    const std::size_t n = static_cast<unsigned char>(f[1]);
    // compare clamps n to the bytes the frame has, so a frame cut short inside its id does not
    // match. A match therefore guarantees that the substr below starts within the frame.
    if (f.compare(2, n, id) != 0) continue;
    t.take(std::string_view(f).substr(2 + n));
  }
  const double secs = secs_since(start);
  // Sent after the time is taken; text() also switches the socket back from binary to text frames.
  text(R"({"t":"kill","id":")" + id + R"("})");
  ws.close(beast::websocket::close_code::normal, ec);
  return t.ended && t.xs == kBytes ? secs : -1;
}

}  // namespace

int main(int argc, char** argv) {
  rez::bench::Aims aims;
  const fs::path dir = fs::temp_directory_path() / ("rez-bench-remote-socket-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path exe = fs::path(argv[0]).parent_path() / "kivd";
  auto k = rez::bench::spawn_kivd(exe, dir, {std::string("MACHINE_TOKEN=") + kToken, "REZ_KEYCHAIN=memory"});
  const int port = rez::bench::wait_kivd_port(k);
  aims.holds("kivd started", port > 0);
  double floor_secs = 0, socket_secs = 0;
  // A kivd that did not start skips the rounds and the ratio, and a round that falls short ends
  // the loop.
  bool whole = port > 0;
  for (int round = 0; round < 2 && whole; ++round) {
    const double d = direct(), s = through_socket(port);
    whole = d > 0 && s > 0;
    floor_secs += d;
    socket_secs += s;
  }
  aims.holds("64 MiB arrive whole both ways", whole);
  if (whole) {
    const double mib = static_cast<double>(kBytes) / (1 << 20);
    // Both ways carry the same bytes, so the ratio of the rates is the inverse of the ratio of the
    // times: 0.4 s directly and 0.5 s through the socket make 0.80. The printed rates use 2 * mib
    // because the sums cover two rounds.
    const double ratio = floor_secs / socket_secs;
    std::printf("remote socket: 64 MiB of terminal output, read directly %.0f MiB/s, through the socket %.0f MiB/s; "
                "ratio %.2f\n",
                2 * mib / floor_secs, 2 * mib / socket_secs, ratio);
    aims.at_least("socket rate / direct terminal read rate", ratio, 0.5);
  }
  rez::bench::stop_kivd(k);
  fs::remove_all(dir);
  return aims.exit_code();
}
