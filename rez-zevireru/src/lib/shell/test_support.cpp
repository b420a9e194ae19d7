/*
 * Gives the window tests a way to run a bash script on an X display and D-Bus session of its own,
 * and an HTTP server on 127.0.0.1. under_x writes the script and a fake xdg-open under dir, then
 * hands one shell command line to run_shell; keyed turns what the script printed into a map.
 * Loopback listens from its constructor on and serves one connection at a time on its own thread,
 * which shares the stop flag and the recorded heads with the test.
 */
#include "lib/shell/test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "base/env/env.hpp"

namespace rez::shell::testing {

namespace fs = std::filesystem;

// wait_for looks ten times a second, so 90 seconds means 900 tries. stop works only in the shell
// that started the process, because wait accepts nothing but its own children.
const char* const kScriptHelpers = R"SH(
wait_for() { for i in $(seq 1 $(( $3 * 10 ))); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done; return 1; }
windows() { xwininfo -root -tree | grep -c '"Rez Zevireru"'; }
stop() { local t0=$(date +%s%N); kill -TERM $1; wait $1; local rc=$?; echo "stop_status=$rc"; echo "stop_ms=$(( ($(date +%s%N) - t0) / 1000000 ))"; }
)SH";

std::map<std::string, std::string> keyed(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  // A line without any space gives npos, which is greater than eq, so it counts. In "a b=c" the
  // space is at 1 and the '=' at 3, so the line is left out.
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos && line.find(' ') > eq) m[line.substr(0, eq)] = line.substr(eq + 1);
  return m;
}

rez::testing::Ran under_x(const rez::testing::TempDir& dir, const std::string& script, const std::string& extra_env) {
  rez::testing::write_file(dir / "fake-bin/xdg-open", "#!/bin/sh\necho \"$@\" >> '" + (dir / "opened.log").string() + "'\n");
  fs::permissions(dir / "fake-bin/xdg-open", fs::perms::owner_all);
  rez::testing::write_file(dir / "script.sh", script);
  std::string env = "HOME='" + (dir / "home").string() + "' XDG_DATA_HOME='" + (dir / "home/.local/share").string() +
                    "' XDG_CONFIG_HOME='" + (dir / "home/.config").string() + "' PATH='" +
                    (dir / "fake-bin").string() + ":" + env::raw("PATH").value_or("") + "' REZ_WEBVIEW_CONSOLE=1 BIN='" +
                    rez::testing::bin_dir().string() + "' T='" + dir.path().string() + "' " + extra_env;
  // The web process's sandbox cannot run as root; only tests turn it off.
  if (::geteuid() == 0) env += " WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1";
  // GTK and WebKit keep what they allocate for the life of the process.
  if (const auto asan = rez::env::raw("ASAN_OPTIONS")) env += " ASAN_OPTIONS='" + *asan + ":detect_leaks=0'";
  // Tests run side by side: each looks for a free display from its own start.
  const std::string first_display = std::to_string(100 + ::getpid() % 20000);
  fs::create_directories(dir / "home");
  // With -a, xvfb-run moves on when first_display is taken; process 45123 begins at 100 + 5123 =
  // 5223.
  return rez::testing::run_shell("env " + env + " timeout 150 xvfb-run -a -n " + first_display +
                                 " -s '-screen 0 1920x1080x24' dbus-run-session -- bash '" +
                                 (dir / "script.sh").string() + "' 2>&1");
}

Loopback::Loopback(std::function<Reply(const std::string&, const std::string&)> handler)
    : handler_(std::move(handler)) {
  // Close-on-exec keeps the listening socket out of the programs a test starts.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The bind asked for port 0, which lets the kernel pick a free one; getsockname reads back
  // which.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  ::listen(fd_, 64);
  thread_ = std::thread([this] { serve(); });
}

Loopback::~Loopback() {
  stop_ = true;
  // The join comes before the close, so serve never polls a closed descriptor. An idle serve sees
  // stop_ within about 100 ms.
  thread_.join();
  ::close(fd_);
}

std::vector<std::string> Loopback::heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

void Loopback::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // A silent client would otherwise hold the only serving thread for good; each read gives up
    // after 5 seconds.
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[8192];
    std::size_t end = std::string::npos;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    if (end == std::string::npos) {
      ::close(c);
      continue;
    }
    std::string head = in.substr(0, end);
    std::size_t length = 0;
    // The offset 17 skips the line break (2) and "content-length:" (15); the name is matched in
    // either case.
    for (auto at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2))
      if (strncasecmp(head.c_str() + at + 2, "content-length:", 15) == 0)
        length = std::stoul(head.substr(at + 17));
    std::string body = in.substr(end + 4);
    while (body.size() < length) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      body.append(buf, static_cast<std::size_t>(n));
    }
    if (!body.empty()) head += "\r\n\r\n" + body;
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    const Reply r = handler_(head.substr(0, head.find("\r\n")), head);
    const std::string out = "HTTP/1.1 " + r.status + "\r\nContent-Type: " + r.content_type +
                            "\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
    std::size_t sent = 0;
    // send may take only part of the answer. MSG_NOSIGNAL turns a closed peer into an error
    // instead of a SIGPIPE that would end the test.
    while (sent < out.size()) {
      const ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(c);
  }
}

}  // namespace rez::shell::testing
