#include <gtest/gtest.h>

#include "sync/runner/remote_address.hpp"

namespace rez::sync::runner {
namespace {

TEST(RemoteAddress, Checks) {
  const char* dash = "it starts with a dash, so git would read it as an option";
  const char* control = "it has a control character in it";
  const char* program = "a transport that starts a program is not allowed";
  const char* secret = "it has a password or token in the address: give REZ the credential, not the address";
  struct Case {
    const char* address;
    const char* reason;  // null: accepted
  } cases[] = {
      {"  \t ", "it is empty"},
      {"-oProxyCommand=x", dash},
      {" -x", nullptr},
      {"file:///tmp/r.git\n", control},
      {"ext::sh -c x", program},
      {"ssh://h/a::b", nullptr},
      {"https://tok@h/x", secret},
      {"http://u:p@h/x", secret},
      {"HTTPS://u@h/x", secret},
      {"https://@h/x", nullptr},
      {"ssh://git@h/x", nullptr},
      {"ssh://git:pw@h/x", secret},
      {"git@github.com:me/x.git", nullptr},
      {"/srv/remote.git", nullptr},
  };
  for (const auto& c : cases) {
    const auto r = check_remote_address(c.address);
    if (!c.reason) {
      EXPECT_FALSE(r) << c.address;
    } else {
      ASSERT_TRUE(r) << c.address;
      EXPECT_EQ(r->text(), std::string("the remote cannot be used: ") + c.reason) << c.address;
    }
  }
}

}  // namespace
}  // namespace rez::sync::runner
