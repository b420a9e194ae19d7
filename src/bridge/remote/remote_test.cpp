/*
 * Checks how the remote settings file is made, refused or repaired on load, how the port is taken
 * from the environment, and how the listener starts and stops. The settings tests point
 * XDG_CONFIG_HOME at a temporary folder, write a file there, call load_settings and compare the
 * result, the file left on disk and the line on stderr. The serving test needs no file: it passes
 * its settings straight to start_serving and watches the process-wide slot, which it empties again
 * at the end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "bridge/remote/settings.hpp"

using namespace rez;
using namespace rez::remote;
namespace fs = std::filesystem;

namespace {
// Gives a test its own config folder. The environment variable belongs to the whole process, so
// this has to be built before the test's first load_settings call.
struct ConfigHome {
  rez::testing::TempDir dir;
  ConfigHome() { rez::env::set_process("XDG_CONFIG_HOME", dir.path().c_str()); }
  fs::path file() const { return dir.path() / "rez-zevireru/remote.json"; }
};
}  // namespace

TEST(RemoteSettings, AMissingFileIsMadeOwnerOnlyWithDefaultsAndKept) {
  ConfigHome home;
  auto a = load_settings();
  EXPECT_TRUE(rez::testing::matches(a.host_id, "[a-z2-7]{8}"));
  EXPECT_FALSE(a.serve.enabled);
  EXPECT_EQ(a.serve.port, 7422);
  EXPECT_EQ(a.serve.bind, "127.0.0.1");
  struct stat st{};
  ASSERT_EQ(::stat(home.file().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto v = json::parse(rez::testing::read_file(home.file()));
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const auto& m : v->as_object()) keys.push_back(m.first);
  // Comparing vectors fixes the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"hostId", "hostName", "ownerSub", "serve", "grants", "hosts"}));
  // An unset owner is written as null, so the key is present from the start.
  EXPECT_TRUE(v->find("ownerSub")->is_null());
  // The second load must read the id back from the file; one made afresh would differ.
  EXPECT_EQ(load_settings().host_id, a.host_id);
}

// Each bad file must give settings with serving off, one reason on stderr and an untouched file.
// The second half shows the one fault that is repaired: a mode that is too open.
TEST(RemoteSettings, RefusedOrDamagedFilesAreNeverUsedNorRewritten) {
  ConfigHome home;
  // This text is valid and turns serving on under a known id, so if a refused file were used,
  // enabled or host_id would give it away.
  const std::string on =
      R"({"hostId":"abcdefgh","hostName":"h","serve":{"enabled":true,"port":7500,"bind":"127.0.0.1"},)"
      R"("grants":[{"id":"g_1","name":"n","tokenHash":"00","createdAt":1}]})";
  rez::testing::write_file(home.dir / "elsewhere.json", on);
  ::chmod((home.dir / "elsewhere.json").c_str(), 0600);
  // In order: text that is not JSON, a missing hostId, a port above 65535, a symbolic link, and a
  // good file with another owner.
  struct Case {
    std::string text;  // empty: a symbolic link to a good file elsewhere
    unsigned mode;
    bool theirs;  // owned by another user (root only)
  } cases[] = {{"{not json", 0600, false},
               {R"({"hostName":"h"})", 0600, false},
               {R"({"hostId":"a","hostName":"h","serve":{"port":70000}})", 0600, false},
               {"", 0600, false},
               {on, 0600, true}};
  for (const auto& c : cases) {
    fs::remove(home.file());
    if (c.text.empty()) {
      fs::create_symlink(home.dir / "elsewhere.json", home.file());
    } else {
      rez::testing::write_file(home.file(), c.text);
      ::chmod(home.file().c_str(), c.mode);
      if (c.theirs) {
        // Giving a file away needs root, so other users skip this case. The skip comes before
        // stderr is captured, so no capture is left open.
        if (::geteuid() != 0) continue;
        ASSERT_EQ(::chown(home.file().c_str(), 65534, 65534), 0);
      }
    }
    ::testing::internal::CaptureStderr();
    auto s = load_settings();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(s.serve.enabled) << c.text;
    EXPECT_NE(s.host_id, "abcdefgh");
    EXPECT_TRUE(err.starts_with("[remote] ")) << err;
    EXPECT_TRUE(err.ends_with("remote access is off\n")) << err;
    if (c.text.empty()) {
      EXPECT_TRUE(fs::is_symlink(home.file())) << "the link is left as it is";
      EXPECT_NE(err.find(home.file().string() + " is a symbolic link, so it is not used"), std::string::npos) << err;
    } else {
      EXPECT_EQ(rez::testing::read_file(home.file()), c.text) << "the file is left as it is";
    }
    if (c.theirs) EXPECT_NE(err.find(home.file().string() + " belongs to another user (uid 65534)"), std::string::npos) << err;
  }
  // The link's target must not have been written through the link either.
  EXPECT_EQ(rez::testing::read_file(home.dir / "elsewhere.json"), on);

  // A loose file of the user's own is tightened to 0600 and used; only
  // keys present are read; the rest take their defaults; grants are kept.
  for (unsigned mode : {0644u, 0640u, 0600u}) {
    fs::remove(home.file());
    rez::testing::write_file(home.file(), on);
    ::chmod(home.file().c_str(), mode);
    ::testing::internal::CaptureStderr();
    auto s = load_settings();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(s.serve.enabled) << std::oct << mode;
    EXPECT_EQ(s.serve.port, 7500);
    EXPECT_EQ(s.host_id, "abcdefgh");
    ASSERT_EQ(s.grants.size(), 1u);
    // The file has no advertise key, so this false is the default.
    EXPECT_FALSE(s.serve.advertise);
    struct stat st{};
    ::stat(home.file().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(rez::testing::read_file(home.file()), on) << "only the mode changes";
    // Mode 0640 counts as readable by others too: group access alone brings the repair and its
    // message.
    EXPECT_EQ(err, mode == 0600 ? "" : "[remote] " + home.file().string() + " was readable by others; its mode is now 0600\n");
  }
}

// A value that is not wholly a number from 0 to 65535 is ignored and the setting's 7422 stands:
// "7500x" and "70000" both give 7422. A leading plus is accepted, and "0" is a port like the rest.
TEST(RemoteSettings, ServePortFromTheEnvironmentOnlyWhenItIsAPort) {
  ServeSettings s;
  s.port = 7422;
  struct Case {
    const char* v;
    unsigned want;
  } cases[] = {{nullptr, 7422}, {"+7500", 7500}, {"7500x", 7422}, {"-1", 7422}, {"70000", 7422}, {"", 7422}, {"0", 0}};
  for (const auto& c : cases) {
    // A null entry means the variable is unset, which is a different case from set but empty.
    if (c.v)
      rez::env::set_process("REZ_REMOTE_PORT", c.v);
    else
      rez::env::unset_process("REZ_REMOTE_PORT");
    EXPECT_EQ(serve_port(s), c.want) << (c.v ? c.v : "(unset)");
  }
  rez::env::unset_process("REZ_REMOTE_PORT");
}

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bridge/remote/serve.hpp"
#include "service/remote_slot/slot.hpp"

namespace {
// The least service a listener can be given: begin answers 204 straight away.
struct NoService : http::Service {
  Begin begin(const http::Request&) override {
    Begin b;
    b.answer = http::Response::empty(204);
    return b;
  }
  void finish(http::Request, std::shared_ptr<void>, http::Respond r) override { r(http::Response::empty(204)); }
};
}  // namespace

// Goes from two refused starts to a good one, checking the slot on the way; the last stop leaves
// it empty for whatever runs next in this process.
TEST(RemoteServing, RefusalsLeaveTheSlotEmptyAndAStartFillsIt) {
  namespace asio = boost::asio;
  auto svc = std::make_shared<NoService>();
  ServeSettings s;
  // A host name is refused even though it would resolve: bind must be a literal address.
  s.bind = "localhost";
  auto r = start_serving(s, 0, svc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bind address 'localhost' is not an IP");

  asio::io_context io;
  // Holding a port chosen by the system makes the next start fail on bind whatever else runs on
  // the machine.
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto port = taken.local_endpoint().port();
  s.bind = "127.0.0.1";
  r = start_serving(s, port, svc);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("bind 127.0.0.1:" + std::to_string(port) + ": ")) << r.error();
  EXPECT_FALSE(remote_slot::listening_addr());

  s.bind = "::1";
  r = start_serving(s, 0, svc);
  ASSERT_TRUE(r) << r.error();
  // An IPv6 address is put in brackets so that its colons stay apart from the one before the port.
  EXPECT_TRUE(r->starts_with("[::1]:")) << *r;
  EXPECT_EQ(remote_slot::listening_addr(), *r);
  remote_slot::stop_serving();
  EXPECT_FALSE(remote_slot::listening_addr());
  remote_slot::stop_serving();  // an empty slot: nothing happens
}
