// Three figures, each against its floor in the same run:
// - a full connection check of a trusted host (TCP, key exchange, sign-in,
//   the probe) against `ssh -o BatchMode=yes -o ControlMaster=no -i KEY host
//   '<probe script>'`, which pays the same steps; aim: median at most 1.5x;
// - 500 run_command("true") on one session against 500 `ssh` runs through
//   one OpenSSH master connection (both reuse one connection; each pays
//   the server's session start, about a tenth of a second here); aim 1.0x;
// - a patch in a store of 2,000 connections against writing the same File
//   through a temporary file, fsync and rename; aim 1.5x;
// - 256 MiB read through a local forward against the same through
//   `ssh -N -L` to the same target; aim 1.5x;
// - a 64 MiB file read whole over SFTP on one session against `sftp -b`
//   getting it (both one session's transfer); aim 1.5x.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <atomic>
#include <cstdio>
#include <thread>

#include "base/testing/loopback_listener.hpp"
#include "aim.hpp"
#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "base/paths/paths.hpp"
#include "rounds.hpp"
#include "ssh/manager/manager.hpp"
#include "ssh/store/file.hpp"
#include "sshlib/probe/probe.hpp"
#include "sshlib/session/sshd_test.hpp"

namespace fs = std::filesystem;
using namespace rez;

namespace {

// A loopback server that sends `bytes` zero bytes to each connection.
class Streamer {
 public:
  explicit Streamer(std::size_t bytes)
      : bytes_(bytes), listener_(8, [this](int c) {
          // Each connection on its own: one nobody reads (the forward's check
          // that the target is there) holds up no other.
          senders_.emplace_back([this, c] {
            std::string chunk(1 << 20, '\0');
            for (std::size_t sent = 0; sent < bytes_ && !listener_.stopping();) {
              pollfd w{c, POLLOUT, 0};
              if (::poll(&w, 1, 100) <= 0) continue;
              const ssize_t n = ::send(c, chunk.data(), std::min(chunk.size(), bytes_ - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
              if (n < 0 && errno == EAGAIN) continue;
              if (n <= 0) break;
              sent += static_cast<std::size_t>(n);
            }
            ::close(c);
          });
        }) {}
  ~Streamer() {
    listener_.stop();
    for (auto& t : senders_) t.join();
  }
  std::uint16_t port() const { return listener_.port(); }

 private:
  std::size_t bytes_;
  std::vector<std::thread> senders_;  // only the accept loop adds to it
  rez::testing::LoopbackListener listener_;
};

// Every byte 127.0.0.1:port sends, counted.
std::size_t drain(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::size_t got = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string buf(1 << 20, '\0');
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return got;
}

}  // namespace

int main() {
  bench::Aims aims;
  testing::TempDir dir;
  ssh::testing_sshd::Sshd server(dir / "s");
  if (!aims.holds("a private sshd started", server.ok())) return aims.exit_code();
  const fs::path key = dir / "id";
  server.authorize(ssh::testing_sshd::keygen(key));
  auto m = ssh_manager::Manager::open({dir / "cfg/ssh", dir / "ssh_config", dir / "user_kh"}).value();
  ssh_store::Connection c;
  c.name = "Web";
  c.host = "127.0.0.1";
  c.port = server.port();
  c.user = "root";
  c.auth = ssh_store::AuthMethod::Key;
  c.key_path = key.string();
  const std::string id = m->store().create(c).value().id;
  (void)m->check(id, false, {});
  aims.holds("the host key trusted", bool(m->trust(id, ssh::testing_sshd::fingerprint(server.host_pub()))));
  testing::write_file(dir / "kh", "[127.0.0.1]:" + std::to_string(server.port()) + " " + server.host_line() + "\n");
  const std::string port = std::to_string(server.port());
  const std::string ssh_base = "ssh -F /dev/null -o BatchMode=yes -o UserKnownHostsFile=" + (dir / "kh").string() +
                               " -o StrictHostKeyChecking=yes -i " + key.string() + " -p " + port + " ";
  testing::write_file(dir / "probe.sh", ssh::probe::script());

  // 1. A full check against ssh running the probe script.
  bool all_ok = true;
  const auto check = bench::turns(
      11,
      [&] {
        auto r = testing::run_shell(ssh_base + "-o ControlMaster=no root@127.0.0.1 \"$(cat " + (dir / "probe.sh").string() + ")\"");
        all_ok = all_ok && r.code == 0;
      },
      [&] {
        auto h = m->check(id, true, {});
        all_ok = all_ok && h && h->ok;
      });
  aims.holds("every check and every ssh run succeeded", all_ok);
  std::printf("full check of a trusted host: %.1f ms against ssh with the probe script %.1f ms (%.2fx median) [aim 1.5]\n",
              check.code_median(), check.floor_median(), check.ratio());
  aims.at_most("full check / ssh probe", check.ratio(), 1.5);

  // 2. 500 commands on one session against 500 runs through one OpenSSH master.
  const std::string control = (dir / "cm").string();
  const std::string mux = ssh_base + "-o ControlPath=" + control + " ";
  testing::run_shell(mux + "-o ControlMaster=yes -o ControlPersist=yes -N -f root@127.0.0.1 </dev/null");
  auto hops = m->route(*m->store().find(id), {}).value();
  auto chain = ssh::session::connect(hops, m->options());
  if (!aims.holds("one session opened", bool(chain))) return aims.exit_code();
  bool runs_ok = true;
  const auto runs = bench::turns(
      3,
      [&] {
        // One shell loop starts the 500 clients, so the floor is the clients alone.
        auto r = testing::run_shell("for i in $(seq 500); do " + mux + "root@127.0.0.1 true || exit 1; done");
        runs_ok = runs_ok && r.code == 0;
      },
      [&] {
        for (int i = 0; i < 500; ++i) {
          auto r = ssh::session::run_command(*chain, "true", std::nullopt, 1024, std::chrono::seconds(20));
          runs_ok = runs_ok && r && r->exit_status == 0u;
        }
      });
  testing::run_shell(mux + "-O exit root@127.0.0.1");
  aims.holds("every command ran", runs_ok);
  std::printf("500 commands on one session: %.1f ms against 500 ssh runs through one master %.1f ms (%.2fx median) [aim 1.0]\n",
              runs.code_median(), runs.floor_median(), runs.ratio());
  aims.at_most("run_command x500 / ssh mux x500", runs.ratio(), 1.0);

  // 3. A patch in a 2,000-connection store against writing the same File.
  auto big = ssh_store::Store::open(dir / "big/connections.json").value();
  std::string last;
  for (int i = 0; i < 2000; ++i) {
    ssh_store::Connection d = c;
    d.name = "host " + std::to_string(i);
    last = big->create(d).value().id;
  }
  int n = 0;
  const auto patch = bench::turns(
      21,
      [&] {
        ssh_store::File f{1, big->list()};
        (void)paths::write_atomic(dir / "floor.json", json::to_json_pretty(f), 0600);
      },
      [&] {
        (void)big->patch(last, json::parse("{\"notes\":\"n" + std::to_string(++n) + "\"}")->as_object());
      });
  std::printf("a patch in a 2,000-connection store: %.1f ms against writing the same file %.1f ms (%.2fx median) [aim 1.5]\n",
              patch.code_median(), patch.floor_median(), patch.ratio());
  aims.at_most("store patch / whole-file write", patch.ratio(), 1.5);

  // 4. 256 MiB through a local forward against ssh -N -L to the same target.
  const std::size_t big_bytes = std::size_t(256) << 20;
  Streamer streamer(big_bytes);
  auto shared_chain = std::make_shared<ssh::SessionChain>(std::move(*chain));
  auto fw = ssh::session::local_forward(shared_chain, "127.0.0.1", 0, "127.0.0.1", streamer.port());
  if (!aims.holds("a local forward started", bool(fw))) return aims.exit_code();
  const std::uint16_t lport = ssh::testing_sshd::free_port();
  // Started here in the background; its pid is what stops it.
  const std::string ssh_pid = testing::run_shell(ssh_base + "-o ControlMaster=no -o ExitOnForwardFailure=yes -N -L " +
                                                 std::to_string(lport) + ":127.0.0.1:" + std::to_string(streamer.port()) +
                                                 " root@127.0.0.1 </dev/null >/dev/null 2>&1 & echo $!")
                                  .out;
  for (int i = 0; i < 200 && !ssh::testing_sshd::listening(lport); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bool whole = true;
  const auto through = bench::turns(
      3, [&] { whole = whole && drain(lport) == big_bytes; },
      [&] { whole = whole && drain((*fw)->port()) == big_bytes; });
  if (const int pid = std::atoi(ssh_pid.c_str()); pid > 0) ::kill(pid, SIGTERM);
  aims.holds("every byte came through both forwards", whole);
  std::printf("256 MiB through a local forward: %.1f ms against ssh -N -L %.1f ms (%.2fx median) [aim 1.5]\n",
              through.code_median(), through.floor_median(), through.ratio());
  aims.at_most("local forward / ssh -L", through.ratio(), 1.5);

  // 5. A 64 MiB file over SFTP against sftp -b.
  const fs::path file = dir / "big.bin";
  // Written by dd itself: run_shell sends the command's standard output to
  // its own file, which a redirection in the command would lose to.
  testing::run_shell("dd if=/dev/urandom of=" + file.string() + " bs=1M count=64 status=none");
  auto sftp = ssh::sftp::open(shared_chain);
  if (!aims.holds("an SFTP session opened", bool(sftp))) return aims.exit_code();
  testing::write_file(dir / "batch", "get " + file.string() + " " + (dir / "got.bin").string() + "\n");
  bool read_ok = true;
  const auto files = bench::turns(
      3,
      [&] {
        auto r = testing::run_shell("sftp -F /dev/null -o BatchMode=yes -o UserKnownHostsFile=" + (dir / "kh").string() +
                                    " -i " + key.string() + " -P " + port + " -b " + (dir / "batch").string() +
                                    " root@127.0.0.1 >/dev/null");
        if (r.code != 0 && read_ok) std::printf("  sftp -b failed: %d\n", r.code);
        read_ok = read_ok && r.code == 0;
      },
      [&] {
        auto got = ssh::sftp::read_file(**sftp, file.string(), std::uint64_t(64) << 20);
        if (!got && read_ok) std::printf("  the SFTP read: %s\n", got.error().message.c_str());
        else if (got && got->size() != (std::size_t(64) << 20) && read_ok)
          std::printf("  the SFTP read gave %zu bytes\n", got->size());
        read_ok = read_ok && got && got->size() == (std::size_t(64) << 20);
      });
  aims.holds("both reads got the whole file", read_ok);
  std::printf("a 64 MiB file over SFTP: %.1f ms against sftp -b %.1f ms (%.2fx median) [aim 1.5]\n",
              files.code_median(), files.floor_median(), files.ratio());
  aims.at_most("SFTP read / sftp -b", files.ratio(), 1.5);
  return aims.exit_code();
}
