// The artifacts host's remote addresses: which parse, which name the same
// repository, the bearer environment and the token expiry times.
#include "repo/git/artifacts_remote.hpp"

#include <gtest/gtest.h>

#include "repo/git/sync.hpp"

namespace rez::git_credentials {
namespace {

// Each address goes through parse_artifacts_remote and is_artifacts_remote, which must agree;
// std::nullopt marks an address both have to refuse.
TEST(ArtifactsRemote, OnlyTheHostsOwnHttpsAddressesParse) {
  // The accepted cases fix what parsing normalizes: outer blanks go, the host is lower-cased and a
  // trailing ".git" is dropped, while "Ns" keeps its case. The refused ones differ from an
  // accepted address in one part each, such as a port, a user, an empty label or a host that goes
  // on after the suffix.
  struct Case {
    std::string url;
    std::optional<std::string> canonical;
  } cases[] = {
      {"https://acct.artifacts.cloudflare.net/git/ns/repo.git", "https://acct.artifacts.cloudflare.net/git/ns/repo"},
      {"  https://ACCT.Artifacts.Cloudflare.NET/git/Ns/r_1.x  ",
       "https://acct.artifacts.cloudflare.net/git/Ns/r_1.x"},
      {"https://a.b-c.artifacts.cloudflare.net/git/ns/repo", "https://a.b-c.artifacts.cloudflare.net/git/ns/repo"},
      {"https://acct.artifacts.cloudflare.net/git/ns/repo.git/", std::nullopt},
      {"https://u:t@acct.artifacts.cloudflare.net/git/ns/repo.git", std::nullopt},
      {"https://acct.artifacts.cloudflare.net:443/git/ns/repo.git", std::nullopt},
      {"https://.artifacts.cloudflare.net/git/ns/repo.git", std::nullopt},
      {"https://artifacts.cloudflare.net/git/ns/repo.git", std::nullopt},
      {"http://acct.artifacts.cloudflare.net/git/ns/repo.git", std::nullopt},
      {"https://acct.artifacts.cloudflare.net.evil.example/git/ns/repo.git", std::nullopt},
      {"https://a_b.artifacts.cloudflare.net/git/ns/repo.git", std::nullopt},
      {"https://acct.artifacts.cloudflare.net/git/ns/.git", std::nullopt},
      {"https://acct.artifacts.cloudflare.net/git/ns/a b", std::nullopt},
      {"https://acct.artifacts.cloudflare.net/repo/ns/repo", std::nullopt},
      {"https://acct.artifacts.cloudflare.net/git/ns", std::nullopt},
      {"https://github.com/o/n.git", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_artifacts_remote(c.url);
    EXPECT_EQ(got.has_value(), c.canonical.has_value()) << c.url;
    EXPECT_EQ(is_artifacts_remote(c.url), c.canonical.has_value()) << c.url;
    // The check on both values guards the dereferences; a mismatch between them has already been
    // reported two lines above.
    if (got && c.canonical) EXPECT_EQ(got->canonical(), *c.canonical) << c.url;
  }
}

TEST(ArtifactsRemote, SameRepositoryWrittenDifferently) {
  const std::string a = "https://acct.artifacts.cloudflare.net/git/ns/repo.git";
  // The "/repo/" case must be false although trimming '/' and ".git" would make the two equal:
  // with the slash it is no artifacts remote, and the looser comparison is not used when the other
  // side is one.
  struct Case {
    std::string x, y;
    bool same;
  } cases[] = {
      {a, a, true},
      {a, "https://ACCT.artifacts.cloudflare.net/git/ns/repo", true},
      {a, "https://acct.artifacts.cloudflare.net/git/NS/repo", false},
      {a, "https://acct.artifacts.cloudflare.net/git/ns/repo/", false},
      {"https://github.com/o/n.git/", " https://github.com/o/n ", true},
      {"https://github.com/o/n.git", "https://github.com/o/m.git", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_remote(c.x, c.y), c.same) << c.x << " | " << c.y;
  // An address with a port or a user is no artifacts remote: it never
  // matches as one, not even itself.
  for (const std::string x : {"https://acct.artifacts.cloudflare.net:1/git/ns/r",
                              "https://u@acct.artifacts.cloudflare.net/git/ns/r", "https://github.com/o/n.git"})
    EXPECT_FALSE(same_artifacts_remote(x, x)) << x;
  EXPECT_TRUE(same_artifacts_remote(a, "https://Acct.artifacts.cloudflare.net/git/ns/repo"));
}

TEST(ArtifactsRemote, BearerEnvironmentAndExpiries) {
  // The pairs are read by position below, so their order is part of what is checked: count, key,
  // value.
  const auto env = bearer_env("https://h/git/n/r", "tok");
  // Stops the test on a wrong size, since the next lines index the pairs.
  ASSERT_EQ(env.size(), 3u);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"GIT_CONFIG_COUNT", "1"}));
  // Git applies an http.<url>.extraheader setting only to requests that match the URL, so the
  // address has to stand inside the key.
  EXPECT_EQ(env[1].second, "http.https://h/git/n/r.extraheader");
  EXPECT_EQ(env[2].second, "Authorization: Bearer tok");
  // The second time is 20820 days after 1970-01-01 plus 9 hours: 20820 * 86400 + 32400 =
  // 1798880400. Fractions, other offsets, a missing zone and out-of-range months or days give
  // none.
  struct Case {
    std::string text;
    std::optional<std::int64_t> at;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2027-01-02T09:00:00Z", 1798880400},
      {"2024-02-29T12:30:15+00:00", 1709209815},
      {"2027-01-02T09:00:00.5Z", std::nullopt},
      {"2027-01-02T09:00:00+01:00", std::nullopt},
      {"2027-01-02T09:00:00", std::nullopt},
      {"2027-13-02T09:00:00Z", std::nullopt},
      {"2027-01-32T09:00:00Z", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_expiry(c.text), c.at) << c.text;
}

}  // namespace
}  // namespace rez::git_credentials
