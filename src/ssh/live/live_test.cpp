// The least live form against a private sshd: one shared session per
// connection, its status, closing it, and a parked key when the host's key
// is not trusted.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"
#include "ssh/live/live.hpp"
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
  EXPECT_EQ(json::write(live.status_json(id)), "{\"status\":\"connected\",\"forwards\":[]}");
  auto ran = ssh::session::run_command(**one, "echo up", std::nullopt, 100, std::chrono::seconds(10));
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->stdout_bytes, "up\n");
  EXPECT_TRUE(live.close_session(id));
  EXPECT_FALSE(live.close_session(id));
  EXPECT_EQ(json::write(live.status_json(id)), "{\"status\":\"idle\",\"forwards\":[]}");
  auto three = live.open_session(*m, id, {});
  ASSERT_TRUE(three);
  EXPECT_NE(three->get(), one->get());
  auto probe = live.probe_host(*m, id);
  ASSERT_TRUE(probe) << probe.error().message;
  EXPECT_EQ(probe->kernel, "Linux");
  EXPECT_EQ(probe->user, "root");
  live.stop();
  EXPECT_EQ(json::write(live.status_json(id)), "{\"status\":\"idle\",\"forwards\":[]}");

  // The kept session gone under it: the run fails, 502 probe_failed.
  auto kept = live.open_session(*m, id, {});
  ASSERT_TRUE(kept);
  ssh::session::close(**kept);
  auto failed = live.probe_host(*m, id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 502);
  EXPECT_EQ(failed.error().code, "probe_failed");
  EXPECT_TRUE(failed.error().message.starts_with("root@127.0.0.1:" + std::to_string(server.port()) + ": "))
      << failed.error().message;
}

}  // namespace
}  // namespace rez::ssh_live
