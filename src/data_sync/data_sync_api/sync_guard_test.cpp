// The guard on a named remote: the window may name any address, others only
// one the project already uses, compared in one normal form.
#include "data_sync/data_sync_api/sync_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rez::data_sync_api {
namespace {

TEST(SyncGuardNormalForm, Cases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  https://Git.Example.COM/Me/Shop.git/ ", "https://git.example.com/Me/Shop"},
      {"HTTPS://HOST", "https://host"},
      {"ssh://git@Host:22/me/x.git", "ssh://git@host:22/me/x"},
      {"git@Host:me/shop.git", "git@Host:me/shop"},   // scp form: never lower-cased
      {"/srv/data.git", "/srv/data.git"},              // a local folder keeps its ".git"
      {"/srv/data///", "/srv/data"},
      {"C:/work/data.git", "C:/work/data.git"},       // a drive letter is not a host
      {"./a:b/c.git", "./a:b/c.git"},                  // a '/' before the ':'
      {"host:path.git//", "host:path"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_remote(c.in), c.out) << c.in;
}

TEST(SyncGuardCheck, TheWindowNamesAnyOthersOnlyKnownAddresses) {
  const std::vector<std::string> known = {"https://git.example.com/me/shop", "/srv/data", "git@host:me/lib.git"};
  struct Case {
    const char* client;
    const char* requested;
    bool allowed;
  } cases[] = {
      {"ui", "https://elsewhere/never/used", true},
      {"cli", "https://GIT.example.com/me/shop.git/", true},
      {"cli", "https://git.example.com/Me/Shop", false},  // the path keeps its case
      {"agent-1", "git@host:me/lib", true},
      {"agent-1", "/srv/data/", true},
      {"agent-1", "/srv/data.git", false},  // a folder's ".git" is part of its name
      {"ui (unverified)", "/tmp/x", false},
  };
  for (const Case& c : cases) {
    const auto refused = check_target(c.client, c.requested, known);
    EXPECT_EQ(!refused.has_value(), c.allowed) << c.client << " " << c.requested;
    if (refused) EXPECT_EQ(*refused, kRemoteChoice);
  }
}

}  // namespace
}  // namespace rez::data_sync_api
