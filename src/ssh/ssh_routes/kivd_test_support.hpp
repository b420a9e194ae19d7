#pragma once
// What the SSH tests on the real program share: the user the tests' sshds
// sign in, the service's environment, and a saved connection whose host key
// is trusted.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "sshlib/session/sshd_test.hpp"

namespace rez::ssh_kivd_test {

// The user the tests' sshds sign in.
inline std::string me() {
  std::string u = rez::testing::run_shell("id -un").out;
  return u.substr(0, u.find('\n'));
}

// The service's environment: the memory keychain, the person's ssh files in t.
inline std::map<std::string, std::string> ssh_env(const std::filesystem::path& t) {
  return {{"REZ_KEYCHAIN", "memory"},
          {"REZ_SSH_CONFIG", (t / "ssh_config").string()},
          {"REZ_SSH_USER_KNOWN_HOSTS", (t / "user_kh").string()}};
}

// What most of these tests start from: a temporary folder t, a private sshd
// in t/"sshd" that signs in the key t/<key> (made here, encrypted when a
// passphrase is given), and the service with the SSH environment of t.
struct SshdAndService {
  explicit SshdAndService(const std::string& key_name = "k", const std::string& passphrase = "")
      : key(t / key_name),
        pub(sshd.ok() ? rez::ssh::testing_sshd::keygen(key, "ed25519", passphrase) : std::string()),
        s(ssh_env(t.path())) {
    sshd.authorize(pub);
  }
  bool ready() const { return sshd.ok() && s.healthy; }

  rez::testing::TempDir t;
  rez::ssh::testing_sshd::Sshd sshd{t / "sshd"};
  std::filesystem::path key;
  std::string pub;
  rez::kivd_fixture::Served s;
};

// A connection "Web" to the sshd signing in with the key, its host key
// trusted; the path of its routes.
inline std::string trusted_web(const rez::kivd_fixture::Served& s, const rez::ssh::testing_sshd::Sshd& sshd,
                               const std::filesystem::path& key, const std::string& name = "Web") {
  namespace kf = rez::kivd_fixture;
  const kf::Answer made = s.call("POST", "/api/ssh/connections",
                                 R"({"name":")" + name + R"(","host":"127.0.0.1","port":)" + std::to_string(sshd.port()) +
                                     R"(,"user":")" + me() + R"(","auth":"key","keyPath":")" + key.string() + R"("})");
  EXPECT_EQ(made.status, 201u) << made.body;
  const std::string at = "/api/ssh/connections/" + kf::str(kf::member(made.json(), "connection"), "id");
  s.call("POST", at + "/ping", R"({"full":false})");
  EXPECT_EQ(s.call("POST", at + "/trust",
                   R"({"fingerprint":")" + rez::ssh::testing_sshd::fingerprint(sshd.host_pub()) + R"("})")
                .status,
            200u);
  return at;
}

}  // namespace rez::ssh_kivd_test
