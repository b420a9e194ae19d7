// The least live form against a private sshd: one shared session per
// connection, its status, closing it, and a parked key when the host's key
// is not trusted.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/json/write.hpp"
#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "ssh/live/live.hpp"
#include "ssh/store/checks.hpp"
#include "sshlib/session/sshd_test.hpp"

namespace rez::ssh_live {
namespace {

namespace fs = std::filesystem;

TEST(SshLive, OneSharedSessionPerConnection) {
  REZ_NEED_PROGRAM("ssh-keygen", "openssh-client");
  testing::TempDir dir;
  ssh::testing_sshd::Sshd server(dir / "s");
  REZ_NEED(server.ok(), "a running sshd", "the Debian package openssh-server");
  server.authorize(ssh::testing_sshd::keygen(dir / "id"));
  auto m = ssh_manager::Manager::open({dir / "cfg/ssh", dir / "ssh_config", dir / "user_kh"}).value();
  ssh_store::Connection c;
  c.name = "Web";
  c.host = "127.0.0.1";
  c.port = server.port();
  c.user = "root";
  c.auth = ssh_store::AuthMethod::Key;
  c.key_path = (dir / "id").string();
  const std::string id = m->store().create(c).value().id;

  Live live;
  EXPECT_EQ(json::write(live.status_json(id)), "{\"status\":\"idle\",\"forwards\":[]}");
  auto refused = live.open_session(*m, id, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 409);
  EXPECT_EQ(refused.error().code, "host_key_unknown");
  ASSERT_TRUE(m->store().find(id)->pending_key);
  ASSERT_TRUE(m->trust(id, ssh::testing_sshd::fingerprint(server.host_pub())));

  auto one = live.open_session(*m, id, {});
  ASSERT_TRUE(one) << one.error().message;
  auto two = live.open_session(*m, id, {});
  ASSERT_TRUE(two);
  EXPECT_EQ(one->get(), two->get());
  const json::Value up = live.status_json(id);
  EXPECT_EQ(up.find("status")->as_string(), "up");
  EXPECT_GT(up.find("since")->as_uint(), 0u);
  EXPECT_EQ(json::write(*up.find("error")), "null");
  auto ran = ssh::session::run_command(**one, "echo up", std::nullopt, 100, std::chrono::seconds(10));
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->stdout_bytes, "up\n");
  EXPECT_TRUE(live.close_session(id));
  EXPECT_FALSE(live.close_session(id));
  // The entry stays: idle, with the time of the session that ended.
  EXPECT_EQ(live.status_json(id).find("status")->as_string(), "idle");
  EXPECT_EQ(*live.status_json(id).find("since"), *up.find("since"));
  auto three = live.open_session(*m, id, {});
  ASSERT_TRUE(three);
  EXPECT_NE(three->get(), one->get());
  auto probe = live.probe_host(*m, id);
  ASSERT_TRUE(probe) << probe.error().message;
  EXPECT_EQ(probe->kernel, "Linux");
  EXPECT_EQ(probe->user, "root");
  live.stop();
  EXPECT_EQ(json::write(live.status_json(id)), "{\"status\":\"idle\",\"forwards\":[]}");

  // The kept session gone under it is never handed out again: the probe
  // signs in afresh.
  auto kept = live.open_session(*m, id, {});
  ASSERT_TRUE(kept);
  ssh::session::close(**kept);
  auto again = live.probe_host(*m, id);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->kernel, "Linux");
  auto fresh = live.open_session(*m, id, {});
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), kept->get());
}

struct Bench {
  testing::TempDir dir;
  ssh::testing_sshd::Sshd server{dir / "s"};
  std::shared_ptr<ssh_manager::Manager> m;
  std::string id;
  explicit Bench(bool forwarding = true) : server(dir / "s", forwarding) {
    server.authorize(ssh::testing_sshd::keygen(dir / "id"));
    m = ssh_manager::Manager::open({dir / "cfg/ssh", dir / "ssh_config", dir / "user_kh"}).value();
    ssh_store::Connection c;
    c.name = "Web";
    c.host = "127.0.0.1";
    c.port = server.port();
    c.user = "root";
    c.auth = ssh_store::AuthMethod::Key;
    c.key_path = (dir / "id").string();
    id = m->store().create(c).value().id;
    (void)m->check(id, false, {});
    (void)m->trust(id, ssh::testing_sshd::fingerprint(server.host_pub()));
  }
  std::string forward_to(std::uint16_t target, bool on = true) {
    ssh_store::ForwardSpec f;
    f.id = ssh_store::new_forward_id();
    f.target_host = "127.0.0.1";
    f.target_port = target;
    f.auto_start = on;
    EXPECT_TRUE(m->store().add_forward(id, f));
    return f.id;
  }
};

std::optional<std::uint16_t> forward_port(const json::Value& status) {
  for (const auto& f : status.find("forwards")->as_array())
    if (f.find("up")->as_bool()) return static_cast<std::uint16_t>(f.find("port")->as_uint());
  return std::nullopt;
}

// Waits (10 s at most) until the connection has signed in again and its
// forward answers; its status then.
json::Value answered_again(Live& live, const std::string& id) {
  std::string back;
  json::Value status;
  for (int i = 0; i < 100 && back != "hello-fwd"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = live.status_json(id);
    if (status.find("reconnects")->as_uint() >= 1)
      if (auto p = forward_port(status)) back = ssh::testing_sshd::ask(*p);
  }
  EXPECT_EQ(back, "hello-fwd") << json::write(status);
  return status;
}

// An automatic local forward carries traffic, and comes back by itself on
// the same port after the server went away and came back.
TEST(SshLive, AnAutomaticForwardCarriesTrafficAndComesBackAfterTheServerRestarts) {
  REZ_NEED_PROGRAM("ssh-keygen", "openssh-client");
  Bench b;
  REZ_NEED(b.server.ok(), "a running sshd", "the Debian package openssh-server");
  ssh::testing_sshd::HelloServer hello;
  const std::string fid = b.forward_to(hello.port());
  Live live(Timing{std::chrono::milliseconds(200), std::chrono::milliseconds(2000), std::chrono::milliseconds(200)});
  auto started = live.start_forward(b.m, b.id, fid);
  ASSERT_TRUE(started) << started.error().message;
  const auto port = forward_port(*started);
  ASSERT_TRUE(port) << json::write(*started);
  EXPECT_EQ(ssh::testing_sshd::ask(*port), "hello-fwd");
  EXPECT_EQ(ssh::testing_sshd::ask(*port), "hello-fwd");

  b.server.drop_sessions();
  b.server.restart(false, true);
  ASSERT_TRUE(b.server.ok());
  const json::Value status = answered_again(live, b.id);
  EXPECT_GE(status.find("reconnects")->as_uint(), 1u);
  EXPECT_EQ(status.find("status")->as_string(), "up");

  // Stopped: nothing listens there any more; the task ends with no
  // automatic forward left.
  const auto now_port = forward_port(status);
  ASSERT_TRUE(b.m->store().set_forward_auto(b.id, fid, false));
  live.stop_forward(b.id, fid);
  if (now_port) EXPECT_EQ(ssh::testing_sshd::ask(*now_port), "");
  live.wake(b.id);
  for (int i = 0; i < 50 && live.status_json(b.id).find("status")->as_string() == "reconnecting"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(json::write(*live.status_json(b.id).find("forwards")), "[]");
}

// A server that stops answering without closing anything: a kept-up
// connection shows "reconnecting" within its keepalive misses and comes
// back once the server answers again; a session without a live task is
// dropped by the keepalive beat, so it no longer shows "up".
TEST(SshLive, AServerThatStopsAnsweringIsSeenGone) {
  REZ_NEED_PROGRAM("ssh-keygen", "openssh-client");
  Bench b;
  REZ_NEED(b.server.ok(), "a running sshd", "the Debian package openssh-server");
  ssh::testing_sshd::HelloServer hello;
  const std::string fid = b.forward_to(hello.port());
  ssh_store::Connection plain = *b.m->store().find(b.id);
  plain.id.clear();
  plain.name = "Plain";
  plain.forwards.clear();
  const std::string other = b.m->store().create(plain).value().id;
  const auto interval = std::chrono::milliseconds(300 * testing::kTimeScale);
  Live live(Timing{std::chrono::milliseconds(200), std::chrono::milliseconds(2000), interval / 6, interval});
  ASSERT_TRUE(live.start_forward(b.m, b.id, fid));
  ASSERT_TRUE(live.open_session(*b.m, other, {}));
  auto status = [&](const std::string& id) { return live.status_json(id).find("status")->as_string(); };
  // Quiet for longer than the misses allowed: both stay up.
  for (int i = 0; i < 24; ++i) {
    live.keep_alive();
    std::this_thread::sleep_for(interval / 4);
  }
  EXPECT_EQ(status(b.id), "up");
  EXPECT_EQ(status(other), "up");

  b.server.pause_sessions();
  const auto stopped_at = std::chrono::steady_clock::now();
  std::string kept = "up", dropped = "up";
  while ((kept == "up" || dropped == "up") && std::chrono::steady_clock::now() - stopped_at < interval * 20) {
    live.keep_alive();
    std::this_thread::sleep_for(interval / 6);
    kept = status(b.id);
    dropped = status(other);
  }
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  EXPECT_NE(kept, "up");
  EXPECT_EQ(dropped, "idle");
  EXPECT_LE(took, interval * 6) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // The listener still takes connections: the kept-up one signs in again
  // and its forward carries traffic once more.
  answered_again(live, b.id);
  b.server.resume_sessions();
  live.stop();
}

// Starts that fail leave their reason on the forward's row and listen on
// nothing: a server without port forwarding, a target nothing listens on,
// a local port that is taken.
TEST(SshLive, AForwardThatCannotStartSaysWhy) {
  REZ_NEED_PROGRAM("ssh-keygen", "openssh-client");
  Bench off(false);
  REZ_NEED(off.server.ok(), "a running sshd", "the Debian package openssh-server");
  ssh::testing_sshd::HelloServer hello;
  Live live;
  const std::string label = "root@127.0.0.1:" + std::to_string(off.server.port());
  const std::string fid = off.forward_to(hello.port());
  auto refused = live.start_forward(off.m, off.id, fid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 502);
  EXPECT_EQ(refused.error().code, "forward_failed");
  EXPECT_EQ(refused.error().message, label + " cannot reach 127.0.0.1:" + std::to_string(hello.port()) +
                                         ": the SSH server does not allow port forwarding (AllowTcpForwarding)");
  const json::Value row = live.status_json(off.id).find("forwards")->as_array().at(0);
  EXPECT_EQ(json::write(*row.find("port")), "null");
  EXPECT_FALSE(row.find("up")->as_bool());
  EXPECT_EQ(row.find("error")->as_string(), refused.error().message);
  EXPECT_EQ(live.start_forward(off.m, off.id, "fw_00000000").error().message, "no forward fw_00000000 on Web");

  Bench on;
  ASSERT_TRUE(on.server.ok());
  // A target nothing listens on, from the server's side.
  const std::uint16_t closed = ssh::testing_sshd::free_port();
  auto nobody = live.start_forward(on.m, on.id, on.forward_to(closed));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message, "root@127.0.0.1:" + std::to_string(on.server.port()) + " cannot reach 127.0.0.1:" +
                                        std::to_string(closed) + ": connection refused or host unreachable");
  // A taken local port; the running forward of the same id stays.
  const std::string first = on.forward_to(hello.port(), false);
  auto up = live.start_forward(on.m, on.id, first);
  ASSERT_TRUE(up) << up.error().message;
  ssh_store::ForwardSpec clash;
  clash.id = ssh_store::new_forward_id();
  clash.target_host = "127.0.0.1";
  clash.target_port = hello.port();
  clash.listen_port = 0;
  for (const auto& f : up->find("forwards")->as_array())
    if (f.find("id")->as_string() == first) clash.listen_port = static_cast<std::uint16_t>(f.find("port")->as_uint());
  clash.auto_start = false;
  ASSERT_TRUE(on.m->store().add_forward(on.id, clash));
  auto taken = live.start_forward(on.m, on.id, clash.id);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().message.starts_with("cannot listen on 127.0.0.1:" + std::to_string(clash.listen_port) + ": "))
      << taken.error().message;
  EXPECT_EQ(ssh::testing_sshd::ask(clash.listen_port), "hello-fwd");
}

// A remote forward: the server listens on a port of its own and each
// connection made there is carried back to the target on this side; a
// server without forwarding refuses to listen.
TEST(SshLive, ARemoteForwardCarriesTheServersConnectionsBack) {
  REZ_NEED_PROGRAM("ssh-keygen", "openssh-client");
  Bench b;
  REZ_NEED(b.server.ok(), "a running sshd", "the Debian package openssh-server");
  ssh::testing_sshd::HelloServer hello;
  ssh_store::ForwardSpec f;
  f.id = ssh_store::new_forward_id();
  f.kind = ssh_store::ForwardKind::Remote;
  f.listen_port = ssh::testing_sshd::free_port();
  f.target_host = "127.0.0.1";
  f.target_port = hello.port();
  f.auto_start = false;
  ASSERT_TRUE(b.m->store().add_forward(b.id, f));
  Live live;
  auto started = live.start_forward(b.m, b.id, f.id);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(forward_port(*started), f.listen_port);
  // The sshd listens on the loopback of this same machine.
  EXPECT_EQ(ssh::testing_sshd::ask(f.listen_port), "hello-fwd");
  EXPECT_EQ(ssh::testing_sshd::ask(f.listen_port), "hello-fwd");
  live.stop_forward(b.id, f.id);
  for (int i = 0; i < 50 && ssh::testing_sshd::listening(f.listen_port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ssh::testing_sshd::listening(f.listen_port));

  Bench off(false);
  ASSERT_TRUE(off.server.ok());
  f.id = ssh_store::new_forward_id();
  ASSERT_TRUE(off.m->store().add_forward(off.id, f));
  auto refused = live.start_forward(off.m, off.id, f.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "forward_failed");
  EXPECT_TRUE(refused.error().message.starts_with("root@127.0.0.1:" + std::to_string(off.server.port()) +
                                                  " refused to listen on 127.0.0.1:" + std::to_string(f.listen_port) + ": "))
      << refused.error().message;
}

// The idle sweep closes a session nobody uses, never one in use, one with
// a forward running or one a live task keeps up.
TEST(SshLive, TheIdleSweepLeavesSessionsInUse) {
  REZ_NEED_PROGRAM("ssh-keygen", "openssh-client");
  Bench b;
  REZ_NEED(b.server.ok(), "a running sshd", "the Debian package openssh-server");
  Live live;
  ASSERT_TRUE(live.open_session(*b.m, b.id, {}));
  EXPECT_EQ(live.close_idle(std::chrono::hours(1)), 0u);  // used just now
  {
    auto held = live.use(b.id);
    EXPECT_EQ(live.close_idle(std::chrono::seconds(0)), 0u);  // in use
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(live.close_idle(std::chrono::milliseconds(1)), 1u);
  EXPECT_EQ(live.status_json(b.id).find("status")->as_string(), "idle");
  ssh::testing_sshd::HelloServer hello;
  const std::string fid = b.forward_to(hello.port(), false);
  ASSERT_TRUE(live.start_forward(b.m, b.id, fid));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(live.close_idle(std::chrono::milliseconds(1)), 0u);  // a forward runs on it
  EXPECT_EQ(live.status_json(b.id).find("status")->as_string(), "up");
}

// Whole files of several megabytes each way over SFTP on the shared
// session, byte for byte, and the limit of a read.
TEST(SshLive, SftpMovesLargeFilesWhole) {
  REZ_NEED_PROGRAM("ssh-keygen", "openssh-client");
  Bench b;
  REZ_NEED(b.server.ok(), "a running sshd", "the Debian package openssh-server");
  Live live;
  auto s = live.open_sftp(*b.m, b.id);
  ASSERT_TRUE(s) << s.error().message;
  std::string data(5 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) % 251);
  const std::string path = (b.dir / "remote/big.bin").string();
  ASSERT_TRUE(ssh::sftp::write_file(**s, path, data, false));
  EXPECT_EQ(testing::read_file(path), data);
  auto back = ssh::sftp::read_file(**s, path, data.size());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->size(), data.size());
  EXPECT_TRUE(*back == data);
  auto over = ssh::sftp::read_file(**s, path, data.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, path + " is " + std::to_string(data.size()) + " bytes, over the " +
                                      std::to_string(data.size() - 1) + " byte limit");
}

}  // namespace
}  // namespace rez::ssh_live
