// The serve listener's whoami with a live grant's token beside its public
// hello, in the same run, on one kivd whose remote.json holds 1,000 revoked
// grants and one live one: both read remote.json; whoami also checks the
// token against every live grant. Aim: whoami's rate at least 0.7 of
// hello's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>

#include "aim.hpp"
#include "bridge/remote/tokens.hpp"
#include "http_kept.hpp"
#include "kivd_child.hpp"

namespace fs = std::filesystem;

namespace {

// Binding to port 0 makes the kernel pick an unused loopback port, and getsockname reads that
// choice back into a. Closing the socket gives the number up again, so that kivd can bind it
// later. The result is -1 when bind or getsockname fails.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Requests per second of `n` GETs of target on one kept connection; -1 when
// one does not answer 200.
double rate(int port, const std::string& target, const std::string& headers, int n) {
  // The connection object is made before the clock starts, so its construction is not part of the
  // rate.
  rez::bench::KeptConnection c(port);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i)
    if (c.request("GET", target, headers, "") != 200) return -1;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return n / secs;
}

}  // namespace

int main(int argc, char** argv) {
  rez::bench::Aims aims;
  const fs::path dir = fs::temp_directory_path() / ("rez-bench-remote-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::string host = "benchhst";
  // Only the hash of this text goes into remote.json; the text itself travels in the Authorization
  // header of the whoami requests.
  const std::string token = "kivr_" + host + "_" + std::string(40, 'a');
  const int sp = free_port();
  std::string grants;
  for (int i = 0; i < 1000; ++i) {
    char id[16];
    // Pads i to twelve hex digits, so 255 becomes g_0000000000ff. With the closing zero that is 15
    // bytes, which fits the 16 of id.
    std::snprintf(id, sizeof id, "g_%012x", i);
    grants += std::string(R"({"id":")") + id + R"(","name":"old","tokenHash":")" +
              rez::remote::sha256_hex("kivr_" + host + "_" + std::to_string(i)) +
              R"(","scope":"full","createdAt":1,"lastSeenAt":0,"revokedAt":2},)";
  }
  // Each revoked grant above ends in a comma, so this one must come last and without a comma for
  // the array to stay valid JSON. Its null revokedAt is what sets it apart from the others, which
  // carry 2.
  grants += R"({"id":"g_live00000000","name":"live","tokenHash":")" + rez::remote::sha256_hex(token) +
            R"(","scope":"full","createdAt":1,"lastSeenAt":0,"revokedAt":null})";
  const fs::path file = dir / "home/.config/rez-zevireru/remote.json";
  fs::create_directories(file.parent_path());
  fs::permissions(file.parent_path(), fs::perms::owner_all);
  {
    std::ofstream out(file);
    // The port written here has to be the same sp that the requests below go to.
    out << R"({"hostId":")" << host << R"(","hostName":"bench","ownerSub":null,"serve":{"enabled":true,"port":)" << sp
        << R"(,"bind":"127.0.0.1","advertise":null},"grants":[)" << grants << R"(],"hosts":[]})";
  }
  ::chmod(file.c_str(), 0600);

  const fs::path exe = fs::path(argv[0]).parent_path() / "kivd";
  auto k = rez::bench::spawn_kivd(exe, dir, {"MACHINE_TOKEN=bench-machine-token", "REZ_KEYCHAIN=memory"});
  const int port = rez::bench::wait_kivd_port(k);
  aims.holds("kivd started", port > 0);
  // The serve listener comes up beside the control plane.
  double warm = -1;
  // A failed try gives -1 and keeps the loop going: at most 200 tries with 25 ms between them,
  // about 5 seconds of sleep in all.
  for (int i = 0; i < 200 && warm < 0; ++i) {
    warm = rate(sp, "/api/remote/hello", "", 1);
    if (warm < 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  aims.holds("the serve listener answers hello", warm > 0);
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  // Checked ahead of the timing, because a refused token would make rate return -1 instead of a
  // speed.
  aims.holds("the live token opens whoami", rate(sp, "/api/remote/whoami", auth, 1) > 0);

  // The first argument, when given, replaces the 2,000 requests per round.
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  double hello = 0, whoami = 0;
  // The two targets take turns, so a slow spell of the machine touches both. Dividing the sums
  // gives the same ratio as dividing the means: sums of 30,000 and 24,000 make 0.80, which meets
  // the aim.
  for (int round = 0; round < 3; ++round) {
    hello += rate(sp, "/api/remote/hello", "", n);
    whoami += rate(sp, "/api/remote/whoami", auth, n);
  }
  const double ratio = whoami / hello;
  std::printf("remote: hello %.0f/s, whoami with a live token %.0f/s among 1,000 revoked grants; ratio %.2f\n",
              hello / 3, whoami / 3, ratio);
  aims.at_least("whoami rate / hello rate", ratio, 0.7);
  // The child is stopped before its directory is removed.
  rez::bench::stop_kivd(k);
  fs::remove_all(dir);
  return aims.exit_code();
}
