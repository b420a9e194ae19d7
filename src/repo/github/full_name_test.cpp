/*
 * Runs full_name_from_url over a table of addresses, each with the name it must give or nullopt.
 * The accepted rows cover the web, ssh and scp-like forms, with credentials, a port, mixed case
 * and surrounding blanks. The refused rows cover other hosts, github.com appearing only as part of
 * a host or path, and paths that are not exactly owner/name.
 */
#include "repo/github/full_name.hpp"

#include <gtest/gtest.h>

namespace rez::github {
namespace {

TEST(DeployGithubFullName, Addresses) {
  struct Case {
    const char* address;
    std::optional<std::string> want;
  } cases[] = {
      {"https://github.com/Acme/Site.git", "acme/site"},
      {"https://github.com/acme/site/", "acme/site"},
      {"http://github.com/acme/site", "acme/site"},
      {"https://x-access-token:t@github.com/acme/site.git", "acme/site"},
      {"ssh://git@github.com/acme/site.git", "acme/site"},
      {"ssh://git@github.com:22/acme/site", "acme/site"},
      {"git@github.com:acme/site.git", "acme/site"},
      {"GitHub.com:acme/my.site", "acme/my.site"},
      {"  git@github.com:acme/site.git\n", "acme/site"},
      {"https://gitlab.com/acme/site.git", std::nullopt},
      {"https://github.com.evil.example/acme/site", std::nullopt},
      {"https://evil.example/github.com/acme/site", std::nullopt},
      {"git@gitlab.com:acme/site.git", std::nullopt},
      {"https://github.com/acme", std::nullopt},
      {"https://github.com/acme/site/tree/main", std::nullopt},
      {"https://github.com/acme/site?x=1", std::nullopt},
      {"/srv/git/site.git", std::nullopt},
      {"file:///srv/github.com/a/b", std::nullopt},
      {"", std::nullopt},
      {"https://github.com/acme/..", std::nullopt},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports each failing row, named by its
  // address.
  for (const auto& c : cases) EXPECT_EQ(full_name_from_url(c.address), c.want) << c.address;
}

}  // namespace
}  // namespace rez::github
