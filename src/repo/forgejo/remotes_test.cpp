// Which remotes of a real checkout are on the machine's Git server.
#include "repo/forgejo/remotes.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace rez::forgejo {
namespace {

// The server is given two base addresses, the loopback one and the LAN one, and rows for both
// follow the same rules. For http the port must match, so 3001 gives no repository, while ssh and
// git@ addresses match by host, so ssh port 2222 still yields o/r. The path must hold exactly an
// owner and a name, after a final .git or slash is dropped: /o and /o/r/x both give none.
TEST(GitServerRemotes, AddressesOnTheServerByTable) {
  const forgejo::Server s{"http://127.0.0.1:3000", "tok", "env", "http://192.168.1.5:3000"};
  struct Case {
    std::string url;
    std::string want;  // owner/name, or empty for none
  };
  const Case cases[] = {
      {"http://127.0.0.1:3000/o/r.git", "o/r"},
      {"HTTP://127.0.0.1:3000/o/r/", "o/r"},
      {"http://user@127.0.0.1:3000/o/r", "o/r"},
      {"ssh://git@127.0.0.1:2222/o/r.git", "o/r"},
      {"git@127.0.0.1:o/r.git", "o/r"},
      {"http://127.0.0.1:3001/o/r.git", ""},
      {"http://127.0.0.1.evil.example:3000/o/r.git", ""},
      {"http://127.0.0.1:3000/o/r/x", ""},
      {"http://127.0.0.1:3000/o", ""},
      {"git@elsewhere:o/r.git", ""},
      // The same server by its LAN address.
      {"http://192.168.1.5:3000/o/r.git", "o/r"},
      {"git@192.168.1.5:o/r.git", "o/r"},
      {"http://192.168.1.5:3001/o/r.git", ""},
  };
  for (const Case& c : cases) {
    // An empty result becomes "", so matches and refusals go through the same string comparison.
    auto m = remote_repo(s, c.url);
    EXPECT_EQ(m ? m->owner + "/" + m->name : "", c.want) << c.url;
  }
}

TEST(GitServerRemotes, AddressPieces) {
  struct Case {
    const char* url;
    const char* origin;  // "" for none
    const char* host;
    const char* path;
  } cases[] = {
      {"https://me:pw@git.example.org:3000/o/r.git", "https://git.example.org:3000", "git.example.org", "/o/r.git"},
      {"http://a@b@127.0.0.1", "http://127.0.0.1", "127.0.0.1", "/"},
      {"ssh://git@[::1]:2222/o/r", "ssh://[::1]:2222", "[::1]", "/o/r"},
      {"https://host:port/x", "https://host:port", "host:port", "/x"},
      {"git@host:o/r.git", "", "", "/r.git"},
      {"/api/packages/me/x", "", "", "/api/packages/me/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(url_origin(c.url).value_or(""), c.origin) << c.url;
    EXPECT_EQ(url_host(c.url).value_or(""), c.host) << c.url;
    EXPECT_EQ(url_path(c.url), c.path) << c.url;
  }
}

TEST(GitServerRemotes, TheFirstRemoteByNameOfACheckout) {
  testing::TempDir dir;
  const std::string repo = (dir / "w").string();
  ASSERT_EQ(testing::run_shell("git init -q '" + repo + "' && cd '" + repo +
                               "' && git remote add zz http://127.0.0.1:3000/me/zz.git && git remote add "
                               "origin https://github.com/me/shop.git && git remote add rez-os "
                               "http://127.0.0.1:3000/me/shop.git")
                .code,
            0);
  const forgejo::Server s{"http://127.0.0.1:3000", "tok", "env"};
  auto m = remote_urls(repo, s);
  ASSERT_TRUE(m);
  // Both zz and rez-os are on the server. zz was added first, yet rez-os wins because it sorts
  // first; origin sorts before both but points elsewhere.
  EXPECT_EQ(m->remote + " " + m->owner + "/" + m->name, "rez-os me/shop");
  EXPECT_FALSE(remote_urls(repo, forgejo::Server{"https://other.example", "t", "env"}));
}

}  // namespace
}  // namespace rez::forgejo
