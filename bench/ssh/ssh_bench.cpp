// Three figures, each against its floor in the same run:
// - a full connection check of a trusted host (TCP, key exchange, sign-in,
//   the probe) against `ssh -o BatchMode=yes -o ControlMaster=no -i KEY host
//   '<probe script>'`, which pays the same steps; aim: median at most 1.5x;
// - 100 run_command("true") on one session against 100 `ssh` runs through
//   one OpenSSH master connection (both reuse one connection; each pays
//   the server's session start, about a tenth of a second here); aim 1.0x;
// - a patch in a store of 2,000 connections against writing the same File
//   through a temporary file, fsync and rename; aim 1.5x.
#include <cstdio>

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

  // 2. 100 commands on one session against 100 runs through one OpenSSH master.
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
        auto r = testing::run_shell("for i in $(seq 100); do " + mux + "root@127.0.0.1 true || exit 1; done");
        runs_ok = runs_ok && r.code == 0;
      },
      [&] {
        for (int i = 0; i < 100; ++i) {
          auto r = ssh::session::run_command(*chain, "true", std::nullopt, 1024, std::chrono::seconds(20));
          runs_ok = runs_ok && r && r->exit_status == 0u;
        }
      });
  testing::run_shell(mux + "-O exit root@127.0.0.1");
  aims.holds("every command ran", runs_ok);
  std::printf("100 commands on one session: %.1f ms against 100 ssh runs through one master %.1f ms (%.2fx median) [aim 1.0]\n",
              runs.code_median(), runs.floor_median(), runs.ratio());
  aims.at_most("run_command x100 / ssh mux x100", runs.ratio(), 1.0);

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
  return aims.exit_code();
}
