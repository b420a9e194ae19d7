// The site address and its check.
#include "base/env/env.hpp"
#include "service/site/site.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace rez::site {
namespace {

TEST(SiteAddress, FromTheEnvironmentAndChecked) {
  // Set but empty counts as not set.
  rez::env::set_process("REZ_SITE", "");
  EXPECT_EQ(address(), kBuiltinAddress);
  rez::env::set_process("REZ_SITE", "http://localhost:8080");
  EXPECT_EQ(address(), "http://localhost:8080");
  rez::env::unset_process("REZ_SITE");
  // From here the text is passed in directly, so the variable no longer matters, though the
  // messages still name it.
  EXPECT_TRUE(check_address("http://localhost:8080/x"));
  EXPECT_TRUE(check_address("http://[::1]:9/"));
  EXPECT_TRUE(check_address("https://example.com"));
  EXPECT_EQ(check_address("example.com").error().message, "REZ_SITE \"example.com\" is not an address");
  EXPECT_EQ(check_address("http://127.0.0.2:8080").error().message,
            "REZ_SITE \"http://127.0.0.2:8080\" must be https (or http on this machine)");
  // Well formed, so it fails on the scheme and gets the second sentence.
  EXPECT_EQ(check_address("ftp://example.com").error().message,
            "REZ_SITE \"ftp://example.com\" must be https (or http on this machine)");
}

}  // namespace
}  // namespace rez::site
